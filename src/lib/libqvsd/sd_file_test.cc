// The file requests driven through the connection server on a free loopback port by a small
// client built from the framing: data requests against a std::vector shadow under both codecs,
// handle ids that are not the connection's own, the write right on every write, path rules on
// open, the size checks and the rate limit over loopback; the handle layer's operations and the
// jobs' attribute text directly.
#include "libqvsd/sd_file.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "libpack/blobmsg.h"
#include "libpack/zcomp.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_flags.h"
#include "libpal/os/os_stat.h"
#include "libpwd/libpwd.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_handle.h"
#include "libqvsd/sd_rule.h"
#include "libqvsd/sd_srv.h"
#include "support/emulator.h"
#include "support/fs_fixture.h"
#include "support/time_bound.h"
#include "support/wait_until.h"

namespace {

// One request field: a string, a binary, or a 32- or 64-bit integer.
struct fld {
  const char* name;
  int type;
  uint64_t n = 0;
  std::string s = {};
};
fld i32(const char* n, int64_t v) {
  return {n, BLOBMSG_TYPE_INT32, static_cast<uint64_t>(v)};
}
fld i64(const char* n, int64_t v) {
  return {n, BLOBMSG_TYPE_INT64, static_cast<uint64_t>(v)};
}
fld str(const char* n, std::string v) {
  return {n, BLOBMSG_TYPE_STRING, 0, std::move(v)};
}
fld bin(const char* n, std::string v) {
  return {n, BLOBMSG_TYPE_BINARY, 0, std::move(v)};
}

// A reply field.
struct val {
  int type = 0;
  int64_t n = 0;
  std::string s;
};
using reply_t = std::map<std::string, val>;

constexpr uint32_t RO = OS_PF_RO, RW = OS_PF_RW, CREAT = OS_PF_CREAT;

class client {
 public:
  explicit client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~client() {
    zcomp_close(zc_);
    close(fd_);
  }
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  void send_req(int code, const std::vector<fld>& fields) {
    blob_buf b{};
    ASSERT_EQ(blob_buf_init(&b, 2), 0);
    for (const fld& f : fields) {
      if (f.type == BLOBMSG_TYPE_STRING)
        ASSERT_EQ(blobmsg_add_string(&b, f.name, f.s.c_str()), 0);
      else if (f.type == BLOBMSG_TYPE_BINARY)
        ASSERT_EQ(blobmsg_add_field(&b, f.type, f.name, f.s.data(), static_cast<int>(f.s.size())),
                  0);
      else if (f.type == BLOBMSG_TYPE_INT64)
        ASSERT_EQ(blobmsg_add_u64(&b, f.name, f.n), 0);
      else
        ASSERT_EQ(blobmsg_add_u32(&b, f.name, static_cast<uint32_t>(f.n)), 0);
    }
    const auto* root = static_cast<const blob_attr*>(b.buf);
    std::vector<uint8_t> m = {'Q', 'V', 1, static_cast<uint8_t>(code)};
    m.insert(m.end(), static_cast<uint8_t*>(b.buf),
             static_cast<uint8_t*>(b.buf) + blob_pad_len(root));
    blob_buf_free(&b);
    size_t done = 0;
    while (done < m.size()) {
      const ssize_t n = send(fd_, m.data() + done, m.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  // The next reply, or an empty map when none came within ms (a reply that must come is waited
  // for up to the suite's wait limit).
  reply_t reply(int ms = static_cast<int>(qv_test::kWaitLimit.count())) {
    reply_t out;
    uint8_t head[8];
    if (!read_all(head, 8, ms)) return out;
    const uint32_t len = ((uint32_t{head[4]} << 24) | (uint32_t{head[5]} << 16) |
                          (uint32_t{head[6]} << 8) | head[7]) &
                         0xffffff;
    std::vector<uint8_t> body((len + 3) & ~3u);
    memcpy(body.data(), head + 4, 4);
    if (!read_all(body.data() + 4, body.size() - 4, ms)) return out;
    const auto* root = reinterpret_cast<const blob_attr*>(body.data());
    const auto* a = static_cast<const blob_attr*>(blob_data(root));
    const auto* end = reinterpret_cast<const uint8_t*>(root) + blob_raw_len(root);
    while (reinterpret_cast<const uint8_t*>(a) < end) {
      val v;
      v.type = static_cast<int>(blob_id(a));
      if (v.type == BLOBMSG_TYPE_STRING)
        v.s = blobmsg_get_string(a);
      else if (v.type == BLOBMSG_TYPE_BINARY)
        v.s.assign(static_cast<const char*>(blobmsg_data(a)), blobmsg_data_len(a));
      else if (v.type == BLOBMSG_TYPE_INT64)
        v.n = static_cast<int64_t>(blobmsg_get_u64(a));
      else
        v.n = static_cast<int32_t>(blobmsg_get_u32(a));
      out[blobmsg_name(a)] = v;
      a = blob_next(a);
    }
    return out;
  }
  reply_t call(int code, const std::vector<fld>& fields) {
    send_req(code, fields);
    return reply();
  }
  bool login(const char* user, const char* pw) {
    return call(1, {str("user", user), str("passwd", pw)})["errno"].n == 0;
  }
  // Chooses the codec on both sides.
  int codec(const char* name) {
    zcomp_close(zc_);
    zc_ = zcomp_open_name0(name);
    return static_cast<int>(call(20, {i64("fd", 0), i32("cmd", 10001), i32("len", strlen(name) + 1),
                                      bin("data", std::string(name) + '\0')})["errno"]
                                .n);
  }
  std::string pack(const std::string& d) {
    std::string out(static_cast<size_t>(zcomp_bound(d.size())), '\0');
    const int n = zcomp_pack(zc_, d.data(), d.size(), out.data(), out.size());
    EXPECT_GE(n, 0);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }
  std::string unpack(const std::string& d, size_t len) {
    std::string out(len, '\0');
    const int n = zcomp_unpack(zc_, d.data(), d.size(), out.data(), len + 1);
    EXPECT_EQ(n, static_cast<int>(len));
    return out;
  }
  // open: {errno, fd}.
  std::pair<int, uint64_t> open(const std::string& path, uint64_t mode) {
    reply_t r = call(10, {str("path", path), i64("mode", static_cast<int64_t>(mode))});
    return {static_cast<int>(r["errno"].n), static_cast<uint64_t>(r["fd"].n)};
  }
  // read: {errno, bytes}.
  std::pair<int, std::string> read(uint64_t fd, uint32_t len) {
    return data_reply(call(12, {i64("fd", static_cast<int64_t>(fd)), i32("len", len)}));
  }
  std::pair<int, std::string> pread(uint64_t fd, uint32_t len, int64_t offset) {
    return data_reply(
        call(29, {i64("fd", static_cast<int64_t>(fd)), i32("len", len), i64("offset", offset)}));
  }
  std::pair<int, std::string> data_reply(reply_t r) {
    EXPECT_EQ(r["flags"].n, 0);
    return {static_cast<int>(r["errno"].n), unpack(r["data"].s, static_cast<size_t>(r["len"].n))};
  }
  // write or pwrite (offset >= 0): {errno, len}.
  std::pair<int, int64_t> write(uint64_t fd, const std::string& d, int64_t offset = -1) {
    std::vector<fld> f = {i64("fd", static_cast<int64_t>(fd)), i32("flags", 0),
                          i32("len", static_cast<int64_t>(d.size()))};
    if (offset >= 0) f.push_back(i64("offset", offset));
    f.push_back(bin("data", pack(d)));
    reply_t r = call(offset < 0 ? 13 : 30, f);
    return {static_cast<int>(r["errno"].n), r["len"].n};
  }
  int close_fd(uint64_t fd) {
    return static_cast<int>(call(11, {i64("fd", static_cast<int64_t>(fd))})["errno"].n);
  }
  // seek: {errno, offset}.
  std::pair<int, int64_t> seek(uint64_t fd, int64_t off, int64_t mode) {
    reply_t r =
        call(15, {i64("fd", static_cast<int64_t>(fd)), i64("offset", off), i64("mode", mode)});
    return {static_cast<int>(r["errno"].n), r["offset"].n};
  }
  int truncate(uint64_t fd, int64_t len) {
    return static_cast<int>(
        call(16, {i64("fd", static_cast<int64_t>(fd)), i64("len", len)})["errno"].n);
  }
  // fstat2: {errno, size}.
  std::pair<int, int64_t> size(uint64_t fd) {
    reply_t r = call(26, {i64("fd", static_cast<int64_t>(fd))});
    return {static_cast<int>(r["errno"].n), r["len"].n};
  }

 private:
  bool read_all(uint8_t* p, size_t n, int ms) {
    size_t got = 0;
    while (got < n) {
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, ms) <= 0) return false;
      const ssize_t r = recv(fd_, p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  zcomp_ctx* zc_ = nullptr;
};

int open_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d != nullptr && readdir(d) != nullptr) n++;
  if (d != nullptr) closedir(d);
  return n;
}

class SdFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char stored[LIBPWD_HASH_SIZE];
    ASSERT_EQ(libpwd_hash_pwd("pw", stored, sizeof stored), 0);
    ASSERT_EQ(mkdir(dir.sub("ok").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.sub("secret").c_str(), 0755), 0);
    ASSERT_TRUE(qv_test::write_file(dir.sub("ok/a"), "allowed"));
    ASSERT_TRUE(qv_test::write_file(dir.sub("secret/s"), "secret"));
    ASSERT_EQ(symlink(dir.sub("secret/s").c_str(), dir.sub("ok/link").c_str()), 0);
    ASSERT_TRUE(qv_test::write_file(
        dir.sub("users.ini"), std::string("[ro]\npasswd=") + stored + "\n[ruled]\npasswd=" +
                                  stored + "\nwrite_enable=1\npath_allow_rule=" + dir.sub("ok/") +
                                  "\n[limited]\npasswd=" + stored +
                                  "\nwrite_enable=1\nupload_max_rate=10485760\n"
                                  "download_max_rate=10485760\n"));
    ASSERT_TRUE(qv_test::write_file(dir.sub("qvsd.ini"),
                                    "[qvsd]\nuser=admin\npasswd=pw\nqvp_server_port=1\n"
                                    "qvp_server_addr=127.0.0.1\nread_timeout=30\nuser_conf=" +
                                        dir.sub("users.ini") + "\n"));
    qvsd_conf_init(&conf);
    ASSERT_EQ(qvsd_conf_load(&conf, dir.sub("qvsd.ini").c_str()), 0);
    ASSERT_EQ(qvsd_start_server2(&conf, &port, nullptr), 0);
    ASSERT_GT(port, 1);
  }
  void TearDown() override {
    (void)qvsd_stop_server();
    qvsd_conf_free(&conf);
  }
  qv_test::temp_dir dir;
  qvsd_conf conf;
  int port = 0;
};

TEST_F(SdFile, DataRequestsAgainstAShadowUnderBothCodecs) {
  for (const char* codec : {"none", "lz4"}) {
    SCOPED_TRACE(codec);
    client c(port);
    ASSERT_TRUE(c.login("admin", "pw"));
    ASSERT_EQ(c.codec(codec), 0);
    const std::string path = dir.sub(std::string("shadow_") + codec);
    auto [err, fd] = c.open(path, RW | CREAT);
    ASSERT_EQ(err, 0);
    ASSERT_NE(fd, 0u);
    std::vector<char> shadow;
    int64_t pos = 0;
    std::mt19937 rng(7);
    auto bytes = [&](size_t n) {
      std::string s(n, '\0');
      for (char& ch : s) ch = static_cast<char>(rng() % 4 == 0 ? rng() : 'a' + rng() % 3);
      return s;
    };
    auto put = [&](int64_t at, const std::string& s) {
      if (shadow.size() < static_cast<size_t>(at) + s.size()) shadow.resize(at + s.size(), 0);
      memcpy(shadow.data() + at, s.data(), s.size());
    };
    for (int i = 0; i < 60; i++) {
      SCOPED_TRACE(i);
      const size_t n = rng() % 3 == 0 ? rng() % 70000 : rng() % 700;
      const int64_t at = static_cast<int64_t>(rng() % 90000);
      switch (rng() % 6) {
        case 0: {
          const std::string s = bytes(n);
          ASSERT_EQ(c.write(fd, s), std::make_pair(0, static_cast<int64_t>(n)));
          put(pos, s);
          pos += static_cast<int64_t>(n);
          break;
        }
        case 1: {
          const std::string s = bytes(n);
          ASSERT_EQ(c.write(fd, s, at), std::make_pair(0, static_cast<int64_t>(n)));
          put(at, s);
          break;
        }
        case 2: {
          auto [e, got] = c.pread(fd, static_cast<uint32_t>(n), at);
          ASSERT_EQ(e, 0);
          const size_t want = static_cast<size_t>(at) >= shadow.size()
                                  ? 0
                                  : std::min(n, shadow.size() - static_cast<size_t>(at));
          ASSERT_EQ(got, std::string(shadow.data() + (want ? at : 0), want));
          break;
        }
        case 3: {
          auto [e, got] = c.read(fd, static_cast<uint32_t>(n));
          ASSERT_EQ(e, 0);
          const size_t want = static_cast<size_t>(pos) >= shadow.size()
                                  ? 0
                                  : std::min(n, shadow.size() - static_cast<size_t>(pos));
          ASSERT_EQ(got, std::string(shadow.data() + (want ? pos : 0), want));
          pos += static_cast<int64_t>(want);
          break;
        }
        case 4: {
          const int64_t mode = rng() % 3;
          const int64_t off = mode == 0 ? at : mode == 1 ? -std::min<int64_t>(pos, 100) : -1;
          const int64_t want = mode == 0   ? at
                               : mode == 1 ? pos + off
                                           : static_cast<int64_t>(shadow.size()) - 1;
          if (want < 0) break;
          ASSERT_EQ(c.seek(fd, off, mode), std::make_pair(0, want));
          pos = want;
          break;
        }
        default: {
          const int64_t len = at / 2;
          ASSERT_EQ(c.truncate(fd, len), 0);
          shadow.resize(static_cast<size_t>(len), 0);
          break;
        }
      }
    }
    EXPECT_EQ(c.size(fd), std::make_pair(0, static_cast<int64_t>(shadow.size())));
    EXPECT_EQ(c.call(14, {i64("fd", static_cast<int64_t>(fd))})["errno"].n, 0);  // fsync
    EXPECT_EQ(c.close_fd(fd), 0);
    EXPECT_EQ(c.close_fd(fd), -4);
    EXPECT_EQ(qv_test::read_file(path), std::string(shadow.begin(), shadow.end()));
  }
}

// Writes larger than the piece the handler hands to the file at once arrive whole and in order,
// at an offset and at the handle's position.
TEST_F(SdFile, WritesLargerThanOnePieceLandInOrder) {
  client c(port);
  ASSERT_TRUE(c.login("admin", "pw"));
  ASSERT_EQ(c.codec("lz4"), 0);
  const std::string path = dir.sub("large");
  auto [err, fd] = c.open(path, RW | CREAT);
  ASSERT_EQ(err, 0);
  std::mt19937 rng(11);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& ch : s) ch = static_cast<char>(rng());
    return s;
  };
  const std::string a = bytes((1 << 20) + 333), b = bytes((3 << 19) + 1);
  ASSERT_EQ(c.write(fd, a, 4097), std::make_pair(0, static_cast<int64_t>(a.size())));
  ASSERT_EQ(c.seek(fd, 0, 2), std::make_pair(0, static_cast<int64_t>(4097 + a.size())));
  ASSERT_EQ(c.write(fd, b), std::make_pair(0, static_cast<int64_t>(b.size())));
  EXPECT_EQ(c.close_fd(fd), 0);
  EXPECT_EQ(qv_test::read_file(path), std::string(4097, '\0') + a + b);
}

