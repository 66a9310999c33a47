#include "libpal/os/os_proc_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_owner.h"
#include "support/emulator.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/time_bound.h"
#include "support/wait_until.h"

extern char** environ;

namespace {

std::string take(char* p) {
  qv::heap_ptr<char> h(p);
  return h ? std::string(h.get()) : std::string();
}

bool pid_alive(const std::string& pid_text) {
  return !pid_text.empty() && kill(std::stoi(pid_text), 0) == 0;
}

// Running, not a zombie waiting for its parent.
bool proc_running(const std::string& pid_text) {
  if (pid_text.empty()) return false;
  const std::string st =
      qv_test::read_file("/proc/" + std::to_string(std::stoi(pid_text)) + "/stat");
  const size_t end = st.rfind(')');
  return end != std::string::npos && end + 2 < st.size() && st[end + 2] != 'Z';
}

TEST(OsPopen, ModeMustBeReadOrWrite) {
  for (const char* mode : {"rw", "", "x", "r+"}) {
    SCOPED_TRACE(mode);
    errno = 0;
    os_perrno* p = os_popen("true", mode);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(errno, EINVAL);
    (void)os_pclose(p);
  }
  for (const char* cmd : {"", "   ", "''"}) {
    SCOPED_TRACE(cmd);
    errno = 0;
    os_perrno* p = os_popen_args(cmd, "r");
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(errno, EINVAL);
    (void)os_pclose(p);
  }
}

TEST(OsPopen, RecordReadsWaitsAndReportsFailedStarts) {
  os_perrno* p = os_popen("echo out; echo err >&2; exit 6", "r");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(take(os_perrno_read_stdout(p)), "out\n");
  EXPECT_EQ(take(os_perrno_read_stderr(p)), "err\n");
  EXPECT_EQ(os_perrno_wait(p, qv_test::kWaitMs), 6);
  EXPECT_EQ(p->exited, 1);
  EXPECT_EQ(os_perrno_get(p), 6);
  EXPECT_EQ(os_pclose(p), 0);

  // Mode "w" feeds the child's standard input.
  qv_test::temp_dir dir;
  const std::string file = dir.path() + "/in";
  p = os_popen(("cat > " + file).c_str(), "w");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(write(p->fd, "fed\n", 4), 4);
  EXPECT_EQ(os_pclose(p), 0);
  EXPECT_EQ(qv_test::read_file(file), "fed\n");

  // A program that cannot be executed shows up as exit code = errno of the failed start. (Under
  // a user-mode emulator glibc's spawn sees a failed exec only as exit status 127.)
  if (qv_test::emulator() != nullptr) return;
  p = os_popen_args("no-such-program-qv arg", "r");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(os_perrno_wait(p, 10), 2);
  EXPECT_EQ(os_perrno_read_stdout(p), nullptr);
  EXPECT_EQ(os_pclose(p), 0);
  EXPECT_EQ(os_exec_get_output("no-such-program-qv", 0, nullptr, nullptr), 2);
}

TEST(OsWaitStatus, DecodingAndLogLines) {
  struct row {
    int pid, status, want;
    const char* line;  // nullptr: nothing logged
  };
  const row rows[] = {
      {7, 3 << 8, 3, nullptr},
      {7, SIGKILL, 9, "[lbl] pid=7 killed by the 9 signal"},
      {0, SIGKILL, 9, nullptr},
      {7, (SIGSTOP << 8) | 0x7f, SIGSTOP, "[lbl] pid=7 stop by the 19 signal"},
      {7, 0xffff, -1, "[lbl] pid=7 wait_ret status=0xffff"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.status);
    log_capture cap;
    EXPECT_EQ(os_waitpid_status_2_eno(r.pid, r.status, "lbl"), r.want);
    if (r.line != nullptr) {
      EXPECT_TRUE(cap.has(r.line)) << cap.all();
    } else {
      EXPECT_EQ(cap.all(), "");
    }
  }
}

TEST(OsWaitpid, TimesOutThenCollectsTheKill) {
  os_perrno* p = os_popen_args("sleep 30", "r");
  ASSERT_NE(p, nullptr);
  const uint64_t t0 = os_clock_ms();
  EXPECT_EQ(os_waitpid(p->pid, 300, nullptr), -2);
  const uint64_t spent = os_clock_ms() - t0;
  EXPECT_GE(spent, 300u);
  QV_EXPECT_TIME_WITHIN(static_cast<double>(spent), qv_test::measured_sleep_ms(300));
  EXPECT_EQ(os_kill_pid(p->pid), 1);
  int result = 0;
  EXPECT_EQ(os_waitpid(p->pid, -1, &result), 0);
  EXPECT_EQ(result, 9);
  p->exited = 1;  // collected above
  EXPECT_EQ(os_pclose(p), 0);
  // Pids that name a group or every process are refused.
  EXPECT_EQ(os_kill_pid(0), 0);
  EXPECT_EQ(os_kill_pid(-1), 0);
  EXPECT_EQ(os_kill_tree(0), 0);
  EXPECT_EQ(os_kill_tree(1), 0);
  EXPECT_EQ(os_power_action(7), 0);
}

TEST(OsKillTree, EndsTheDirectChildren) {
  // The shell waits for its two children; once they are terminated it ends by itself.
  os_perrno* p = os_popen("sleep 30 & sleep 30 & wait; exit 4", "r");
  ASSERT_NE(p, nullptr);
  // Both children exist once pgrep can see them.
  const auto kids = [&] {
    char* o = nullptr;
    (void)os_system_get_output(("pgrep -P " + std::to_string(p->pid)).c_str(), 0, &o, nullptr);
    const std::string k = take(o);
    return std::count(k.begin(), k.end(), '\n');
  };
  QV_EXPECT_EVENTUALLY(kids() == 2);
  EXPECT_EQ(os_kill_tree(p->pid), 1);
  EXPECT_EQ(os_perrno_wait(p, qv_test::kWaitMs), 4);
  EXPECT_EQ(os_pclose(p), 0);
}

// A session ends whole: its leader, a member in the leader's group and one that moved to a group
// of its own (as a shell's background job does with job control on). A process that started a
// session of its own is another session's and stays.
TEST(OsKillSession, EndsEveryMemberInEveryGroup) {
  EXPECT_EQ(0, os_kill_session(0));
  EXPECT_EQ(0, os_kill_session(1));
  qv_test::temp_dir dir;
  const std::string pidf = dir.path() + "/pids";
  // (setsid runs in place only outside job control: a job leads its group, and setsid would fork.)
  const std::string script = "sleep 301 & echo $! >> " + pidf + "; setsid sleep 303 & echo $! >> " +
                             pidf + "; set -m; sleep 302 & echo $! >> " + pidf + "; exec sleep 300";
  const pid_t leader = fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    (void)setsid();
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::vector<int> pids;
  QV_ASSERT_EVENTUALLY([&] {
    std::istringstream in(qv_test::read_file(pidf));
    pids.clear();
    for (int p = 0; in >> p;) pids.push_back(p);
    return pids.size() == 3;
  }());
  EXPECT_NE(getpgid(pids[2]), leader) << "the job control member has a group of its own";
  QV_ASSERT_EVENTUALLY(getsid(pids[1]) == pids[1]);  // once it has run setsid
  EXPECT_GT(os_kill_session(leader), 0);
  int st = 0;
  EXPECT_EQ(leader, waitpid(leader, &st, 0));
  EXPECT_TRUE(WIFSIGNALED(st));
  for (int i : {0, 2}) {
    SCOPED_TRACE(i);
    QV_EXPECT_EVENTUALLY(!proc_running(std::to_string(pids[static_cast<size_t>(i)])));
  }
  EXPECT_TRUE(proc_running(std::to_string(pids[1]))) << "another session's process stays";
  (void)kill(pids[1], SIGKILL);
}

// Output collection under a deadline: a child that floods one pipe while keeping the other open,
// or never ends, is killed and reaped when the time is up.
TEST(OsPopenOutput, DeadlineKillsAndReaps) {
  qv_test::temp_dir dir;
  const std::string pidf = dir.path() + "/pid";
  // The flood's deadline leaves room to read the whole MiB on a slow or emulated machine; the
  // check is that all of it arrives before the kill, not how fast.
  struct row {
    std::string cmd;
    size_t err_bytes;
    int32_t deadline_ms;
  };
  const row rows[] = {
      {"echo $$ > " + pidf + "; head -c 1048576 /dev/zero | tr '\\000' e >&2; exec sleep 30", 1048576,
       3000},
      {"echo $$ > " + pidf + "; exec sleep 30", 0, 400},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.cmd);
    char* o = nullptr;
    char* e = nullptr;
    log_capture cap;
    const uint64_t t0 = os_clock_ms();
    EXPECT_EQ(os_popen_output_deadline(r.cmd.c_str(), 1, &o, &e, r.deadline_ms), -1);
    const uint64_t spent = os_clock_ms() - t0;
    EXPECT_GE(spent, static_cast<uint64_t>(r.deadline_ms));
    QV_EXPECT_TIME_WITHIN(static_cast<double>(spent), qv_test::measured_sleep_ms(r.deadline_ms));
    EXPECT_EQ(take(e).size(), r.err_bytes);
    EXPECT_EQ(take(o), "");
    EXPECT_TRUE(cap.has("timeout_ms=" + std::to_string(r.deadline_ms) + "..."))
        << cap.all();
    const std::string pid = qv_test::read_file(pidf);
    EXPECT_FALSE(pid_alive(pid)) << "child " << pid << " left behind";
  }
}

