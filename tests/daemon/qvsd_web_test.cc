// The web debug tool of a real qvsd instance: started with the daemon on the configured port
// (loopback, as no address is configured) while connections arrive, reached with curl, checked
// against the service's own login and lock-out, and gone once the daemon has stopped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/qvsd_instance.h"
#include "daemon/qvsd_program.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::free_port;
using qv_test::port_listens;
using qv_test::program;
using qv_test::qvsd_path;
using qv_test::read_file;
using qv_test::run_capture;
using qv_test::run_result;
using qv_test::temp_dir;
using qv_test::wait_until;

constexpr const char* kWebUser = "root";
constexpr const char* kWebPasswd = "Pw4webTool";

// A foreground instance with the plain listener and the web tool on free ports, the login of
// kWebUser and kWebPasswd and a lock-out after three failures.
class WebToolDaemon : public ::testing::Test {
 protected:
  // The service's password in the configuration.
  virtual std::string passwd() const { return kWebPasswd; }

  void SetUp() override {
    qvp_ = free_port();
    web_ = free_port();
    ASSERT_NE(qvp_, web_);
    ini_ = dir_.sub("qvsd.ini");
    log_ = dir_.sub("qvsd.log");
    ASSERT_TRUE(qv_test::write_file(
        ini_, "[qvsd]\nqvp_server_addr=127.0.0.1\nqvp_server_port=" + std::to_string(qvp_) +
                  "\nqvps_server_port=0\nuser=" + kWebUser + "\npasswd=" + passwd() +
                  "\n[login]\nlogin_fail_count=3\n[debug]\nshell_server_port=0\n"
                  "http_server_port=" +
                  std::to_string(web_) + "\n"));
    daemon_ = std::make_unique<program>(
        std::vector<std::string>{qvsd_path(), "-q", "-c", ini_, "-o", log_, "-l", "verb"},
        dir_.sub("console.txt"));
    ASSERT_TRUE(qv_test::wait_until([&] { return port_listens(web_) && port_listens(qvp_); }))
        << read_file(log_);
  }
  void TearDown() override {
    if (!stopped_) {
      kill(daemon_->pid(), SIGTERM);
      (void)daemon_->finish();
    }
    if (HasFailure()) std::cerr << "---- log ----\n" << read_file(log_);
  }
  // curl -i against the web tool; extra arguments go before the address.
  std::string curl(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"curl", "-s", "-i", "-m", "10"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://127.0.0.1:" + std::to_string(web_) + path);
    return run_capture(args);
  }
  std::string login() const { return std::string(kWebUser) + ":" + passwd(); }
  static std::string status(const std::string& a) { return a.size() > 12 ? a.substr(9, 3) : a; }
  static std::string body(const std::string& a) {
    const size_t at = a.find("\r\n\r\n");
    return at == std::string::npos ? "" : a.substr(at + 4);
  }

  temp_dir dir_;
  int qvp_ = 0, web_ = 0;
  std::string ini_, log_;
  std::unique_ptr<program> daemon_;
  bool stopped_ = false;
};

TEST_F(WebToolDaemon, ServesThePageAndTheConsoleAndStopsWithTheDaemon) {
  EXPECT_EQ("401", status(curl("/")));
  const std::string page = curl("/", {"-u", login()});
  ASSERT_EQ("200", status(page)) << page;
  EXPECT_NE(std::string::npos, page.find("<title>QVSD Web Debug Tool</title>"));
  EXPECT_NE(std::string::npos, page.find("id=\"psa\" value=\"qvsd&gt;\""));
  const std::string mark = "id=\"token\" value=\"";
  const size_t at = page.find(mark);
  ASSERT_NE(std::string::npos, at);
  const std::string token = page.substr(at + mark.size(), 32);

  // "show info" in the daemon's own shell, as one JSON element with escaped newlines.
  const std::string info =
      curl("/cmd?command=show%20info&token=" + token, {"-u", login(), "-X", "POST"});
  EXPECT_EQ("200", status(info)) << info;
  const std::string b = body(info);
  EXPECT_EQ(0u, b.find("[{\"resp\":\"")) << b;
  EXPECT_EQ("\"}]", b.substr(b.size() - 3)) << b;
  EXPECT_NE(std::string::npos, b.find("log_level=")) << b;
  EXPECT_NE(std::string::npos, b.find("\\n")) << b;
  EXPECT_EQ(std::string::npos, b.find('\n')) << b;

  // The log view carries the daemon's own records, for this start's token only.
  EXPECT_EQ("403", status(curl("/log", {"-u", login(), "-X", "POST"})));
  EXPECT_EQ("405", status(curl("/log?token=" + token, {"-u", login()})));
  const std::string records = body(curl("/log?token=" + token, {"-u", login(), "-X", "POST"}));
  EXPECT_EQ('[', records.front());
  EXPECT_NE(std::string::npos, records.find("\"level\":\"")) << records;

  // The settings table is the daemon's, with its own debug item.
  const std::string conf = body(curl("/config?token=" + token, {"-u", login(), "-X", "POST"}));
  EXPECT_NE(std::string::npos, conf.find("\"log.ftrace\"")) << conf;

  kill(daemon_->pid(), SIGTERM);
  const run_result r = daemon_->finish();
  stopped_ = true;
  EXPECT_EQ(0, r.exit_code) << "signal " << r.signo;
  EXPECT_FALSE(port_listens(web_));
  EXPECT_EQ(std::string::npos, read_file(log_).find("debug_http_server_init failed"));
}

