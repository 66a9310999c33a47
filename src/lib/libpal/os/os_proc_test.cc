#include "libpal/os/os_proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "libpal/env/env_var.h"
#include "libpal/env/malloc.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

using heap_text = std::unique_ptr<char, void (*)(void*)>;

TEST(OsProcEnv, FormattedIntegerAndSizeValues) {
  ASSERT_EQ(os_setenv_fmt("pid", "%d", 1234), 0);
  EXPECT_STREQ(os_getenv("pid"), "1234");
  EXPECT_EQ(os_getenv_int("pid"), 1234);
  ASSERT_EQ(os_setenv("QV_TEST_SIZE", "1M", 1), 0);
  EXPECT_EQ(os_getenv_size("QV_TEST_SIZE"), 1048576);
  (void)os_unsetenv("QV_TEST_SIZE");
  (void)os_unsetenv("pid");
  EXPECT_EQ(os_getenv_size("QV_TEST_SIZE"), 0);
  EXPECT_EQ(os_getenv_int("pid"), 0);
  // A value that does not fit 256 bytes is refused whole.
  std::string big(300, 'v');
  EXPECT_EQ(os_setenv_fmt("QV_TEST_BIG", "%s", big.c_str()), -1);
  EXPECT_EQ(os_getenv("QV_TEST_BIG"), nullptr);
}

class OsOptKv : public testing::Test {
 protected:
  void TearDown() override {
    (void)os_opt_kv_free(table_);
    os_free(name_);
  }
  int32_t port_ = 6688;
  char* name_ = nullptr;
  os_opt_kv table_[3] = {{"qvp_server_port", &port_, OS_OPT_KV_INT, nullptr},
                         {"user_name", &name_, OS_OPT_KV_STR, nullptr},
                         {nullptr, nullptr, 0, nullptr}};
};

TEST_F(OsOptKv, StoredValuesApplyLater) {
  ASSERT_EQ(os_opt_kv_get(table_, "qvp_server_port=7000"), 0);
  EXPECT_EQ(port_, 6688);
  ASSERT_EQ(os_opt_kv_get(table_, "USER_NAME=admin=x"), 0);
  EXPECT_EQ(os_opt_kv_apply(table_), 0);
  EXPECT_EQ(port_, 7000);
  ASSERT_NE(name_, nullptr);
  EXPECT_STREQ(name_, "admin");
  // The later setting of a key replaces the earlier one.
  os_free(name_);
  name_ = nullptr;
  ASSERT_EQ(os_opt_kv_get(table_, "QVP_SERVER_PORT=7001"), 0);
  EXPECT_EQ(os_opt_kv_apply(table_), 0);
  EXPECT_EQ(port_, 7001);
  os_free(name_);
  name_ = nullptr;
  ASSERT_EQ(os_opt_kv_set2(table_, "Qvp_Server_Port", "9"), 0);
  EXPECT_EQ(port_, 9);
}

TEST_F(OsOptKv, BadSettingsAreRefusedAndLogged) {
  struct bad {
    const char* text;
    const char* line;
  };
  static constexpr bad kBad[] = {
      {"qvp_server_port", "qvp_server_port syntax error Example: k=v"},
      {"nokey=1", "unsupported key [nokey]"},
  };
  for (const bad& b : kBad) {
    SCOPED_TRACE(b.text);
    log_capture cap;
    EXPECT_EQ(os_opt_kv_get(table_, b.text), -1);
    EXPECT_TRUE(cap.has(b.line)) << cap.all();
  }
  log_capture cap;
  EXPECT_EQ(os_opt_kv_set2(table_, "nokey", "1"), -1);
  EXPECT_TRUE(cap.has("unsupported key=[nokey] val=[1]")) << cap.all();
  EXPECT_EQ(port_, 6688);
}

TEST_F(OsOptKv, ListPrintsTheKeysAndExits) {
  EXPECT_EXIT((void)os_opt_kv_get(table_, "list"), testing::ExitedWithCode(0), "");
}

