// The qvsd program itself: its option texts and exit statuses, the stop on a signal, the fault
// path of an unprivileged instance, daemonising, and its consoles (the "-x" text, the debug
// shells and their "-e" client). Each run is a child that dies with the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/emulator.h"
#include "daemon/qvsd_program.h"
#include "libpal/env/pl_owner.h"
#include "support/fs_fixture.h"
#include "support/time_bound.h"

namespace {

// socat's "-t": how long it waits, once its input has ended, for the other side to close; the
// shells close at "quit" or at a refusal, so this is the suite's wait limit for an answer.
const std::string kSocatWait = std::to_string(qv_test::kWaitLimit.count() / 1000);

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
using qv_test::temp_dir;
using qv_test::wait_for_text;
using qv_test::wait_until;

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
// "-s" errors are only logged; its log file is made with mode 0640.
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
    // The log file is not readable by others.
    struct stat st {};
    ASSERT_EQ(0, stat(log.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777u);
  }
}

// A foreground instance's console session ends before the stop takes down the shell's state it
// reads, and nothing sets that state up again, whatever the console's input: at its end, a
// terminal at its prompt, a pipe that stays open and silent, from the start or after a line it
// ran. Each stop ends with 0, without waiting for the console (no warning that it did not end)
// and about as quickly as the stop of a console at the end of its input, the first row; under
// ThreadSanitizer a race between them makes the stop end with its report and another status.
TEST(QvsdConsole, StopEndsTheSessionBeforeTheShellGoes) {
  enum input { kEnd, kTerminal, kSilentPipe };
  const struct {
    const char* name;
    input in;
    bool prompt;       // the editor shows its prompt (a terminal) when it waits for a line
    const char* line;  // written first, and its output waited for (NULL: none)
  } rows[] = {
      {"end of input", kEnd, false, nullptr},
      {"terminal at its prompt", kTerminal, true, nullptr},
      {"pipe that stays silent", kSilentPipe, false, nullptr},
      {"pipe silent after a line", kSilentPipe, false, "echo line-ran\n"},
  };
  // The session's first words, written just before it reads its first line.
  const std::string hint = "Type `help` to learn how to use prompt\n";
  double end_of_input_ms = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    temp_dir t;
    const std::string log = t.sub("qvsd.log");
    const std::string console = t.sub("console.txt");
    qv::unique_fd in;    // the daemon's standard input
    qv::unique_fd peer;  // the test's end: the terminal's master side, the pipe's write end
    if (row.in == kEnd) {
      in.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    } else if (row.in == kTerminal) {
      peer.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
      ASSERT_TRUE(peer) << strerror(errno);
      ASSERT_EQ(0, grantpt(peer.get()));
      ASSERT_EQ(0, unlockpt(peer.get()));
      char name[64];
      ASSERT_EQ(0, ptsname_r(peer.get(), name, sizeof name));
      in.reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    } else {
      int p[2];
      ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
      in.reset(p[0]);
      peer.reset(p[1]);
    }
    ASSERT_TRUE(in) << strerror(errno);
    program p(no_ports({qvsd_path(), "-q", "-o", log, "-l", "verb"}), console, nullptr,
              in.get());
    ASSERT_TRUE(wait_until([&] {
      const std::string out = read_file(console);
      const size_t at = out.find(hint);
      return at != std::string::npos && (!row.prompt || out.find("qvsd>", at) != std::string::npos);
    })) << read_file(log);
    if (row.line != nullptr) {
      const std::string line = row.line;
      ASSERT_EQ(static_cast<ssize_t>(line.size()), write(peer.get(), line.data(), line.size()));
      ASSERT_TRUE(wait_for_text(console, "line-ran")) << read_file(log);
    }
    qv_test::stopwatch w;
    kill(p.pid(), SIGTERM);
    const run_result r = p.finish();
    const double stop_ms = w.ms();
    const std::string text = read_file(log);
    EXPECT_EQ(0, r.exit_code) << "signal " << r.signo << "\n" << text;
    EXPECT_EQ(std::string::npos, read_file(console).find("Sanitizer"));
    EXPECT_EQ(std::string::npos, text.find("did not end within")) << text;
    EXPECT_EQ(std::string::npos, text.find("the shell's state is kept")) << text;
    const size_t stopped = text.find("console stopped");
    const size_t shell_exit = text.find("libsh_exit(): ==>");
    ASSERT_NE(std::string::npos, shell_exit) << text;
    ASSERT_NE(std::string::npos, stopped) << text;
    EXPECT_LT(stopped, shell_exit) << text;
    EXPECT_NE(std::string::npos, text.find("libsh_exit(): <==")) << text;
    // Nothing set the shell up again once its exit began.
    EXPECT_EQ(std::string::npos, text.find("libsh_init(): ==>", shell_exit)) << text;
    // A stop that waited for the console would take its second.
    if (row.in == kEnd) {
      end_of_input_ms = stop_ms;
    } else {
      EXPECT_LT(stop_ms, qv_test::time_bound_ms(end_of_input_ms, 500))
          << "took " << stop_ms << " ms; at the end of its input " << end_of_input_ms << " ms";
    }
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
  // The signal goes once the start is over (the console's loop is the last to log): on a slow
  // machine a signal that came while the start was still logging ended the process with 254
  // but without its lines.
  ASSERT_TRUE(wait_for_text(log, "libsh_loop_imp(): STDIO_MODE ==>")) << read_file(log);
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

// "-x" runs its commands through the console shell in order and exits with 0 before anything
// starts (no port is switched off here: none may be bound).
TEST(QvsdConsole, StartTextRunsAndExits) {
  const struct {
    const char* text;
    std::string out;  // each command's output and its end-of-command marker, in order
  } cases[] = {
      {"echo hi", std::string("hi\r\n\0", 5)},
      {"echo a;echo b", std::string("a\r\n\0b\r\n\0", 8)},
      {"show info", "ver=1.8.13.0\r\nver_date=2026-7-14\r\n"},  // the program's own version
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    program p({qvsd_path(), "-q", "-x", c.text});
    const run_result r = p.finish();
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ(0u, r.out.find(c.out)) << r.out;
  }
}

// A relative "-c" path is read from where the program was started, although the program then
// works in its executable's directory; a "-c" file that cannot be read stops the start with 1
// instead of a start on the defaults. Without "-c" the defaults still apply.
TEST(QvsdProgram, ConfigurationPathFromTheStartDirectory) {
  temp_dir t;
  ASSERT_EQ(0, mkdir(t.sub("etc").c_str(), 0700));
  ASSERT_TRUE(qv_test::write_file(t.sub("etc/my.ini"), "[qvsd]\nqvp_server_port=4711\n"));
  ASSERT_EQ(0, mkdir(t.sub("etc/dir.ini").c_str(), 0700));
  struct Case {
    std::vector<std::string> conf;  // "-c" and its path, or nothing
    int exit_code;
    std::string in_out, in_err;
  } cases[] = {
      {{"-c", "etc/my.ini"}, 0, "4711", ""},
      {{"-c", "./etc/my.ini"}, 0, "4711", ""},
      {{"-c", "etc/missing.ini"}, 1, "",
       "cannot read the configuration file [" + t.sub("etc/missing.ini") + "]: "},
      {{"-c", "etc/dir.ini"}, 1, "", "cannot read the configuration file ["},
      {{}, 0, "6688", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf.empty() ? "no -c" : c.conf[1]);
    // The program is started from another directory: its path must not be relative.
    char* exe = realpath(qvsd_path().c_str(), nullptr);
    ASSERT_NE(nullptr, exe);
    std::vector<std::string> args = {exe, "-q"};
    free(exe);
    args.insert(args.end(), c.conf.begin(), c.conf.end());
    args.push_back("-p");
    std::vector<std::string> sh = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", t.path()};
    for (const std::string& a : qv_test::own_program(args)) sh.push_back(a);
    program p(sh);
    const run_result r = p.finish();
    EXPECT_EQ(c.exit_code, r.exit_code) << r.out << r.err;
    if (!c.in_out.empty()) {
      EXPECT_NE(std::string::npos, r.out.find(c.in_out)) << r.out;
    }
    if (!c.in_err.empty()) {
      EXPECT_NE(std::string::npos, r.err.find(c.in_err)) << r.err;
    }
    if (c.exit_code != 0) {
      EXPECT_EQ("", r.out);
    }
  }
}

// A full log file system slows no request down: the lines that cannot be written are dropped and
// counted, and once there is room again the log says how many were lost.
TEST(QvsdProgram, FullLogFileSystemKeepsRequestsFast) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  temp_dir t;
  qv_test::tmpfs_mount fs(t.sub("logs"), "256k");
  ASSERT_TRUE(fs.ok());
  const int port = qv_test::free_port();
  const std::string ini = t.sub("qvsd.ini"), log = t.sub("logs/qvsd.log");
  ASSERT_TRUE(qv_test::write_file(ini, "[qvsd]\nqvp_server_port=0\nqvps_server_port=0\n"
                                       "[debug]\nshell_server_port=" +
                                           std::to_string(port) + "\n"));
  program daemon({qvsd_path(), "-q", "-c", ini, "-o", log, "-l", "verb", "-s",
                  "http_server_port=0"},
                 t.sub("console.txt"));
  ASSERT_TRUE(wait_until([&] { return qv_test::port_listens(port); })) << read_file(log);
  // n commands on one connection of the TCP shell (each logs two lines); the seconds it took.
  auto commands = [&](int n) {
    std::string lines;
    for (int i = 0; i < n; ++i) lines += "echo a\\000";
    const auto start = std::chrono::steady_clock::now();
    const std::string reply =
        qv_test::run_capture({"sh", "-c",
                              "printf '" + lines + "quit\\000' | socat -t " + kSocatWait +
                                  " - TCP:127.0.0.1:" + std::to_string(port)});
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    size_t replies = 0;
    for (size_t at = 0; (at = reply.find(std::string("a\r\n\0", 4), at)) != std::string::npos;
         ++at) {
      ++replies;
    }
    EXPECT_EQ(static_cast<size_t>(n), replies);
    return s;
  };
  const double normal = commands(200);
  {
    std::ofstream fill(t.sub("logs/fill"));
    const std::string block(4096, 'x');
    for (int i = 0; i < 256 && fill; ++i) fill << block << std::flush;
  }
  const double full = commands(200);
  EXPECT_LT(full, 3 * normal + 1.0) << "normal " << normal << " s, full " << full << " s";
  ASSERT_EQ(0, unlink(t.sub("logs/fill").c_str()));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  (void)commands(1);
  EXPECT_TRUE(wait_for_text(log, "lines lost while the log file could not be written"))
      << read_file(log);
  kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(0, daemon.finish().exit_code);
}