// The tool checks the service's login in force, with its lock-out: three wrong passwords from
// an address lock it, and then even the right one is refused.
TEST_F(WebToolDaemon, ServiceLoginAndLockOut) {
  EXPECT_EQ("200", status(curl("/metrics", {"-u", login()})));
  EXPECT_EQ("401", status(curl("/metrics", {"-u", std::string(kWebUser) + ":wrong"})));
  EXPECT_EQ("401", status(curl("/metrics", {"-u", std::string("nobody:") + kWebPasswd})));
  EXPECT_EQ("200", status(curl("/favicon.ico")));
  EXPECT_EQ("401", status(curl("/metrics", {"-u", std::string(kWebUser) + ":wrong2"})));
  EXPECT_EQ("401", status(curl("/metrics", {"-u", login()})));
  EXPECT_NE(std::string::npos, read_file(log_).find("Login failed 3 times")) << read_file(log_);
}

// The tool counts failed logins in the service's own lock-out table: wrong passwords at either
// add up toward one lock, which then holds for both.
TEST_F(WebToolDaemon, SharesTheServiceLockOut) {
  const std::string peer = qv_test::peer_script();
  EXPECT_EQ("errno=1\n", run_capture({qv_test::python3(), peer, "127.0.0.1", std::to_string(qvp_),
                                      "run", "init", kWebUser, "wrong"}));
  EXPECT_EQ("401", status(curl("/metrics", {"-u", std::string(kWebUser) + ":wrong"})));
  EXPECT_EQ("errno=1\n", run_capture({qv_test::python3(), peer, "127.0.0.1", std::to_string(qvp_),
                                      "run", "init", kWebUser, "wrong2"}));
  // Three failures from the address: locked at the tool and at the service.
  EXPECT_EQ("401", status(curl("/metrics", {"-u", login()})));
  EXPECT_EQ("errno=2\n", run_capture({qv_test::python3(), peer, "127.0.0.1", std::to_string(qvp_),
                                      "run", "init", kWebUser, passwd()}));
}

// Starts with connections arriving at the web tool throughout, the daemon preloaded with a getenv
// that holds the environment's array a while and a setenv that waits before it runs
// (tests/preload/getenv_hold.c), as calls preempted on a busy processor do. The tool's listening
// thread starts a thread for each connection, and every thread start reads the environment: a
// change of the environment once the first listener is up lands inside such a read, and the
// listening thread faults. Every start serves both listeners and stops with 0.
TEST(WebToolDaemonStart, ServesWithConnectionsArrivingThroughout) {
  const char* bin = getenv("QV_BINARY_DIR");
  const std::string hold =
      std::string(bin != nullptr ? bin : ".") + "/tests/preload/libgetenv_hold.so";
  ASSERT_EQ(0, access(hold.c_str(), R_OK)) << hold;
  // Into the daemon, not into the emulator that runs it where the suite runs under one.
  const bool emulated = qv_test::emulator() != nullptr;
  const qv_test::env_scope preload(emulated ? "QEMU_SET_ENV" : "LD_PRELOAD",
                                   emulated ? "LD_PRELOAD=" + hold : hold);
  // The preloaded library comes ahead of the sanitizer's runtime, which refuses that by default.
  const char* asan_was = getenv("ASAN_OPTIONS");
  const qv_test::env_scope asan(
      "ASAN_OPTIONS", std::string(asan_was != nullptr && *asan_was != '\0' ? asan_was : "") +
                          (asan_was != nullptr && *asan_was != '\0' ? ":" : "") +
                          "verify_asan_link_order=0");
  constexpr int kStarts = 5;
  for (int start = 0; start < kStarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    temp_dir dir;
    const int qvp = free_port();
    const int web = free_port();
    const std::string ini = dir.sub("qvsd.ini");
    const std::string log = dir.sub("qvsd.log");
    ASSERT_TRUE(qv_test::write_file(
        ini, "[qvsd]\nqvp_server_addr=127.0.0.1\nqvp_server_port=" + std::to_string(qvp) +
                 "\nqvps_server_port=0\nuser=" + kWebUser + "\npasswd=" + kWebPasswd +
                 "\n[debug]\nshell_server_port=0\nhttp_server_port=" + std::to_string(web) +
                 "\n"));
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::thread client([&] {
      while (!stop.load()) {
        if (port_listens(web)) accepted.fetch_add(1);
      }
    });
    program daemon({qvsd_path(), "-q", "-c", ini, "-o", log, "-l", "verb"},
                   dir.sub("console.txt"));
    // Connections go on arriving until both listeners serve and the tool has taken some.
    constexpr int kTaken = 3;
    const bool up = wait_until([&] {
      return !daemon.running() ||
             (port_listens(web) && port_listens(qvp) && accepted.load() >= kTaken);
    });
    stop.store(true);
    client.join();
    ASSERT_TRUE(up && daemon.running()) << read_file(log);
    kill(daemon.pid(), SIGTERM);
    const run_result r = daemon.finish();
    EXPECT_EQ(0, r.exit_code) << "signal " << r.signo << "\n" << read_file(log);
  }
}

// A service password longer than the web tool's login buffer: the tool lets nobody in, neither
// with the whole password nor with the part that would fit.
class WebToolDaemonLongPassword : public WebToolDaemon {
 protected:
  std::string passwd() const override { return std::string(200, 'k'); }
};

TEST_F(WebToolDaemonLongPassword, NobodyGetsIn) {
  EXPECT_EQ("401", status(curl("/metrics", {"-u", login()})));
  EXPECT_EQ("401",
            status(curl("/metrics", {"-u", std::string(kWebUser) + ":" + std::string(127, 'k')})));
}

}  // namespace