// A child killed at the deadline takes everything it started with it: a background job that
// holds the pipes, one that let them go, and one that still holds them after the child itself
// ended. The same for every collector.
TEST(OsPopenOutput, DeadlineEndsWhatTheChildStarted) {
  qv_test::temp_dir dir;
  const std::string pidf = dir.path() + "/pid";
  const std::string shapes[] = {
      "sleep 303 & echo $! > " + pidf + "; exec sleep 30",
      "sleep 303 >/dev/null 2>&1 & echo $! > " + pidf + "; exec sleep 30",
      "sleep 303 & echo $! > " + pidf,
  };
  using run_fn = std::function<int(const std::string&, int)>;
  const std::pair<const char*, run_fn> runners[] = {
      {"through the shell",
       [](const std::string& c, int deadline_ms) {
         char* o = nullptr;
         char* e = nullptr;
         const int r = os_popen_output_deadline(c.c_str(), 1, &o, &e, deadline_ms);
         (void)take(o);
         (void)take(e);
         return r;
       }},
      {"argument list",
       [](const std::string& c, int deadline_ms) {
         char* o = nullptr;
         const int r =
             os_popen_output_deadline(("sh -c '" + c + "'").c_str(), 0, &o, nullptr, deadline_ms);
         (void)take(o);
         return r;
       }},
      {"argument vector",
       [](const std::string& c, int deadline_ms) {
         const char* argv[] = {"/bin/sh", "-c", c.c_str(), nullptr};
         char* o = nullptr;
         char* e = nullptr;
         const int r = os_exec_argv_output(argv, &o, &e, deadline_ms, nullptr);
         (void)take(o);
         (void)take(e);
         return r;
       }},
  };
  for (const auto& [name, run] : runners) {
    for (const std::string& shape : shapes) {
      SCOPED_TRACE(std::string(name) + ": " + shape);
      // The deadline must come after the shell has started its background child: 400 ms, and
      // twice that again while a busy machine ends the shell before it got there.
      std::string pid;
      for (int deadline_ms = 400; pid.empty() && deadline_ms <= qv_test::kWaitLimit.count();
           deadline_ms *= 2) {
        unlink(pidf.c_str());
        log_capture cap;
        EXPECT_EQ(-1, run(shape, deadline_ms));
        pid = qv_test::read_file(pidf);
      }
      ASSERT_FALSE(pid.empty());
      QV_EXPECT_EVENTUALLY(!proc_running(pid));
    }
  }
}