TEST_F(SdFile, HandleIdsThatAreNotTheConnectionsOwn) {
  client a(port), b(port);
  ASSERT_TRUE(a.login("admin", "pw"));
  ASSERT_TRUE(b.login("admin", "pw"));
  ASSERT_EQ(a.codec("none"), 0);
  ASSERT_EQ(b.codec("none"), 0);
  auto [err, mine] = a.open(dir.sub("ok/a"), RW);
  ASSERT_EQ(err, 0);
  auto [err2, closed] = a.open(dir.sub("ok/a"), RO);
  ASSERT_EQ(err2, 0);
  ASSERT_EQ(a.close_fd(closed), 0);
  const struct {
    const char* what;
    client& c;
    uint64_t fd;
  } rows[] = {
      {"zero", a, 0},
      {"forged", a, mine ^ 0x5a5a},
      {"closed", a, closed},
      {"another connection's", b, mine},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.c.read(r.fd, 10).first, -4);
    EXPECT_EQ(r.c.pread(r.fd, 10, 0).first, -4);
    EXPECT_EQ(r.c.write(r.fd, "x"), std::make_pair(-4, int64_t{-1}));
    EXPECT_EQ(r.c.write(r.fd, "x", 0), std::make_pair(-4, int64_t{-1}));
    EXPECT_EQ(r.c.seek(r.fd, 0, 0), std::make_pair(-4, int64_t{-1}));
    EXPECT_EQ(r.c.truncate(r.fd, 0), -4);
    EXPECT_EQ(r.c.size(r.fd).first, -4);
    reply_t cl = r.c.call(11, {i64("fd", static_cast<int64_t>(r.fd))});
    EXPECT_EQ(cl["errno"].n, -4);
    EXPECT_EQ(cl["errno_str"].s, "Invalid handle.");
  }
  // The owner's handle is untouched by the foreign close.
  EXPECT_EQ(a.pread(mine, 100, 0), std::make_pair(0, std::string("allowed")));
}

