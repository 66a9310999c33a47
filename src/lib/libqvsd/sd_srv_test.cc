// The connection server on a free loopback port, driven by a raw socket client: what ends a
// connection without a reply, what a malformed frame may not do, and the login requests.
#include "libqvsd/sd_srv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "libpack/blobmsg.h"
#include "libpwd/libpwd.h"
#include "libqvsd/sd_conf.h"
#include "support/fs_fixture.h"

namespace {

// One request field.
struct field {
  const char* name;
  int type;
  std::string s;
  uint32_t u = 0;
};

std::vector<uint8_t> message(const std::vector<field>& fields) {
  blob_buf b{};
  EXPECT_EQ(blob_buf_init(&b, 2), 0);
  for (const field& f : fields) {
    if (f.type == BLOBMSG_TYPE_STRING) EXPECT_EQ(blobmsg_add_string(&b, f.name, f.s.c_str()), 0);
    else EXPECT_EQ(blobmsg_add_u32(&b, f.name, f.u), 0);
  }
  const auto* root = static_cast<const blob_attr*>(b.buf);
  std::vector<uint8_t> m(static_cast<uint8_t*>(b.buf),
                         static_cast<uint8_t*>(b.buf) + blob_pad_len(root));
  blob_buf_free(&b);
  return m;
}

std::vector<uint8_t> frame(int code, const std::vector<uint8_t>& msg) {
  std::vector<uint8_t> f = {'Q', 'V', 1, static_cast<uint8_t>(code)};
  f.insert(f.end(), msg.begin(), msg.end());
  return f;
}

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
  ~client() { close(fd_); }
  void send_bytes(const std::vector<uint8_t>& b) {
    EXPECT_EQ(send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  // The next reply's fields, or an empty list when the connection ended (*closed set) or
  // nothing came within ms.
  std::vector<std::pair<std::string, std::string>> reply(int ms = 3000, bool* closed = nullptr) {
    std::vector<std::pair<std::string, std::string>> out;
    got_bytes_ = false;
    uint8_t head[8];
    if (!read_all(head, 8, ms, closed)) return out;
    EXPECT_EQ(head[0], 'Q');
    EXPECT_EQ(head[2], 2);
    EXPECT_EQ(head[3], 0xFF);
    const uint32_t len = ((uint32_t{head[4]} << 24) | (uint32_t{head[5]} << 16) |
                          (uint32_t{head[6]} << 8) | head[7]) & 0xffffff;
    std::vector<uint8_t> body(((len + 3) & ~3u) - 4 + 4);
    memcpy(body.data(), head + 4, 4);
    if (!read_all(body.data() + 4, body.size() - 4, ms, closed)) return out;
    const auto* root = reinterpret_cast<const blob_attr*>(body.data());
    const auto* a = static_cast<const blob_attr*>(blob_data(root));
    const auto* end = reinterpret_cast<const uint8_t*>(root) + blob_raw_len(root);
    while (reinterpret_cast<const uint8_t*>(a) < end) {
      std::string v = blob_id(a) == BLOBMSG_TYPE_STRING
                          ? std::string(blobmsg_get_string(a))
                          : std::to_string(static_cast<int32_t>(blobmsg_get_u32(a)));
      out.emplace_back(blobmsg_name(a), v);
      a = blob_next(a);
    }
    return out;
  }
  // True when the server closed the connection without sending anything.
  bool closed_silently(int ms = 3000) {
    bool closed = false;
    const auto r = reply(ms, &closed);
    return r.empty() && closed && !got_bytes_;
  }
  std::string login(int code, const std::vector<field>& f, const char* key = "errno") {
    send_bytes(frame(code, message(f)));
    for (auto& [k, v] : reply()) {
      if (k == key) return v;
    }
    return "none";
  }

 private:
  bool read_all(uint8_t* p, size_t n, int ms, bool* closed) {
    size_t got = 0;
    while (got < n) {
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, ms) <= 0) return false;
      const ssize_t r = recv(fd_, p + got, n - got, 0);
      if (r <= 0) {
        if (closed != nullptr) *closed = true;
        return false;
      }
      got_bytes_ = true;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  bool got_bytes_ = false;
};

class SdSrv : public ::testing::Test {
 protected:
  void start(const std::string& extra = "") {
    char stored[LIBPWD_HASH_SIZE];
    ASSERT_EQ(libpwd_hash_pwd("hashed", stored, sizeof stored), 0);
    ASSERT_TRUE(qv_test::write_file(dir.sub("users.ini"),
                                    std::string("[bob]\npasswd=") + stored + "\n"));
    ASSERT_TRUE(qv_test::write_file(
        dir.sub("qvsd.ini"), "[qvsd]\nuser=admin\npasswd=pw\nqvp_server_port=1\n"
                             "qvp_server_addr=127.0.0.1\nread_timeout=3\nuser_conf=" +
                                 dir.sub("users.ini") + "\n" + extra));
    qvsd_conf_init(&conf);
    ASSERT_EQ(qvsd_conf_load(&conf, dir.sub("qvsd.ini").c_str()), 0);
    ASSERT_EQ(qvsd_start_server2(&conf, &port, nullptr), 0);
    ASSERT_GT(port, 1);
  }
  void TearDown() override {
    (void)qvsd_stop_server();
    qvsd_conf_free(&conf);
    (void)libpwd_key_prefix_set(LIBPWD_KEY_PREFIX_DEFAULT);
  }
  qv_test::temp_dir dir;
  qvsd_conf conf;
  int port = 0;
};

std::vector<uint8_t> head_with_len(uint32_t len, int code = 1) {
  return {'Q', 'V', 1, static_cast<uint8_t>(code), static_cast<uint8_t>(len >> 24),
          static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
          static_cast<uint8_t>(len)};
}

TEST_F(SdSrv, FramesThatEndTheConnectionWithoutAReply) {
  start();
  const auto open_req = frame(10, message({{"path", BLOBMSG_TYPE_STRING, "/etc/passwd"}}));
  struct row {
    const char* what;
    std::vector<uint8_t> bytes;
  } rows[] = {
      {"bad magic", {'X', 'V', 1, 1, 0, 0, 0, 4}},
      {"length 0", head_with_len(0)},
      {"header cut short", {'Q', 'V', 1}},
      {"request before login", open_req},
      {"frame above the pre-login cap", head_with_len(SD_PRELOGIN_MAX_FRAME + 4)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    client c(port);
    c.send_bytes(r.bytes);
    EXPECT_TRUE(c.closed_silently(6000));
  }
}

TEST_F(SdSrv, RootShorterThanItsHeaderIsAnEmptyMessage) {
  start();
  client c(port);
  for (uint32_t len : {1u, 2u, 3u}) {
    SCOPED_TRACE(len);
    c.send_bytes(head_with_len(len));  // init without fields: dropped, no reply
    EXPECT_TRUE(c.reply(300).empty());
  }
  EXPECT_EQ(c.login(1, {{"user", BLOBMSG_TYPE_STRING, ":"}, {"passwd", BLOBMSG_TYPE_STRING, ""}}),
            "1");
}

TEST_F(SdSrv, PasswordLoginProbeAndLockOut) {
  start();
  client c(port);
  for (int i = 0; i < 8; i++) {  // the probe never counts
    EXPECT_EQ(c.login(1, {{"user", BLOBMSG_TYPE_STRING, ":"}, {"passwd", BLOBMSG_TYPE_STRING, ""}}),
              "1");
  }
  EXPECT_EQ(c.login(1, {{"user", BLOBMSG_TYPE_STRING, "admin"}, {"passwd", BLOBMSG_TYPE_STRING, "pw"}},
                    "os_type"),
            "2");
  // Logged in: an unknown code is answered and the connection stays.
  c.send_bytes(frame(17, message({})));
  auto r = c.reply();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0].second, "1");
  EXPECT_EQ(r[1].second, "unsupported commands, please upgrade qvsd to the latest version");

  client d(port);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(d.login(1, {{"user", BLOBMSG_TYPE_STRING, "admin"}, {"passwd", BLOBMSG_TYPE_STRING, "no"}}),
              "1");
  }
  EXPECT_EQ(d.login(1, {{"user", BLOBMSG_TYPE_STRING, "admin"}, {"passwd", BLOBMSG_TYPE_STRING, "pw"}}),
            "2");
  EXPECT_EQ(d.login(90, {{"user", BLOBMSG_TYPE_STRING, "admin"}, {"ver", BLOBMSG_TYPE_INT32, "", 7}}),
            "2");
}