// A foreground instance with both debug shells on: the TCP shell on a free port with no address
// configured, the named-pipe shell under a name of this run. The FIFOs are removed at the end.
class DebugShells : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = qv_test::free_port();
    ASSERT_GT(port_, 0);
    pipe_ = "qvsd_test_" + std::to_string(getpid()) + "_" + std::to_string(port_);
    ini_ = t_.sub("qvsd.ini");
    log_ = t_.sub("qvsd.log");
    ASSERT_TRUE(qv_test::write_file(
        ini_, "[qvsd]\nqvp_server_port=0\nqvps_server_port=0\n[debug]\nshell_server_port=" +
                  std::to_string(port_) + "\ndebug_pipe_name=" + pipe_ + "\n"));
    daemon_ = std::make_unique<program>(std::vector<std::string>{
        qvsd_path(), "-q", "-c", ini_, "-o", log_, "-l", "verb", "-s", "http_server_port=0"},
                                        t_.sub("console.txt"));
    ASSERT_TRUE(wait_for_text(log_, "pipe_srv_thread(): ==>")) << read_file(log_);
  }
  void TearDown() override {
    for (const char* end : {"_0", "_1"}) unlink(("/tmp/" + pipe_ + end).c_str());
  }
  // "-e" with this instance's configuration: its result.
  run_result client(const std::string& cmds) {
    program c({qvsd_path(), "-q", "-c", ini_, "-e", cmds});
    return c.finish();
  }

  temp_dir t_;
  int port_ = 0;
  std::string pipe_, ini_, log_;
  std::unique_ptr<program> daemon_;
};