TEST_F(SdFile, EveryWriteNeedsTheWriteRight) {
  client c(port);
  ASSERT_TRUE(c.login("ro", "pw"));
  ASSERT_EQ(c.codec("lz4"), 0);
  EXPECT_EQ(c.open(dir.sub("ok/a"), RW).first, -113);
  EXPECT_EQ(c.open(dir.sub("ok/new"), RW | CREAT).first, -113);
  EXPECT_FALSE(qv_test::exists_nofollow(dir.sub("ok/new")));
  auto [err, fd] = c.open(dir.sub("ok/a"), RO);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(c.write(fd, "zz"), std::make_pair(-113, int64_t{0}));
  EXPECT_EQ(c.write(fd, "zz", 0), std::make_pair(-113, int64_t{0}));
  EXPECT_EQ(c.truncate(fd, 0), -113);
  EXPECT_EQ(c.call(14, {i64("fd", static_cast<int64_t>(fd))})["errno"].n, -113);
  EXPECT_EQ(qv_test::read_file(dir.sub("ok/a")), "allowed");
  EXPECT_EQ(c.pread(fd, 100, 0), std::make_pair(0, std::string("allowed")));
  const std::string info = c.call(4, {})["info"].s;
  EXPECT_NE(info.find("readonly=[1]\n"), std::string::npos) << info;
  EXPECT_EQ(info.rfind("ver=[", 0), 0u) << info;

  client admin(port);
  ASSERT_TRUE(admin.login("admin", "pw"));
  EXPECT_NE(admin.call(4, {})["info"].s.find("readonly=[0]\n"), std::string::npos);
}

