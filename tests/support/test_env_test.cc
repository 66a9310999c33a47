// The test programs' environment (test_env.h) seen from what they start: the variables, the
// startup files an interactive shell reads whether it goes by HOME or by the account, the mount
// that never reaches the host, and the Python helper building the same environment.
#include "support/test_env.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/fs_fixture.h"

namespace {

using qv_test::run_capture;
using qv_test::test_home;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Puts a startup file of the test home back to empty when the test ends.
class startup_file {
 public:
  startup_file(const std::string& name, const std::string& text)
      : path_(test_home() + "/" + name) {
    EXPECT_TRUE(qv_test::write_file(path_, text));
  }
  ~startup_file() { EXPECT_TRUE(qv_test::write_file(path_, "")); }
  startup_file(const startup_file&) = delete;
  startup_file& operator=(const startup_file&) = delete;

 private:
  std::string path_;
};

TEST(TestEnv, ProgramsSeeOnlyTheFixedAndPassedVariables) {
  const std::string home = test_home();
  ASSERT_FALSE(home.empty());
  int st = -1;
  const std::vector<std::string> env = lines_of(run_capture({"env"}, &st));
  ASSERT_EQ(0, st);
  for (const std::string& want : {std::string("PATH=") + qv_test::kTestPath,
                                  std::string("LC_ALL=C"), "HOME=" + home}) {
    EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
  }
  for (const std::string& e : env) {
    SCOPED_TRACE(e);
    EXPECT_TRUE(qv_test::test_env_keeps(e.c_str()) || e.rfind("PATH=", 0) == 0 ||
                e.rfind("LC_ALL=", 0) == 0 || e.rfind("HOME=", 0) == 0);
  }
  for (const char* name : qv_test::kTestHomeFiles) {
    struct stat s {};
    ASSERT_EQ(0, stat((home + "/" + name).c_str(), &s)) << name;
    EXPECT_EQ(0, s.st_size) << name;
  }
}

// An interactive bash reads the test home's startup file both when it goes by HOME and when it
// has none and takes the account's home from the passwd entry (as a login-style start does),
// whichever form the cover of the account's home takes: the whole home, or (a suite inside the
// home) each startup file the home has, so that a home without a .bashrc gives bash nothing to
// read. Only an account without the right to a mount namespace may have no cover.
TEST(TestEnv, InteractiveShellsReadTheTestHomeOnly) {
  startup_file rc(".bashrc", "echo read-the-test-home\n");
  const qv_test::home_cover cover = qv_test::account_home_cover();
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(nullptr, pw);
  struct stat st_rc {};
  const bool account_rc = stat((std::string(pw->pw_dir) + "/.bashrc").c_str(), &st_rc) == 0;
  struct row {
    const char* name;
    std::vector<std::string> args;
    bool by_account;
  } rows[] = {
      {"HOME", {"bash", "--noediting", "-i", "-c", "true"}, false},
      {"the account's home", {"env", "-u", "HOME", "bash", "--noediting", "-i", "-c", "true"}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string want = "read-the-test-home\n";
    if (r.by_account && cover == qv_test::home_cover::none) {
      EXPECT_NE(0u, geteuid()) << "the account's home has no cover";
      continue;
    }
    if (r.by_account && cover == qv_test::home_cover::per_file && !account_rc) want = "";
    int st = -1;
    EXPECT_EQ(want, run_capture(r.args, &st));
    EXPECT_EQ(0, st);
  }
}

// The cover's bind mounts (over the home, or over each startup file it has) live in the test
// program's namespace only: the program that started it (ctest, a shell) does not see them.
TEST(TestEnv, AccountHomeMountStaysInTheTestNamespace) {
  std::vector<std::string> points;
  if (qv_test::account_home_cover(&points) == qv_test::home_cover::none || points.empty()) {
    GTEST_SKIP() << "nothing of the account's home is covered here";
  }
  const std::string mine = qv_test::read_file("/proc/self/mountinfo");
  const std::string parent = "/proc/" + std::to_string(getppid());
  const std::string host = qv_test::read_file(parent + "/mountinfo");
  ASSERT_FALSE(host.empty());
  for (const std::string& p : points) {
    EXPECT_NE(std::string::npos, mine.find(" " + p + " ")) << p << "\n" << mine;
  }
  char self_ns[64] = {}, host_ns[64] = {};
  ASSERT_GT(readlink("/proc/self/ns/mnt", self_ns, sizeof self_ns - 1), 0);
  ASSERT_GT(readlink((parent + "/ns/mnt").c_str(), host_ns, sizeof host_ns - 1), 0);
  EXPECT_STRNE(self_ns, host_ns);
  // The home's name below /tmp: a mount of it would show it whether /tmp is a file system of
  // its own or not.
  EXPECT_EQ(std::string::npos, host.find(test_home().substr(4)));
}

// The Python programs' helper builds the same environment from the same one.
TEST(TestEnv, PythonHelperBuildsTheSameEnvironment) {
  std::vector<std::string> given = {
      "LANG=de_DE.UTF-8", "QV_SOURCE_DIR=/src", "http_proxy=http://proxy:3128",
      "GTEST_COLOR=no",   "ASAN_OPTIONS=a=1",   "UBSAN_OPTIONS=u=1",
      "SAN_OPTIONS=x",    "QV_TEST_HOME=/old",  "BASH_ENV=/etc/evil",
      "PATH=/opt/shims",  "HOME=/root"};
  std::vector<char*> from;
  for (std::string& g : given) from.push_back(g.data());
  from.push_back(nullptr);
  const std::vector<std::string> want = qv_test::test_env_entries(from.data(), "/h");
  EXPECT_EQ((std::vector<std::string>{"QV_SOURCE_DIR=/src", "GTEST_COLOR=no", "ASAN_OPTIONS=a=1",
                                      "UBSAN_OPTIONS=u=1", std::string("PATH=") + qv_test::kTestPath,
                                      "LC_ALL=C", "HOME=/h", "QV_TEST_HOME=/h"}),
            want);
  std::vector<std::string> args = {"env", "-i"};
  args.insert(args.end(), given.begin(), given.end());
  const char* src = std::getenv("QV_SOURCE_DIR");
  ASSERT_NE(nullptr, src);
  args.insert(args.end(), {qv_test::python3(), std::string(src) + "/tests/support/test_env.py",
                           "--entries", "/h"});
  int st = -1;
  EXPECT_EQ(want, lines_of(run_capture(args, &st)));
  EXPECT_EQ(0, st);
}

// A variable set for a scope is what a program started meanwhile sees; afterwards it holds its
// old value again, or is gone where it was not set.
TEST(TestEnv, ScopedVariableIsPutBackAsItWas) {
  constexpr const char* kName = "QV_ENV_SCOPE_TEST";
  for (const char* before : {static_cast<const char*>(nullptr), "old"}) {
    SCOPED_TRACE(before != nullptr ? before : "not set");
    if (before != nullptr) {
      ASSERT_EQ(0, setenv(kName, before, 1));
    } else {
      ASSERT_EQ(0, unsetenv(kName));
    }
    {
      const qv_test::env_scope scope(kName, "new");
      EXPECT_EQ("new\n", run_capture({"sh", "-c", std::string("echo \"$") + kName + "\""}));
    }
    const char* after = std::getenv(kName);
    EXPECT_STREQ(before, after);
  }
  ASSERT_EQ(0, unsetenv(kName));
}

}  // namespace
