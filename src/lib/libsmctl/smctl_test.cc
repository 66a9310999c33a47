#include "libsmctl/smctl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/env/clock.h"
#include "support/emulator.h"
#include "support/fs_fixture.h"
#include "support/time_bound.h"
#include "support/wait_until.h"

namespace {

using qv_test::read_file;
using qv_test::temp_dir;
using qv_test::write_file;

// A stand-in smartctl that prints its words, each followed by "|", and notes its run in a file.
std::string stub(const std::string& note, const std::string& body = "printf '%s|' \"$@\"\n") {
  return "#!/bin/sh\necho run >> " + note + "\n" + body;
}

bool put_program(const std::string& path, const std::string& text, mode_t mode = 0755) {
  return write_file(path, text) && chmod(path.c_str(), mode) == 0;
}

int accept_any(void*, const char*, pl_errp*) { return 1; }
int refuse_all(void*, const char* dev, pl_errp* errp) {
  ERRP_SET(errp, VERR_PERMISSION_DENIED, "no [%s]", dev);
  return 0;
}

struct SmctlTest : ::testing::Test {
  void SetUp() override {
    exe_ = dir_.path() + "/";
    ASSERT_EQ(0, mkdir(dir_.sub("tool").c_str(), 0755));
    ASSERT_EQ(0, mkdir(dir_.sub("tool/smartctl").c_str(), 0755));
  }
  void TearDown() override { smctl_exit(); }
  // Runs the text with a 4096-byte output; the result, the output and the error record.
  int run(const char* args, std::string* out, pl_errp* err, uint32_t deadline = 5000,
          smctl_dev_check check = accept_any, size_t size = 4096) {
    std::string buf(size, 'x');
    size_t len = size;
    const int r = smctl_run_cmd_deadline(args, buf.data(), &len, err, check, nullptr, deadline);
    EXPECT_EQ(len, strlen(buf.c_str()) + 1);
    *out = buf.c_str();
    return r;
  }
  temp_dir dir_;
  std::string exe_;
};

// The places searched, in order; the working directory and relative search-path folders never,
// nor a program or folder that others may change.
TEST_F(SmctlTest, ResolvesTrustedProgramsOnly) {
  temp_dir cwd, bin, open_dir;
  const std::string note = dir_.sub("note");
  ASSERT_TRUE(put_program(cwd.sub("smartctl"), stub(note)));
  ASSERT_TRUE(put_program(bin.sub("smartctl"), stub(note)));
  ASSERT_EQ(0, chmod(open_dir.path().c_str(), 0777));
  ASSERT_TRUE(put_program(open_dir.sub("smartctl"), stub(note)));
  char keep[4096];
  ASSERT_NE(getcwd(keep, sizeof keep), nullptr);
  ASSERT_EQ(0, chdir(cwd.path().c_str()));
  // Nothing beside the executable, the search path relative or open to others.
  EXPECT_EQ(0, smctl_init_dirs(exe_.c_str(), (".:smartctl_dir:" + open_dir.path()).c_str()));
  std::string out;
  pl_errp err{};
  EXPECT_EQ(-1, run("-i", &out, &err));
  EXPECT_EQ(os_verr_get(ENOENT), err.code);
  EXPECT_FALSE(qv_test::exists_nofollow(note)) << "a program of the working directory ran";
  // Beside the executable: the tool folder first, then the folder itself, then the search path.
  ASSERT_TRUE(put_program(exe_ + "smartctl", stub(note)));
  ASSERT_TRUE(put_program(exe_ + "tool/smartctl/smartctl", stub(note)));
  EXPECT_EQ(3, smctl_init_dirs(exe_.c_str(), (".:" + bin.path()).c_str()));
  EXPECT_EQ(exe_ + "tool/smartctl/smartctl", smctl_program(0));
  EXPECT_EQ(exe_ + "smartctl", smctl_program(1));
  EXPECT_EQ(bin.sub("smartctl"), smctl_program(2));
  EXPECT_EQ(nullptr, smctl_program(3));
  // A program group or others may write is passed over.
  ASSERT_EQ(0, chmod((exe_ + "tool/smartctl/smartctl").c_str(), 0775));
  EXPECT_EQ(2, smctl_init_dirs(exe_.c_str(), bin.path().c_str()));
  EXPECT_EQ(exe_ + "smartctl", smctl_program(0));
  ASSERT_EQ(0, chdir(keep));
}

// The client's words: the allow-list, quotes grouping, the deleted separators, one device that the
// caller's check must accept.
TEST_F(SmctlTest, OnlyAllowedWordsReachTheProgram) {
  const std::string note = dir_.sub("note");
  ASSERT_TRUE(put_program(exe_ + "smartctl", stub(note)));
  ASSERT_EQ(1, smctl_init_dirs(exe_.c_str(), ""));
  struct row {
    const char* args;
    int code;  // 0: runs
    const char* out;
  };
  const row rows[] = {
      {"--smart=on -j -a /dev/sdz", 0, "--smart=on|-j|-a|/dev/sdz|"},
      {"-i \"/dev/disk y\"", 0, "-i|/dev/disk y|"},
      {"-l xerror,50 -d sat -H -A -x -c /dev/sdz", 0, "-l|xerror,50|-d|sat|-H|-A|-x|-c|/dev/sdz|"},
      {"-t force -t short /dev/sdz", 0, "-t|force|-t|short|/dev/sdz|"},
      {"-X /dev/sdz", 0, "-X|/dev/sdz|"},
      {"--scan", 0, "--scan|"},
      {"-a /dev/sdz;reboot", 0, "-a|/dev/sdzreboot|"},
      {"-a /dev/sdz; reboot", -2, ""},
      {"-a /dev/sdz && reboot", -2, ""},
      {"-s on /dev/sdz", -2, ""},
      {"-t rm /dev/sdz", -2, ""},
      {"-d", -2, ""},
      {"-l -a /dev/sdz", -2, ""},
      {"--device=/dev/sdz", -2, ""},
      {"", -2, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.args);
    std::string out;
    pl_errp err{};
    EXPECT_EQ(r.code == 0 ? 0 : -1, run(r.args, &out, &err));
    EXPECT_EQ(r.code, err.code) << err.msg;
    EXPECT_EQ(r.out, out);
  }
  const size_t runs = read_file(note).size();
  // A device the caller refuses, or any device without a check: nothing runs.
  std::string out;
  pl_errp err{};
  EXPECT_EQ(-1, run("-i /dev/sdz", &out, &err, 5000, refuse_all));
  EXPECT_EQ(-10, err.code);
  EXPECT_STREQ("no [/dev/sdz]", err.msg);
  EXPECT_EQ(-1, run("-i /dev/sdz", &out, &err, 5000, nullptr));
  EXPECT_EQ(-10, err.code);
  EXPECT_EQ(runs, read_file(note).size());
}

// The program's ends: error text, a hang past the deadline, a flood on standard error, an output
// larger than the buffer, a first program that cannot be started and one that prints nothing.
// The hang runs into a deadline of 600 ms; the others get one that no run of theirs reaches, so
// a busy machine never turns their result into a time-out.
TEST_F(SmctlTest, RunsUnderOneDeadline) {
  const std::string note = dir_.sub("note");
  const std::string second = dir_.sub("second");
  ASSERT_TRUE(put_program(exe_ + "smartctl", stub(second)));
  struct row {
    const char* name;
    std::string body;
    int ret;
    int code;
    const char* out;
    const char* err;
    uint32_t deadline_ms = static_cast<uint32_t>(qv_test::kWaitLimit.count());
  };
  const row rows[] = {
      {"error only", "echo 'Smartctl open device: /dev/sdz failed' >&2\nexit 2\n", -1, -1, "",
       "Smartctl open device: /dev/sdz failed"},
      {"hang", "exec sleep 30\n", -1, -40, "", "smartctl did not end within 600 ms", 600},
      {"flood", "head -c 102400 /dev/zero | tr '\\000' e >&2\necho fine\n", 0, 0, "fine\n", ""},
      {"too big", "head -c 8192 /dev/zero | tr '\\000' o\n", -1, -41, "",
       "output larger than the reply buffer"},
      {"silent", "exit 0\n", 0, 0, "", ""},
      {"silent failure", "exit 4\n", -1, -1, "", "exit status 4"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(put_program(exe_ + "tool/smartctl/smartctl", stub(note, r.body)));
    ASSERT_EQ(2, smctl_init_dirs(exe_.c_str(), ""));
    std::string out;
    pl_errp err{};
    const uint64_t t0 = os_clock_ms();
    EXPECT_EQ(r.ret, run("-a /dev/sdz", &out, &err, r.deadline_ms));
    if (r.code == -40) {
      QV_EXPECT_TIME_WITHIN(static_cast<double>(os_clock_ms() - t0),
                            qv_test::measured_sleep_ms(static_cast<int>(r.deadline_ms)));
    }
    EXPECT_EQ(r.code, err.code);
    EXPECT_EQ(r.out, out);
    EXPECT_STREQ(r.err, err.msg);
  }
  EXPECT_FALSE(qv_test::exists_nofollow(second)) << "the second program ran after the first";
  // A first program that cannot be executed: the next one answers. (Under a user-mode emulator
  // glibc's spawn sees a failed exec only as exit status 127.)
  if (qv_test::emulator() != nullptr) return;
  ASSERT_TRUE(put_program(exe_ + "tool/smartctl/smartctl", std::string("\x7f" "ELF junk", 8)));
  ASSERT_EQ(2, smctl_init_dirs(exe_.c_str(), ""));
  std::string out;
  pl_errp err{};
  EXPECT_EQ(0, run("-i /dev/sdz", &out, &err));
  EXPECT_EQ("-i|/dev/sdz|", out);
  EXPECT_TRUE(qv_test::exists_nofollow(second));
}

// A tool that hangs is ended at the deadline with everything it started: a background job of
// the tool is not left running.
TEST_F(SmctlTest, HangingToolLeavesNoChild) {
  const std::string pidf = dir_.sub("child");
  ASSERT_TRUE(put_program(exe_ + "tool/smartctl/smartctl",
                          stub(dir_.sub("note"), "sleep 303 & echo $! > " + pidf +
                                                     "\nexec sleep 30\n")));
  ASSERT_EQ(1, smctl_init_dirs(exe_.c_str(), ""));
  std::string out;
  pl_errp err{};
  EXPECT_EQ(-1, run("-a /dev/sdz", &out, &err, 600));
  EXPECT_EQ(-40, err.code);
  const std::string pid = read_file(pidf);
  ASSERT_FALSE(pid.empty());
  const std::string stat_path = "/proc/" + std::to_string(std::stoi(pid)) + "/stat";
  // Gone, or a zombie that its new parent has yet to collect.
  QV_EXPECT_EVENTUALLY([&] {
    const std::string st = read_file(stat_path);
    const size_t end = st.rfind(')');
    return end == std::string::npos || end + 2 >= st.size() || st[end + 2] == 'Z';
  }());
}

}  // namespace
