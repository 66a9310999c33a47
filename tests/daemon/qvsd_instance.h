// One running qvsd for the programs that drive the real daemon over loopback (daemon tests and
// the client benchmarks): its own temporary directory with a qvsd.ini naming free loopback ports
// and the test user, its log and its console output, started as a child that dies with its
// parent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "daemon/qvsd_program.h"
#include "support/fs_fixture.h"

namespace qv_test {

inline constexpr const char* kUser = "root";
inline constexpr const char* kPasswd = "Pw4daemonTest";
// A second user whose path rules confine it to one directory.
inline constexpr const char* kRuled = "ruled";
inline constexpr const char* kRuledPw = "Pw4ruledUser";

// Lower-case hexadecimal of a byte string.
inline std::string hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string h;
  for (const unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// n bytes of a seeded pseudo-random sequence.
inline std::string random_bytes(size_t n, unsigned seed) {
  std::string s(n, 0);
  std::mt19937 rng(seed);
  for (char& ch : s) ch = static_cast<char>(rng());
  return s;
}

// A file of the source tree, by its path below the root (QV_SOURCE_DIR, else ".").
inline std::string source_path(const std::string& rel) {
  const char* root = getenv("QV_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/" + rel;
}

// The peer script.
inline std::string peer_script() { return source_path("tests/tools/qvp_peer.py"); }

// One qvsd instance with its own directory, configuration, log and console output.
class instance {
 public:
  // Writes qvsd.ini with the two ports (0: that listener off), the test user and the extra
  // lines of the [qvsd] section, then starts qvsd on it with the extra arguments.
  // level is the log level ("-l"); with nofile qvsd starts with that descriptor limit; a
  // launcher (a program and its arguments, which ends by running the rest of its command line in
  // its own place, keeping its process) starts it where it is given.
  instance(const std::string& crt, const std::string& key, int qvp, int qvps,
           std::vector<std::string> extra = {}, const std::string& extra_ini = "",
           const std::string& level = "verb", const rlimit* nofile = nullptr,
           const std::vector<std::string>& launcher = {})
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
    written_ = write_file(ini_, text);
    std::vector<std::string> args = {qvsd_path(), "-q", "-c", ini_, "-o", log_, "-l", level,
                                     "-s", "http_server_port=0", "-s", "debug_server_port=0"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!launcher.empty()) {
      args = own_program(std::move(args));
      args.insert(args.begin(), launcher.begin(), launcher.end());
    }
    proc_ = std::make_unique<program>(args, console_, nofile);
  }

  // True once every configured listener accepts connections (false at once when the
  // configuration could not be written).
  bool wait_ready() {
    return written_ && wait_until(
                           [&] {
                             return (qvp_ == 0 || port_listens(qvp_)) &&
                                    (qvps_ == 0 || port_listens(qvps_));
                           },
                           kWaitLimit, std::chrono::milliseconds(20));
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
  bool written_ = false;
  std::string ini_, log_, console_;
  std::unique_ptr<program> proc_;
};

}  // namespace qv_test
