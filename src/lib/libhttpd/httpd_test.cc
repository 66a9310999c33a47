// The HTTP server over socket pairs: request parsing, path cleaning, the answers' status lines
// and header order, templates, escapes and credentials.
#include "libhttpd/httpd.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "libpal/env/malloc.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::read_to_end;
using qv_test::temp_dir;
using qv_test::write_file;

struct served {
  int read_rc = 0;
  std::string answer;
  std::string path, query, user, password;
  int auth_length = 0;
  int method = 0;
  int version = 0;
  std::string x, y;
};

httpd_req* g_seen = nullptr;
served* g_out = nullptr;

void capture(httpd_server*, httpd_req* req) {
  g_seen = req;
  if (httpd_var* v = httpdVarFind(req, "x")) g_out->x = v->value;
  if (httpd_var* v = httpdVarFind(req, "y")) g_out->y = v->value;
  httpdReplyText(req, "hello");
}

// Serves one request given as bytes and returns what the client saw.
served serve(httpd_server* srv, const std::string& request) {
  served s;
  int sv[2];
  EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
  EXPECT_EQ(static_cast<ssize_t>(request.size()), write(sv[1], request.data(), request.size()));
  shutdown(sv[1], SHUT_WR);
  httpd_req* req = httpdAccpetConnection(static_cast<uint64_t>(sv[0]) + 1, srv);
  EXPECT_NE(nullptr, req);
  g_out = &s;
  s.read_rc = httpdReadRequest(srv, req);
  s.path = req->request.path;
  s.query = req->request.query;
  s.user = req->request.auth_user;
  s.password = req->request.auth_password;
  s.auth_length = req->request.auth_length;
  s.method = req->request.method;
  s.version = req->request.version;
  if (s.read_rc == 0) httpdProcessRequest(srv, req);
  httpdRequestFree(req);
  // A refused head leaves unread bytes behind, which may reset the connection: what came before
  // the reset is the answer.
  (void)read_to_end(sv[1], &s.answer);
  close(sv[1]);
  return s;
}

struct HttpdServer : ::testing::Test {
  httpd_server* srv = httpdServerNew();
  void SetUp() override {
    ASSERT_NE(nullptr, srv);
    ASSERT_EQ(0, httpdAddCallbackEntry(srv, "/a", "c", 0, nullptr, capture));
    ASSERT_EQ(0, httpdAddCallbackEntry(srv, "/", "", 0, nullptr, capture));
  }
  void TearDown() override { httpdServerFree(srv); }
};