TEST(OsProcExe, PathsOfTheExecutable) {
  char path[PATH_MAX], self[PATH_MAX];
  ASSERT_EQ(os_exe_get_path(path, sizeof(path)), 0);
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  EXPECT_STREQ(path, self);

  char name[PATH_MAX];
  ASSERT_EQ(os_exe_get_name(name, sizeof(name)), 0);
  heap_text real(realpath(name, nullptr), free);
  ASSERT_TRUE(real);
  EXPECT_STREQ(real.get(), self);

  char dir[PATH_MAX];
  ASSERT_EQ(os_exe_get_dir(dir, sizeof(dir)), 0);
  std::string d = dir;
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.back(), '/');
  EXPECT_EQ(std::string(self).rfind(d, 0), 0u);

  // The configuration path prefers a "conf" directory beside the executable.
  char out[4096];
  std::string conf = d + "conf";
  bool made = mkdir(conf.c_str(), 0755) == 0;
  struct stat st {};
  if (stat(conf.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    EXPECT_EQ(std::string(os_conf_dir_path(out, "qvsd.ini")), conf + "/qvsd.ini");
  }
  if (made) {
    (void)rmdir(conf.c_str());
    EXPECT_EQ(std::string(os_conf_dir_path(out, "qvsd.ini")), d + "qvsd.ini");
  }

  const char* args[] = {"qvsd", "-c", "my dir/qvsd.ini"};
  char line[64];
  EXPECT_STREQ(os_args_join(3, args, line, sizeof(line)), "qvsd -c \"my dir/qvsd.ini\" ");
}

TEST(OsProcDl, LoadFindClose) {
  void* h = os_dlopen2("libz.so.1");
  ASSERT_NE(h, nullptr);
  EXPECT_NE(os_dlsym(h, "zlibVersion"), nullptr);
  EXPECT_EQ(os_dlsym(h, "no_such_symbol_here"), nullptr);
  EXPECT_NE(os_dlerror(), nullptr);
  os_dlclose(h);
  EXPECT_NE(os_dlopen_sym("libz.so.1", "zlibVersion"), nullptr);

  log_capture cap;
  EXPECT_EQ(os_dlopen2("/nonexistent/libnothing.so"), nullptr);
  EXPECT_TRUE(cap.has("dll=/nonexistent/libnothing.so")) << cap.all();
  EXPECT_TRUE(cap.has("os_dlopen /nonexistent/libnothing.so error: ")) << cap.all();
  EXPECT_EQ(os_dlopen(nullptr), nullptr);
  EXPECT_EQ(os_dlsym(nullptr, "x"), nullptr);
  os_dlclose(nullptr);
  EXPECT_TRUE(cap.has("expr[name]: chk_assert failed")) << cap.all();
  EXPECT_TRUE(cap.has("expr[h && name]: chk_assert failed")) << cap.all();
  EXPECT_TRUE(cap.has("expr[h]: chk_assert failed")) << cap.all();
}

struct run_result {
  int ret;
  std::string out, err;
};

run_result run(const char* cmd) {
  char* o = nullptr;
  char* e = nullptr;
  run_result r{os_system_out(cmd, 0, &o, &e), o ? o : "", e ? e : ""};
  os_free(o);
  os_free(e);
  return r;
}

TEST(OsProcCmd, ArgumentListsWithoutShell) {
  struct cmd_case {
    const char* cmd;
    int ret;
    const char* out;
  };
  static constexpr cmd_case kCases[] = {
      {"echo hello world", 0, "hello world\n"},
      {"printf %s| \"a b\" 'c;d' $HOME", 0, "a b|c;d|$HOME|"},
      {"sh -c 'exit 3'", 3, ""},
  };
  for (const cmd_case& c : kCases) {
    SCOPED_TRACE(c.cmd);
    run_result r = run(c.cmd);
    EXPECT_EQ(r.ret, c.ret);
    EXPECT_EQ(r.out, c.out);
  }
  log_capture cap;
  EXPECT_EQ(run("sh -c 'kill -9 $$'").ret, 9);
  EXPECT_TRUE(cap.has("killed by the 9 signal")) << cap.all();
}

