// The client library against the server started in-process on a free loopback port (login,
// server facts, reads and writes in pieces against a std::vector shadow) and against a small
// scripted server for replies that are broken, short, oversized or late.
#include "libqvsd/sd_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libpack/blobmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_flags.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_srv.h"
#include "support/fs_fixture.h"

namespace {

class SdClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qvsd_cli_init(), 0);
    ASSERT_TRUE(qv_test::write_file(dir.sub("qvsd.ini"),
                                    "[qvsd]\nuser=admin\npasswd=pw\nqvp_server_port=1\n"
                                    "qvp_server_addr=127.0.0.1\nread_timeout=3\nwrite_enable=1\n"));
    qvsd_conf_init(&conf);
    ASSERT_EQ(qvsd_conf_load(&conf, dir.sub("qvsd.ini").c_str()), 0);
    conf.version = "1.8.13.0";
    ASSERT_EQ(qvsd_start_server2(&conf, &port, nullptr), 0);
  }
  void TearDown() override {
    (void)qvsd_stop_server();
    qvsd_conf_free(&conf);
  }
  std::string url(const char* cred, const char* query = "") {
    return std::string("qvp://") + cred + "@127.0.0.1:" + std::to_string(port) + "/" + query;
  }
  qv_test::temp_dir dir;
  qvsd_conf conf{};
  int port = 0;
  pl_errp err{};
};

TEST_F(SdClient, LoginRefusesWrongPasswordAndAcceptsRightOne) {
  EXPECT_EQ(qvsd_cli_connect_url(url("admin:bad").c_str(), &err), nullptr);
  EXPECT_NE(err.code, 0);
  qvsd_cli_ctx* c = qvsd_cli_connect_url(url("admin:pw").c_str(), &err);
  ASSERT_NE(c, nullptr) << err.msg;
  EXPECT_EQ(c->proto, 2);
  EXPECT_STRNE(c->version, "");
  EXPECT_EQ(c->from_1_6_4, 1);
  EXPECT_GT(c->block_size, 0u);
  EXPECT_EQ(qvsd_cli_exit(c), 0);
}

TEST_F(SdClient, ReadsAndWritesInPiecesMatchShadow) {
  qvsd_cli_ctx* c = qvsd_cli_connect_url(url("admin:pw").c_str(), &err);
  ASSERT_NE(c, nullptr) << err.msg;
  c->block_size = 4096;  // several pieces per call
  const std::string path = dir.sub("f");
  qvsd_cli_file* f = qvsd_cli_open(c, path.c_str(), OS_PF_RW | OS_PF_CREAT);
  ASSERT_NE(f, nullptr) << err.msg;
  std::vector<uint8_t> shadow;
  std::mt19937 rng(7);
  for (int i = 0; i < 40; i++) {
    const int64_t off = rng() % 50000;
    const int64_t len = rng() % 20000;
    if (i % 2 == 0) {
      std::vector<uint8_t> d(static_cast<size_t>(len));
      for (auto& b : d) b = static_cast<uint8_t>(rng() % 7);  // packs well and not at all
      ASSERT_EQ(qvsd_cli_pwrite(f, d.data(), len, off), len) << err.msg;
      if (shadow.size() < static_cast<size_t>(off + len)) shadow.resize(static_cast<size_t>(off + len));
      memcpy(shadow.data() + off, d.data(), d.size());
    } else {
      std::vector<uint8_t> got(static_cast<size_t>(len) + 1, 0xee);
      const int64_t want =
          std::max<int64_t>(0, std::min<int64_t>(len, static_cast<int64_t>(shadow.size()) - off));
      ASSERT_EQ(qvsd_cli_pread(f, got.data(), len, off), want) << err.msg;
      EXPECT_EQ(memcmp(got.data(), shadow.data() + off, static_cast<size_t>(want)), 0);
      EXPECT_EQ(got[static_cast<size_t>(len)], 0xee);
    }
  }
  os_stat_info st{};
  ASSERT_EQ(qvsd_cli_fstat(f, &st), 0);
  EXPECT_EQ(st.size, shadow.size());
  ASSERT_EQ(qvsd_cli_ftruncate(f, 10), 0);
  EXPECT_EQ(qvsd_cli_seek(f, 0, 2), 10);
  EXPECT_EQ(qvsd_cli_close(f), 0);
  EXPECT_EQ(qvsd_cli_exit(c), 0);
}

// A server that answers each request frame with the next scripted bytes, after a delay.
struct scripted {
  std::string bytes;
  int delay_ms = 0;
};

