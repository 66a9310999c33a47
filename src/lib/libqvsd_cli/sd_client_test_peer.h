// Test peer of the client library: a loopback server that answers each request frame with the
// next scripted bytes (after a delay) and keeps every request it read, reply frames built field
// by field, a connection handle on such a server made without the connect sequence, and the
// fixture with the service started in this process.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libpack/blobmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_mutex.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_srv.h"
#include "libqvsd_cli/sd_client.h"
#include "support/fs_fixture.h"
#include "support/wait_until.h"

namespace sd_client_test {

// A server that answers each request frame with the next scripted bytes, after a delay.
struct scripted {
  std::string bytes;
  int delay_ms = 0;
};

// A listening loopback socket on a port of the system's choice, which goes to *port.
inline int listen_loopback(int backlog, int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  *port = ntohs(a.sin_port);
  EXPECT_EQ(listen(fd, backlog), 0);
  return fd;
}

// One request frame as read: its code and its message (root header first).
struct request_frame {
  int code;
  std::string msg;
};

// Reads n bytes, waiting at most wait_ms for each piece; false when they did not come.
inline bool read_exact(int fd, uint8_t* p, size_t n, int wait_ms) {
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, wait_ms) <= 0) return false;
    const ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads one request frame into *out, waiting at most first_ms for its start and piece_ms for
// each later piece; false when none came whole.
inline bool read_request_frame(int fd, int first_ms, int piece_ms, request_frame* out) {
  pollfd pf{fd, POLLIN, 0};
  if (poll(&pf, 1, first_ms) <= 0) return false;
  uint8_t h[8];
  if (!read_exact(fd, h, 8, piece_ms)) return false;
  const uint32_t len = ((uint32_t{h[5]} << 16) | (uint32_t{h[6]} << 8) | h[7]);
  if (len < 4) return false;
  std::string msg(reinterpret_cast<const char*>(h + 4), 4);
  msg.resize(((len + 3) & ~3u));
  if (!read_exact(fd, reinterpret_cast<uint8_t*>(msg.data()) + 4, msg.size() - 4, piece_ms))
    return false;
  *out = {h[3], std::move(msg)};
  return true;
}

class fake_server {
 public:
  explicit fake_server(std::vector<scripted> s) : script_(std::move(s)) {
    lfd_ = listen_loopback(1, &port);
    th_ = std::thread([this] { run(); });
  }
  ~fake_server() {
    finish();
    close(lfd_);
  }
  // Waits until the client has gone away (or stayed silent for 3 s after the script).
  void finish() {
    if (th_.joinable()) th_.join();
  }
  int port = 0;
  std::atomic<int> requests{0};

  using seen = request_frame;
  // Every request read so far, those after the script included (they get no reply).
  std::vector<seen> seen_requests() {
    const qv::lock g(mu_);
    return seen_;
  }
  std::vector<int> codes() {
    std::vector<int> out;
    for (const seen& r : seen_requests()) out.push_back(r.code);
    return out;
  }

 private:
  bool read_request(int fd, int wait_ms) {
    request_frame r;
    if (!read_request_frame(fd, wait_ms, static_cast<int>(qv_test::kWaitLimit.count()), &r))
      return false;
    const qv::lock g(mu_);
    seen_.push_back(std::move(r));
    return true;
  }
  void run() {
    const int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    bool open = true;
    for (const scripted& s : script_) {
      if (!(open = read_request(fd, static_cast<int>(qv_test::kWaitLimit.count())))) break;
      requests++;
      std::this_thread::sleep_for(std::chrono::milliseconds(s.delay_ms));
      (void)send(fd, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL);
    }
    // Keep what else the client sends until it goes away.
    while (open && read_request(fd, 3000)) {
    }
    close(fd);
  }
  qv::mutex mu_;
  std::vector<seen> seen_ GUARDED_BY(mu_);
  std::vector<scripted> script_;
  int lfd_ = -1;
  std::thread th_;
};

