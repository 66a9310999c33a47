#include "libpal/app_frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/env/env_var.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_proc.h"
#include "support/emulator.h"
#include "support/fork_child.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

using qv_test::child_result;
using qv_test::run_child;

// What the hooks saw: printed at once (a hook may be followed by the end of the process).
std::string g_seen;
void note(const std::string& text) {
  g_seen += text;
  fputs(text.c_str(), stdout);
  fflush(stdout);
}
int g_lib_inits = 0;
int g_lib_exits = 0;
int32_t g_kv_port = 0;
os_opt_kv g_table[] = {
    {"http_server_port", &app_option.http_server_port, OS_OPT_KV_INT, nullptr},
    {"kv_port", &g_kv_port, OS_OPT_KV_INT, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

std::string exe_dir() {
  char buf[4096];
  return os_exe_get_dir(buf, sizeof(buf)) == 0 ? buf : "";
}

void fill_app() {
  g_app.app_name = "qvt";
  g_app.app_ver = "1.2.3.4";
  g_app.app_ver_num = 0x01020304;
  g_app.app_ver_date = "2026-1-2";
  g_app.app_desc = "Frame Test";
  g_app.app_notice = "second line";
  g_app.app_conf_file = "qv_frame_test_absent.ini";
  g_app.lib_init_proc = [] {
    ++g_lib_inits;
    return 0;
  };
  g_app.load_conf_proc = [](const char* path) {
    note(std::string("load=") + path + "\n");
    app_option.http_server_port = 6680;  // what the file said
    return 0;
  };
  g_app.opt_set_proc = [] {
    note("opt_set\n");
    return 0;
  };
  g_app.check_instance_proc = [] {
    note("check\n");
    return 0;
  };
  g_app.lib_exit_proc = [](int status) {
    ++g_lib_exits;
    g_seen += "lib_exit=" + std::to_string(status) + "\n";
    return 0;
  };
}

// Runs the frame in a child: setup adjusts the records, then app_opt_init with args; the child
// prints what it saw (hooks, state, log lines) to standard output.
child_result frame_run(const std::function<void()>& setup, std::vector<std::string> args) {
  return run_child([&](int) {
    static log_capture cap;  // outlives the exit handler below
    // A one-shot mode ends the process through exit: show the log lines then too.
    std::atexit([] {
      printf("LOG:%s\n", log_capture::all().c_str());
      fflush(stdout);
    });
    fill_app();
    setup();
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    app_opt_init(static_cast<int>(args.size()), argv.data());
    char cwd[4096] = {};
    (void)!getcwd(cwd, sizeof(cwd));
    printf("inits=%d\ncwd=%s\nconf_path=%s\nhttp_port=%d\nkv_port=%d\npanic=%s\ncmdline=%s\n",
           g_lib_inits, cwd, app_option.conf_path != nullptr ? app_option.conf_path : "(null)",
           app_option.http_server_port, g_kv_port,
           app_option.panic_dump_dir != nullptr ? app_option.panic_dump_dir : "(null)",
           g_app.cmdline);
    printf("env_pid=%s\nenv_start=%s\n", os_getenv("pid"), os_getenv("proc_start_time"));
    printf("LOG:%s\n", log_capture::all().c_str());
    fflush(stdout);
  });
}

bool has(const child_result& r, const std::string& part) {
  return r.output.find(part) != std::string::npos;
}

TEST(AppFrame, WithoutOptionHookOnlyTheBasics) {
  QV_SKIP_FORK_THEN_THREAD_UNDER_EMULATOR();
  child_result r = frame_run([] { g_app.opt_proc = nullptr; }, {"prog", "a b", "c"});
  ASSERT_EQ(0, r.exit_code) << r.output;
  EXPECT_TRUE(has(r, "inits=1\n")) << r.output;
  EXPECT_FALSE(has(r, "load=")) << r.output;
  EXPECT_TRUE(has(r, "cmdline=prog \"a b\" c \n")) << r.output;
  EXPECT_TRUE(has(r, "env_pid=" + std::to_string(r.pid) + "\n")) << r.output;
  const size_t at = r.output.find("env_start=");
  ASSERT_NE(std::string::npos, at);
  const std::string stamp = r.output.substr(at + 10, r.output.find('\n', at) - at - 10);
  EXPECT_EQ(14u, stamp.size()) << stamp;
  EXPECT_EQ(std::string::npos, stamp.find_first_not_of("0123456789")) << stamp;
}

int no_opts(int, char**) {
  return 0;
}

TEST(AppFrame, ConfigurationPathAndOverrides) {
  QV_SKIP_FORK_THEN_THREAD_UNDER_EMULATOR();
  qv_test::temp_dir t;
  const std::string present = t.sub("present.ini");
  ASSERT_TRUE(qv_test::write_file(present, "[log]\n"));
  struct Case {
    const char* name;
    std::string conf;  // "-c" path, "" for none
    std::string want_load;
    bool load_default;
  } cases[] = {
      {"no -c, nothing beside the executable", "", "qv_frame_test_absent.ini", true},
      {"-c names a file", present, present, false},
      // Taken from the directory the program started in, not the executable's.
      {"-c names a file by a relative path", "present.ini", present, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    child_result r = frame_run(
        [&] {
          if (chdir(t.path().c_str()) != 0) _exit(6);
          g_app.opt_proc = no_opts;
          app_option.chdir_exe_dir = 1;
          app_option.kv_opts = g_table;
          if (!c.conf.empty()) app_option.conf_path = os_strdup(c.conf.c_str());
          // "-s" values recorded by the option parser win over the file.
          if (os_opt_kv_get(g_table, "http_server_port=0") != 0) _exit(5);
          if (os_opt_kv_get(g_table, "kv_port=77") != 0) _exit(5);
        },
        {"prog"});
    ASSERT_EQ(0, r.exit_code) << r.output;
    EXPECT_TRUE(has(r, "load=" + c.want_load + "\n")) << r.output;
    EXPECT_EQ(c.load_default, has(r, "Load default qv_frame_test_absent.ini\n")) << r.output;
    EXPECT_TRUE(has(r, "cwd=" + exe_dir().substr(0, exe_dir().size() - 1) + "\n")) << r.output;
    EXPECT_TRUE(has(r, "http_port=0\n")) << r.output;
    EXPECT_TRUE(has(r, "kv_port=77\n")) << r.output;
    // Order of the hooks: the service's actions, then the instance check.
    EXPECT_LT(r.output.find("opt_set\n"), r.output.find("check\n")) << r.output;
  }
}

// A file named with "-c" that cannot be read ends the start with 1 before anything is loaded.
TEST(AppFrame, UnreadableConfigurationFileStopsTheStart) {
  QV_SKIP_FORK_THEN_THREAD_UNDER_EMULATOR();
  qv_test::temp_dir t;
  for (const std::string& conf : {t.sub("missing.ini"), t.path()}) {
    SCOPED_TRACE(conf);
    child_result r = frame_run(
        [&] {
          g_app.opt_proc = no_opts;
          app_option.conf_path = os_strdup(conf.c_str());
        },
        {"prog"});
    EXPECT_EQ(1, r.exit_code) << r.output;
    EXPECT_TRUE(has(r, "cannot read the configuration file [" + conf + "]: ")) << r.output;
    EXPECT_FALSE(has(r, "load=")) << r.output;
    EXPECT_FALSE(has(r, "check\n")) << r.output;
  }
}

TEST(AppFrame, OneShotModesEndBeforeTheInstanceCheck) {
  QV_SKIP_FORK_THEN_THREAD_UNDER_EMULATOR();
  struct Case {
    const char* name;
    std::function<void()> setup;
    int want_exit;
    std::vector<std::string> want;
    std::vector<std::string> not_want;
  } cases[] = {
      {"-p without a dump hook",
       [] { app_option.dump_conf = 1; },
       0,
       {"g_app.conf_dump_proc = NULL!\n"},
       {"check\n"}},
      {"-p prints the dump on standard output",
       [] {
         app_option.dump_conf = 1;
         g_app.conf_dump_proc = [] { return os_strdup("[dump]\nk=v\n"); };
       },
       0,
       {"[dump]\nk=v\n", "qvt-linux-"},
       {"check\n"}},
      {"-x runs the console hook",
       [] {
         app_option.local_cmd = os_strdup("show x");
         g_app.shell_stdio_loop = [](const char* cmd) {
           printf("stdio=[%s]\n", cmd);
           fflush(stdout);
           return 0;
         };
       },
       0,
       {"stdio=[show x]\n"},
       {"check\n"}},
      {"-e with console log off",
       [] {
         (void)os_unsetenv("QV_LOG_SH");
         app_option.remote_cmd = os_strdup("help");
         app_option.debug_server_port = 6681;
         g_app.shell_connet_cmd = [](const char* pipe, int port, const char* cmd) {
           printf("connet=[%s][%d][%s] console=%d\n", pipe != nullptr ? pipe : "(null)", port, cmd,
                  log_set_console(nullptr, 0));
           fflush(stdout);
           return 0;
         };
       },
       0,
       {"connet=[(null)][6681][help] console=0\n"},
       {"check\n"}},
      {"-e with QV_LOG_SH=1 keeps the console",
       [] {
         (void)os_setenv("QV_LOG_SH", "1", 1);
         app_option.remote_cmd = os_strdup("help");
         g_app.shell_connet_cmd = [](const char*, int, const char*) {
           printf("console=%d\n", log_set_console(nullptr, 0));
           fflush(stdout);
           return 0;
         };
       },
       0,
       {"console=1\n"},
       {}},
      {"a running instance ends the start with 1",
       [] { g_app.check_instance_proc = [] { return -1; }; },
       1,
       {"opt_set\n"},
       {"load=\n", "inits=1\n"}},
      {"-q writes no banner", [] { app_option.quiet = 1; }, 0, {"inits=1\n"}, {"qvt-linux-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    child_result r = frame_run(
        [&] {
          g_app.opt_proc = no_opts;
          c.setup();
        },
        {"prog"});
    ASSERT_FALSE(r.hung);
    EXPECT_EQ(c.want_exit, r.exit_code) << r.output;
    for (const std::string& w : c.want) EXPECT_TRUE(has(r, w)) << w << "\n" << r.output;
    for (const std::string& w : c.not_want) EXPECT_FALSE(has(r, w)) << w << "\n" << r.output;
  }
}

TEST(AppFrame, BannerLines) {
  QV_SKIP_FORK_THEN_THREAD_UNDER_EMULATOR();
  child_result r = frame_run([] { g_app.opt_proc = no_opts; }, {"prog"});
  ASSERT_EQ(0, r.exit_code) << r.output;
  const std::string arch = r.output.substr(r.output.find("qvt-linux-") + 10);
  EXPECT_TRUE(has(r, " v1.2.3.4 (2026-1-2) - Frame Test\nsecond line\n")) << r.output;
  EXPECT_FALSE(has(r, "daemon startup is complete")) << r.output;
  // Without "-d" and log_banner the banner is only printed, not logged.
  EXPECT_EQ(std::string::npos, r.output.find("qvt-linux-", r.output.find("LOG:"))) << r.output;
}

// A relative panic dump directory is taken beside the executable; an absolute one stays. The
// child runs unprivileged so that the host's core pattern is never touched.
TEST(AppFrame, PanicDumpDirectoryBesideTheExecutable) {
  QV_SKIP_FORK_THEN_THREAD_UNDER_EMULATOR();
  const std::string dir = exe_dir();
  struct Case {
    const char* given;
    std::string want;
  } cases[] = {{"dumps", dir + "dumps"}, {"/var/tmp/qv_dumps", "/var/tmp/qv_dumps"}, {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    child_result r = frame_run(
        [&] {
          g_app.opt_proc = no_opts;
          g_app.load_conf_proc = [](const char*) {
            app_option.panic_dump_dir = os_strdup(getenv("QV_TEST_PANIC_DIR"));
            return 0;
          };
          (void)os_setenv("QV_TEST_PANIC_DIR", c.given, 1);
          app_option.need_root = 1;
          if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(6);
          }
        },
        {"prog"});
    ASSERT_EQ(0, r.exit_code) << r.output;
    EXPECT_TRUE(has(r, "panic=" + c.want + "\n")) << r.output;
    EXPECT_TRUE(has(r, "root privileges are required to run the program\n")) << r.output;
  }
}

TEST(AppFrame, ExitRunsTheServiceStopOnceAndEmptiesTheRecord) {
  QV_SKIP_FORK_THEN_THREAD_UNDER_EMULATOR();
  child_result r = run_child([](int) {
    fill_app();
    app_option.conf_path = os_strdup("x.ini");
    app_option.log_file = os_strdup("y.log");
    app_option.local_cmd = os_strdup("z");
    app_option.http_server_port = 6680;
    app_exit(3);
    app_exit(4);
    printf("exits=%d conf=%p port=%d seen=%s", g_lib_exits,
           static_cast<void*>(app_option.conf_path), app_option.http_server_port, g_seen.c_str());
    fflush(stdout);
  });
  ASSERT_EQ(0, r.exit_code) << r.output;
  EXPECT_TRUE(has(r, "exits=1 conf=(nil) port=0 seen=lib_exit=3\n")) << r.output;
}

TEST(AppFrame, MissingRequiredFieldStopsTheStart) {
  child_result r = frame_run(
      [] {
        g_app.opt_proc = no_opts;
        g_app.app_desc = nullptr;
      },
      {"prog"});
  EXPECT_NE(0, r.exit_code);
  EXPECT_FALSE(has(r, "load=")) << r.output;
}

}  // namespace
