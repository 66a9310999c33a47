// The HTTP server behind its listener on loopback: curl as the client, raw sockets for slow
// clients and the connection cap, ss for the bound addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libhttpd/httpd.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::run_capture;

void hello(httpd_server*, httpd_req* req) { httpdReplyText(req, "hello"); }
void guarded(httpd_server*, httpd_req* req) {
  if (httpdRequireAuth(req, "mavex") == 1) httpdReplyText(req, "in");
}

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
  return fd;
}

// Milliseconds until the peer closes (read gives 0 or an error), at most limit_ms; the bytes
// seen go to *got.
long ms_until_closed(int fd, int limit_ms, std::string* got) {
  auto start = std::chrono::steady_clock::now();
  char buf[4096];
  for (;;) {
    auto used = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
    if (used >= limit_ms) return used;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit_ms - used)) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
          .count();
    }
    got->append(buf, static_cast<size_t>(n));
  }
}

struct HttpdListen : ::testing::Test {
  httpd_server* srv = httpdServerNew();
  httpd_listener* lis = nullptr;
  int port = 0;
  void start(int max_conns) {
    ASSERT_NE(nullptr, srv);
    srv->deadline_ms = 1500;
    ASSERT_EQ(0, httpdAddCallbackEntry(srv, "/", "hello", 0, nullptr, hello));
    ASSERT_EQ(0, httpdAddCallbackEntry(srv, "/", "cmd", 0, nullptr, guarded));
    lis = httpdServerListen(srv, "", 0, max_conns);
    ASSERT_NE(nullptr, lis);
    port = httpdListenerPort(lis);
  }
  std::string url(const char* path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  void TearDown() override {
    httpdListenerFree(lis);
    httpdServerFree(srv);
  }
};

TEST_F(HttpdListen, CurlSeesStatusLinesAndBodies) {
  start(0);
  struct {
    const char* path;
    std::string code;
    const char* in_head;
  } cases[] = {
      {"/hello", "200", "HTTP/1.1 200 Output Follows\r\n"},
      {"/nope", "404", "HTTP/1.1 404 Not Found\n"},
      {"/cmd", "401", "WWW-Authenticate: Basic realm=\"mavex\"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int st = -1;
    std::string out = run_capture({"curl", "-s", "-i", "-m", "10", url(c.path)}, &st);
    EXPECT_EQ(0, st);
    EXPECT_NE(std::string::npos, out.find(c.in_head)) << out;
    std::string code = run_capture({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m",
                                    "10", url(c.path)});
    EXPECT_EQ(c.code, code);
  }
  EXPECT_EQ("in", run_capture({"curl", "-s", "-m", "10", "-u", "u:p", url("/cmd")}));
}

TEST_F(HttpdListen, BindsLoopbackOnlyWhenNoAddressIsGiven) {
  start(0);
  std::string out = run_capture({"ss", "-ltnH", "sport = :" + std::to_string(port)});
  // The fourth column is the local address.
  std::istringstream lines(out);
  std::string line;
  std::set<std::string> local;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string state, rq, sq, addr;
    f >> state >> rq >> sq >> addr;
    local.insert(addr);
  }
  const std::string p = std::to_string(port);
  EXPECT_EQ((std::set<std::string>{"127.0.0.1:" + p, "[::1]:" + p}), local) << out;
}

TEST_F(HttpdListen, SlowClientIsCutAtTheDeadline) {
  start(0);
  int fd = connect_loopback(port);
  std::thread trickle([fd] {
    const char* parts[] = {"GET /hello HTTP/1.1\r\n", "X: 1\r\n", "X: 2\r\n", "X: 3\r\n",
                           "X: 4\r\n", "X: 5\r\n", "X: 6\r\n", "X: 7\r\n", "X: 8\r\n"};
    for (const char* p : parts) {
      if (send(fd, p, strlen(p), MSG_NOSIGNAL) < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
  });
  std::string got;
  long ms = ms_until_closed(fd, 6000, &got);
  trickle.join();
  close(fd);
  EXPECT_LT(ms, 3500);
  EXPECT_EQ("", got);
}

TEST_F(HttpdListen, ConnectionsOverTheCapAreClosed) {
  start(2);
  int a = connect_loopback(port);
  int b = connect_loopback(port);
  for (int i = 0; i < 100 && httpdListenerActive(lis) < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(2, httpdListenerActive(lis));
  int c = connect_loopback(port);
  std::string got;
  EXPECT_LT(ms_until_closed(c, 1000, &got), 1000);
  EXPECT_EQ("", got);
  close(c);
  // The held connections still get their answers.
  const char req[] = "GET /hello HTTP/1.0\r\n\r\n";
  ASSERT_EQ(static_cast<ssize_t>(sizeof(req) - 1), send(a, req, sizeof(req) - 1, MSG_NOSIGNAL));
  got.clear();
  ms_until_closed(a, 3000, &got);
  EXPECT_NE(std::string::npos, got.find("hello"));
  close(a);
  close(b);
}

}  // namespace
