// A qvsd instance of the service tests: its own directory with a qvsd.ini on free loopback ports
// and the test user, its log and console output, started as a child that dies with the test
// program; and the fixture that makes the TLS key and certificate once and drives the instance
// with the independent Python peer (tests/tools/qvp_peer.py).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "daemon/qvsd_program.h"
#include "support/fs_fixture.h"

namespace qv_test {

inline constexpr const char* kUser = "root";
inline constexpr const char* kPasswd = "Pw4daemonTest";

// The peer script.
inline std::string peer_script() {
  const char* root = getenv("QV_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/tests/tools/qvp_peer.py";
}

// One qvsd instance with its own directory, configuration, log and console output.
class instance {
 public:
  // Writes qvsd.ini with the two ports (0: that listener off), the test user and the extra
  // lines of the [qvsd] section, then starts qvsd on it with the extra arguments.
  instance(const std::string& crt, const std::string& key, int qvp, int qvps,
           std::vector<std::string> extra = {}, const std::string& extra_ini = "")
      : qvp_(qvp), qvps_(qvps) {
    ini_ = dir_.sub("qvsd.ini");
    log_ = dir_.sub("qvsd.log");
    console_ = dir_.sub("console.txt");
    const std::string text = "[qvsd]\nqvp_server_addr=127.0.0.1\nqvps_server_addr=127.0.0.1\n"
                             "qvp_server_port=" + std::to_string(qvp) +
                             "\nqvps_server_port=" + std::to_string(qvps) +
                             "\nqvps_crt_file=" + crt + "\nqvps_key_file=" + key +
                             "\nuser=" + kUser + "\npasswd=" + kPasswd + "\n" + extra_ini +
                             "[login]\nlogin_fail_count=5\n";
    EXPECT_TRUE(write_file(ini_, text));
    std::vector<std::string> args = {qvsd_path(), "-q", "-c", ini_, "-o", log_, "-l", "verb",
                                     "-s", "http_server_port=0", "-s", "debug_server_port=0"};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<program>(args, console_);
  }

  // True once every configured listener accepts connections.
  bool wait_ready() {
    for (int i = 0; i < 750; ++i) {
      if ((qvp_ == 0 || port_listens(qvp_)) && (qvps_ == 0 || port_listens(qvps_))) return true;
      usleep(20000);
    }
    return false;
  }

  // Stops the instance with SIGTERM; its result.
  run_result stop() {
    kill(proc_->pid(), SIGTERM);
    return proc_->finish();
  }
  run_result finish() { return proc_->finish(); }
  pid_t pid() const { return proc_->pid(); }

  std::string output() const {
    return "---- log ----\n" + read_file(log_) + "---- console ----\n" + read_file(console_);
  }
  const std::string& log() const { return log_; }
  // A path in the instance's own directory.
  std::string sub(const std::string& name) const { return dir_.sub(name); }

 private:
  temp_dir dir_;
  int qvp_, qvps_;
  std::string ini_, log_, console_;
  std::unique_ptr<program> proc_;
};

// The certificate and key of every instance, made once with openssl; one instance per test,
// stopped with SIGTERM at its end, which must give exit status 0.
class ServiceDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new temp_dir();
    int st = -1;
    (void)run_capture({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key(), "-out", crt(),
                       "-days", "2", "-subj", "/CN=qvsd-test"},
                      &st);
    ASSERT_EQ(0, st);
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  static std::string crt() { return keys_->sub("qvsd.crt"); }
  static std::string key() { return keys_->sub("qvsd.key"); }

  // The [qvsd] lines of the fixture's instance beyond the ports and the user.
  virtual std::string extra_ini() const { return ""; }

  void SetUp() override {
    qvp_ = free_port();
    qvps_ = free_port();
    ASSERT_NE(qvp_, qvps_);
    srv_ = std::make_unique<instance>(crt(), key(), qvp_, qvps_, std::vector<std::string>{},
                                      extra_ini());
    ASSERT_TRUE(srv_->wait_ready()) << srv_->output();
  }
  void TearDown() override {
    if (srv_ == nullptr) return;
    const run_result r = srv_->stop();
    EXPECT_EQ(0, r.exit_code) << "signal " << r.signo;
    if (HasFailure()) std::cerr << srv_->output();
  }

  // The peer's arguments up to its command: python3, the script, the address, the port of the
  // plain or the TLS listener, and the TLS switch.
  std::vector<std::string> peer_args(bool tls) const {
    std::vector<std::string> args = {"python3", peer_script(), "127.0.0.1",
                                     std::to_string(tls ? qvps_ : qvp_)};
    if (tls) args.push_back("--tls");
    return args;
  }

  // Runs the peer's steps on one connection from the local address src; its printed lines.
  std::string peer(bool tls, const std::string& src, const std::vector<std::string>& steps) {
    std::vector<std::string> args = peer_args(tls);
    args.insert(args.end(), {"--src", src, "run"});
    args.insert(args.end(), steps.begin(), steps.end());
    int st = -1;
    std::string out = run_capture(args, &st);
    EXPECT_EQ(0, st) << out;
    return out;
  }

  inline static temp_dir* keys_ = nullptr;
  int qvp_ = 0, qvps_ = 0;
  std::unique_ptr<instance> srv_;
};

}  // namespace qv_test