TEST_F(SdSrv, StoredFormAsThePassword) {
  start();
  char stored[LIBPWD_HASH_SIZE];
  ASSERT_EQ(libpwd_hash_pwd("hashed", stored, sizeof stored), 0);
  client c(port);
  EXPECT_EQ(c.login(1, {{"user", BLOBMSG_TYPE_STRING, "bob"}, {"passwd", BLOBMSG_TYPE_STRING, stored}}),
            "0");
  client d(port);
  EXPECT_EQ(d.login(1, {{"user", BLOBMSG_TYPE_STRING, "bob"}, {"passwd", BLOBMSG_TYPE_STRING, "hashed"}}),
            "0");
}

TEST_F(SdSrv, ChallengeLoginWithTheConfiguredPrefixAnswersOnce) {
  start("login_key_prefix=zq9x!\n");
  client c(port);
  EXPECT_EQ(c.login(91, {{"lkey", BLOBMSG_TYPE_STRING, "x"}}), "1");  // nothing pending
  EXPECT_EQ(c.login(90, {{"user", BLOBMSG_TYPE_STRING, "admin"}, {"ver", BLOBMSG_TYPE_INT32, "", 77}},
                    "ver"),
            "77");
  const std::string cert =
      c.login(90, {{"user", BLOBMSG_TYPE_STRING, "admin"}, {"ver", BLOBMSG_TYPE_INT32, "", 1}}, "cert");
  ASSERT_EQ(cert.size(), 256u);
  char key[LIBPWD_KEY_SIZE];
  ASSERT_EQ(libpwd_build_key("admin", "pw", cert.c_str(), key, sizeof key), 0);
  EXPECT_EQ(c.login(91, {{"lkey", BLOBMSG_TYPE_STRING, key}}), "0");
  EXPECT_EQ(c.login(91, {{"lkey", BLOBMSG_TYPE_STRING, key}}), "1");  // used once
  // The key under the default prefix does not log in.
  client d(port);
  const std::string cert2 =
      d.login(90, {{"user", BLOBMSG_TYPE_STRING, "admin"}, {"ver", BLOBMSG_TYPE_INT32, "", 1}}, "cert");
  ASSERT_EQ(libpwd_key_prefix_set(LIBPWD_KEY_PREFIX_DEFAULT), 0);
  ASSERT_EQ(libpwd_build_key("admin", "pw", cert2.c_str(), key, sizeof key), 0);
  EXPECT_EQ(d.login(91, {{"lkey", BLOBMSG_TYPE_STRING, key}}), "1");
}