TEST_F(HttpdServer, RequestLineQueryAndPathCleaning) {
  served s = serve(srv, "GET /a/./b/../c?x=1+2&y=%41 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(0, s.read_rc);
  EXPECT_EQ("/a/c", s.path);
  EXPECT_EQ("x=1+2&y=%41", s.query);
  EXPECT_EQ("1 2", s.x);
  EXPECT_EQ("A", s.y);
  EXPECT_EQ(2, s.version);
  EXPECT_EQ(HTTP_GET, s.method);
  EXPECT_EQ(0u, s.answer.find("HTTP/1.1 200 Output Follows\r\nServer: MAVEX Http Server\r\nDate: "))
      << s.answer;
  EXPECT_NE(std::string::npos,
            s.answer.find(" GMT\r\nConnection: close\r\nContent-Type: text/html\r\nCache-Control: "
                          "no-store, must-revalidate\r\nExpires: 0\r\nPragma: no-cache\r\n\r\n"
                          "hello"))
      << s.answer;
  EXPECT_EQ(1, serve(srv, "post /a/c HTTP/1.0\r\n\r\n").version);
  // The query is cut off before the path is cleaned: what it holds reaches the route unchanged.
  served q = serve(srv, "GET /a//./c?x=/a/../b//./c&y=%2F..%2F HTTP/1.1\r\n\r\n");
  EXPECT_EQ("/a/c", q.path);
  EXPECT_EQ("x=/a/../b//./c&y=%2F..%2F", q.query);
  EXPECT_EQ("/a/../b//./c", q.x);
  EXPECT_EQ("/../", q.y);
}

TEST_F(HttpdServer, TargetLongerThanThePathIsRefusedWhole) {
  // 1023 characters fit and are served; one more is answered 414 and the route never runs.
  const std::string head = "GET /a/c?x=";
  const std::string fits(1023 - (head.size() - 4), 'v');
  served ok = serve(srv, head + fits + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(0, ok.read_rc);
  EXPECT_EQ(fits, ok.x);
  served cut = serve(srv, head + fits + "w HTTP/1.1\r\n\r\n");
  EXPECT_EQ(-1, cut.read_rc);
  EXPECT_EQ("", cut.x);
  EXPECT_EQ(0u, cut.answer.find("HTTP/1.1 414 Request-URI Too Long\r\nServer: MAVEX Http Server\r\n"))
      << cut.answer;
  EXPECT_EQ(std::string::npos, cut.answer.find("hello"));
  EXPECT_NE(std::string::npos,
            cut.answer.find("\r\n\r\n<HTML><HEAD><TITLE>414 Request-URI Too Long</TITLE></HEAD>\n"
                            "<BODY><H1>The request URL is too long!</H1>\n</BODY></HTML>\n"));
}

TEST(HttpdOrigin, SameOriginTable) {
  struct {
    const char* host;
    const char* origin;
    const char* referer;
    int same;
  } cases[] = {
      {"127.0.0.1:6680", "", "", 1},  // no page: curl, scripts
      {"127.0.0.1:6680", "http://127.0.0.1:6680", "", 1},
      {"LocalHost:6680", "http://localhost:6680", "", 1},
      {"127.0.0.1:6680", "http://127.0.0.1:6681", "", 0},
      {"127.0.0.1:6680", "http://127.0.0.1:6680.evil", "", 0},
      {"127.0.0.1:6680", "http://evil.example", "http://127.0.0.1:6680/", 0},  // Origin decides
      {"127.0.0.1:6680", "https://127.0.0.1:6680", "", 0},
      {"127.0.0.1:6680", "null", "", 0},
      {"", "http://127.0.0.1:6680", "", 0},
      {"127.0.0.1:6680", "", "http://127.0.0.1:6680/?dp=plog", 1},
      {"127.0.0.1:6680", "", "http://127.0.0.1:6680", 1},
      {"127.0.0.1:6680", "", "http://127.0.0.1:6680?x", 1},
      {"127.0.0.1:6680", "", "http://127.0.0.1:6680@evil/", 0},
      {"127.0.0.1:6680", "", "http://evil.example/http://127.0.0.1:6680/", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " | " + c.origin + " | " + c.referer);
    auto req = std::make_unique<httpd_req>();
    snprintf(req->request.host, sizeof(req->request.host), "%s", c.host);
    snprintf(req->request.origin, sizeof(req->request.origin), "%s", c.origin);
    snprintf(req->request.referer, sizeof(req->request.referer), "%s", c.referer);
    EXPECT_EQ(c.same, httpdSameOrigin(req.get()));
  }
}

TEST_F(HttpdServer, OriginAndRefererHeadersAreRead) {
  static std::string seen;
  static const auto show = [](httpd_server*, httpd_req* req) {
    seen = std::string(req->request.host) + "|" + req->request.origin + "|" + req->request.referer;
  };
  ASSERT_EQ(0, httpdAddCallbackEntry(srv, "/", "o", 0, nullptr, show));
  (void)serve(srv, "GET /o HTTP/1.1\r\nHost: h:1\r\norigin:  http://h:1 \r\n"
                   "REFERER: http://h:1/x\r\n\r\n");
  EXPECT_EQ("h:1|http://h:1|http://h:1/x", seen);
  // An origin too long to keep whole never matches.
  (void)serve(srv, "GET /o HTTP/1.1\r\nHost: h:1\r\nOrigin: http://h:1" + std::string(2000, 'x') +
                       "\r\n\r\n");
  EXPECT_EQ("h:1|?|", seen);
}

TEST_F(HttpdServer, MethodErrorAndPathWithoutSlash) {
  served s = serve(srv, "PUT / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(-1, s.read_rc);
  EXPECT_EQ("\n<B>ERROR : Method Not Implemented</B>\n\nPUT", s.answer);
  served n = serve(srv, "GET cmd HTTP/1.1\r\n\r\n");
  EXPECT_EQ(0, n.read_rc);
  EXPECT_EQ("", n.answer);
  served empty = serve(srv, "");
  EXPECT_EQ(0, empty.read_rc);
  EXPECT_EQ("", empty.answer);
}

TEST_F(HttpdServer, QueryRules) {
  struct {
    const char* query;
    const char* x;
    const char* y;
  } cases[] = {
      {"x=a%2fb&y=%zz", "a/b", "%zz"},  // a bad escape stays as written
      {"x&y=1", "", "1"},               // a bare name before "&" gets an empty value
      {"y=1&x", "", "1"},               // and is dropped at the end
      {"x=1=2&y=", "1=2", ""},
      {"x=%41%4", "A%4", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    served s = serve(srv, std::string("GET /a/c?") + c.query + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.x, s.x);
    EXPECT_EQ(c.y, s.y);
  }
}

TEST(HttpdPath, CleaningTable) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/./b/../c", "/a/c"}, {"//a//b", "/a/b"},     {"/a/../b", "/b"},
      {"/../b", "/b"},         {"/../../../etc", "/etc"}, {"/a/..", "/"},
      {"/a/b/..", "/a/"},      {"/.", "/"},            {"/", "/"},
      {"/a/", "/a/"},          {"/a/.../b", "/a/.../b"}, {"cmd", "cmd"},
      {"/a/b/../../..", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char buf[1024];
    snprintf(buf, sizeof(buf), "%s", c.in);
    httpdCleanPath(buf);
    EXPECT_STREQ(c.out, buf);
  }
}

TEST_F(HttpdServer, BasicCredentialsAndChallenge) {
  served s = serve(srv, "GET /a/c HTTP/1.1\r\nAuthorization: Basic   dTpw\r\n\r\n");
  EXPECT_EQ("u", s.user);
  EXPECT_EQ("p", s.password);
  EXPECT_EQ(3, s.auth_length);
  // A long credential is cut at 100 decoded bytes, never past the fields.
  std::string big(400, 'Q');
  served b = serve(srv, "GET /a/c HTTP/1.1\r\nAuthorization: Basic " + big + "\r\n\r\n");
  EXPECT_EQ(100, b.auth_length);
  EXPECT_LE(b.user.size(), 127u);

  static const auto challenge = [](httpd_server*, httpd_req* req) {
    if (httpdRequireAuth(req, "mavex") == 1) httpdReplyText(req, "in");
  };
  ASSERT_EQ(0, httpdAddCallbackEntry(srv, "/", "cmd", 0, nullptr, challenge));
  served c = serve(srv, "GET /cmd HTTP/1.1\r\n\r\n");
  EXPECT_EQ(0u, c.answer.find("HTTP/1.1 401 Please Authenticate\r\nServer: MAVEX Http Server\r\n"
                              "WWW-Authenticate: Basic realm=\"mavex\"\r\nDate: "))
      << c.answer;
  EXPECT_EQ("\r\n\r\n", c.answer.substr(c.answer.size() - 4));
}

TEST_F(HttpdServer, NotFoundAndStaticText) {
  served s = serve(srv, "GET /nope HTTP/1.1\r\n\r\n");
  EXPECT_EQ(0u, s.answer.find("HTTP/1.1 404 Not Found\nServer: MAVEX Http Server\r\n"));
  EXPECT_NE(std::string::npos,
            s.answer.find("\r\n\r\n<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n<BODY><H1>The "
                          "request URL was not found!</H1>\n</BODY></HTML>\n"));
  ASSERT_EQ(0, httpdAddTextEntry(srv, "/", "t", 0, nullptr, "<$x|$nope|$>"));
  served t = serve(srv, "GET /t?x=T HTTP/1.1\r\n\r\n");
  EXPECT_NE(std::string::npos, t.answer.find("Content-Length: 11\r\nLast-Modified: ")) << t.answer;
  EXPECT_EQ("\r\n\r\n<T|$nope|$>", t.answer.substr(t.answer.size() - 15));
}

TEST_F(HttpdServer, FileWildcardStaysInItsDirectory) {
  temp_dir dir;
  ASSERT_EQ(0, mkdir((dir.path() + "/pub").c_str(), 0755));
  ASSERT_TRUE(write_file(dir.path() + "/pub/x.css", "body{}"));
  ASSERT_TRUE(write_file(dir.path() + "/secret", "s3cret"));
  ASSERT_EQ(0, httpdAddFileWildcard(srv, "/f", nullptr, (dir.path() + "/pub").c_str()));
  served ok = serve(srv, "GET /f/x.css HTTP/1.1\r\n\r\n");
  EXPECT_NE(std::string::npos, ok.answer.find("Content-Type: text/css\r\n"));
  EXPECT_NE(std::string::npos, ok.answer.find("Content-Length: 6\r\n"));
  EXPECT_EQ("body{}", ok.answer.substr(ok.answer.size() - 6));
  for (const char* p : {"/f/../secret", "/f/..", "/f/%2e%2e/secret", "/f/"}) {
    SCOPED_TRACE(p);
    served s = serve(srv, std::string("GET ") + p + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(std::string::npos, s.answer.find("s3cret"));
    EXPECT_EQ(std::string::npos, s.answer.find("Content-Length:"));
  }
}

TEST_F(HttpdServer, OversizedHeadsAndBadLengthsRefused) {
  struct {
    const char* name;
    std::string req;
  } cases[] = {
      {"huge header", "GET /a/c HTTP/1.1\r\nX: " + std::string(HTTPD_MAX_HEAD, 'a') + "\r\n\r\n"},
      {"many headers", "GET /a/c HTTP/1.1\r\n" + [] {
         std::string h;
         for (int i = 0; i < 3000; ++i) h += "X-Y: z\r\n";
         return h;
       }() + "\r\n"},
      {"length letters", "POST /a/c HTTP/1.1\r\nContent-Length: 12a\r\n\r\n"},
      {"length sign", "POST /a/c HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
      {"length overflow", "POST /a/c HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
      {"length too big", "POST /a/c HTTP/1.1\r\nContent-Length: 65537\r\n\r\n"},
      {"length empty", "POST /a/c HTTP/1.1\r\nContent-Length: \r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    served s = serve(srv, c.req);
    EXPECT_EQ(-1, s.read_rc);
    EXPECT_EQ("", s.answer);
  }
  EXPECT_EQ(0, serve(srv, "POST /a/c HTTP/1.1\r\nContent-Length: 65536\r\n\r\n").read_rc);
}

TEST(HttpdText, UrlEscapeAndCredentials) {
  char* e = httpdUrlEscape("a b&c/\x01\xff!\"$'()*+,-.@_~");
  EXPECT_STREQ("a%20b%26c%2F%01%FF!\"$'()*+,-.@_%7E", e);
  os_free(e);
  e = httpdUrlEscapePlus("a b");
  EXPECT_STREQ("a%20b", e);
  os_free(e);
  struct {
    const char* stored;
    const char* given;
    int match;
  } cases[] = {
      {"pw", "pw", 1}, {"pw", "pw2", 0}, {"pw", "p", 0}, {"", "", 0},
      // SHA-1 of "pw", base64
      {"{SHA}GpHWL3ymc5liWkNopqtdSjuqYHM=", "pw", 1},
      {"{SHA}GpHWL3ymc5liWkNopqtdSjuqYHM=", "px", 0},
      // the stored form is never taken as the password itself
      {"{SHA}GpHWL3ymc5liWkNopqtdSjuqYHM=", "{SHA}GpHWL3ymc5liWkNopqtdSjuqYHM=", 0},
      // a text that only begins like the stored form is a plain password
      {"{SHA}abc", "{SHA}abc", 1},
      {"{SHA}GpHWL3ymc5liWkNopqtdSjuqYHM", "{SHA}GpHWL3ymc5liWkNopqtdSjuqYHM", 1},
      {"{SHA}GpHWL3ymc5liWkNopqtdSjuqYHM", "pw", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(c.match, httpdCredentialMatch(c.stored, c.given));
  }
}

}  // namespace
