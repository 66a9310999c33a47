// The HTTP server behind its listener on loopback: curl as the client, raw sockets for slow
// clients, unread bodies and the connection cap, ss for the bound addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libhttpd/httpd.h"
#include "support/alloc_fail.h"
#include "support/fs_fixture.h"
#include "support/http_date.h"
#include "support/wait_until.h"

namespace {

using qv_test::run_capture;
using qv_test::temp_dir;
using qv_test::write_file;

void hello(httpd_server*, httpd_req* req) {
  httpd_var* x = httpdVarFind(req, "x");
  httpdReplyFormat(req, "hello x=[%s]", x != nullptr ? x->value : "");
}
int check_login(void*, const char* user, const char* password) {
  return httpdCredentialMatch("u", user) == 1 && httpdCredentialMatch("p", password) == 1 ? 1 : 0;
}
void guarded(httpd_server* server, httpd_req* req) {
  if (httpdAuthCheck(server, req) == 1) {
    httpdReplyText(req, "in");
  } else {
    httpdAuthChallenge(req, "mavex");
  }
}
const std::string& big_answer() {
  static const std::string* text = [] {
    auto* t = new std::string;
    for (int i = 0; i < 4000; ++i) *t += "line " + std::to_string(i) + "\n";
    return t;
  }();
  return *text;
}
std::atomic<int> g_big_answers{0};
void big(httpd_server*, httpd_req* req) {
  httpdReplyText(req, big_answer().c_str());
  g_big_answers.fetch_add(1);
}

// A connected socket; rcvbuf > 0 sets its receive buffer first.
int connect_loopback(int port, int rcvbuf = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) {
    EXPECT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)));
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
  return fd;
}