TEST_F(SdSrv, ExitEndsTheConnectionAndStopFreesLiveOnes) {
  start();
  client c(port);
  EXPECT_EQ(c.login(1, {{"user", BLOBMSG_TYPE_STRING, "admin"}, {"passwd", BLOBMSG_TYPE_STRING, "pw"}}),
            "0");
  c.send_bytes(frame(2, message({})));
  EXPECT_TRUE(c.closed_silently());
  client idle1(port), idle2(port);
  for (int i = 0; i < 100 && ctx_count() < 2; i++) usleep(10000);
  EXPECT_EQ(ctx_count(), 2);
  EXPECT_EQ(qvsd_stop_server(), 0);
  EXPECT_EQ(ctx_count(), 0);
  EXPECT_TRUE(idle1.closed_silently());
}

TEST(SdSrvSizes, LargestReplyPayloadFitsTheMessageLength) {
  const uint32_t n = SD_MAX_REPLY_PAYLOAD;
  EXPECT_LE(static_cast<uint64_t>(zcomp_bound(n)) + SD_REPLY_HEAD_ROOM, BLOB_ATTR_MAX_LEN);
  EXPECT_GT(static_cast<uint64_t>(zcomp_bound(n + 1)) + SD_REPLY_HEAD_ROOM, BLOB_ATTR_MAX_LEN);
  for (int64_t bad : {int64_t{-1}, int64_t{INT32_MIN}, int64_t{n} + 1, int64_t{1} << 40}) {
    EXPECT_EQ(sd_size_ok(bad), 0) << bad;
  }
  EXPECT_EQ(sd_size_ok(0), 1);
  EXPECT_EQ(sd_size_ok(n), 1);
}

}  // namespace