TEST_F(SdFile, OpenChecksThePathRulesOnTheResolvedPath) {
  client c(port);
  ASSERT_TRUE(c.login("ruled", "pw"));
  ASSERT_EQ(c.codec("none"), 0);
  const struct {
    std::string path;
    uint32_t mode;
    int err;
  } rows[] = {
      {dir.sub("ok/a"), RO, 0},
      {dir.sub("ok/created"), RW | CREAT, 0},
      {dir.sub("secret/s"), RO, -10},
      {dir.sub("ok/../secret/s"), RO, -10},
      {dir.sub("ok/link"), RO, -10},  // a link inside that points outside
      {dir.sub("secret/new"), RW | CREAT, -10},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto [err, fd] = c.open(r.path, r.mode);
    EXPECT_EQ(err, r.err);
    EXPECT_EQ(fd == 0, r.err != 0);
    if (fd != 0) {
      EXPECT_EQ(c.close_fd(fd), 0);
    }
  }
  EXPECT_FALSE(qv_test::exists_nofollow(dir.sub("secret/new")));
}

TEST_F(SdFile, OpenNameForms) {
  client c(port);
  ASSERT_TRUE(c.login("ruled", "pw"));
  ASSERT_EQ(c.codec("none"), 0);
  const struct {
    const char* what;
    std::string path;
    uint32_t mode;
    int err;
  } rows[] = {
      {"escaped list naming a path", dir.sub("ok/a") + "\\0", RO | OS_PF_NAME_ZZ_END, 0},
      {"escaped list naming a path outside", dir.sub("secret/s") + "\\0", RO | OS_PF_NAME_ZZ_END,
       -10},
      {"arguments of an unknown type", "x?type=other", RO | OS_PF_ARGS, -78},
      {"a name that must not be cleaned", dir.sub("ok/a"), RO | OS_PF_NAME_NO_FMT, -10},
      {"a URL", "http://127.0.0.1/x", RO, -10},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto [err, fd] = c.open(r.path, r.mode);
    EXPECT_EQ(err, r.err);
    if (fd != 0) {
      EXPECT_EQ(c.pread(fd, 100, 0), std::make_pair(0, std::string("allowed")));
      EXPECT_EQ(c.close_fd(fd), 0);
    }
  }
}