// A reply frame with the given fields.
inline std::string frame(const std::vector<std::pair<std::string, int64_t>>& ints,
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

// A connection handle on the scripted server, made without the connect sequence. Its read
// time-out is the suite's wait limit, for replies that must come; a test that wants the time-out
// itself passes a short one.
inline qvsd_cli_ctx* raw_conn(int port, pl_errp* err,
                              int read_timeout_ms = static_cast<int>(qv_test::kWaitLimit.count())) {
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
  c->nc.read_timeout = read_timeout_ms;
  c->errp = err;
  c->block_size = 0x10000;
  snprintf(c->zc.name, sizeof c->zc.name, "lz4");
  EXPECT_EQ(zcomp_open_ex(&c->zc), 0);
  return c;
}

// A reply built field by field: "errno" and "errno_str" first, then the fields added.
class reply {
 public:
  explicit reply(int32_t err = 0, const char* text = "") {
    EXPECT_EQ(blob_buf_init(&b_, 2), 0);
    u32("errno", static_cast<uint32_t>(err));
    str("errno_str", text);
  }
  ~reply() { blob_buf_free(&b_); }
  reply(const reply&) = delete;
  reply& operator=(const reply&) = delete;
  reply& u32(const char* n, uint32_t v) {
    EXPECT_EQ(blobmsg_add_u32(&b_, n, v), 0);
    return *this;
  }
  reply& u64(const char* n, uint64_t v) {
    EXPECT_EQ(blobmsg_add_u64(&b_, n, v), 0);
    return *this;
  }
  reply& str(const char* n, const std::string& v) {
    EXPECT_EQ(blobmsg_add_string(&b_, n, v.c_str()), 0);
    return *this;
  }
  reply& bin(const char* n, const std::string& v) {
    EXPECT_EQ(blobmsg_add_field(&b_, BLOBMSG_TYPE_BINARY, n, v.data(), static_cast<int>(v.size())),
              0);
    return *this;
  }
  // The frame: "QV", the protocol byte, 0xFF, the message.
  std::string frame(uint8_t proto = 2) const {
    std::string out = "QV";
    out += static_cast<char>(proto);
    out += '\xff';
    out.append(static_cast<const char*>(b_.buf), blob_pad_len(static_cast<blob_attr*>(b_.buf)));
    return out;
  }

 private:
  blob_buf b_{};
};

// The field type of the integers the tests read back.
inline constexpr int I32 = BLOBMSG_TYPE_INT32;

// A field of a recorded request by name and type, or NULL.
inline const blob_attr* req_field(const fake_server::seen& r, const char* name, int type) {
  const blobmsg_policy pol[] = {{name, static_cast<uint32_t>(type)}};
  blob_attr* tb[1] = {};
  const auto* root = reinterpret_cast<const blob_attr*>(r.msg.data());
  const uint32_t len = ((uint32_t{static_cast<uint8_t>(r.msg[1])} << 16) |
                        (uint32_t{static_cast<uint8_t>(r.msg[2])} << 8) |
                        static_cast<uint8_t>(r.msg[3])) - 4;
  (void)blobmsg_parse(pol, 1, tb, reinterpret_cast<const uint8_t*>(root) + 4, len);
  return tb[0];
}
inline std::string req_str(const fake_server::seen& r, const char* name) {
  const blob_attr* a = req_field(r, name, BLOBMSG_TYPE_STRING);
  return a != nullptr ? blobmsg_get_string(a) : "<none>";
}
inline int64_t req_int(const fake_server::seen& r, const char* name, int type) {
  const blob_attr* a = req_field(r, name, type);
  if (a == nullptr) return INT64_MIN;
  return type == BLOBMSG_TYPE_INT64 ? static_cast<int64_t>(blobmsg_get_u64(a))
                                    : static_cast<int32_t>(blobmsg_get_u32(a));
}
inline std::string req_bin(const fake_server::seen& r, const char* name) {
  const blob_attr* a = req_field(r, name, BLOBMSG_TYPE_BINARY);
  return a != nullptr ? std::string(static_cast<const char*>(blobmsg_data(a)), blobmsg_data_len(a))
                      : "<none>";
}

// The service started in this process on a free loopback port, with the user "admin" (password
// "pw") allowed to write; stopped after each test.
class InProcessServer : public ::testing::Test {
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

  qv_test::temp_dir dir;
  qvsd_conf conf{};
  int port = 0;
};

}  // namespace sd_client_test
