// The shell engine and its built-ins, driven through text-buffer sessions and a TCP-style loop
// session over a socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "libnet/net_handle.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_tbuf.h"
#include "libpal/vfile/qvfile.h"
#include "libsh/libsh.h"
#include "lineedit/lineedit.h"
#include "support/alloc_fail.h"
#include "support/emulator.h"
#include "support/fork_child.h"
#include "support/fs_fixture.h"

namespace {

class Shell : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(libsh_init("qvsd>"), 0); }
  void SetUp() override {
    alias_clear();
    alias_init();
  }
  // Output of the first command of line and its status.
  static std::string run(const char* line, int* rc = nullptr) {
    std::vector<char> out(65536);
    int r = libsh_exec_cmd(line, out.data(), out.size());
    if (rc != nullptr) *rc = r;
    return out.data();
  }
};

TEST_F(Shell, LinesSplitAtSemicolonsOutsideQuotes) {
  struct {
    const char* line;
    int rc;
    const char* out;
  } cases[] = {
      {"echo a; echo b", 0, "a\n"},
      {"echo 'a;b'", 0, "a;b\n"},
      {"echo 'a", -1, ""},
      {"# comment", 0, ""},
      {"  echo  x  ", 0, "x\n"},
      {"bogus", -12, "command not found: [bogus]\nType `help` to learn how to use prompt\n"},
      {"echo \"a b\" c", 0, "a b c\n"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    int rc = 99;
    EXPECT_EQ(run(c.line, &rc), c.out);
    EXPECT_EQ(rc, c.rc);
  }
}

TEST_F(Shell, FailingItemStopsTheLineAndEmptyLineRepeats) {
  auto ctx = std::make_unique<libsh_ctx>();
  str_tbuf* tb = str_tbuf_new();
  libsh_text_ctx_init(ctx.get(), tb);
  EXPECT_EQ(libsh_exec_line(ctx.get(), "echo 1; bogus; echo 2"), -12);
  std::string all(tb->data, static_cast<size_t>(tb->len));
  EXPECT_NE(all.find("1\n"), std::string::npos);
  EXPECT_EQ(all.find("2\n"), std::string::npos);
  EXPECT_EQ(ctx->last_cmd[0], 0);  // cleared: an empty line repeats nothing
  str_tbuf_clear(tb);
  EXPECT_EQ(libsh_exec_line(ctx.get(), "echo again"), 0);
  EXPECT_EQ(libsh_exec_line(ctx.get(), "   "), 0);
  EXPECT_EQ(std::string(tb->data, static_cast<size_t>(tb->len)), std::string("again\n\0again\n\0", 14));
  str_tbuf_free(tb);
}

// A failing allocation anywhere along a line's run (split, look-up, built-ins that list the
// aliases and the environment, output) ends the line with an error status or lets it finish:
// nothing thrown, nothing kept.
TEST_F(Shell, LineRunFailsCleanlyAtEveryAllocation) {
  run("alias walked='echo w'");
  std::vector<char> out(4096);
  const uint64_t steps = alloc_fail_walk([&] {
    return libsh_exec_cmd("echo a b; alias; env; walked; echo 'c;d' e", out.data(), out.size()) >=
           0;
  });
  EXPECT_GT(steps, 10u);
  run("unalias walked");
}

TEST_F(Shell, AssignmentsAndEnvironment) {
  struct {
    const char* line;
    int rc;
  } cases[] = {{"x=1", 0}, {"x=", -12}, {"=x", -12}, {"x=1=2", -12}, {"x y=1", -12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    int rc = 99;
    run(c.line, &rc);
    EXPECT_EQ(rc, c.rc);
  }
  char v[64];
  ASSERT_EQ(env_get("x", v, sizeof(v)), 0);
  EXPECT_STREQ(v, "1");
  EXPECT_NE(run("env").find("x=1\n"), std::string::npos);
  EXPECT_EQ(run("unset x"), "");
  EXPECT_EQ(env_get("x", v, sizeof(v)), -1);
  int rc = 0;
  EXPECT_EQ(run("unset", &rc), "unsetenv: Too few arguments\n");
  EXPECT_EQ(rc, -1);
  run("unset NOPE", &rc);
  EXPECT_EQ(rc, 0);
}

TEST_F(Shell, AliasesListInBucketOrderAndExpandOnce) {
  // Bucket = (16 * first byte + sum of bytes) mod 39.
  EXPECT_EQ(run("alias"),
            "e='exit'\ns='show'\nc='call'\nq='quit'\na='alias'\nsc='show config'\nsd='show dvar'\n"
            "si='show info'\nsl='show llog'\nsm='show memory'\n");
  int rc = 0;
  EXPECT_EQ(run("alias ll='echo hi'", &rc), "");
  EXPECT_EQ(run("ll there"), "hi there\n");
  EXPECT_EQ(run("alias ll"), "ll='echo hi'\n");
  EXPECT_EQ(run("alias zz", &rc), "zz not found\n");
  EXPECT_EQ(rc, 1);
  run("alias echo='echo x'");
  EXPECT_EQ(run("echo y"), "x y\n");  // the expanded text is not expanded again
  EXPECT_EQ(run("unalias zz", &rc), "zz not found\n");
  EXPECT_EQ(rc, 1);
  run("unalias -a", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(run("alias"), "");
  run("s info", &rc);
  EXPECT_EQ(rc, -12);
}

TEST_F(Shell, EchoOptionsAndEscapes) {
  struct {
    const char* line;
    std::string out;
  } cases[] = {
      {"echo -n a", "a"},
      {"echo -x a", "-x a\n"},
      {"echo - a", "- a\n"},
      {"echo -e 'a\\tb'", "a\tb\n"},
      {"echo 'a\\tb'", "a\\tb\n"},
      {"echo -e 'a\\cb'", "ab"},
      {"echo -e '\\101\\0102'", "A\b2\n"},
      {"echo -e '\\q'", "\\q\n"},
      {"echo -neE 'a\\tb'", "a\\tb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(run(c.line), c.out);
  }
  int rc = 0;
  EXPECT_EQ(run("echo -h", &rc), "echo [opt] [string|var]...\nEcho the STRING(s) to output\n\t-h Display this help\n");
  EXPECT_EQ(rc, 1);
}

TEST_F(Shell, HelpListsEveryCommand) {
  std::string h = run("help");
  EXPECT_EQ(h.substr(0, h.find('\n', h.find('\n') + 1) + 1),
            "show      \tShow the status of the program\nset       \tSet public options\n");
  EXPECT_NE(h.find("?         \tSynonym for `help'\n\nFor more information, type 'help command' for each "
                   "command.\ne.g. help pwd\n"),
            std::string::npos);
  struct {
    const char* line;
    const char* out;
  } usage[] = {
      {"help pwd", "pwd\nPrint working directory\n\t-h Display this help\n"},
      {"help unset", "unset [var ...]\nCancel environment variable\n\t-h Display this help\n"},
      {"help source", "source [opt] [file]...\nExec commands from file\n-h: Display this help\n"},
      {"help system2", "system2 \"cmd|cmd2|cmd3\"\nExecute a shell command\n-h: Display this help\n"},
      {"help system3", "system3 \"cmd|cmd2|cmd3\"\nExecute a quick shell command\n-h: Display this help\n"},
      {"help show", "error: The show variable '-h' does not exist\n"},
      {"call nope", "error: The call func 'nope' does not exist\n"},
      {"show nope", "error: The show variable 'nope' does not exist\n"},
  };
  for (const auto& c : usage) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(run(c.line), c.out);
  }
}

TEST_F(Shell, RegistriesThroughShowSetCall) {
  std::string info = run("show info");
  EXPECT_NE(info.find("cpu_endian=little\n"), std::string::npos);
  EXPECT_NE(info.find("log_level="), std::string::npos);
  int rc = 0;
  EXPECT_EQ(run("set log.level dbg", &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_NE(run("show dvar").find("log.level=dbg\n"), std::string::npos);
  run("set log.level bogus", &rc);
  EXPECT_LT(rc, 0);
  run("set log.level info", &rc);
  EXPECT_NE(run("set").find("set log.level [verb|dbg|info|noti|warn|err|crit] -- Set log output level\n"),
            std::string::npos);
}

TEST_F(Shell, ProcessEndingTestsAreRefusedOffTheConsole) {
  for (const char* f : {"kill", "null", "thread_except"}) {
    SCOPED_TRACE(f);
    int rc = 0;
    std::string line = std::string("call ") + f;
    EXPECT_EQ(run(line.c_str(), &rc), std::string("error: call ") + f + " only runs on the console\n");
    EXPECT_EQ(rc, -1);
  }
}

TEST_F(Shell, SourceRunsFilesAndStopsRunawayNesting) {
  qv_test::temp_dir dir;
  std::string self = dir.path() + "/self.sh";
  ASSERT_TRUE(qv_test::write_file(self, "echo in\nsource " + self + "\n"));
  auto ctx = std::make_unique<libsh_ctx>();
  str_tbuf* tb = str_tbuf_new();
  libsh_text_ctx_init(ctx.get(), tb);
  EXPECT_EQ(libsh_exec_line(ctx.get(), ("source " + self).c_str()), 0);
  std::string all(tb->data, static_cast<size_t>(tb->len));
  size_t ins = 0;
  for (size_t p = all.find("in\n"); p != std::string::npos; p = all.find("in\n", p + 1)) ++ins;
  EXPECT_EQ(ins, 8u);
  EXPECT_NE(all.find("source: nested too deep (at most 8 levels)\n"), std::string::npos);
  str_tbuf_free(tb);
  int rc = 0;
  EXPECT_EQ(run("source /nonexistent/x", &rc), "open:[/nonexistent/x] error:No such file or directory\n");
  EXPECT_EQ(rc, -1);
}

// A TCP-style session over a socket pair: CR LF output, blanks dropped at the end of each piece,
// one marker per line (also for lines that ran no command), "q" ends only the session.
TEST_F(Shell, NetSessionAnswersEveryLineWithAMarker) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto ctx = std::make_unique<libsh_ctx>();
  net_handle nc{};
  ASSERT_EQ(libsh_loop_ctx_init(ctx.get(), &nc, NET_MODE, reinterpret_cast<void*>(static_cast<uint64_t>(sv[0]) + 1)), 0);
  std::thread t([&] { EXPECT_EQ(libsh_loop_imp(ctx.get()), 0); });
  const char input[] = "echo a b\nz=1\n# note\necho 'x\nq\n";
  ASSERT_EQ(write(sv[1], input, sizeof(input) - 1), static_cast<ssize_t>(sizeof(input) - 1));
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(sv[1], buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  t.join();
  close(sv[1]);
  EXPECT_EQ(got, std::string("ab\r\n\0\0\0\0\0\0", 10));
}

TEST_F(Shell, TwoSessionsShareAliasesAndEnvironmentSafely) {
  auto hammer = [](int id) {
    for (int i = 0; i < 300; ++i) {
      std::string n = "v" + std::to_string(id);
      run(("alias " + n + "='echo " + std::to_string(i) + "'").c_str());
      run(n.c_str());
      run("alias");
      run("unalias -a");
      run((n + "=" + std::to_string(i)).c_str());
      run("env");
      run(("unset " + n).c_str());
    }
  };
  std::thread a(hammer, 1);
  std::thread b(hammer, 2);
  a.join();
  b.join();
  SUCCEED();
}

// Takes a heap text handed out by the pipeline engines.
std::string take(char* text) {
  std::string s = text != nullptr ? text : "<null>";
  os_free(text);
  return s;
}

TEST_F(Shell, System2RunsHostPipelines) {
  struct {
    const char* pipeline;
    int rc;
    const char* out;
    const char* err;  // a part of the error text
  } cases[] = {
      {"printf 'hi\\n' | tr a-z A-Z", 0, "HI\n", "<null>"},
      {"printf 'a|b'", 0, "a|b", "<null>"},
      {"sh -c 'echo e >&2; exit 3'", 3, "<null>", "e\n"},
      // An item naming a shell command is handed to the command-line client.
      {"help", 127, "<null>", "vodi"},
      {"echo 'a", -1, "<null>", "<null>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pipeline);
    char* out = nullptr;
    char* err = nullptr;
    EXPECT_EQ(libsh_system2(c.pipeline, &out, &err), c.rc);
    const std::string o = take(out);
    const std::string e = take(err);
    EXPECT_EQ(o, c.out) << e;
    EXPECT_NE(e.find(c.err), std::string::npos) << e;
  }
  int rc = -1;
  EXPECT_EQ(run("system2", &rc), "system2 \"cmd|cmd2|cmd3\"\nExecute a shell command\n-h: Display this help\n");
  EXPECT_EQ(rc, 1);
  // The host's output goes to the process's own standard output, not into the session.
  EXPECT_EQ(run("system2 \"printf x | false\"", &rc), "");
  EXPECT_EQ(rc, 1);
}

// Application commands that work on the standard streams, as system3 items do.
int app_emit(libsh_ctx*, int argc, char** argv) {
  (void)qvprintf(qv_stdout, "%s\n", argc > 1 ? argv[1] : "");
  (void)qvputs("warn\n", qv_stderr);
  return 0;
}

int app_upcase(libsh_ctx*, int, char**) {
  char line[256];
  while (qvgets(line, sizeof(line), qv_stdin) != nullptr) {
    for (char* p = line; *p != 0; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    (void)qvputs(line, qv_stdout);
  }
  return 0;
}

int app_fail(libsh_ctx*, int, char**) { return 5; }

constexpr libsh_cmd kAppCmds[] = {
    {.name = "emit", .handler = app_emit, .completer = nullptr, .help = "Write a word"},
    {.name = "upcase", .handler = app_upcase, .completer = nullptr, .help = "Upper-case the input"},
    {.name = "fail", .handler = app_fail, .completer = nullptr, .help = "Fail with 5"},
    {.name = nullptr, .handler = nullptr, .completer = nullptr, .help = nullptr},
};

TEST_F(Shell, System3PipesShellCommandsThroughTheStandardStreams) {
  ASSERT_EQ(libsh_set_app_cmds(kAppCmds), 0);
  str_tbuf* tb = str_tbuf_new();
  ASSERT_NE(tb, nullptr);
  auto ctx = std::make_unique<libsh_ctx>();
  memset(ctx.get(), 0, sizeof(*ctx));
  libsh_text_ctx_init(ctx.get(), tb);
  struct {
    const char* pipeline;
    const char* input;
    int rc;
    const char* out;
    const char* err;
  } cases[] = {
      {"emit abc", nullptr, 0, "abc\n", "warn\n"},
      // Each item's output is the next one's input; the error text is only the last item's.
      {"emit abc | upcase", nullptr, 0, "ABC\n", "<null>"},
      {"upcase", "one\ntwo\n", 0, "ONE\nTWO\n", "<null>"},
      // An item must name a command, so a comment item stops the pipeline too.
      {"emit abc | # a comment", nullptr, -1, "<null>", "<null>"},
      {"fail | emit x", nullptr, 5, "<null>", "<null>"},
      {"emit x | nosuch", nullptr, -1, "<null>", "<null>"},
      {"emit 'a", nullptr, -1, "<null>", "<null>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pipeline);
    char* out = nullptr;
    char* err = nullptr;
    EXPECT_EQ(libsh_system3(ctx.get(), c.pipeline, c.input, &out, &err), c.rc);
    EXPECT_EQ(take(out), c.out);
    EXPECT_EQ(take(err), c.err);
  }
  str_tbuf_free(tb);
  // What a command prints through the session goes to the session, not into the pipeline.
  tb = str_tbuf_new();
  ASSERT_NE(tb, nullptr);
  libsh_text_ctx_init(ctx.get(), tb);
  char* out = nullptr;
  char* err = nullptr;
  EXPECT_EQ(libsh_system3(ctx.get(), "echo to-session", nullptr, &out, &err), 0);
  EXPECT_EQ(take(out), "<null>");
  EXPECT_EQ(take(err), "<null>");
  EXPECT_STREQ(str_tbuf_get(tb), "to-session\n");
  str_tbuf_free(tb);
  ASSERT_EQ(libsh_set_app_cmds(nullptr), 0);
}

std::atomic<int> g_exit_calls{0};
void count_exit() { ++g_exit_calls; }

TEST_F(Shell, QExitsOnTheConsoleAndQuitsElsewhere) {
  ASSERT_EQ(libsh_set_exit_proc(count_exit), 0);
  g_exit_calls = 0;
  EXPECT_EQ(run("q"), "");
  EXPECT_EQ(g_exit_calls, 0);
  EXPECT_EQ(run("e"), "");
  EXPECT_EQ(g_exit_calls, 1);
  // The console loop over a "-x" text: "q" is "exit", so the line after it never runs.
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer cannot start the forked child's signal thread";
#endif
  QV_SKIP_FORK_THEN_THREAD_UNDER_EMULATOR();
  const qv_test::child_result r = qv_test::run_child([](int) {
    (void)libsh_set_exit_proc([] { (void)!write(1, "[exit-proc]", 11); });
    (void)libsh_stdio_loop_cmds("echo before;q;echo after");
    (void)!write(1, "[loop-ended]", 12);
  });
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("before\r\n"), std::string::npos) << r.output;
  // Each command ends with its NUL marker on the console as elsewhere.
  EXPECT_NE(r.output.find("[exit-proc]"), std::string::npos) << r.output;
  EXPECT_LT(r.output.find("[exit-proc]"), r.output.find("[loop-ended]")) << r.output;
  EXPECT_EQ(r.output.find("after"), std::string::npos) << r.output;
  ASSERT_EQ(libsh_set_exit_proc(nullptr), 0);
}

TEST_F(Shell, CompletionTable) {
  auto lc = std::make_unique<lineedit_completions>();
  struct {
    const char* line;
    std::vector<std::string> words;
    std::vector<uint32_t> colors;  // of the words, when given
  } cases[] = {
      {"sh", {"show"}, {132}},
      {"s", {"show", "set", "source", "system2", "system3"}, {132, 132, 135, 135, 135}},
      {"e", {"echo", "env", "exit"}, {132, 135, 135}},
      {"set log.level ", {"verb", "dbg", "info", "noti", "warn", "err", "crit"}, {134, 134}},
      {"set log.lev", {"log.level"}, {134}},
      {"set log.level w", {"warn"}, {134}},
      {"show ll", {"llog"}, {134}},
      {"call tl", {"tlog"}, {134}},
      {"zz", {}, {}},
      {"echo sh", {}, {}},
      {"set log.level warn ", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    memset(lc.get(), 0, sizeof(*lc));
    libsh_complete(c.line, lc.get());
    std::vector<std::string> got(lc->words, lc->words + lc->count);
    EXPECT_EQ(got, c.words);
    for (size_t i = 0; i < c.colors.size() && i < got.size(); ++i) {
      EXPECT_EQ(lc->word_color[i], c.colors[i]) << got[i];
    }
  }
  // Command names come with their help texts, coloured cyan and white by table row.
  memset(lc.get(), 0, sizeof(*lc));
  libsh_complete("", lc.get());
  ASSERT_EQ(lc->count, 16);
  EXPECT_STREQ(lc->helps[0], "Show the status of the program");
  EXPECT_STREQ(lc->words[15], "?");
  for (int i = 0; i < 16; ++i) EXPECT_EQ(lc->help_color[i], i % 2 == 0 ? 7u : 8u) << i;
}

}  // namespace