TEST(OsProcCmd, ProgramThatCannotStartGivesTheStartErrno) {
  // glibc's spawn learns of a failed exec through memory it shares with its vfork-style child; a
  // user-mode emulator runs that child as a plain fork, so the parent only sees exit status 127.
  const char* emulator = std::getenv("QV_EMULATOR");
  if (emulator != nullptr && *emulator != '\0') {
    GTEST_SKIP() << "under " << emulator << " a failed exec in posix_spawnp shows as exit 127";
  }
  run_result r = run("no-such-program-qv");
  EXPECT_EQ(r.ret, ENOENT);
  EXPECT_EQ(r.out, "");
}

// A shell script in a temporary directory, run as "sh <path>" (an argument list, no shell line).
class OsProcScript : public testing::Test {
 protected:
  std::string script(const std::string& body) {
    const std::string path = dir_.sub("s.sh");
    EXPECT_TRUE(qv_test::write_file(path, body));
    return "sh " + path;
  }
  qv_test::temp_dir dir_;
};

TEST_F(OsProcScript, BothStreamsArriveWhole) {
  std::string cmd = script(
      "head -c 102400 /dev/zero | tr '\\000' e >&2\n"
      "head -c 102400 /dev/zero | tr '\\000' o\n");
  run_result r = run(cmd.c_str());
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.err.size(), 102400u);
  EXPECT_EQ(r.out.size(), 102400u);
  EXPECT_TRUE(r.err == std::string(102400, 'e'));
  EXPECT_TRUE(r.out == std::string(102400, 'o'));
}

TEST_F(OsProcScript, BufferFormTrimsTheErrorText) {
  std::string cmd = script("echo abc\necho ' oops ' >&2\nexit 4\n");
  char out[16], err[4096];
  size_t len = sizeof(out);
  EXPECT_EQ(os_system_out_buf(cmd.c_str(), 0, out, &len, err), 4);
  EXPECT_STREQ(out, "abc\n");
  EXPECT_EQ(len, 5u);
  EXPECT_STREQ(err, "oops");
}

TEST(OsProcCmd, ChildInheritsOnlyTheStandardStreams) {
  // A descriptor opened without close-on-exec must not reach the child either.
  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  run_result r = run("ls /proc/self/fd");
  (void)close(leak);
  ASSERT_EQ(r.ret, 0);
  std::istringstream in(r.out);
  std::string fd;
  int count = 0;
  while (in >> fd) {
    SCOPED_TRACE(fd);
    // 0-2 are the standard streams; 3 is the directory ls itself reads.
    EXPECT_LE(std::stoi(fd), 3);
    count++;
  }
  EXPECT_EQ(count, 4) << r.out;
}

TEST(OsProcCmd, ShellFormsAndBuffers) {
  EXPECT_EQ(os_system_status("exit 5"), 5);
  EXPECT_EQ(os_system_fmt("exit %d", 7), 7);
  EXPECT_EQ(os_system_raw("exit 1"), 256);

  log_capture cap;
  EXPECT_EQ(os_system_dbg("echo dbg", 0), 0);
  EXPECT_TRUE(cap.has("cmd=[echo dbg] ret=0")) << cap.all();
  EXPECT_TRUE(cap.has("info=[dbg\n]")) << cap.all();
}

TEST(OsProcInit, StartStopAndExit) {
  // Stop, then start again, so the layer stays started for the rest of the program.
  EXPECT_EQ(os_exit(), 0);
  EXPECT_EQ(os_init(), 0);
  mode_t old = umask(0);
  EXPECT_EQ(old, 022u);
  (void)umask(old);
  int v = 5;
  pl_sort_none(&v);
  EXPECT_EQ(v, 5);
  os_callback cb{[](void* a, void*, void* user, os_callback*) -> long {
                   return *static_cast<int*>(a) + *static_cast<int*>(user);
                 },
                 &v};
  int a = 2;
  EXPECT_EQ(os_callback_thunk(&cb, &a, nullptr), 7);
  EXPECT_EXIT(os_process_exit(4), testing::ExitedWithCode(4), "");
  EXPECT_EXIT(os_process_exit_now(6), testing::ExitedWithCode(6), "");
}

}  // namespace
