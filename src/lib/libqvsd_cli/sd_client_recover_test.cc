// Session recovery against a scripted loopback server that takes one connection after another:
// the kept reply asked for again after a lost reply, the request sent again after a lost request,
// and the recoveries that fail (a refused login at once, three time-outs, a context still
// running, counts that do not fit), after which every call fails with -40 and sends nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "libpal/env/malloc.h"
#include "libqvsd_cli/internal/sd_cli_comm.h"
#include "libqvsd_cli/sd_client.h"
#include "libqvsd_cli/sd_client_test_peer.h"
#include "support/log_capture.h"

#include <mutex>
#include <poll.h>

using namespace sd_client_test;

namespace {

// Connections one after another, each answered by its own script (an empty reply text sends
// nothing, so the client's read times out); every request of every connection is kept.
class serial_server {
 public:
  explicit serial_server(std::vector<std::vector<scripted>> scripts) : scripts_(std::move(scripts)) {
    lfd_ = listen_loopback(4, &port);
    th_ = std::thread([this] { run(); });
  }
  ~serial_server() {
    stop_ = true;
    if (th_.joinable()) th_.join();
    close(lfd_);
  }
  void finish() {
    stop_ = true;
    if (th_.joinable()) th_.join();
  }
  int port = 0;
  std::atomic<int> accepted{0};
  // (connection index, request code, "cmd" field or -1, data field text)
  struct seen {
    int conn;
    int code;
    int64_t cmd;
    std::string data;
  };
  std::vector<seen> requests() {
    std::scoped_lock g(mu_);
    return seen_;
  }