TEST_F(DebugShells, AnswerOnPipeAndLoopbackAndStopOnSignal) {
  struct stat st{};
  ASSERT_EQ(0, lstat(("/tmp/" + pipe_ + "_0").c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  // The pipe shell serves one client after the other in the same session.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const run_result r = client("echo 1;echo 2");
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("1\n2\n", r.out) << r.err << read_file(log_);
  }
  int status = -1;
  const std::string reply =
      qv_test::run_capture({"sh", "-c",
                            "printf 'echo tcp_reply\\000quit\\000' | socat -t " + kSocatWait +
                                " - TCP:127.0.0.1:" + std::to_string(port_)},
                           &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(std::string("tcp_reply\r\n\0", 12), reply.substr(0, 12));
  // Without a configured address the TCP shell listens on the loopback addresses only.
  std::istringstream ss(qv_test::run_capture({"ss", "-ltnH"}));
  int listeners = 0;
  for (std::string line; std::getline(ss, line);) {
    const std::string port = ":" + std::to_string(port_) + " ";
    if (line.find(port) == std::string::npos) continue;
    ++listeners;
    EXPECT_TRUE(line.find("127.0.0.1" + port) != std::string::npos ||
                line.find("[::1]" + port) != std::string::npos)
        << line;
  }
  EXPECT_GE(listeners, 1);
  kill(daemon_->pid(), SIGTERM);
  const run_result r = daemon_->finish();
  EXPECT_EQ(0, r.exit_code) << read_file(log_);
}

// "exit" in a debug shell hands the stop to the main thread, which stops everything and ends
// the run with 0; the shell's own thread never runs the stop.
TEST_F(DebugShells, ExitStopsOnTheMainThread) {
  EXPECT_EQ(0, client("exit").exit_code);
  const run_result r = daemon_->finish();
  EXPECT_EQ(0, r.exit_code) << read_file(log_);
  const std::string text = read_file(log_);
  const size_t at = text.find("app_stop_server(): ==>");
  ASSERT_NE(std::string::npos, at) << text;
  const std::string line = text.substr(text.rfind('\n', at) + 1, at - text.rfind('\n', at));
  EXPECT_NE(std::string::npos, line.find("[main_")) << line;
  EXPECT_NE(std::string::npos, text.find("app_lib_exit(): ==>")) << text;
}

// The TCP shell has no login: it serves only connections that root or the daemon's own user
// made on this host. An unprivileged local user gets one refusal line per connection and nothing
// it sends runs: no command line, no file read through "source", no stop through "exit".
TEST_F(DebugShells, RefusesOtherUsersAndServesRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const std::string marker = t_.sub("marker");
  const std::string secret = t_.sub("secret");
  ASSERT_TRUE(qv_test::write_file(secret, "echo root_only_text\n"));
  ASSERT_EQ(0, chmod(secret.c_str(), 0600));
  ASSERT_EQ(0, chmod(t_.path().c_str(), 0755));
  const std::string cmds[] = {"system2 \"touch " + marker + "\"", "source " + secret, "exit"};
  for (const std::string& cmd : cmds) {
    SCOPED_TRACE(cmd);
    int status = -1;
    const std::string reply = qv_test::run_capture(
        {"sh", "-c",
         "printf '%s\\000' \"$0\" | setpriv --reuid=65534 --regid=65534 --clear-groups "
         "socat -t " +
             kSocatWait + " - TCP:127.0.0.1:" + std::to_string(port_),
         cmd},
        &status);
    EXPECT_EQ(0u, reply.find("error: debug shell refused: the connection from 127.0.0.1:"))
        << reply;
    EXPECT_NE(std::string::npos, reply.find("belongs to uid 65534")) << reply;
    EXPECT_NE(std::string::npos, reply.find("connect as root on the host, or use the named pipe"))
        << reply;
    EXPECT_EQ(reply.size() - 1, reply.find('\0')) << "one line, then the connection closes";
    EXPECT_EQ(std::string::npos, reply.find("root_only_text")) << reply;
  }
  EXPECT_FALSE(qv_test::exists_nofollow(marker));
  EXPECT_EQ(0, kill(daemon_->pid(), 0)) << "still running";
  EXPECT_NE(std::string::npos, read_file(log_).find("debug shell refused: ")) << read_file(log_);
  // Root is served as before, over TCP ("-e" with a configuration that names no pipe) and over
  // the pipe.
  const std::string tcp_ini = t_.sub("tcp.ini");
  ASSERT_TRUE(qv_test::write_file(
      tcp_ini, "[qvsd]\nqvp_server_port=0\n[debug]\nshell_server_port=" +
                   std::to_string(port_) + "\n"));
  program over_tcp({qvsd_path(), "-q", "-c", tcp_ini, "-e", "echo by_tcp;system2 \"touch " +
                                                                 marker + "\""});
  const run_result r = over_tcp.finish();
  EXPECT_EQ("by_tcp\n", r.out) << r.err << read_file(log_);
  EXPECT_TRUE(qv_test::exists_nofollow(marker));
  EXPECT_EQ("by_pipe\n", client("echo by_pipe").out);
}

// "-e" run by an account the TCP shell refuses: whether the commands come as one, as a list or
// typed into an interactive session, the client runs nothing, says why on standard error and
// ends with status 1. The shell closes such a connection at once, and a closed far end names no
// owner, so the client sends nothing and reads nothing there; only where it finds the shell still
// holding the connection does it read and show the shell's own refusal line.
TEST_F(DebugShells, ClientOfARefusedAccountExitsOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the client as another user";
  ASSERT_EQ(0, chmod(t_.path().c_str(), 0755));
  // A copy the other account can run whatever the build folder's modes; no qvsd.ini beside it,
  // so the client takes the TCP shell's port from "-s" and knows no pipe.
  const std::string bin = t_.sub("bin");
  ASSERT_EQ(0, mkdir(bin.c_str(), 0755));
  const std::string copy = bin + "/qvsd";
  ASSERT_TRUE(qv_test::write_file(copy, read_file(qvsd_path())));
  ASSERT_EQ(0, chmod(copy.c_str(), 0755));
  struct Case {
    const char* cmd;
    const char* typed;  // standard input of the client
  };
  const Case cases[] = {{"echo ran_one", ""},
                        {"echo ran_one;echo ran_two", ""},
                        {"sh", "echo ran_typed\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    std::vector<std::string> args = {"/bin/sh", "-c", "printf '%s' \"$0\" | exec \"$@\"",
                                     c.typed, "/usr/bin/setpriv", "--reuid=65534",
                                     "--regid=65534", "--clear-groups"};
    for (const std::string& a : qv_test::own_program(
             {copy, "-q", "-s", "debug_server_port=" + std::to_string(port_), "-e", c.cmd})) {
      args.push_back(a);
    }
    program client(args);
    const run_result r = client.finish();
    EXPECT_EQ(1, r.exit_code) << "out: " << r.out << "\nerr: " << r.err;
    EXPECT_TRUE(r.err.find("closed the connection before its owner could be known") !=
                    std::string::npos ||
                r.err.find("error: debug shell refused: the connection from") != std::string::npos)
        << r.err;
    EXPECT_EQ(std::string::npos, (r.out + r.err).find("ran_")) << r.out << r.err;
  }
  EXPECT_EQ(0, kill(daemon_->pid(), 0)) << "still running";
}

// Listens on the loopback port as the given user with socat and the given right-hand address (a
// file to OPEN gets what the client sends), and waits until the port is bound (without connecting: socat would take that
// connection for the client's).
std::unique_ptr<program> listener_as(const std::string& user_args, int port,
                                     const std::string& right, const std::string& out) {
  std::vector<std::string> args = {"/bin/sh", "-c",
                                   user_args + " socat " + (right.rfind("OPEN:", 0) == 0 ? "-u " : "") + "TCP-LISTEN:" + std::to_string(port) +
                                       ",bind=127.0.0.1,reuseaddr " + right};
  auto p = std::make_unique<program>(args, out);
  const std::string bound = "127.0.0.1:" + std::to_string(port) + " ";
  const auto bound_now = [&] {
    return qv_test::run_capture({"ss", "-ltnH"}).find(bound) != std::string::npos;
  };
  return wait_until(bound_now, qv_test::kWaitLimit, std::chrono::milliseconds(20)) ? std::move(p)
                                                                                   : nullptr;
}

// "-e" talks only to a shell whose socket belongs to root or to its own user, and what it prints
// carries no terminal control bytes.
TEST(QvsdDebugClient, SendsNothingToAnotherUsersListenerAndShowsNoControlBytes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  temp_dir t;
  ASSERT_EQ(0, chmod(t.path().c_str(), 0777));
  {
    const int port = qv_test::free_port();
    const std::string got = t.sub("got.txt");
    auto l = listener_as("exec setpriv --reuid=65534 --regid=65534 --clear-groups", port,
                         "OPEN:" + got + ",creat,append", t.sub("socat1.txt"));
    ASSERT_NE(nullptr, l);
    program c({qvsd_path(), "-q", "-s", "debug_server_port=" + std::to_string(port), "-e",
               "system2 \"id\""});
    const run_result r = c.finish();
    EXPECT_EQ(1, r.exit_code) << "a refusal is a failure";
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("belongs to uid 65534, neither root nor this user"))
        << r.err;
    usleep(200000);
    EXPECT_EQ("", read_file(got)) << "the other user's listener received nothing";
  }
  {
    const int port = qv_test::free_port();
    const std::string script = t.sub("reply.sh");
    ASSERT_TRUE(qv_test::write_file(
        script, "#!/bin/sh\nhead -c 7 >/dev/null\nprintf 'a\\033]0;title\\007b\\tc\\000'\n"));
    ASSERT_EQ(0, chmod(script.c_str(), 0755));
    auto l = listener_as("exec", port, "EXEC:" + script, t.sub("socat2.txt"));
    ASSERT_NE(nullptr, l);
    program c({qvsd_path(), "-q", "-s", "debug_server_port=" + std::to_string(port), "-e",
               "echo x"});
    const run_result r = c.finish();
    EXPECT_EQ("a?]0;title?b\tc\n", r.out) << r.err;
  }
}

// A "-e" whose command never reached a shell, or whose shell ended without a reply, fails: exit
// 1, the reason on standard error and nothing on standard output.
TEST(QvsdDebugClient, FailuresExit1WithTheReason) {
  temp_dir t;
  const int idle = qv_test::free_port();  // claimed for this test; nothing listens there
  const int closing = qv_test::free_port();
  const std::string script = t.sub("close.sh");
  ASSERT_TRUE(qv_test::write_file(script, "#!/bin/sh\nhead -c 1 >/dev/null\n"));
  ASSERT_EQ(0, chmod(script.c_str(), 0755));
  auto l = listener_as("exec", closing, "EXEC:" + script, t.sub("socat.txt"));
  ASSERT_NE(nullptr, l);
  const std::string pipe = "qvsd_test_none_" + std::to_string(getpid());
  const std::string pipe_ini = t.sub("pipe.ini");
  ASSERT_TRUE(qv_test::write_file(pipe_ini, "[debug]\ndebug_pipe_name=" + pipe + "\n"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {"nothing listens",
       {qvsd_path(), "-q", "-s", "debug_server_port=" + std::to_string(idle), "-e", "echo x"},
       "sock_connect 127.0.0.1:" + std::to_string(idle) + " error: "},
      {"no pipe shell", {qvsd_path(), "-q", "-c", pipe_ini, "-e", "echo x"},
       "os_name_pipe_cli_open [" + pipe + "] error: "},
      {"closed before the reply",
       {qvsd_path(), "-q", "-s", "debug_server_port=" + std::to_string(closing), "-e", "echo x"},
       "error: the debug shell ended the connection before its reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    program p(c.args);
    const run_result r = p.finish();
    EXPECT_EQ(1, r.exit_code) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find(c.why)) << r.err;
  }
}

}  // namespace

// The one-shot "-s create_user_pwd=1" and "-s new_key_x509_file=1" on a configuration file that
// cannot be loaded (missing) or, for the login, not saved (the unprivileged instance owns the
// file but cannot write its directory) or not made private to its owner (a readable file of
// another owner) fail with 1 and log why; nothing is written.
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
    bool file_present, unprivileged, owned;
    const char* why;
  } cases[] = {
      {"create_user_pwd=1", false, false, false, "cannot read the configuration file ["},
      {"new_key_x509_file=1", false, false, false, "cannot read the configuration file ["},
      {"create_user_pwd=1", true, true, true,
       "create_user_pwd: cannot save the configuration file ["},
      {"create_user_pwd=1", true, true, false, "create_user_pwd: cannot make ["},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kv);
    unlink(ini.c_str());
    if (c.file_present) {
      ASSERT_TRUE(qv_test::write_file(ini, kept));
      if (c.owned) {
        ASSERT_EQ(0, chown(ini.c_str(), 65534, 65534));
        ASSERT_EQ(0, chmod(ini.c_str(), 0600));
      }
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
