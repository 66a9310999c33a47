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
#include "daemon/qvsd_program.h"
#include "support/fs_fixture.h"

namespace {

// The arguments with every listener switched off: no run may take a fixed default port, since
// tests run in parallel.
std::vector<std::string> no_ports(std::vector<std::string> args) {
  args.insert(args.end(), {"-s", "qvp_server_port=0", "-s", "http_server_port=0", "-s",
                           "debug_server_port=0"});
  return args;
}

using qv_test::program;
using qv_test::qvsd_path;
using qv_test::read_file;
using qv_test::run_result;
using qv_test::wait_for_text;
using qv_test::temp_dir;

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
    std::vector<std::string> argv = {qvsd_path()};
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
    program p(no_ports(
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
  // setpriv replaces itself by the program, which starts through the emulator where there is one.
  std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups"};
  for (const std::string& a : qv_test::own_program({copy, "-q", "-o", log, "-l", "verb"})) {
    args.push_back(a);
  }
  program p(no_ports(args));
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
  program starter(no_ports({qvsd_path(), "-d", "-o", log, "-l", "dbg"}));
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

// The one-shot "-s create_user_pwd=1" and "-s new_key_x509_file=1" on a configuration file that
// cannot be loaded (missing) or, for the login, not saved (its directory is not writable for the
// unprivileged instance) fail with 1 and log why; nothing is written.
TEST(QvsdProgram, OneShotsOnUnusableConfigurationExit1) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start the instance as another user";
  temp_dir t;
  const std::string logs = t.sub("logs"), ini = t.sub("qvsd.ini");
  ASSERT_EQ(0, mkdir(logs.c_str(), 0777));
  ASSERT_EQ(0, chmod(logs.c_str(), 0777));
  ASSERT_EQ(0, chmod(t.path().c_str(), 0755));
  const std::string copy = t.sub("qvsd");
  ASSERT_TRUE(qv_test::write_file(copy, read_file(qvsd_path())));
  ASSERT_EQ(0, chmod(copy.c_str(), 0755));
  const std::string kept = "[qvsd]\nqvps_key_file=" + t.sub("k.der") + "\nqvps_crt_file=" +
                           t.sub("c.crt") + "\n";
  struct Case {
    const char* kv;
    bool file_present, unprivileged;
    const char* why;
  } cases[] = {
      {"create_user_pwd=1", false, false, "create_user_pwd: cannot load the configuration file ["},
      {"new_key_x509_file=1", false, false,
       "new_key_x509_file: cannot load the configuration file ["},
      {"create_user_pwd=1", true, true, "create_user_pwd: cannot save the configuration file ["},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kv);
    unlink(ini.c_str());
    if (c.file_present) {
      ASSERT_TRUE(qv_test::write_file(ini, kept));
    }
    const std::string log = logs + "/" + std::to_string(n++) + ".log";
    std::vector<std::string> args;
    if (c.unprivileged) {
      args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    for (const std::string& a :
         qv_test::own_program({copy, "-q", "-c", ini, "-o", log, "-l", "verb", "-s", c.kv})) {
      args.push_back(a);
    }
    program p(no_ports(args));
    const run_result r = p.finish();
    EXPECT_EQ(1, r.exit_code) << r.err << read_file(log);
    EXPECT_NE(std::string::npos, read_file(log).find(c.why)) << read_file(log);
    EXPECT_EQ(c.file_present ? kept : "", read_file(ini));
    EXPECT_FALSE(qv_test::exists_nofollow(t.sub("k.der")));
    EXPECT_FALSE(qv_test::exists_nofollow(t.sub("c.crt")));
  }
}
