// The web tool on a free loopback port with curl as the browser: the login and its lock-out, the
// page's values, the token and POST that the state-changing routes need, and the answers of the
// console, log and settings routes.
#include "libwebtool/web_tool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_reg.h"
#include "libsh/libsh.h"
#include "liblog/liblog.h"
#include "support/free_port.h"
#include "support/fs_fixture.h"
#include "support/http_date.h"

namespace {

using qv_test::run_capture;

using qv_test::free_port;

struct WebTool : ::testing::Test {
  int port = 0;
  static void SetUpTestSuite() {
    ASSERT_EQ(0, libsh_init("qvsd>"));
    (void)bsv_reg_log_type();
  }
  void start(const char* passwd, int fail_count = 0) {
    dbg_http_conf c{};
    c.title = "<b>QVSD & Co</b>";
    c.user = "op";
    c.passwd = passwd;
    c.prompt = "qvsd>";
    c.login_fail_count = fail_count;
    ASSERT_EQ(0, debug_http_server_set_conf(&c));
    port = free_port();
    ASSERT_EQ(0, debug_http_server_init("", port));
  }
  void TearDown() override { dbg_http_server_stop(); }
  // The answer with its head (curl -i); extra arguments go before the address.
  std::string get(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"curl", "-s", "-i", "-m", "10"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    return run_capture(args);
  }
  std::string token() {
    std::string page = get("/", {"-u", "op:pw"});
    const std::string mark = "id=\"token\" value=\"";
    size_t at = page.find(mark);
    EXPECT_NE(std::string::npos, at) << page;
    if (at == std::string::npos) return "";
    std::string t = page.substr(at + mark.size(), 32);
    EXPECT_EQ(std::string::npos, t.find_first_not_of("0123456789abcdef")) << t;
    return t;
  }
  std::string post(const std::string& route, const std::string& query) {
    return get("/" + route + "?" + query + "&token=" + token(), {"-u", "op:pw", "-X", "POST"});
  }
};

std::string status_of(const std::string& answer) {
  return answer.size() >= 12 ? answer.substr(9, 3) : answer;
}

TEST_F(WebTool, LoginGuardsEveryRouteButTheIcon) {
  start("{SHA}GpHWL3ymc5liWkNopqtdSjuqYHM=");  // "pw"
  for (const char* path : {"/", "/cmd", "/log", "/config", "/update", "/metrics"}) {
    SCOPED_TRACE(path);
    std::string none = get(path);
    EXPECT_EQ("401", status_of(none));
    EXPECT_NE(std::string::npos, none.find("WWW-Authenticate: Basic realm=\"mavex\"\r\n"));
    EXPECT_EQ("401", status_of(get(path, {"-u", "op:px"})));
    EXPECT_EQ("401", status_of(get(path, {"-u", "OP:pw"})));
    EXPECT_EQ("401", status_of(get(path, {"-u", "op:{SHA}GpHWL3ymc5liWkNopqtdSjuqYHM="})));
  }
  std::string icon = get("/favicon.ico");
  EXPECT_EQ("200", status_of(icon));
  EXPECT_NE(std::string::npos, icon.find("Server: MAVEX Http Server\r\n"));
  std::string metrics = get("/metrics", {"-u", "op:pw"});
  EXPECT_EQ("#HELP xxxx \r\nTYPE xxx\r\ng_type=0", metrics.substr(metrics.size() - 31));
}

TEST_F(WebTool, NoPasswordLetsNobodyIn) {
  start("");
  for (const char* path : {"/", "/cmd", "/metrics"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ("401", status_of(get(path, {"-u", "op:"})));
    EXPECT_EQ("401", status_of(get(path, {"-u", "op:pw"})));
  }
  EXPECT_EQ("200", status_of(get("/favicon.ico")));
}

TEST_F(WebTool, FailedLoginsLockTheAddress) {
  start("pw", 2);
  EXPECT_EQ("200", status_of(get("/metrics", {"-u", "op:pw"})));
  EXPECT_EQ("401", status_of(get("/metrics", {"-u", "op:x1"})));
  EXPECT_EQ("401", status_of(get("/metrics", {"-u", "op:x2"})));
  EXPECT_EQ("401", status_of(get("/metrics", {"-u", "op:pw"})));
}

TEST_F(WebTool, PageShowsTheConfiguredValuesEscaped) {
  start("pw");
  std::string page = get("/?title=x&sh_psa=%3Cscript%3E", {"-u", "op:pw"});
  EXPECT_EQ("200", status_of(page));
  EXPECT_NE(std::string::npos, page.find("<title>&lt;b&gt;QVSD &amp; Co&lt;/b&gt;</title>"));
  EXPECT_NE(std::string::npos, page.find("id=\"psa\" value=\"qvsd&gt;\""));
  EXPECT_EQ(std::string::npos, page.find("<title>x</title>"));
  EXPECT_EQ(std::string::npos, page.find("value=\"<script>\""));
  EXPECT_NE(std::string::npos,
            page.find("Cache-Control: no-store, must-revalidate\r\nExpires: 0\r\nPragma: no-cache"));
  EXPECT_EQ(token(), token());  // one token for the whole start
}

TEST_F(WebTool, StateChangingRoutesNeedPostAndTheToken) {
  start("pw");
  const std::string t = token();
  for (const char* route : {"cmd", "config", "update"}) {
    SCOPED_TRACE(route);
    const std::string q = std::string("/") + route + "?command=echo%20x&name=log.level&value=dbg";
    EXPECT_EQ("405", status_of(get(q + "&token=" + t, {"-u", "op:pw"})));
    EXPECT_EQ("403", status_of(get(q, {"-u", "op:pw", "-X", "POST"})));
    EXPECT_EQ("403", status_of(get(q + "&token=" + t.substr(1), {"-u", "op:pw", "-X", "POST"})));
    EXPECT_EQ("200", status_of(get(q + "&token=" + t, {"-u", "op:pw", "-X", "POST"})));
  }
}

TEST_F(WebTool, ConsoleRunsOneLineAndAnswersJson) {
  start("pw");
  // Only the output before the first end-of-command marker comes back.
  std::string a = post("cmd", "command=echo%20%22a%5Cb%3C%2Fscript%3E%22%3B%20echo%20c");
  EXPECT_NE(std::string::npos, a.find("Content-Type: application/json\r\n")) << a;
  EXPECT_EQ("[{\"resp\":\"a\\\\b</script>\\n\"}]", a.substr(a.find("\r\n\r\n") + 4));
  std::string none = post("cmd", "command=%23%20just%20a%20comment");
  EXPECT_EQ("", none.substr(none.find("\r\n\r\n") + 4));
}

TEST_F(WebTool, SettingsReadAndChange) {
  start("pw");
  std::string conf = post("config", "");
  EXPECT_NE(std::string::npos, conf.find("\"name\"")) << conf;
  EXPECT_NE(std::string::npos, conf.find("log.level"));
  const std::string before = log_get_level_name(nullptr);
  std::string ok = post("update", "name=log.level&value=dbg");
  EXPECT_EQ("{ \"success\" : true, \"msg\" : \"ok\" }", ok.substr(ok.find("\r\n\r\n") + 4));
  EXPECT_STREQ("dbg", log_get_level_name(nullptr));
  std::string bad = post("update", "name=no.such&value=1");
  EXPECT_EQ(0u, bad.substr(bad.find("\r\n\r\n") + 4).find("{ \"success\" : false, \"msg\" : \""))
      << bad;
  EXPECT_EQ(0, log_set_level_name(nullptr, before.c_str()));
}

TEST_F(WebTool, LogViewHandsEachRecordOutOnce) {
  start("pw");
  bsv_log(LV_WARN, "t", "t.cc", 1, "f", "quote \" and <tag>\n");
  // Reading takes the records away: only a POST with this start's token does it.
  const std::string t = token();
  EXPECT_EQ("403", status_of(get("/log", {"-u", "op:pw", "-X", "POST"})));
  EXPECT_EQ("403", status_of(get("/log?token=" + t.substr(1), {"-u", "op:pw", "-X", "POST"})));
  EXPECT_EQ("405", status_of(get("/log?token=" + t, {"-u", "op:pw"})));
  std::string a = post("log", "");
  std::string body = a.substr(a.find("\r\n\r\n") + 4);
  EXPECT_NE(std::string::npos, a.find("Content-Type: application/json\r\n"));
  EXPECT_EQ('[', body.front());
  EXPECT_EQ(']', body.back());
  EXPECT_NE(std::string::npos, body.find("quote \\\" and <tag>")) << body;
  EXPECT_NE(std::string::npos, body.find("\"level\":\"warning\"}")) << body;
  std::string again = post("log", "");
  EXPECT_EQ(std::string::npos, again.find("quote"));
}

// Every answer as curl shows it (-i), byte for byte; only the answer's date varies and is
// checked for its form, then replaced by "<date>".
TEST_F(WebTool, CurlTableOfAnswers) {
  start("pw");
  const std::string t = token();
  const std::string self = "http://127.0.0.1:" + std::to_string(port);
  const std::string head = "Server: MAVEX Http Server\r\nDate: <date>\r\nConnection: close\r\n";
  const std::string tail = "Cache-Control: no-store, must-revalidate\r\nExpires: 0\r\n"
                           "Pragma: no-cache\r\n\r\n";
  const std::string html = "Content-Type: text/html\r\n" + tail;
  const std::string json = "Content-Type: application/json\r\n" + tail;
  const std::string ok = "HTTP/1.1 200 Output Follows\r\n" + head;
  const std::string metrics = ok + html + "#HELP xxxx \r\nTYPE xxx\r\ng_type=0";
  const std::string challenge = "HTTP/1.1 401 Please Authenticate\r\nServer: MAVEX Http Server\r\n"
                                "WWW-Authenticate: Basic realm=\"mavex\"\r\nDate: <date>\r\n"
                                "Connection: close\r\n" + html + "\r\n";
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\n" + head + html;
  const std::vector<std::string> login{"-u", "op:pw"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), login.begin(), login.end());
    return more;
  };
  struct {
    const char* name;
    std::vector<std::string> args;
    std::string path;
    std::string answer;
  } cases[] = {
      {"good", login, "/metrics", metrics},
      {"bad method", with({"-X", "PUT", "--http0.9"}), "/metrics",
       "\n<B>ERROR : Method Not Implemented</B>\n\nPUT"},
      {"missing auth", {}, "/metrics", challenge},
      {"wrong auth", {"-u", "op:px"}, "/metrics", challenge},
      {"wrong user", {"-u", "po:pw"}, "/metrics", challenge},
      {"GET to cmd", login, "/cmd?command=echo%20x&token=" + t,
       "HTTP/1.1 405 Method Not Allowed\r\nServer: MAVEX Http Server\r\nAllow: POST\r\n"
       "Date: <date>\r\nConnection: close\r\n" + html + "POST required\n"},
      {"bad token", with({"-X", "POST"}), "/cmd?command=echo%20x&token=" + t.substr(1),
       forbidden + "wrong token\n"},
      {"no token", with({"-X", "POST"}), "/cmd?command=echo%20x", forbidden + "wrong token\n"},
      {"other origin", with({"-X", "POST", "-H", "Origin: http://evil.example"}),
       "/cmd?command=echo%20x&token=" + t, forbidden + "cross-origin request refused\n"},
      {"own origin", with({"-X", "POST", "-H", "Origin: " + self}),
       "/cmd?command=echo%20x&token=" + t, ok + json + "[{\"resp\":\"x\\n\"}]"},
      {"long target", with({"-X", "POST"}),
       "/cmd?command=echo%20" + std::string(1100, 'a') + "&token=" + t,
       "HTTP/1.1 414 Request-URI Too Long\r\n" + head + html +
           "<HTML><HEAD><TITLE>414 Request-URI Too Long</TITLE></HEAD>\n<BODY><H1>The "
           "request URL is too long!</H1>\n</BODY></HTML>\n"},
      {"query rules", with({"-X", "POST"}), "/cmd?command=echo%20a+b%3C%26&token=" + t,
       ok + json + "[{\"resp\":\"a+b<&\\n\"}]"},
      {"path cleaning", with({"--path-as-is"}), "/x/./../metrics", metrics},
      {"not found", login, "/nope",
       "HTTP/1.1 404 Not Found\n" + head + html +
           "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n<BODY><H1>The request URL was not "
           "found!</H1>\n</BODY></HTML>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer, qv_test::http_date_fixed(get(c.path, c.args)));
  }
}

// A page of another origin gets nothing from the routes that change state or take the log's
// records, whether the browser names it in Origin or only in Referer; the page's own origin
// passes.
TEST_F(WebTool, OtherOriginsAreRefused) {
  start("pw");
  const std::string t = token();
  const std::string self = "http://127.0.0.1:" + std::to_string(port);
  const std::string before = log_get_level_name(nullptr);
  ASSERT_NE("verb", before);
  struct {
    const char* route;
    const char* query;
    bool post;
  } routes[] = {
      {"cmd", "command=set%20log.level%20verb", true},
      {"update", "name=log.level&value=verb", true},
      {"config", "", true},
      {"log", "", true},
  };
  struct {
    std::string header;
    const char* code;
  } origins[] = {
      {"Origin: http://evil.example", "403"},
      {"Origin: null", "403"},
      {"Referer: http://evil.example/?dp=pconsole", "403"},
      {"Referer: http://127.0.0.1:" + std::to_string(port) + ".evil/", "403"},
  };
  for (const auto& r : routes) {
    for (const auto& o : origins) {
      SCOPED_TRACE(std::string(r.route) + " " + o.header);
      std::vector<std::string> args{"-u", "op:pw", "-H", o.header};
      if (r.post) args.insert(args.end(), {"-X", "POST"});
      std::string a = get("/" + std::string(r.route) + "?" + r.query + "&token=" + t, args);
      EXPECT_EQ(o.code, status_of(a)) << a;
      EXPECT_EQ("cross-origin request refused\n", a.substr(a.find("\r\n\r\n") + 4));
    }
  }
  EXPECT_EQ(before, log_get_level_name(nullptr));  // nothing ran
  for (const std::string& h : {"Origin: " + self, "Referer: " + self + "/?dp=psetting"}) {
    SCOPED_TRACE(h);
    std::string a = get("/update?name=log.level&value=verb&token=" + t,
                        {"-u", "op:pw", "-X", "POST", "-H", h});
    EXPECT_EQ("{ \"success\" : true, \"msg\" : \"ok\" }", a.substr(a.find("\r\n\r\n") + 4)) << a;
    EXPECT_EQ("200",
              status_of(get("/log?token=" + t, {"-u", "op:pw", "-X", "POST", "-H", h})));
  }
  EXPECT_EQ(0, log_set_level_name(nullptr, before.c_str()));
}

TEST_F(WebTool, UpdateValuesArePercentDecoded) {
  start("pw");
  const std::string before = log_get_level_name(nullptr);
  std::string ok = post("update", "name=log%2Elevel&value=%64b%67");
  EXPECT_EQ("{ \"success\" : true, \"msg\" : \"ok\" }", ok.substr(ok.find("\r\n\r\n") + 4)) << ok;
  EXPECT_STREQ("dbg", log_get_level_name(nullptr));
  // The registry's message names the decoded value's variable.
  std::string bad = post("update", "name=no%20such&value=1");
  EXPECT_NE(std::string::npos, bad.find("no such")) << bad;
  EXPECT_EQ(0, log_set_level_name(nullptr, before.c_str()));
}

TEST(WebToolStart, PortZeroStartsNothing) {
  EXPECT_EQ(0, debug_http_server_init("", 0));
  dbg_http_server_stop();
}

}  // namespace