class fake_server {
 public:
  explicit fake_server(std::vector<scripted> s) : script_(std::move(s)) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    EXPECT_EQ(getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &n), 0);
    port = ntohs(a.sin_port);
    EXPECT_EQ(listen(lfd_, 1), 0);
    th_ = std::thread([this] { run(); });
  }
  ~fake_server() {
    th_.join();
    close(lfd_);
  }
  int port = 0;
  int requests = 0;

 private:
  bool read_n(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
      pollfd pf{fd, POLLIN, 0};
      if (poll(&pf, 1, 5000) <= 0) return false;
      const ssize_t r = recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  void run() {
    const int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    for (const scripted& s : script_) {
      uint8_t h[8];
      if (!read_n(fd, h, 8)) break;
      const uint32_t len = ((uint32_t{h[5]} << 16) | (uint32_t{h[6]} << 8) | h[7]);
      std::vector<uint8_t> rest(((len + 3) & ~3u) - 4);
      if (!read_n(fd, rest.data(), rest.size())) break;
      requests++;
      std::this_thread::sleep_for(std::chrono::milliseconds(s.delay_ms));
      (void)send(fd, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL);
    }
    // Wait for the client to go away.
    uint8_t b[64];
    pollfd pf{fd, POLLIN, 0};
    while (poll(&pf, 1, 3000) > 0 && recv(fd, b, sizeof b, 0) > 0) {
    }
    close(fd);
  }
  std::vector<scripted> script_;
  int lfd_ = -1;
  std::thread th_;
};

// A reply frame with the given fields.
std::string frame(const std::vector<std::pair<std::string, int64_t>>& ints,
                  const std::string& data_field = "", bool with_data = false) {
  blob_buf b{};
  EXPECT_EQ(blob_buf_init(&b, 2), 0);
  for (const auto& [n, v] : ints) {
    if (n == "fd" || n == "offset") {
      EXPECT_EQ(blobmsg_add_u64(&b, n.c_str(), static_cast<uint64_t>(v)), 0);
    } else {
      EXPECT_EQ(blobmsg_add_u32(&b, n.c_str(), static_cast<uint32_t>(v)), 0);
    }
    if (n == "errno") {
      EXPECT_EQ(blobmsg_add_string(&b, "errno_str", ""), 0);
    }
  }
  if (with_data) {
    EXPECT_EQ(blobmsg_add_field(&b, BLOBMSG_TYPE_BINARY, "data", data_field.data(),
                                static_cast<int>(data_field.size())),
              0);
  }
  const auto* root = static_cast<const blob_attr*>(b.buf);
  std::string out = "QV\x02\xff";
  out.append(static_cast<const char*>(b.buf), blob_pad_len(root));
  blob_buf_free(&b);
  return out;
}

// A connection handle on the scripted server, made without the connect sequence.
qvsd_cli_ctx* raw_conn(int port, pl_errp* err) {
  auto* c = static_cast<qvsd_cli_ctx*>(os_malloc0(sizeof(qvsd_cli_ctx)));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0);  // as the network layer's own sockets
  c->nc.type = NET_SOCKET_TYPE;
  c->nc.obj.sock = static_cast<uint64_t>(fd) + 1;
  c->nc.read_timeout = 500;
  c->errp = err;
  c->block_size = 0x10000;
  snprintf(c->zc.name, sizeof c->zc.name, "lz4");
  EXPECT_EQ(zcomp_open_ex(&c->zc), 0);
  return c;
}

TEST(SdClientFraming, BrokenRepliesFailWithContentErrorAndCloseConnection) {
  const std::string ok_info = frame({{"errno", 0}});
  struct {
    const char* name;
    std::string reply;
    int code;
  } cases[] = {
      {"length 0", std::string("QV\x02\xff\x00\x00\x00\x00", 8), -466},
      {"length 3", std::string("QV\x02\xff\x02\x00\x00\x03", 8), -466},
      {"length 4 no fields", std::string("QV\x02\xff\x02\x00\x00\x04", 8), -466},
      {"bad magic", "QX\x02\xff" + ok_info.substr(4), -466},
      {"short header", std::string("QV\x02\xff\x02", 5), -466},
      {"nothing", "", -40},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_server srv({{tc.reply, 0}});
    pl_errp err{};
    qvsd_cli_ctx* c = raw_conn(srv.port, &err);
    char out[64];
    EXPECT_EQ(qvsd_cli_info(c, out, sizeof out), -1);
    EXPECT_EQ(err.code, tc.code) << err.msg;
    // The connection is closed: the next call fails without reading anything.
    EXPECT_EQ(qvsd_cli_info(c, out, sizeof out), -1);
    qvsd_cli_free(c);
  }
}