TEST_F(SdFile, SizesAndOffsetsFromTheClientAreChecked) {
  client c(port);
  ASSERT_TRUE(c.login("admin", "pw"));
  ASSERT_EQ(c.codec("lz4"), 0);
  auto [err, fd] = c.open(dir.sub("big"), RW | CREAT);
  ASSERT_EQ(err, 0);
  const int64_t big = int64_t{SD_MAX_REPLY_PAYLOAD} + 4096;
  ASSERT_EQ(c.truncate(fd, big), 0);
  // More than one reply can carry: a short read.
  for (uint32_t asked : {0xFFFFFFFFu, SD_MAX_REPLY_PAYLOAD + 1}) {
    auto [e, got] = c.pread(fd, asked, 0);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(got.size(), SD_MAX_REPLY_PAYLOAD);
  }
  EXPECT_EQ(c.pread(fd, 10, big).second, "");  // past the end: nothing, no error
  EXPECT_EQ(c.pread(fd, 10, -1 - INT64_MAX).first, -2);
  EXPECT_EQ(c.pread(fd, 10, INT64_MAX - 5).first, -2);
  // Write lengths no message can carry are refused before anything is unpacked.
  for (int64_t len : {int64_t{-1}, int64_t{INT32_MIN}, int64_t{SD_MAX_REPLY_PAYLOAD} + 1}) {
    SCOPED_TRACE(len);
    reply_t r = c.call(30, {i64("fd", static_cast<int64_t>(fd)), i32("flags", 0), i32("len", len),
                            i64("offset", 0), bin("data", c.pack("abc"))});
    EXPECT_EQ(r["errno"].n, -2);
    EXPECT_EQ(r["len"].n, 0);
  }
  EXPECT_EQ(c.write(fd, "abc", INT64_MAX - 1).first, -2);
  EXPECT_EQ(c.seek(fd, 0, 3).first, -2);
  EXPECT_EQ(c.seek(fd, 0, int64_t{1} << 32).first, -2);
  EXPECT_EQ(c.truncate(fd, -1), -2);
  EXPECT_EQ(c.size(fd), std::make_pair(0, big));
  // Data that does not unpack to its length gets no reply; the connection goes on.
  c.send_req(13, {i64("fd", static_cast<int64_t>(fd)), i32("flags", 0), i32("len", 10),
                  bin("data", c.pack("abc"))});
  EXPECT_TRUE(c.reply(300).empty());
  EXPECT_EQ(c.write(fd, "abc", 0), std::make_pair(0, int64_t{3}));
}

// Data that stopped compressing comes as one literal-only LZ4 block, which is written from the
// request as it is: every length at the edges of the block's length bytes lands whole at its
// offset; a block whose run is longer or shorter than the write's length is not taken for it (no
// reply, as for any data that does not unpack to its length); a file open for direct I/O gets
// the same bytes through the aligned buffer.
TEST_F(SdFile, LiteralOnlyBlocksAreWrittenWhole) {
  client c(port);
  ASSERT_TRUE(c.login("admin", "pw"));
  ASSERT_EQ(c.codec("lz4"), 0);
  auto literal = [](const std::string& d) {
    std::string out(d.size() + d.size() / 255 + 16, '\0');
    const int n = zcomp_lz4_literal_block(d.data(), d.size(), out.data(), out.size());
    EXPECT_GT(n, 0);
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
  };
  auto bytes = [](size_t n, int seed) {
    std::string d(n, '\0');
    for (size_t i = 0; i < n; i++) d[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed)) >> 3);
    return d;
  };
  auto pwrite = [&](uint64_t fd, const std::string& d, const std::string& block, int64_t off) {
    return c.call(30, {i64("fd", static_cast<int64_t>(fd)), i32("flags", 0),
                       i32("len", static_cast<int64_t>(d.size())), i64("offset", off),
                       bin("data", block)});
  };
  auto [err, fd] = c.open(dir.sub("lit"), RW | CREAT);
  ASSERT_EQ(err, 0);
  std::string expect;
  int64_t off = 0;
  for (size_t n : {size_t{15}, size_t{16}, size_t{269}, size_t{270}, size_t{524}, size_t{525},
                   size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(n);
    const std::string d = bytes(n, static_cast<int>(n));
    reply_t r = pwrite(fd, d, literal(d), off);
    EXPECT_EQ(r["errno"].n, 0);
    EXPECT_EQ(r["len"].n, static_cast<int64_t>(n));
    expect += d;
    off += static_cast<int64_t>(n);
  }
  const std::string d = bytes(300, 7);
  for (const std::string& wrong : {literal(d + "x"), literal(d).substr(0, literal(d).size() - 1)}) {
    c.send_req(30, {i64("fd", static_cast<int64_t>(fd)), i32("flags", 0), i32("len", 300),
                    i64("offset", 0), bin("data", wrong)});
    EXPECT_TRUE(c.reply(300).empty());
  }
  EXPECT_EQ(c.close_fd(fd), 0);
  EXPECT_EQ(qv_test::read_file(dir.sub("lit")), expect);

  auto [derr, dfd] = c.open(dir.sub("direct"), RW | CREAT | OS_PF_DIRECT);
  if (derr != 0) return;  // no direct I/O on this file system
  const std::string aligned = bytes(8192, 3);
  reply_t r = pwrite(dfd, aligned, literal(aligned), 0);
  EXPECT_EQ(r["errno"].n, 0);
  EXPECT_EQ(r["len"].n, 8192);
  EXPECT_EQ(c.close_fd(dfd), 0);
  EXPECT_EQ(qv_test::read_file(dir.sub("direct")), aligned);
}

