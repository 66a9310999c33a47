// The fixture of the service tests: the TLS key and certificate made once with openssl, one
// qvsd instance per test stopped with SIGTERM at its end, and the independent Python peer
// (tests/tools/qvp_peer.py) to drive it; and the fixture of the tests that open images through
// the daemon as the main user and as a user with path rules.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "daemon/qvsd_instance.h"
#include "support/test_env.h"

namespace qv_test {

// Stops an instance the test started with SIGTERM, which must give exit status 0; its output
// goes to the test's log once the test has failed.
inline void stop_checked(instance* srv) {
  if (srv == nullptr) return;
  const run_result r = srv->stop();
  EXPECT_EQ(0, r.exit_code) << "signal " << r.signo;
  if (::testing::Test::HasFailure()) std::cerr << srv->output();
}

// The address sanitizer's options of what starts while the scope lasts: the test's own with more
// added.
inline env_scope asan_options_with(const std::string& more) {
  const char* own = getenv("ASAN_OPTIONS");
  const std::string was = own != nullptr ? own : "";
  return env_scope("ASAN_OPTIONS", was + (was.empty() ? "" : ":") + more);
}

// Runs the peer's "ops" steps on one plain connection to the daemon on port, logged in as user
// without packing; its printed lines.
inline std::string peer_ops_at(int port, const std::vector<std::string>& steps,
                               const char* user = kUser, const char* pw = kPasswd) {
  std::vector<std::string> args = {python3(), peer_script(), "127.0.0.1", std::to_string(port),
                                   "ops",     user,          pw,          "none"};
  args.insert(args.end(), steps.begin(), steps.end());
  int st = -1;
  std::string out = run_capture(args, &st);
  EXPECT_EQ(0, st) << out;
  return out;
}

// The certificate and key of every instance, made once with openssl; one instance per test,
// stopped with SIGTERM at its end, which must give exit status 0.
// Writes to path a users file of three users confined to dir ("ruled", "other" and "third", each
// with the password "Pw4<name>User" and the right to write): whether it was written.
inline bool write_confined_users(const std::string& path, const std::string& dir) {
  std::string users;
  for (const char* u : {"ruled", "other", "third"}) {
    users += std::string("[") + u + "]\npasswd=Pw4" + u + "User\nwrite_enable=1\n" +
             "path_allow_rule=" + dir + "/\n";
  }
  return write_file(path, users);
}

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
  void TearDown() override { stop_checked(srv_.get()); }

  // The peer's arguments up to its command: python3, the script, the address, the port of the
  // plain or the TLS listener, and the TLS switch.
  std::vector<std::string> peer_args(bool tls) const {
    std::vector<std::string> args = {qv_test::python3(), peer_script(), "127.0.0.1",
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

  // Runs one peer command after the listener's arguments; its printed lines.
  std::string run_peer(bool tls, const std::vector<std::string>& cmd) {
    std::vector<std::string> args = peer_args(tls);
    args.insert(args.end(), cmd.begin(), cmd.end());
    int st = -1;
    std::string out = run_capture(args, &st);
    EXPECT_EQ(0, st) << out;
    return out;
  }

  // The peer's "ops" steps on one plain connection (peer_ops_at).
  std::string ops(const std::vector<std::string>& steps, const char* user = kUser,
                  const char* pw = kPasswd) {
    return peer_ops_at(qvp_, steps, user, pw);
  }

  inline static temp_dir* keys_ = nullptr;
  int qvp_ = 0, qvps_ = 0;
  std::unique_ptr<instance> srv_;
};

// A service instance whose resident memory a test measures: under the address sanitizer freed
// blocks would sit in its quarantine (256 MiB by default) and hide what the daemon really holds,
// so the instance starts with a quarantine of 1 MiB.
class MeasuredDaemon : public ServiceDaemon {
 protected:
  void SetUp() override {
    const env_scope asan = asan_options_with("quarantine_size_mb=1");
    ServiceDaemon::SetUp();
  }
};

// Images for the daemon to open, written before it starts: dir_/disk.img and dir_/d/own.img, the
// same 64 KiB of the letters a to z over and over; the user kRuled may reach only dir_/d/ and
// writes; so does the main user.
class ImageDaemon : public ServiceDaemon {
 protected:
  ImageDaemon() {
    img_ = std::string(64 * 1024, '\0');
    for (size_t i = 0; i < img_.size(); ++i) img_[i] = static_cast<char>('a' + i % 26);
    (void)write_file(dir_.sub("disk.img"), img_);
    (void)mkdir(dir_.sub("d").c_str(), 0755);
    (void)write_file(dir_.sub("d/own.img"), img_);
    (void)write_file(dir_.sub("users.ini"),
                     std::string("[") + kRuled + "]\npasswd=" + kRuledPw +
                         "\nwrite_enable=1\npath_allow_rule=" + dir_.sub("d") + "/\n");
  }
  std::string extra_ini() const override {
    return "write_enable=1\nuser_conf=" + dir_.sub("users.ini") + "\n";
  }

  temp_dir dir_;
  std::string img_;
};

}  // namespace qv_test
