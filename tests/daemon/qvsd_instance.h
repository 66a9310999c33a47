// One running qvsd for the programs that drive the real daemon over loopback (daemon tests and
// the client benchmarks): its own temporary directory with a qvsd.ini naming free loopback ports
// and one user, its log and its console output, started as a child that dies with its parent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "daemon/qvsd_program.h"
#include "support/fs_fixture.h"

namespace qv_test {

// The user every instance knows.
constexpr const char* kQvsdUser = "root";
constexpr const char* kQvsdPasswd = "Pw4daemonTest";

// A port nobody listens on now (the system's choice on the loopback address); 0 when none.
inline int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// True when 127.0.0.1:port accepts a connection (closed at once).
inline bool port_listens(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// What an instance is started with besides its ports and TLS files.
struct qvsd_extra {
  std::vector<std::string> args;  // after the standard command line
  std::string ini;                // lines added to the [qvsd] section
  std::string level = "verb";     // the log level ("-l")
};

// One qvsd instance with its own directory, configuration, log and console output.
class qvsd_instance {
 public:
  // Writes qvsd.ini with the two ports (0: that listener off) and the user, then starts qvsd on
  // it with the extra arguments.
  qvsd_instance(const std::string& crt, const std::string& key, int qvp, int qvps,
                std::vector<std::string> extra = {})
      : qvsd_instance(crt, key, qvp, qvps, qvsd_extra{.args = std::move(extra)}) {}
  qvsd_instance(const std::string& crt, const std::string& key, int qvp, int qvps,
                const qvsd_extra& extra)
      : qvp_(qvp), qvps_(qvps) {
    ini_ = dir_.sub("qvsd.ini");
    log_ = dir_.sub("qvsd.log");
    console_ = dir_.sub("console.txt");
    const std::string text =
        "[qvsd]\nqvp_server_addr=127.0.0.1\nqvps_server_addr=127.0.0.1\n"
        "qvp_server_port=" +
        std::to_string(qvp) + "\nqvps_server_port=" + std::to_string(qvps) +
        "\nqvps_crt_file=" + crt + "\nqvps_key_file=" + key + "\nuser=" + kQvsdUser +
        "\npasswd=" + kQvsdPasswd + "\n" + extra.ini + "[login]\nlogin_fail_count=5\n";
    written_ = write_file(ini_, text);
    std::vector<std::string> args = {qvsd_path(), "-q",
                                     "-c",        ini_,
                                     "-o",        log_,
                                     "-l",        extra.level,
                                     "-s",        "http_server_port=0",
                                     "-s",        "debug_server_port=0"};
    args.insert(args.end(), extra.args.begin(), extra.args.end());
    proc_ = std::make_unique<program>(args, console_);
  }

  // True once every configured listener accepts connections (false at once when the
  // configuration could not be written).
  bool wait_ready() {
    for (int i = 0; written_ && i < 750; ++i) {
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

  std::string output() const {
    return "---- log ----\n" + read_file(log_) + "---- console ----\n" + read_file(console_);
  }
  const std::string& log() const { return log_; }
  pid_t pid() const { return proc_->pid(); }

 private:
  temp_dir dir_;
  int qvp_, qvps_;
  bool written_ = false;
  std::string ini_, log_, console_;
  std::unique_ptr<program> proc_;
};

}  // namespace qv_test