TEST_F(SdFile, CodecChoiceAndUnknownSubCommands) {
  client c(port);
  ASSERT_TRUE(c.login("admin", "pw"));
  auto [err, fd] = c.open(dir.sub("ok/a"), RO);
  ASSERT_EQ(err, 0);
  // No codec chosen yet: a read is not answered.
  c.send_req(12, {i64("fd", static_cast<int64_t>(fd)), i32("len", 4)});
  EXPECT_TRUE(c.reply(300).empty());
  EXPECT_EQ(c.codec("bogus"), -2);
  EXPECT_EQ(
      c.call(20, {i64("fd", 0), i32("cmd", 10002), i32("len", 0), bin("data", "")})["errno"].n, 0);
  reply_t r = c.call(20, {i64("fd", 0), i32("cmd", 19999), i32("len", 0), bin("data", "")});
  EXPECT_EQ(r["errno"].n, -37);
  EXPECT_EQ(r["errno_str"].s, "unsupported commands, please upgrade qvsd to the latest version");
  ASSERT_EQ(c.codec("lz4"), 0);
  EXPECT_EQ(c.pread(fd, 4, 0), std::make_pair(0, std::string("allo")));
}

TEST_F(SdFile, HandlesLeftOpenAreClosedWithTheConnection) {
  const int before = open_fds();
  {
    client c(port);
    ASSERT_TRUE(c.login("admin", "pw"));
    for (int i = 0; i < 5; i++) ASSERT_EQ(c.open(dir.sub("ok/a"), RO).first, 0);
    EXPECT_GE(open_fds(), before + 5);
    c.send_req(2, {});
    EXPECT_TRUE(c.reply(3000).empty());
  }
  QV_EXPECT_EVENTUALLY(open_fds() == before);
}