// The argument-vector runner: each word reaches the program unchanged (blanks, quotes and ";"
// included); a program that is not an absolute path or cannot be executed never starts, and
// the caller learns why.
TEST(OsExecArgv, WordsArriveUnchangedAndFailedStartsAreReported) {
  const char* argv[] = {"/bin/sh", "-c", "printf '%s|' \"$@\"; echo err >&2; exit 3", "sh",
                        "a b", "'q'", ";x", "", nullptr};
  char* o = nullptr;
  char* e = nullptr;
  int start = -1;
  EXPECT_EQ(os_exec_argv_output(argv, &o, &e, 5000, &start), 3);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(take(o), "a b|'q'|;x||");
  EXPECT_EQ(take(e), "err\n");
  struct row {
    const char* prog;
    int start_errno;
  };
  for (const row& r : {row{"sh", EINVAL}, row{"./sh", EINVAL}, row{"/nonexistent/prog", ENOENT}}) {
    SCOPED_TRACE(r.prog);
    // Under a user-mode emulator glibc's spawn sees a failed exec only as exit status 127.
    if (r.start_errno != EINVAL && qv_test::emulator() != nullptr) continue;
    const char* bad[] = {r.prog, "-c", "true", nullptr};
    EXPECT_EQ(os_exec_argv_output(bad, &o, &e, 5000, &start), -1);
    EXPECT_EQ(start, r.start_errno);
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(e, nullptr);
  }
}

