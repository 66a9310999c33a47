// The web tool on a free loopback port with curl as the browser: the login and its lock-out, the
// page's values, the token and POST that the state-changing routes need, and the answers of the
// console, log and settings routes.
#include "libhttpd/web_tool.h"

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
#include "support/fs_fixture.h"

namespace {

using qv_test::run_capture;

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sl = sizeof(sa);
  EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
  EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl));
  close(fd);
  return ntohs(sa.sin_port);
}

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
  std::string a = get("/log", {"-u", "op:pw"});
  std::string body = a.substr(a.find("\r\n\r\n") + 4);
  EXPECT_NE(std::string::npos, a.find("Content-Type: application/json\r\n"));
  EXPECT_EQ('[', body.front());
  EXPECT_EQ(']', body.back());
  EXPECT_NE(std::string::npos, body.find("quote \\\" and <tag>")) << body;
  EXPECT_NE(std::string::npos, body.find("\"level\":\"warning\"}")) << body;
  std::string again = get("/log", {"-u", "op:pw"});
  EXPECT_EQ(std::string::npos, again.find("quote"));
}

TEST(WebToolStart, PortZeroStartsNothing) {
  EXPECT_EQ(0, debug_http_server_init("", 0));
  dbg_http_server_stop();
}

}  // namespace
