#include "libpal/os/os_priv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/basic/vec_typed.h"
#include "libpal/os/os_proc_run.h"
#include "support/fs_fixture.h"
#include "support/wait_until.h"

namespace {

std::string real(const char* p) {
  char* r = realpath(p, nullptr);
  std::string s = r != nullptr ? r : "";
  free(r);
  return s;
}

TEST(OsWhich, PathSearchAndCommandResolution) {
  char buf[4096];
  std::string found = qv_test::run_capture({"sh", "-c", "command -v ls"});
  ASSERT_FALSE(found.empty());
  found.pop_back();
  const std::string ls = real(found.c_str());
  ASSERT_EQ(os_which("ls", buf, sizeof(buf)), 0);
  EXPECT_EQ(buf, ls);
  EXPECT_EQ(os_which("no-such-program-qv", buf, sizeof(buf)), -1);
  EXPECT_STREQ(buf, "no-such-program-qv");
  EXPECT_EQ(os_which("/no/such/file", buf, sizeof(buf)), -1);

  struct row {
    const char* cmd;
    int ret;
    std::string want;
  };
  const row rows[] = {
      {"ls -l /tmp", 0, ls + " -l /tmp"},
      {"ls", 0, ls},
      {"\"ls\" -a", 0, ls + " -a"},
      {"/bin/x y", 0, "/bin/x y"},
      {"no-such-program-qv -x", -1, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.cmd);
    EXPECT_EQ(os_cmd_resolve(r.cmd, buf, sizeof(buf)), r.ret);
    if (r.ret == 0) {
      EXPECT_EQ(buf, r.want);
    }
  }
}

TEST(OsPid, ProcLookups) {
  const auto self = static_cast<uint32_t>(getpid());
  EXPECT_TRUE(os_pid_exists(self));
  EXPECT_FALSE(os_pid_exists(0x7ffffff0u));
  char exe[4096];
  ASSERT_EQ(os_pid_exe(self, exe), 0);
  EXPECT_EQ(exe, real("/proc/self/exe"));
  EXPECT_EQ(os_pid_exe(0x7ffffff0u, exe), -1);

  vec_u32* v = os_pid_find_by_exe(exe);
  ASSERT_NE(v, nullptr);
  bool found = false;
  for (uint64_t i = 0; i < v->count; i++) found |= v->items[i] == self;
  EXPECT_TRUE(found);
  vec_u32_free(v);
  EXPECT_EQ(os_pid_find_by_exe("/no/such/exe"), nullptr);

  // The command line of a child: arguments with blanks or quotes are quoted and escaped.
  os_perrno* p = os_popen("exec sh -c 'sleep 5 #' 'a \"b\" \\c'", "r");
  ASSERT_NE(p, nullptr);
  char line[256];
  // Until it execs, the child shows its parent's command line; then the starting shell replaces
  // itself by the inner one.
  QV_EXPECT_EVENTUALLY(os_pid_cmdline(static_cast<uint32_t>(p->pid), line, sizeof(line)) == 0 &&
                       std::strncmp(line, "sh -c ", 6) == 0 && std::strstr(line, "exec") == nullptr);
  EXPECT_STREQ(line, "sh -c \"sleep 5 #\" \"a \\\"b\\\" \\\\c\"");
  char small[6];
  ASSERT_EQ(os_pid_cmdline(static_cast<uint32_t>(p->pid), small, sizeof(small)), 0);
  EXPECT_STREQ(small, "sh -c");
  (void)os_kill_pid(p->pid);
  (void)os_pclose(p);
  EXPECT_EQ(os_pid_cmdline(0x7ffffff0u, line, sizeof(line)), -1);
}

TEST(OsUsers, NamesAndRoot) {
  EXPECT_EQ(os_get_uid_by_name("root"), 0);
  EXPECT_EQ(os_get_gid_by_name("root"), 0);
  EXPECT_EQ(os_get_uid_by_name("nobody"), 65534);
  EXPECT_EQ(os_get_uid_by_name("no-such-user-qv"), -1);
  EXPECT_EQ(os_get_gid_by_name("no-such-group-qv"), -1);
  EXPECT_EQ(os_is_root(), geteuid() == 0);
}

// The privilege pair in a child process of its own (ids are process-wide).
TEST(OsPriv, TemporaryAndPermanentDrop) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hold two user ids";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setresgid(65534, 0, 0) != 0 || setresuid(65534, 0, 0) != 0) _exit(10);
    os_priv_drop(0);
    if (geteuid() != 65534 || getegid() != 65534) _exit(11);
    os_priv_restore();
    if (geteuid() != 0 || getegid() != 0) _exit(12);
    os_priv_drop(1);
    if (getuid() != 65534 || geteuid() != 65534 || setuid(0) == 0) _exit(13);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(OsLimits, RaiseToTheHardValueAndKeepTheMask) {
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_LOCKS, &old), 0);
  struct rlimit finite = {64, 128};
  ASSERT_EQ(setrlimit(RLIMIT_LOCKS, &finite), 0);
  // Unlimited where the process may raise its hard limit, else the hard value.
  EXPECT_EQ(os_ulimit(RLIMIT_LOCKS), 0);
  struct rlimit now {};
  ASSERT_EQ(getrlimit(RLIMIT_LOCKS, &now), 0);
  EXPECT_EQ(now.rlim_cur, now.rlim_max);
  EXPECT_TRUE(now.rlim_cur == 128u || now.rlim_cur == RLIM_INFINITY) << now.rlim_cur;
  (void)setrlimit(RLIMIT_LOCKS, &old);
  const mode_t m = umask(077);
  EXPECT_EQ(os_limits_init(), 0);
  EXPECT_EQ(umask(m), 022u);
  struct rlimit nofile {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &nofile), 0);
  EXPECT_EQ(nofile.rlim_cur, nofile.rlim_max);
}