 private:
  bool read_request(int fd, int idx) {
    fake_server::seen r;
    if (!read_request_frame(fd, 3000, 3000, &r)) return false;
    std::string data = req_bin(r, "data");
    if (data == "<none>") data = "";
    std::scoped_lock g(mu_);
    seen_.push_back({idx, r.code, req_int(r, "cmd", I32), data});
    return true;
  }
  void run() {
    for (size_t i = 0; i < scripts_.size(); i++) {
      pollfd lp{lfd_, POLLIN, 0};
      int w = 0;
      // A connection already waiting is taken even when the test is finishing.
      while ((w = poll(&lp, 1, 100)) == 0 && !stop_) {
      }
      if (w <= 0) return;
      const int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      accepted++;
      bool open = true;
      for (const scripted& s : scripts_[i]) {
        if (!(open = read_request(fd, static_cast<int>(i)))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(s.delay_ms));
        if (!s.bytes.empty()) (void)send(fd, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL);
      }
      while (open && !stop_ && read_request(fd, static_cast<int>(i))) {
      }
      close(fd);
    }
  }
  std::mutex mu_;
  std::vector<seen> seen_;
  std::vector<std::vector<scripted>> scripts_;
  int lfd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

scripted ok() { return {reply().frame()}; }
scripted login_ok() { return {reply().u32("os_type", 1).frame()}; }
scripted login_refused() { return {reply(-5, "Login failed.").u32("os_type", 1).frame()}; }
scripted text(const std::string& t) { return {reply().bin("data", t + std::string(1, '\0')).frame()}; }
scripted x2ok() { return {reply().bin("data", "").frame()}; }
scripted silent() { return {""}; }
scripted raw(const std::string& frame) { return {frame}; }

// A connection with recovery on whose server context is 77 and that has sent 4 requests.
qvsd_cli_ctx* recovering_conn(int port, pl_errp* err) {
  qvsd_cli_ctx* c = raw_conn(port, err);
  snprintf(c->url, sizeof c->url, "qvp://u:pw@127.0.0.1:%d/", port);
  c->user = os_strdup("u");
  c->password = os_strdup("pw");
  snprintf(c->version, sizeof c->version, "1.8.13");
  c->nc.read_timeout = 2000;  // room for a loaded machine; the time-out case waits it out
  c->srv_ctx_id = 77;
  c->send_count = 4;
  c->recovery = 1;
  return c;
}

std::vector<std::pair<int64_t, std::string>> cmds_of(const std::vector<serial_server::seen>& s,
                                                     int conn) {
  std::vector<std::pair<int64_t, std::string>> out;
  for (const auto& r : s)
    if (r.conn == conn) out.emplace_back(r.code == 8 || r.code == 20 ? r.cmd : -r.code, r.data);
  return out;
}

using cmd_list = std::vector<std::pair<int64_t, std::string>>;
const std::string Z(1, '\0');

TEST(SdClientRecover, LostReplyIsAskedForAgain) {
  // The first connection takes the request; its reply is "lost" (mode 1). The second one logs
  // in, stops and checks the old context, finds 5 replies sent (= our 5 requests), attaches with
  // 105 and gets the kept reply, then reads its own count.
  serial_server srv({{ok()},
                     {login_ok(), x2ok(), text("0"), text("5"),
                      raw(reply().u32("len", 3).frame()) /* the kept reply, after 105 */, text("9")}});
  pl_errp err{};
  qvsd_cli_ctx* c = recovering_conn(srv.port, &err);
  ASSERT_EQ(qvsd_cli_set_fail_test(c, 1), 0);
  std::string lines;
  {
    log_capture cap;
    EXPECT_EQ(qvsd_cli_mkdir(c, "/d"), 0) << err.msg;
    lines = log_capture::all();
  }
  EXPECT_EQ(c->fail_test, 0);
  EXPECT_EQ(c->send_count, 10u);
  EXPECT_EQ(c->fix_failed, 0);
  EXPECT_NE(lines.find("QVSD_IOCTL2_ATTACH_CTX_REPLY"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("pw"), std::string::npos);
  (void)qvsd_cli_exit_local(c);
  srv.finish();
  const auto seen = srv.requests();
  EXPECT_EQ(cmds_of(seen, 0), (cmd_list{{10013, "/d" + Z}}));
  EXPECT_EQ(cmds_of(seen, 1), (cmd_list{{-1, ""},
                                        {107, "77" + Z},
                                        {106, "77" + Z},
                                        {103, "77" + Z},
                                        {105, "77" + Z},
                                        {103, "0" + Z}}));
}

TEST(SdClientRecover, LostRequestIsSentAgain) {
  // Mode 2: the request is counted but never written; the old context answered 4 requests, so
  // the new connection attaches with 104 and sends the request once more.
  serial_server srv({{},
                     {login_ok(), x2ok(), text("0"), text("4"), x2ok(), ok(), text("12")}});
  pl_errp err{};
  qvsd_cli_ctx* c = recovering_conn(srv.port, &err);
  ASSERT_EQ(qvsd_cli_set_fail_test(c, 2), 0);
  EXPECT_EQ(qvsd_cli_rename(c, "/a", "/b", 1), 0) << err.msg;
  EXPECT_EQ(c->send_count, 13u);
  // The connection goes on as usual.
  (void)qvsd_cli_exit_local(c);
  srv.finish();
  const auto seen = srv.requests();
  EXPECT_TRUE(cmds_of(seen, 0).empty());
  EXPECT_EQ(cmds_of(seen, 1), (cmd_list{{-1, ""},
                                        {107, "77" + Z},
                                        {106, "77" + Z},
                                        {103, "77" + Z},
                                        {104, "77" + Z},
                                        {10016, "/a\t/b\t1" + Z},
                                        {103, "0" + Z}}));
}

TEST(SdClientRecover, FailedRecoveriesEndTheConnection) {
  struct fail_case {
    const char* name;
    std::vector<std::vector<scripted>> scripts;
    int accepted;       // connections the recovery made, the first one included
    const char* line;   // a log line the failure shows
  };
  const fail_case cases[] = {
      {"a refused login ends it at once", {{ok()}, {login_refused()}, {login_ok()}}, 2,
       "qvsd_cli_reconnect eno=-5"},
      {"three time-outs", {{ok()}, {silent()}, {silent()}, {silent()}, {login_ok()}}, 4,
       "qvsd_cli_reconnect eno=-40"},
      {"the old context still runs", {{ok()}, {login_ok(), x2ok(), text("1")}}, 2,
       "ctx thread now is runing"},
      {"counts that do not fit", {{ok()}, {login_ok(), x2ok(), text("0"), text("2")}}, 2,
       "cmd_send_count=5 srv_last_idx=2"},
      {"the old context is not ours", {{ok()}, {login_ok(), raw(reply(-4, "Invalid handle.").frame())}},
       2, "QVSD_IOCTL2_CTX_REQ_STOP addr=77"},
  };
  for (const fail_case& k : cases) {
    SCOPED_TRACE(k.name);
    serial_server srv(k.scripts);
    pl_errp err{};
    qvsd_cli_ctx* c = recovering_conn(srv.port, &err);
    ASSERT_EQ(qvsd_cli_set_fail_test(c, 1), 0);
    std::string lines;
    {
      log_capture cap;
      EXPECT_EQ(qvsd_cli_mkdir(c, "/d"), -1);
      lines = log_capture::all();
    }
    EXPECT_EQ(err.code, -40);
    EXPECT_STREQ(err.msg, "read data timeout");
    EXPECT_NE(lines.find(k.line), std::string::npos) << lines;
    EXPECT_EQ(c->fix_failed, 1);
    const auto before = srv.requests().size();
    // Every later call fails the same way and sends nothing.
    char out[16];
    EXPECT_EQ(qvsd_cli_readlink(c, "/l", out, sizeof out), -1);
    EXPECT_EQ(err.code, -40);
    EXPECT_EQ(qvsd_cli_rmdir(c, "/d"), -1);
    EXPECT_EQ(err.code, -40);
    EXPECT_EQ(srv.requests().size(), before);
    (void)qvsd_cli_exit_local(c);
    srv.finish();
    EXPECT_EQ(srv.accepted.load(), k.accepted);
  }
}

TEST(SdClientRecover, WithoutRecoveryTheFailureIsReturned) {
  serial_server srv({{ok()}, {login_ok()}});
  pl_errp err{};
  qvsd_cli_ctx* c = recovering_conn(srv.port, &err);
  ASSERT_EQ(qvsd_cli_disable_recovery(c), 0);
  ASSERT_EQ(qvsd_cli_set_fail_test(c, 1), 0);
  std::string lines;
  {
    log_capture cap;
    EXPECT_EQ(qvsd_cli_mkdir(c, "/d"), -1);
    lines = log_capture::all();
  }
  EXPECT_NE(lines.find("!net_error_reconnect return"), std::string::npos) << lines;
  EXPECT_EQ(c->fix_failed, 0);
  (void)qvsd_cli_exit_local(c);
  srv.finish();
  EXPECT_EQ(srv.accepted.load(), 1);
}

TEST(SdClientRecover, EnableKeepsTheContextAndLearnsItsId) {
  serial_server srv({{x2ok(), text("4242")}});
  pl_errp err{};
  qvsd_cli_ctx* c = raw_conn(srv.port, &err);
  ASSERT_EQ(qvsd_cli_enable_recovery(c), 0) << err.msg;
  EXPECT_EQ(c->srv_ctx_id, 4242u);
  EXPECT_EQ(c->recovery, 1);
  (void)qvsd_cli_exit_local(c);
  srv.finish();
  EXPECT_EQ(cmds_of(srv.requests(), 0), (cmd_list{{101, "0" + Z}, {102, ""}}));
}

}  // namespace