// Milliseconds until the peer closes (read gives 0 or an error), at most limit_ms; the bytes
// seen go to *got. A close that must come is waited for up to kCloseWaitMs: the wait is for the
// event, and only its absence fails.
constexpr int kCloseWaitMs = static_cast<int>(qv_test::kWaitLimit.count());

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
  void start(int max_conns, int deadline_ms = 1500) {
    ASSERT_NE(nullptr, srv);
    srv->deadline_ms = deadline_ms;
    ASSERT_EQ(0, httpdAddCallbackEntry(srv, "/", "hello", 0, nullptr, hello));
    ASSERT_EQ(0, httpdAddCallbackEntry(srv, "/", "cmd", 0, nullptr, guarded));
    ASSERT_EQ(0, httpdAddCallbackEntry(srv, "/", "big", 0, nullptr, big));
    httpdSetAuthCheck(srv, check_login, nullptr);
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

// The answers as curl shows them (-i: head and body), byte for byte; only the date of the
// answer varies and is checked for its form, then replaced by "<date>".
TEST_F(HttpdListen, CurlTableOfAnswers) {
  temp_dir dir;
  ASSERT_EQ(0, mkdir(dir.sub("pub").c_str(), 0755));
  ASSERT_TRUE(write_file(dir.sub("pub/x.css"), "body{}"));
  ASSERT_TRUE(write_file(dir.sub("secret"), "s3cret"));
  const timeval when[2] = {{1577934245, 0}, {1577934245, 0}};  // 2020-01-02 03:04:05 UTC
  ASSERT_EQ(0, utimes(dir.sub("pub/x.css").c_str(), when));
  ASSERT_EQ(0, httpdAddFileWildcard(srv, "/f", nullptr, dir.sub("pub").c_str()));
  start(0);
  const std::string head = "Server: MAVEX Http Server\r\nDate: <date>\r\nConnection: close\r\n";
  const std::string tail = "Cache-Control: no-store, must-revalidate\r\nExpires: 0\r\n"
                           "Pragma: no-cache\r\n";
  const std::string html = "Content-Type: text/html\r\n" + tail;
  const std::string ok = "HTTP/1.1 200 Output Follows\r\n" + head + html + "\r\n";
  const std::string challenge = "HTTP/1.1 401 Please Authenticate\r\nServer: MAVEX Http Server\r\n"
                                "WWW-Authenticate: Basic realm=\"mavex\"\r\nDate: <date>\r\n"
                                "Connection: close\r\n" + html + "\r\n\r\n";
  const std::string not_found =
      "HTTP/1.1 404 Not Found\n" + head + html +
      "\r\n<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n<BODY><H1>The request URL was not "
      "found!</H1>\n</BODY></HTML>\n";
  struct {
    const char* name;
    std::vector<std::string> args;  // curl arguments before the address
    std::string path;
    std::string answer;
  } cases[] = {
      {"good", {}, "/hello", ok + "hello x=[]"},
      {"HTTP/1.0", {"-0"}, "/hello", ok + "hello x=[]"},
      {"POST", {"-X", "POST"}, "/hello?x=1", ok + "hello x=[1]"},
      {"bad method", {"-X", "PUT", "--http0.9"}, "/hello",
       "\n<B>ERROR : Method Not Implemented</B>\n\nPUT"},
      {"missing auth", {}, "/cmd", challenge},
      {"wrong auth", {"-u", "u:x"}, "/cmd", challenge},
      {"good auth", {"-u", "u:p"}, "/cmd", ok + "in"},
      {"long target", {}, "/hello?x=" + std::string(1100, 'a'),
       "HTTP/1.1 414 Request-URI Too Long\r\n" + head + html +
           "\r\n<HTML><HEAD><TITLE>414 Request-URI Too Long</TITLE></HEAD>\n<BODY><H1>The "
           "request URL is too long!</H1>\n</BODY></HTML>\n"},
      {"path cleaning", {"--path-as-is"}, "/x/./..//hello", ok + "hello x=[]"},
      {"path above the root", {"--path-as-is"}, "/../../hello", ok + "hello x=[]"},
      {"query rules", {"--path-as-is"}, "/hello?x=1+2%41%2f..&y", ok + "hello x=[1 2A/..]"},
      {"query kept", {"--path-as-is"}, "/hello?x=/a/../b", ok + "hello x=[/a/../b]"},
      {"file", {}, "/f/x.css",
       "HTTP/1.1 200 Output Follows\r\n" + head + "Content-Type: text/css\r\n" + tail +
           "Content-Length: 6\r\nLast-Modified: Thu, 02 Jan 2020 03:04:05 GMT\r\n\r\nbody{}"},
      {"file outside", {"--path-as-is"}, "/f/../secret", not_found},
      {"not found", {}, "/nope", not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"curl", "-s", "-i", "-m", "10"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(url(c.path.c_str()));
    int st = -1;
    std::string out = run_capture(args, &st);
    EXPECT_EQ(0, st);
    EXPECT_EQ(c.answer, qv_test::http_date_fixed(out));
  }
}

// A request body that no route reads is drained after the answer, so the close never resets a
// connection whose answer the client has not read yet.
TEST_F(HttpdListen, UnreadBodyDoesNotCostTheAnswer) {
  start(0);
  const std::string body(60000, 'b');
  const std::string req = "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int answered = g_big_answers.load();
    // A small receive window keeps most of the answer on the server's side when it closes.
    int fd = connect_loopback(port, 4096);
    ASSERT_EQ(static_cast<ssize_t>(req.size()), send(fd, req.data(), req.size(), MSG_NOSIGNAL));
    // The answer is written and the request ended before the client reads a byte.
    QV_ASSERT_EVENTUALLY(g_big_answers.load() > answered && httpdListenerActive(lis) == 0);
    std::string got;
    EXPECT_LT(ms_until_closed(fd, kCloseWaitMs, &got), kCloseWaitMs);
    close(fd);
    ASSERT_GE(got.size(), big_answer().size());
    EXPECT_EQ(big_answer(), got.substr(got.size() - big_answer().size()));
  }
}

// Every allocation of the listen and request threads fails in turn while a request is served:
// each run ends in an answer or a closed connection within the deadline, and the server answers
// the next request.
TEST_F(HttpdListen, RequestEndsCleanlyAtEveryFailingAllocation) {
  alloc_fail::install();
  start(0);
  const auto ask = [&](std::string* got) {
    const int fd = connect_loopback(port);
    const std::string req = "GET /hello?x=1 HTTP/1.0\r\n\r\n";
    EXPECT_EQ(static_cast<ssize_t>(req.size()), send(fd, req.data(), req.size(), MSG_NOSIGNAL));
    const long ms = ms_until_closed(fd, kCloseWaitMs, got);
    close(fd);
    return ms;
  };
  uint64_t n = 1;
  for (; n < 100000; ++n) {
    bool hit = false;
    {
      alloc_fail::shared_scope armed(n, {"listen", "http_cli"});
      std::string got;
      EXPECT_LT(ask(&got), kCloseWaitMs) << "allocation " << n << " failing";
      hit = armed.hit();
    }
    std::string again;
    (void)ask(&again);
    ASSERT_NE(std::string::npos, again.find("hello x=[1]")) << "after allocation " << n;
    if (!hit) break;
  }
  EXPECT_GT(n, 5u);
  EXPECT_LT(n, 100000u);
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

// A client that sends a header line every 400 ms, for longer than any wait of the test, is cut
// by the request's deadline while it still sends: nothing else ends such a connection.
TEST_F(HttpdListen, SlowClientIsCutAtTheDeadline) {
  start(0);
  int fd = connect_loopback(port);
  std::atomic<bool> closed{false};
  std::atomic<bool> ran_out{false};
  std::thread trickle([&, fd] {
    if (send(fd, "GET /hello HTTP/1.1\r\n", 21, MSG_NOSIGNAL) < 0) return;
    for (int i = 0; i < kCloseWaitMs / 400 + 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      if (closed.load()) return;
      const std::string line = "X: " + std::to_string(i) + "\r\n";
      if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) return;
    }
    ran_out = true;
  });
  std::string got;
  const long ms = ms_until_closed(fd, kCloseWaitMs, &got);
  closed = true;
  trickle.join();
  close(fd);
  EXPECT_LT(ms, kCloseWaitMs);
  EXPECT_FALSE(ran_out.load());
  EXPECT_EQ("", got);
}

// The deadline is longer than the test's waits, so only the cap can close the third connection.
TEST_F(HttpdListen, ConnectionsOverTheCapAreClosed) {
  start(2, 10 * kCloseWaitMs);
  int a = connect_loopback(port);
  int b = connect_loopback(port);
  QV_EXPECT_EVENTUALLY(httpdListenerActive(lis) >= 2);
  ASSERT_EQ(2, httpdListenerActive(lis));
  int c = connect_loopback(port);
  std::string got;
  EXPECT_LT(ms_until_closed(c, kCloseWaitMs, &got), kCloseWaitMs);
  EXPECT_EQ("", got);
  close(c);
  // The held connections still get their answers.
  const char req[] = "GET /hello HTTP/1.0\r\n\r\n";
  ASSERT_EQ(static_cast<ssize_t>(sizeof(req) - 1), send(a, req, sizeof(req) - 1, MSG_NOSIGNAL));
  got.clear();
  ms_until_closed(a, kCloseWaitMs, &got);
  EXPECT_NE(std::string::npos, got.find("hello"));
  close(a);
  close(b);
}

}  // namespace