TEST(OsWrappers, TmpDirCwdAccessFopen) {
  struct row {
    const char *tmpdir, *tmp, *temp, *want;
  };
  const row rows[] = {
      {"", "/var/tmp/", nullptr, "/var/tmp"},
      {"/a/b", "/c", nullptr, "/a/b"},
      {nullptr, nullptr, "/t/", "/t"},
      {nullptr, nullptr, nullptr, "/tmp"},
      {"/", nullptr, nullptr, "/"},
  };
  const char* names[] = {"TMPDIR", "TMP", "TEMP"};
  std::string saved[3];
  bool had[3];
  for (int i = 0; i < 3; i++) {
    const char* v = getenv(names[i]);
    had[i] = v != nullptr;
    if (had[i]) saved[i] = v;
  }
  for (const row& r : rows) {
    const char* vals[] = {r.tmpdir, r.tmp, r.temp};
    for (int i = 0; i < 3; i++) {
      if (vals[i] != nullptr) {
        setenv(names[i], vals[i], 1);
      } else {
        unsetenv(names[i]);
      }
    }
    char buf[256];
    EXPECT_EQ(os_get_tmp_dir(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, r.want);
  }
  for (int i = 0; i < 3; i++) {
    if (had[i]) {
      setenv(names[i], saved[i].c_str(), 1);
    } else {
      unsetenv(names[i]);
    }
  }
  char cwd[PATH_MAX];
  ASSERT_NE(os_getcwd(cwd, sizeof(cwd)), nullptr);
  EXPECT_EQ(os_getcwd(cwd, 1), nullptr);
  qv_test::temp_dir dir;
  ASSERT_EQ(os_chdir(dir.path().c_str()), 0);
  EXPECT_EQ(os_access(".", F_OK), 0);
  EXPECT_EQ(os_access("missing", F_OK), -1);
  FILE* f = os_fopen2("f", "w");
  ASSERT_NE(f, nullptr);
  EXPECT_NE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, 0);
  fclose(f);
  ASSERT_EQ(os_chdir(cwd), 0);
  EXPECT_EQ(os_chdir("/no/such/dir"), -1);
}

}  // namespace
