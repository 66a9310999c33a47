#include "libpal/os/os_sig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_proc_run.h"
#include "support/emulator.h"
#include "support/fork_child.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::child_result;
using qv_test::run_child;
using qv_test::tell_ready;

// Sends signo to the child once it is ready.
std::function<void(pid_t)> send(int signo) {
  return [signo](pid_t pid) { kill(pid, signo); };
}

// Logging goes to a file of the child's own; returns its path.
std::string log_to(const qv_test::temp_dir& t) {
  const std::string path = t.sub("log.txt");
  (void)log_set_console(nullptr, 0);
  (void)log_set_level(nullptr, LV_VERB);
  (void)log_set_file(nullptr, path.c_str());
  return path;
}

// A page that faults on every access (a real fault, not one the sanitizers catch first).
volatile int* no_access_page() {
  void* p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return static_cast<volatile int*>(p);
}

void wait_forever() {
  for (;;) pause();
}

TEST(OsSig, ExitSignals) {
  for (int s = 0; s < 65; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(os_sig_is_exit(s), s == SIGINT || s == SIGQUIT || s == SIGTERM);
  }
}

TEST(OsSig, StopSignalsAreBlockedInNewThreadsAndTakenByOneThread) {
  sigset_t mask;
  std::thread([&] { pthread_sigmask(SIG_BLOCK, nullptr, &mask); }).join();
  for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGUSR1}) EXPECT_EQ(1, sigismember(&mask, s)) << s;
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGHUP}) {
    EXPECT_EQ(0, sigismember(&mask, s)) << s;
  }
  // A started program gets none of them blocked, and SIGPIPE (ignored by the platform) back at
  // its default, as from a shell: neither mask survives into it.
  char* out = nullptr;
  ASSERT_EQ(0, os_popen_output("grep -E SigBlk|SigIgn /proc/self/status", 0, &out, nullptr));
  ASSERT_NE(nullptr, out);
  const std::string text = out;
  os_free(out);
  EXPECT_NE(std::string::npos, text.find("SigBlk:\t0000000000000000\n")) << text;
  const size_t ign = text.find("SigIgn:\t");
  ASSERT_NE(std::string::npos, ign) << text;
  const uint64_t ignored = std::strtoull(text.c_str() + ign + 8, nullptr, 16);
  EXPECT_EQ(0u, ignored & (uint64_t{1} << (SIGPIPE - 1))) << text;
}

// Without a service hook, a stop signal after the platform start logs "now exit!!" and ends the
// process with 253, however busy its other threads are; each case repeats the stop many times:
// 70 rounds where the machine allows, and on a slow or busy one as many as fit in 15 s (at
// least 10), so the test's length does not depend on the machine. Each round's child must end;
// one that does not within the suite's wait limit is reported as hung.
TEST(OsSig, StopSignalEndsBusyProcessWith253) {
  QV_SKIP_FORK_THEN_THREAD_UNDER_EMULATOR();
  struct Case {
    int signo;
    const char* text;
  } cases[] = {{SIGTERM, "signo=15 [Terminated] now exit!!"},
               {SIGINT, "signo=2 [Interrupt] now exit!!"},
               {SIGQUIT, "signo=3 [Quit] now exit!!"}};
  const int rounds = 70;
  const int min_rounds = 10;
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
      if (i >= min_rounds && std::chrono::steady_clock::now() - start > std::chrono::seconds(15)) {
        break;
      }
      SCOPED_TRACE(std::string(c.text) + " round " + std::to_string(i));
      qv_test::temp_dir t;
      const std::string log = t.sub("log.txt");
      child_result r = run_child(
          [&](int ready) {
            (void)log_to(t);
            std::atomic<int> started{0};
            for (int k = 0; k < 8; ++k) {
              std::thread([&started] {
                started.fetch_add(1);
                for (unsigned n = 0;; ++n) {
                  void* p = os_malloc(64 + (n % 4096));
                  LOGI("test", "busy %u %p", n, p);
                  os_free(p);
                }
              }).detach();
            }
            while (started.load() < 8) std::this_thread::yield();
            tell_ready(ready);
            wait_forever();
          },
          send(c.signo));
      ASSERT_FALSE(r.hung) << r.output;
      ASSERT_EQ(253, r.exit_code) << r.output;
      ASSERT_NE(std::string::npos, qv_test::read_file(log).find(c.text));
    }
  }
}

int g_hook_result = 0;
int hook_records(int signo) {
  LOGI("test", "hook %d", signo);
  return g_hook_result;
}

