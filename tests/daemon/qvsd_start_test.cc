// The qvsd program itself: its option texts and exit statuses, the stop on a signal, the fault
// path of an unprivileged instance, and daemonising. Each run is a child that dies with the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/emulator.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::read_file;
using qv_test::temp_dir;

std::string qvsd_path() {
  const char* dir = getenv("QV_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/src/opt/qvsd/qvsd";
}

struct run_result {
  int exit_code = -1;
  int signo = 0;
  std::string out, err;
};

// A started program with its output on pipes; killed when the test ends or dies.
class program {
 public:
  explicit program(std::vector<std::string> args) {
    int o[2], e[2];
    if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      dup2(o[1], 1);
      dup2(e[1], 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(o[1]);
    close(e[1]);
    out_ = o[0];
    err_ = e[0];
  }
  ~program() {
    if (pid_ > 0 && !done_) {
      kill(pid_, SIGKILL);
      (void)finish(5000);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  program(const program&) = delete;
  program& operator=(const program&) = delete;

  pid_t pid() const { return pid_; }

  // Reads both streams to their end and waits for the exit (killing it after timeout_ms).
  run_result finish(int timeout_ms = 20000) {
    run_result r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool o_open = true, e_open = true;
    while (o_open || e_open) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) {
        kill(pid_, SIGKILL);
        break;
      }
      pollfd p[2] = {{o_open ? out_ : -1, POLLIN, 0}, {e_open ? err_ : -1, POLLIN, 0}};
      if (poll(p, 2, static_cast<int>(left)) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = read(p[i].fd, buf, sizeof(buf));
        std::string& dst = i == 0 ? r.out : r.err;
        if (n > 0) {
          dst.append(buf, static_cast<size_t>(n));
        } else {
          (i == 0 ? o_open : e_open) = false;
        }
      }
    }
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    done_ = true;
    if (WIFEXITED(st)) r.exit_code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signo = WTERMSIG(st);
    return r;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool done_ = false;
};

// Waits until the file holds text; true when it did within the time.
bool wait_for_text(const std::string& path, const std::string& text, int ms = 15000) {
  for (int i = 0; i < ms / 20; ++i) {
    if (read_file(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

const char* const kKeys[] = {"qvp_server_port",
                             "qvps_server_port",
                             "http_server_port",
                             "debug_server_port",
                             "trace_file_access",
                             "new_key_x509_file",
                             "create_user_pwd",
                             "show_app_info",
                             "update_check_url",
                             "update_stability_minute",
                             "if",
                             "of",
                             "new_wconf",
                             "old_rconf",
                             "conf_file",
                             "conf_get_key",
                             "ver_cmp1",
                             "ver_cmp2",
                             "kill_all",
                             "daemon_close_all_fd"};

TEST(QvsdProgram, OptionTextsAndStatuses) {
  std::string list = "support the following key settings\n";
  for (const char* k : kKeys) list += std::string(k) + "\n";
  const std::string banner = "qvsd-linux-";
  const std::string usage_head =
      "Usage: qvsd [opt] [arguments] ...\n\t-c [config_file]  set config file\n";
  const std::string usage_tail =
      "\t-l [log_level]    set log level: verb, dbg, info, warn, err\n"
      "\t-h display this help\n";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // exact standard output
    bool usage;       // the banner and usage on standard error
  } cases[] = {
      {{"-v"}, 0, "1.8.13.0\n", false},
      {{"-h"}, 0, "", true},
      {{"-w"}, 1, "", true},
      {{"-i"}, 1, "", true},
      {{"-u"}, 1, "", true},
      {{"-z"}, 1, "", true},
      {{"-c"}, 1, "", true},  // missing argument
      {{"-s", "list"}, 0, list, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = qv_test::own_program({qvsd_path()});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    program p(argv);
    const run_result r = p.finish();
    EXPECT_EQ(c.exit_code, r.exit_code) << r.err;
    EXPECT_EQ(c.out, r.out);
    if (c.usage) {
      EXPECT_EQ(0u, r.err.find(banner)) << r.err;
      EXPECT_NE(std::string::npos, r.err.find(" v1.8.13.0 (2026-7-14) - QVSD File RPC Service\n"));
      EXPECT_NE(std::string::npos, r.err.find(usage_head)) << r.err;
      EXPECT_NE(std::string::npos, r.err.find(usage_tail)) << r.err;
    }
  }
}

// A foreground instance stops on each stop signal with status 0 (the service's hook), and
// "-s" errors are only logged.
TEST(QvsdProgram, StopSignalEndsRunningInstance) {
  for (int signo : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(signo);
    temp_dir t;
    const std::string log = t.sub("qvsd.log");
    program p(qv_test::own_program(
        {qvsd_path(), "-q", "-o", log, "-l", "verb", "-s", "nokey=1", "-s", "noequals"}));
    ASSERT_TRUE(wait_for_text(log, "app_start_server(): ==>")) << read_file(log);
    kill(p.pid(), signo);
    const run_result r = p.finish();
    EXPECT_EQ(0, r.exit_code) << r.err;
    const std::string text = read_file(log);
    // Parsed before the log file opens: on the console.
    EXPECT_NE(std::string::npos, r.err.find("unsupported key [nokey]")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("noequals syntax error Example: k=v")) << r.err;
    EXPECT_NE(std::string::npos, text.find("app_lib_exit(): ==>")) << text;
  }
}

// An unprivileged instance that gets SIGSEGV has no core set-up: status 254, identity logged.
TEST(QvsdProgram, FaultSignalOnUnprivilegedInstanceExits254) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start the instance as another user";
  temp_dir t;
  ASSERT_EQ(0, chmod(t.path().c_str(), 0777));
  const std::string copy = t.sub("qvsd");
  ASSERT_TRUE(qv_test::write_file(copy, read_file(qvsd_path())));
  ASSERT_EQ(0, chmod(copy.c_str(), 0755));
  const std::string log = t.sub("qvsd.log");
  std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups"};
  for (const std::string& a : qv_test::own_program({copy, "-q", "-o", log, "-l", "verb"})) {
    args.push_back(a);
  }
  program p(args);
  ASSERT_TRUE(wait_for_text(log, "app_start_server(): ==>")) << read_file(log);
  // setpriv replaced itself by the program: the pid is the instance's.
  kill(p.pid(), SIGSEGV);
  const run_result r = p.finish();
  EXPECT_EQ(254, r.exit_code) << r.err;
  const std::string text = read_file(log);
  EXPECT_NE(std::string::npos, text.find("root privileges are required to run the program"));
  EXPECT_NE(std::string::npos, text.find("signo=11 [Segmentation fault]")) << text;
  EXPECT_NE(std::string::npos, text.find("Info: os=linux app_arch=")) << text;
  EXPECT_NE(std::string::npos, text.find("app_ver=1.8.13.0")) << text;
}

// The pid in a log file line "<time> <LEVEL> <pid> --- [...]" that holds text.
pid_t pid_of_line(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  const size_t start = log.rfind('\n', at);
  const std::string line = log.substr(start == std::string::npos ? 0 : start + 1, at);
  char level[16];
  char day[16], time[32];
  int pid = -1;
  if (sscanf(line.c_str(), "%15s %31s %15s %d", day, time, level, &pid) != 4) return -1;
  return pid;
}

std::string ps_field(pid_t pid, const char* field) {
  std::string s =
      qv_test::run_capture({"ps", "-o", std::string(field) + "=", "-p", std::to_string(pid)});
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

TEST(QvsdProgram, DaemonDetachesAndKeepsLogging) {
  QV_SKIP_FORK_THEN_THREAD_UNDER_EMULATOR();
  temp_dir t;
  const std::string log = t.sub("qvsd.log");
  program starter({qvsd_path(), "-d", "-o", log, "-l", "dbg"});
  const run_result r = starter.finish();
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("daemon startup is complete, press any key to continue"));
  ASSERT_TRUE(wait_for_text(log, "run_as_daemon loop...")) << read_file(log);
  const pid_t pid = pid_of_line(read_file(log), "run_as_daemon loop...");
  ASSERT_GT(pid, 0) << read_file(log);
  struct stop_guard {
    pid_t pid;
    ~stop_guard() { kill(pid, SIGKILL); }
  } guard{pid};
  EXPECT_NE(starter.pid(), pid);

  EXPECT_EQ("?", ps_field(pid, "tty"));
  const std::string sid = ps_field(pid, "sid");
  EXPECT_NE(std::to_string(getsid(0)), sid);
  EXPECT_NE(std::to_string(pid), sid);  // no session leader: it can never get a terminal back
  for (int fd = 0; fd <= 2; ++fd) {
    char link[256] = {};
    const std::string p = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ASSERT_GT(readlink(p.c_str(), link, sizeof(link) - 1), 0);
    EXPECT_STREQ("/dev/null", link) << fd;
  }
  kill(pid, SIGTERM);
  // The stop is logged by the detached process into the file opened before daemonising.
  EXPECT_TRUE(wait_for_text(log, "app_lib_exit(): ==>")) << read_file(log);
  const std::string text = read_file(log);
  EXPECT_EQ(pid, pid_of_line(text, "app_stop_server(): ==>"));
}

}  // namespace
