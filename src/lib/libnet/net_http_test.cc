#include "libnet/net_http.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "libnet/internal/net_test_peer.h"
#include "libpal/env/malloc.h"
#include "libpal/network/os_socket.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

// Answers one request with a fixed reply and keeps what was asked.
class one_reply {
 public:
  explicit one_reply(std::string reply) : reply_(std::move(reply)) {
    ls_ = qv_net_test::listen_any(&port_, 4);
    th_ = std::thread([this] {
      if (os_socket_wait_impl(ls_, 1, 5000) <= 0) return;
      uint64_t s = os_socket_accept(ls_, nullptr);
      while (request_.find("\r\n\r\n") == std::string::npos &&
             os_socket_wait_impl(s, 1, 3000) > 0) {
        char b[512];
        int n = os_socket_recv(s, b, sizeof(b));
        if (n <= 0) break;
        request_.append(b, static_cast<size_t>(n));
      }
      (void)os_socket_send(s, reply_.data(), reply_.size());
      // Held open a while, so a short body ends by the time-out rather than the close.
      (void)os_socket_wait_impl(s, 1, 1500);
      os_socket_exit(s);
    });
  }
  ~one_reply() {
    th_.join();
    os_socket_exit(ls_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::string& request() const { return request_; }

 private:
  std::string reply_;
  uint64_t ls_ = 0;
  int port_ = 0;
  std::string request_;
  std::thread th_;
};

TEST(HttpBcat, Replies) {
  struct row {
    std::string reply;
    bool ok;
    std::string body;
    const char* log;
  } rows[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, "hello", ""},
      {"HTTP/1.1 200 OK\r\ncontent-length:5\r\n\r\nhello", true, "hello", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length:   \t5\r\n\r\nhello", true, "hello", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, "", ""},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "", "HTTP/1.0 200 OK"},
      {"HTTP/1.1 200 OK\r\n\r\nhello", false, "", "Don't know file length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", false, "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.reply);
    one_reply srv(r.reply);
    log_capture cap;
    size_t len = 99;
    void* body = http_bcat(srv.url("/v/ver.ini?k=v#f").c_str(), &len, 1000, nullptr);
    EXPECT_EQ(r.ok, body != nullptr);
    if (body != nullptr) {
      EXPECT_EQ(r.body, std::string(static_cast<char*>(body), len));
      EXPECT_EQ(0, static_cast<char*>(body)[len]);
    } else {
      EXPECT_EQ(0u, len);
    }
    os_free(body);
    if (*r.log != '\0') {
      EXPECT_TRUE(cap.has(r.log));
    }
    EXPECT_EQ("GET /v/ver.ini HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
              srv.request());
  }
}

TEST(HttpBcat, FileAndText) {
  qv_test::temp_dir d;
  {
    one_reply srv("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(0, http_bcat_file(srv.url("/x").c_str(), d.sub("out").c_str(), 1000, nullptr));
  }
  EXPECT_EQ("abc", qv_test::read_file(d.sub("out")));
  one_reply srv("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n[v]\n");
  char* text = http_bcat_str(srv.url("/").c_str(), 1000, nullptr);
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ("[v]\n", text);
  os_free(text);
}

// Outside servers: an HTTP/1.1 reply served by socat (a body of several read pieces) is fetched
// whole; the standard library's HTTP/1.0 file server is refused for its status line.
TEST(HttpBcat, OutsideServers) {
  qv_test::temp_dir d;
  std::string body;
  for (int i = 0; body.size() < 100000; i++) body += std::to_string(i) + (i % 16 == 0 ? "\n" : " ");
  ASSERT_TRUE(qv_test::write_file(
      d.sub("reply"),
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_TRUE(qv_test::write_file(d.sub("ver.ini"), body));
  {
    const int port = qv_net_test::free_port();
    qv_test::background srv(
        {"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
         // The request is read whole before the reply goes out: a request left unread when the
         // server closes would make the close a reset, which throws away the reply.
         "SYSTEM:sed -u -n '/^\\r$/q'; cat " + d.sub("reply")},
        true);
    ASSERT_TRUE(qv_net_test::wait_listening(port));
    size_t len = 0;
    // A generous budget: socat starts a child per connection, slow on a loaded machine.
    void* got = http_bcat(("http://127.0.0.1:" + std::to_string(port) + "/ver.ini").c_str(), &len,
                          15000, nullptr);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(body, std::string(static_cast<char*>(got), len));
    os_free(got);
  }
  const int port = qv_net_test::free_port();
  qv_test::background srv({qv_test::python3(), "-m", "http.server", std::to_string(port), "--bind",
                           "127.0.0.1", "--directory", d.path()},
                          true);
  ASSERT_TRUE(qv_net_test::wait_listening(port));
  log_capture cap;
  size_t len = 99;
  // The same generous budget: the status line is what is refused, so a slow start of the
  // interpreter must not turn into a time-out.
  EXPECT_EQ(nullptr, http_bcat(("http://127.0.0.1:" + std::to_string(port) + "/ver.ini").c_str(),
                               &len, 15000, nullptr));
  EXPECT_EQ(0u, len);
  EXPECT_TRUE(cap.has("HTTP/1.0 200 OK")) << cap.all();
}

}  // namespace