TEST(OsSig, HookDecidesAndUsr1IsOnlyLogged) {
  QV_SKIP_FORK_THEN_THREAD_UNDER_EMULATOR();
  struct Case {
    int signo;
    int hook_result;
    int want_exit;
    const char* want_text;
  } cases[] = {
      {SIGTERM, 0, 7, "hook 15"},        // handled by the hook: goes on
      {SIGTERM, -1, 253, "now exit!!"},  // left to the frame
      {SIGUSR1, -1, 7, "signo=10 [User defined signal 1] unprocessed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_text);
    qv_test::temp_dir t;
    child_result r = run_child(
        [&](int ready) {
          const std::string log = log_to(t);
          g_hook_result = c.hook_result;
          os_sig_set_app(hook_records, nullptr);
          tell_ready(ready);
          // Survived the signal: show the log and end with 7.
          (void)qv_test::wait_until(
              [&] { return qv_test::read_file(log).find(c.want_text) != std::string::npos; },
              qv_test::kWaitLimit, std::chrono::milliseconds(10));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          fputs(qv_test::read_file(log).c_str(), stdout);
          fflush(stdout);
          _exit(7);
        },
        send(c.signo));
    ASSERT_FALSE(r.hung);
    EXPECT_EQ(c.want_exit, r.exit_code) << r.output;
    if (c.want_exit == 7) {
      EXPECT_NE(std::string::npos, r.output.find(c.want_text)) << r.output;
    }
  }
}

// A fault without core dumps set up ends the process with 254 after the identity line, and the
// faulting thread's call stack on standard error, one line a frame out to the thread's start.
TEST(OsSig, FaultEndsWith254AfterIdentityLine) {
  QV_SKIP_FORK_THEN_THREAD_UNDER_EMULATOR();
  struct Case {
    const char* name;
    void (*fault)();
  } cases[] = {
      {"write to a page without access", [] { *no_access_page() = 1; }},
      {"abort", [] { abort(); }},
      {"SIGBUS sent", [] { kill(getpid(), SIGBUS); }},
      {"SIGFPE from another thread", [] { std::thread([] { raise(SIGFPE); }).join(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv_test::temp_dir t;
    const std::string log = t.sub("log.txt");
    child_result r = run_child([&](int) {
      static const char* ver = "9.8.7.6";
      (void)log_to(t);
      os_sig_set_app(nullptr, &ver);
      c.fault();
      std::this_thread::sleep_for(std::chrono::seconds(5));
    });
    ASSERT_FALSE(r.hung);
    EXPECT_EQ(254, r.exit_code) << r.output;
    const std::string text = qv_test::read_file(log);
    EXPECT_NE(std::string::npos, text.find("Info: os=linux app_arch=")) << text;
    EXPECT_NE(std::string::npos, text.find("app_ver=9.8.7.6")) << text;
    const size_t stack = r.output.find("stack:\n");
    ASSERT_NE(std::string::npos, stack) << r.output;
    size_t frames = 0;
    for (size_t at = r.output.find(")[0x", stack); at != std::string::npos;
         at = r.output.find(")[0x", at + 1)) {
      frames++;
    }
    EXPECT_GE(frames, 3u) << r.output;
    // The fault path's frames run out to the start of the process or of the thread.
    EXPECT_TRUE(r.output.find("libc.so", stack) != std::string::npos) << r.output;
  }
}

TEST(OsPanic, DumpDirectoryIsCheckedBeforeTheHostPatternChanges) {
  QV_SKIP_FORK_THEN_THREAD_UNDER_EMULATOR();
  const std::string before = qv_test::read_file("/proc/sys/kernel/core_pattern");
  for (const char* dir :
       {"relative/dir", "/tmp/with%percent", "/tmp/line\nbreak", "/tmp/cr\rx", ""}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(-1, os_panic_init_core_dump(dir));
  }
  const std::string long_dir = "/" + std::string(1010, 'd');
  EXPECT_EQ(-1, os_panic_init_core_dump(long_dir.c_str()));
  EXPECT_FALSE(os_panic_core_dump_ready());
  EXPECT_EQ(before, qv_test::read_file("/proc/sys/kernel/core_pattern"));

  // No directory: nothing to set up; not root: refused before anything changes.
  if (geteuid() == 0) {
    EXPECT_EQ(0, os_painc_set_dump_dir("", "qvsd"));
  }
  child_result r = run_child([&](int) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
      if (geteuid() == 0) _exit(3);
    }
    _exit(os_painc_set_dump_dir("/tmp/qv_never", "qvsd") == -1 ? 0 : 1);
  });
  EXPECT_EQ(0, r.exit_code) << r.output;
  EXPECT_EQ(before, qv_test::read_file("/proc/sys/kernel/core_pattern"));
}

// Changes the host's core pattern: only with QV_TEST_CORE_PATTERN=1, and the old one is put back.
TEST(OsPanic, CoreFileLandsInDumpDirAndOldCoresArePruned) {
  const char* opt = getenv("QV_TEST_CORE_PATTERN");
  if (opt == nullptr || strcmp(opt, "1") != 0 || geteuid() != 0) {
    GTEST_SKIP() << "set QV_TEST_CORE_PATTERN=1 (as root) to let the test change the host's "
                    "core pattern";
  }
  const std::string before = qv_test::read_file("/proc/sys/kernel/core_pattern");
  struct restore {
    std::string text;
    ~restore() { qv_test::write_file("/proc/sys/kernel/core_pattern", text); }
  } keep{before};
  qv_test::temp_dir t;
  const std::string dir = t.sub("dumps");
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(qv_test::write_file(dir + "/old" + std::to_string(10 + i) + ".core", "x"));
  }
  ASSERT_TRUE(qv_test::write_file(dir + "/keep.txt", "x"));
  child_result r = run_child([&](int) {
    (void)log_set_console(nullptr, 0);
    if (os_painc_set_dump_dir(dir.c_str(), "qvsd") != 0) _exit(3);
    *no_access_page() = 1;
  });
  EXPECT_EQ(SIGSEGV, r.signo) << r.output;
  EXPECT_EQ(dir + "/%e-%p-%t-%c.core\n", qv_test::read_file("/proc/sys/kernel/core_pattern"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename());
  }
  // Ten old cores kept (old10 and old11 sort first and went), the new core, the other file.
  EXPECT_EQ(12u, names.size());
  EXPECT_FALSE(qv_test::exists_nofollow(dir + "/old10.core"));
  EXPECT_TRUE(qv_test::exists_nofollow(dir + "/keep.txt"));
  bool new_core = false;
  for (const std::string& n : names) {
    new_core |= n.find("-" + std::to_string(r.pid) + "-") != std::string::npos && n.size() > 5 &&
                n.compare(n.size() - 5, 5, ".core") == 0;
  }
  EXPECT_TRUE(new_core);
}

// What the daemon sees of itself, written by the detached process.
std::string daemon_facts(const std::string& log_path, int inherited_fd, pid_t starter_sid) {
  std::string s;
  s += "sid_is_new=" + std::to_string(getsid(0) != starter_sid) + "\n";
  s += "session_leader=" + std::to_string(getsid(0) == getpid()) + "\n";
  const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  s += "tty=" + std::to_string(tty >= 0) + "\n";
  for (int fd = 0; fd <= 2; ++fd) {
    char link[256] = {};
    const std::string p = "/proc/self/fd/" + std::to_string(fd);
    (void)!readlink(p.c_str(), link, sizeof(link) - 1);
    s += "fd" + std::to_string(fd) + "=" + link + "\n";
  }
  const mode_t old = umask(0);
  s += "umask=" + std::to_string(old) + "\n";
  s += "inherited_open=" + std::to_string(fcntl(inherited_fd, F_GETFD) >= 0) + "\n";
  LOGI("test", "after daemonising");
  s += "log_has_line=" +
       std::to_string(qv_test::read_file(log_path).find("after daemonising") != std::string::npos) +
       "\n";
  return s;
}

TEST(OsDaemon, DetachesAndKeepsOwnedDescriptors) {
  QV_SKIP_FORK_THEN_THREAD_UNDER_EMULATOR();
  for (int close_all : {0, 1}) {
    SCOPED_TRACE(close_all);
    qv_test::temp_dir t;
    const std::string facts = t.sub("facts");
    const pid_t sid = getsid(0);
    child_result r = run_child([&](int) {
      const std::string log = log_to(t);
      const int inherited = open("/dev/zero", O_RDONLY);  // as if from our parent: no CLOEXEC
      daemon_close_all_fd = close_all;
      umask(0077);
      if (os_daemonize() != 0) _exit(9);
      qv_test::write_file(facts + ".tmp", daemon_facts(log, inherited, sid));
      rename((facts + ".tmp").c_str(), facts.c_str());
      _exit(0);
    });
    EXPECT_EQ(0, r.exit_code) << r.output;
    std::string text;
    (void)qv_test::wait_until([&] { return !(text = qv_test::read_file(facts)).empty(); },
                              qv_test::kWaitLimit, std::chrono::milliseconds(10));
    EXPECT_NE(std::string::npos, text.find("sid_is_new=1")) << text;
    EXPECT_NE(std::string::npos, text.find("session_leader=0")) << text;
    EXPECT_NE(std::string::npos, text.find("tty=0")) << text;
    for (int fd = 0; fd <= 2; ++fd) {
      EXPECT_NE(std::string::npos, text.find("fd" + std::to_string(fd) + "=/dev/null\n")) << text;
    }
    EXPECT_NE(std::string::npos, text.find("umask=18\n")) << text;  // 022
    EXPECT_NE(std::string::npos, text.find("log_has_line=1")) << text;
    EXPECT_NE(std::string::npos,
              text.find(std::string("inherited_open=") + (close_all != 0 ? "0" : "1")))
        << text;
  }
}

}  // namespace