TEST(OsPopenOutput, ChildThatOutlivesItsOutputIsKilledAfterASecond) {
  qv_test::temp_dir dir;
  const std::string pidf = dir.path() + "/pid";
  const std::string cmd = "echo $$ > " + pidf + "; echo done; exec >&- 2>&- sleep 30";
  log_capture cap;
  char* o = nullptr;
  const uint64_t t0 = os_clock_ms();
  EXPECT_EQ(os_system_get_output(cmd.c_str(), 0, &o, nullptr), -1);
  const uint64_t spent = os_clock_ms() - t0;
  EXPECT_GE(spent, 1000u);
  QV_EXPECT_TIME_WITHIN(static_cast<double>(spent), qv_test::measured_sleep_ms(1000));
  EXPECT_EQ(take(o), "done\n");
  EXPECT_TRUE(cap.has("timeout_ms=1000...")) << cap.all();
  EXPECT_FALSE(pid_alive(qv_test::read_file(pidf)));
}

// Every runner's child sees only descriptors 0-2 (and the one ls opens itself), even with 2,000
// descriptors open in the parent, some of them without close-on-exec and far above 255.
TEST(OsPopenOutput, ChildrenInheritOnlyTheStandardStreams) {
  struct rlimit rl {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 2100) {
    ASSERT_GE(rl.rlim_max, 2100u) << "cannot open 2,000 descriptors";
    struct rlimit want = {2100, rl.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &want), 0);
  }
  std::vector<qv::unique_fd> held;
  for (int i = 0; i < 2000; i++) {
    held.emplace_back(open("/dev/null", i % 2 == 0 ? O_RDONLY : O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.back()) << i;
  }
  qv_test::temp_dir dir;
  const std::string file = dir.path() + "/fds";
  const auto fds_ok = [](const std::string& listing) {
    std::istringstream in(listing);
    std::string fd;
    int above = 0, count = 0;
    while (in >> fd) {
      count++;
      if (std::stoi(fd) > 2) above++;
    }
    return count >= 3 && above <= 1;
  };
  struct runner {
    const char* name;
    std::function<std::string()> run;
  };
  const runner runners[] = {
      {"shell output",
       [] {
         char* o = nullptr;
         (void)os_system_get_output("ls /proc/self/fd", 0, &o, nullptr);
         return take(o);
       }},
      {"argument list output",
       [] {
         char* o = nullptr;
         (void)os_exec_get_output("ls /proc/self/fd", 0, &o, nullptr);
         return take(o);
       }},
      {"write mode",
       [&] {
         os_perrno* p = os_popen(("ls /proc/self/fd > " + file).c_str(), "w");
         if (p != nullptr) (void)os_pclose(p);
         return qv_test::read_file(file);
       }},
      {"system",
       [&] {
         (void)os_system_eno(("ls /proc/self/fd > " + file).c_str(), 0);
         return qv_test::read_file(file);
       }},
  };
  for (const runner& r : runners) {
    SCOPED_TRACE(r.name);
    const std::string listing = r.run();
    EXPECT_TRUE(fds_ok(listing)) << listing;
  }
}

// Two threads run commands while a third reaps everything that has ended: every exit code
// still reaches its own caller.
TEST(OsWaitpidAll, NeverTakesARunnersExitCode) {
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread reaper([&] {
    while (!stop.load()) (void)os_waitpid_all();
  });
  std::thread a([&] {
    for (int i = 0; i < 40; i++) {
      const int code = 10 + i % 7;
      if (os_system_get_output(("exit " + std::to_string(code)).c_str(), 0, nullptr, nullptr) !=
          code) {
        wrong++;
      }
    }
  });
  std::thread b([&] {
    for (int i = 0; i < 40; i++) {
      const int code = 30 + i % 5;
      if (os_system_eno(("exit " + std::to_string(code)).c_str(), 0) != code) wrong++;
    }
  });
  a.join();
  b.join();
  stop = true;
  reaper.join();
  EXPECT_EQ(wrong.load(), 0);
  // A child that nobody waits for is reaped by the wait-for-all.
  char* argv[] = {const_cast<char*>("true"), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ), 0);
  siginfo_t si{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT), 0);
  (void)os_waitpid_all();
  int st = 0;
  EXPECT_EQ(waitpid(pid, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