TEST(SdClientFraming, CountsBeyondThePieceAreRefused) {
  const std::string open_ok = frame({{"errno", 0}, {"fd", 5}});
  struct {
    const char* name;
    std::string reply;
  } cases[] = {
      {"read count above asked", frame({{"errno", 0}, {"len", 17}, {"flags", 0}}, "", true)},
      {"negative read count", frame({{"errno", 0}, {"len", -1}, {"flags", 0}}, "", true)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_server srv({{open_ok, 0}, {tc.reply, 0}});
    pl_errp err{};
    qvsd_cli_ctx* c = raw_conn(srv.port, &err);
    qvsd_cli_file* f = qvsd_cli_open(c, "/x", OS_PF_RO);
    ASSERT_NE(f, nullptr) << err.msg;
    uint8_t buf[16 + 8];
    memset(buf, 0xee, sizeof buf);
    EXPECT_EQ(qvsd_cli_pread(f, buf, 16, 0), -1);
    EXPECT_EQ(err.code, -466);
    for (size_t i = 16; i < sizeof buf; i++) EXPECT_EQ(buf[i], 0xee);
    (void)qvsd_cli_exit_local(c);
  }
  // A write count above the piece sent.
  fake_server srv({{open_ok, 0}, {frame({{"errno", 0}, {"len", 9}}), 0}});
  pl_errp err{};
  qvsd_cli_ctx* c = raw_conn(srv.port, &err);
  qvsd_cli_file* f = qvsd_cli_open(c, "/x", OS_PF_RW);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvsd_cli_pwrite(f, "abcd", 4, 0), -1);
  EXPECT_EQ(err.code, -466);
  (void)qvsd_cli_exit_local(c);
}

TEST(SdClientFraming, LateReplyIsNeverTakenForTheNextAnswer) {
  // The first reply comes after the client's time-out and carries a different status.
  fake_server srv({{frame({{"errno", -5}}), 900}, {frame({{"errno", 0}}), 0}});
  pl_errp err{};
  qvsd_cli_ctx* c = raw_conn(srv.port, &err);
  char out[64];
  EXPECT_EQ(qvsd_cli_info(c, out, sizeof out), -1);
  EXPECT_EQ(err.code, -40);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(qvsd_cli_info(c, out, sizeof out), -1);
  EXPECT_NE(err.code, -5);
  EXPECT_EQ(srv.requests, 1);
  qvsd_cli_free(c);
}

TEST(SdClientFraming, StopFromAnotherThreadEndsTheCall) {
  fake_server srv({{frame({{"errno", 0}}), 2000}});
  pl_errp err{};
  qvsd_cli_ctx* c = raw_conn(srv.port, &err);
  c->nc.read_timeout = 5000;
  std::thread t([c] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)qvsd_cli_req_stop(c);
  });
  char out[64];
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(qvsd_cli_info(c, out, sizeof out), -1);
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_STREQ(err.msg, "unkown error=6");
  qvsd_cli_free(c);
}

}  // namespace

// The remote information record: every field of a fresh record, size and tell from it, and a
// refused request as a failure with the server's status.
TEST(SdClientFraming, FileInfoRecordSizeAndTell) {
  auto finfo = [](int64_t size, int64_t offset) {
    blob_buf b{};
    EXPECT_EQ(blob_buf_init(&b, 2), 0);
    EXPECT_EQ(blobmsg_add_u32(&b, "errno", 0), 0);
    EXPECT_EQ(blobmsg_add_string(&b, "errno_str", ""), 0);
    EXPECT_EQ(blobmsg_add_u32(&b, "type", 2), 0);
    EXPECT_EQ(blobmsg_add_u64(&b, "len", static_cast<uint64_t>(size)), 0);
    EXPECT_EQ(blobmsg_add_u64(&b, "offset", static_cast<uint64_t>(offset)), 0);
    EXPECT_EQ(blobmsg_add_u32(&b, "sector_bytes", 4096), 0);
    EXPECT_EQ(blobmsg_add_string(&b, "info", std::string(200, 'm').c_str()), 0);
    std::string out = "QV\x02\xff";
    out.append(static_cast<const char*>(b.buf), blob_pad_len(static_cast<blob_attr*>(b.buf)));
    blob_buf_free(&b);
    return out;
  };
  fake_server srv({{frame({{"errno", 0}, {"fd", 5}}), 0},
                   {finfo(int64_t{1} << 40, 77), 0},
                   {finfo(10, 3), 0},
                   {finfo(11, 4), 0},
                   {frame({{"errno", -104}}), 0}});
  pl_errp err{};
  qvsd_cli_ctx* c = raw_conn(srv.port, &err);
  qvsd_cli_file* f = qvsd_cli_open(c, "/dev/x", OS_PF_RO);
  ASSERT_NE(f, nullptr) << err.msg;
  os_file_info fi{};
  ASSERT_EQ(qvsd_cli_finfo(f, &fi), 0) << err.msg;
  EXPECT_EQ(fi.type, 2u);
  EXPECT_EQ(fi.size, int64_t{1} << 40);
  EXPECT_EQ(fi.offset, 77);
  EXPECT_EQ(fi.sector_size, 4096u);
  EXPECT_EQ(std::string(fi.model), std::string(127, 'm'));
  EXPECT_EQ(qvsd_cli_size(f), 10);
  EXPECT_EQ(qvsd_cli_tell(f), 4);
  EXPECT_EQ(qvsd_cli_size(f), -1);
  EXPECT_EQ(err.code, -104);
  (void)qvsd_cli_exit_local(c);
}