TEST_F(SdFile, IndependentPeerWritesAndReadsBack) {
  const char* src = getenv("QV_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  int status = -1;
  const std::string out = qv_test::run_capture(
      {qv_test::python3(), std::string(src) + "/tests/tools/qvp_peer.py", "127.0.0.1",
       std::to_string(port), "put", "admin", "pw", dir.sub("peer"), "bytes"},
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(qv_test::read_file(dir.sub("peer")), "bytes");
}

TEST(SdHandle, LastNameIsNotFollowedWhenAsked) {
  qv_test::temp_dir dir;
  ASSERT_TRUE(qv_test::write_file(dir.sub("f"), "x"));
  ASSERT_EQ(symlink(dir.sub("f").c_str(), dir.sub("l").c_str()), 0);
  srv_ctx ctx{};
  pl_errp e{};
  EXPECT_EQ(vf_open(&ctx, dir.sub("l").c_str(), RW | CREAT | OS_PF_TRUNC, 1, &e), nullptr);
  EXPECT_NE(e.code, 0);
  EXPECT_EQ(qv_test::read_file(dir.sub("f")), "x");
  vf_handle* h = vf_open(&ctx, dir.sub("l").c_str(), RO, 0, &e);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(vf_find(&ctx, h->id), h);
  EXPECT_EQ(vf_count(&ctx), 1u);
  // Without the block layer a URL asked for as a device is not supported.
  EXPECT_EQ(vf_open(&ctx, "http://127.0.0.1/x.img", RO | OS_PF_BDEV, 0, &e), nullptr);
  EXPECT_EQ(e.code, -37);
  vf_table_free(ctx.files);
}

TEST(SdHandle, FailedCloseIsReportedAndTheHandleReleased) {
  qv_test::temp_dir dir;
  ASSERT_TRUE(qv_test::write_file(dir.sub("f"), "x"));
  srv_ctx ctx{};
  pl_errp e{};
  vf_handle* h = vf_open(&ctx, dir.sub("f").c_str(), RO, 0, &e);
  ASSERT_NE(h, nullptr);
  const uint64_t id = h->id;
  // The descriptor goes away behind the handle, so the OS close fails.
  ASSERT_EQ(close(static_cast<int>(os_file_fd(static_cast<os_file*>(h->object)))), 0);
  char name[4096];
  EXPECT_LT(vf_close_file(&ctx, id, name, sizeof name, &e), 0);
  EXPECT_NE(e.code, 0);
  EXPECT_STREQ(e.msg, os_errno_msg(EBADF));  // the OS error, not a refused id
  EXPECT_EQ(std::string(name), dir.sub("f"));
  EXPECT_EQ(vf_count(&ctx), 0u);
  EXPECT_EQ(vf_close_file(&ctx, id, name, sizeof name, &e), -4);
  vf_table_free(ctx.files);
}

// The handle operations beyond data transfer act on the open file; a live handle of another kind
// is refused with -4 in its own record, a missing one without any record written.
TEST(SdHandle, FileOperationsAndOtherKinds) {
  qv_test::temp_dir dir;
  const std::string path = dir.sub("f");
  ASSERT_TRUE(qv_test::write_file(path, "0123456789"));
  srv_ctx ctx{};
  pl_errp e{};
  vf_handle* h = vf_open(&ctx, path.c_str(), RW, 0, &e);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(vf_flock(h, OS_FILE_LOCK_NOWAIT | 2, 0, 4), 0);
  EXPECT_EQ(vf_flock(h, OS_FILE_UNLOCK, 0, 4), 0);
  os_file_info info{};
  EXPECT_EQ(vf_finfo(h, &info), 0);
  EXPECT_EQ(info.size, 10);
  const os_file_times_arg times{{1500000000, 0}, {1600000000, 0}, {0, 0}};
  EXPECT_EQ(vf_futime(h, &times), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000);
  EXPECT_EQ(st.st_atime, 1500000000);
  os_file_attr attr{};
  attr.type = 2;
  attr.mode = 0640;
  attr.uid = st.st_uid;
  attr.gid = st.st_gid;
  attr.mtime = 1700000000;
  EXPECT_EQ(vf_set_file_fstat(h, &attr), 0);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1700000000);
  EXPECT_EQ(vf_set_read_timeout(h, 5000), 0);
  EXPECT_EQ(vf_set_write_timeout(h, 5000), 0);
  EXPECT_STREQ(vf_get_fh_name(h), path.c_str());
  EXPECT_EQ(vf_get_os_handle2(&ctx, h->id), h->object);
  EXPECT_EQ(vf_get_os_handle2(&ctx, h->id ^ 1), nullptr);
  EXPECT_EQ(ctx.errp.code, -4);

  // A live handle of another kind (a directory's) and no handle at all.
  vf_handle other{};
  other.magic = VF_MAGIC;
  other.kind = VF_KIND_DIR;
  char buf[4];
  const struct {
    const char* op;
    std::function<int64_t(vf_handle*)> call;
  } rows[] = {
      {"read", [&](vf_handle* x) { return vf_read(x, buf, sizeof buf); }},
      {"pwrite", [&](vf_handle* x) { return vf_pwrite(x, buf, sizeof buf, 0); }},
      {"seek", [&](vf_handle* x) { return vf_seek(x, 0, 0); }},
      {"flock", [&](vf_handle* x) { return vf_flock(x, OS_FILE_UNLOCK, 0, 1); }},
      {"finfo", [&](vf_handle* x) { return vf_finfo(x, &info); }},
      {"futime", [&](vf_handle* x) { return vf_futime(x, &times); }},
      {"set_file_fstat", [&](vf_handle* x) { return vf_set_file_fstat(x, &attr); }},
      {"size", [&](vf_handle* x) { return vf_size(x); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.op);
    other.errp = pl_errp{};
    EXPECT_EQ(r.call(&other), -1);
    pl_errp out{};
    EXPECT_EQ(vf_vperror(&other, &out), 0);
    EXPECT_EQ(out.code, -4);
    EXPECT_EQ(r.call(nullptr), -1);
  }
  EXPECT_EQ(vf_set_read_timeout(&other, 5000), -1);
  EXPECT_EQ(vf_set_write_timeout(nullptr, 5000), -1);
  EXPECT_EQ(vf_last_errno(&other), -1);
  EXPECT_EQ(vf_get_fh_name(&other), nullptr);
  EXPECT_STREQ(vf_get_handle_name(&other), "");
  vf_table_free(ctx.files);
}

// Directory handles live in the same table as file handles, and each close takes only its own
// kind: a directory id given to the file close (or a file id to the directory close) is refused
// and the handle stays open.
TEST(SdHandle, DirectoryHandlesAndTheirClose) {
  qv_test::temp_dir dir;
  ASSERT_TRUE(qv_test::write_file(dir.sub("f"), "x"));
  srv_ctx ctx{};
  sd_user_rights all{};
  ctx.rights = &all;
  pl_errp e{};
  EXPECT_EQ(vf_opendir(&ctx, dir.sub("missing").c_str(), "", 0, &e), nullptr);
  EXPECT_NE(e.code, 0);
  vf_handle* d = vf_opendir(&ctx, dir.path().c_str(), "", 0, &e);
  ASSERT_NE(d, nullptr);
  vf_handle* f = vf_open(&ctx, dir.sub("f").c_str(), RO, 0, &e);
  ASSERT_NE(f, nullptr);
  const uint64_t did = d->id, fid = f->id;
  EXPECT_EQ(std::string(vf_get_handle_name(d)).rfind(dir.path(), 0), 0u) << vf_get_handle_name(d);
  EXPECT_EQ(vf_get_dir_handle2(&ctx, did), d->object);
  EXPECT_EQ(vf_get_dir_handle2(&ctx, fid), nullptr);
  EXPECT_EQ(vf_get_os_handle2(&ctx, did), nullptr);
  char buf[4];
  EXPECT_EQ(vf_read(d, buf, sizeof buf), -1);
  pl_errp out{};
  (void)vf_vperror(d, &out);
  EXPECT_EQ(out.code, -4);
  char name[4096];
  EXPECT_EQ(vf_close_file(&ctx, did, name, sizeof name, &e), -4);
  EXPECT_EQ(vf_close_dir(&ctx, fid, name, sizeof name, &e), -4);
  EXPECT_EQ(vf_count(&ctx), 2u);
  EXPECT_EQ(vf_close_dir(&ctx, did, name, sizeof name, &e), 0);
  EXPECT_EQ(std::string(name).rfind(dir.path(), 0), 0u) << name;
  EXPECT_EQ(vf_close_dir(&ctx, did, name, sizeof name, &e), -4);
  EXPECT_EQ(vf_close_file(&ctx, fid, name, sizeof name, &e), 0);
  EXPECT_EQ(vf_count(&ctx), 0u);
  // A directory left open is closed with the table.
  ASSERT_NE(vf_opendir(&ctx, dir.path().c_str(), "", 0, &e), nullptr);
  vf_table_free(ctx.files);
}

// A user with rules opens directories through the confined open: a directory below the allowed
// one lists, a link inside that leads out and a ".." past a missing name are refused.
TEST(SdHandle, DirectoriesOfAUserWithRules) {
  qv_test::temp_dir dir;
  ASSERT_EQ(mkdir(dir.sub("ok").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.sub("ok/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.sub("out").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../out", dir.sub("ok/l").c_str()), 0);
  ASSERT_EQ(symlink("sub", dir.sub("ok/in").c_str()), 0);
  sd_user_rights ruled{};
  ruled.rules = sd_rule_set_new((dir.sub("ok") + "/").c_str(), "");
  ASSERT_NE(ruled.rules, nullptr);
  srv_ctx ctx{};
  ctx.rights = &ruled;
  const struct {
    std::string path;
    int err;
  } rows[] = {
      {dir.sub("ok"), 0},
      {dir.sub("ok/in"), 0},
      {dir.sub("ok/l"), -10},
      {dir.sub("ok/l/no-such/.."), -10},
      {dir.sub("out"), -10},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    pl_errp e{};
    vf_handle* d = vf_opendir(&ctx, r.path.c_str(), "", 0, &e);
    EXPECT_EQ(e.code, r.err);
    EXPECT_EQ(d != nullptr, r.err == 0);
  }
  vf_table_free(ctx.files);
  sd_rule_set_free(ruled.rules);
}

TEST(SdFileAttr, AttributeTextOfTheJobs) {
  srv_ctx ctx{};
  os_file_attr a{};
  char text[] = "1\t41ed\t10\t5f5e100\t5f5e0ff\t5f5e0fe\t1000\t1001";
  EXPECT_EQ(sd_scanf_file_set_stat(&ctx, &a, text), 8);
  EXPECT_EQ(a.type, 1u);
  EXPECT_EQ(a.mode, 040755u);
  EXPECT_EQ(a.mode2, 0x10u);
  EXPECT_EQ(a.ctime, 100000000);
  EXPECT_EQ(a.mtime, 99999999);
  EXPECT_EQ(a.atime, 99999998);
  EXPECT_EQ(a.uid, 1000u);
  EXPECT_EQ(a.gid, 1001u);
  for (const char* bad : {"", "1\t41ed", "1\t41ed\t10\t5f5e100\t5f5e0ff\t5f5e0fe\t1000"}) {
    SCOPED_TRACE(bad);
    std::string copy = bad;
    ctx.errp = pl_errp{};
    EXPECT_EQ(sd_scanf_file_set_stat(&ctx, &a, copy.data()), -1);
    EXPECT_EQ(ctx.errp.code, -2);
  }
}

// A user limited to 10 MiB/s in both directions gets that rate over loopback: writes of 1 MiB,
// then reads of them back. The transfers never beat the limit; what they take beyond it stays
// within the bound from the limit's own time plus what the link itself costs on this machine
// (the same transfers by a user without a limit, measured just before), so a slow or busy
// machine does not fail a limiter that works. How close to the limit the rate comes is a figure
// of the client benchmark; the limiter's accounting is SdRate.TokenBucketWaits.
TEST_F(SdFile, RateLimitHoldsOnAFastLink) {
  if (qv_test::emulator() != nullptr) GTEST_SKIP() << "timing under the emulator";
  constexpr int kChunks = 20;
  const std::string chunk(1 << 20, 'r');
  constexpr double kLimit = 10.0 * (1 << 20);
  // The first 50 ms of credit moves without a wait: the expected time leaves it out.
  const double expected_s = (kChunks * static_cast<double>(chunk.size()) - kLimit * 0.05) / kLimit;
  struct session {
    client c;
    int64_t fd = -1;
  };
  auto open_as = [&](session& s, const char* user, const char* name) {
    ASSERT_TRUE(s.c.login(user, "pw"));
    ASSERT_EQ(s.c.codec("none"), 0);
    auto [err, fd] = s.c.open(dir.sub(name), RW | CREAT);
    ASSERT_EQ(err, 0);
    s.fd = fd;
  };
  // Seconds for the whole pass in one direction, or a negative value after a failed call.
  auto pass = [&](session& s, bool reading) -> double {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kChunks; i++) {
      const int64_t at = static_cast<int64_t>(i) * static_cast<int64_t>(chunk.size());
      if (reading) {
        auto [e, got] = s.c.pread(s.fd, static_cast<uint32_t>(chunk.size()), at);
        if (e != 0 || got.size() != chunk.size()) return -1;
      } else if (s.c.write(s.fd, chunk, at) != std::make_pair(0, static_cast<int64_t>(chunk.size()))) {
        return -1;
      }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  session free_user{client(port)};
  session limited{client(port)};
  ASSERT_NO_FATAL_FAILURE(open_as(free_user, "admin", "unrated"));
  ASSERT_NO_FATAL_FAILURE(open_as(limited, "limited", "rated"));
  for (const bool reading : {false, true}) {
    SCOPED_TRACE(reading ? "read" : "write");
    const double link_s = pass(free_user, reading);
    ASSERT_GE(link_s, 0);
    const double took = pass(limited, reading);
    ASSERT_GE(took, 0);
    EXPECT_GT(took, expected_s * 0.9);
    QV_EXPECT_TIME_WITHIN(took * 1000, (expected_s + link_s) * 1000);
    // The next pass starts on a fresh bucket of credit.
    usleep(100000);
  }
}

}  // namespace
