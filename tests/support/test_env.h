// The environment every test program runs in, and with it every shell, tool and daemon a test
// starts: nothing of the host account's profile, history or settings reaches them, whoever runs
// the suite. main() of the test programs enters it once, before the platform starts:
//   - HOME is a new directory of the program's own with empty startup files (bash's, sh's,
//     readline's), removed when the program ends; a shell's history goes there too;
//   - the account's own home (the passwd entry's, which a login-style start goes by rather than
//     HOME) shows that same directory: where the program may, it takes a mount namespace of its
//     own (mounts made there never reach the host) and binds the directory over the home; when
//     the suite itself lives there (a clone in one's home), only the home's startup files that
//     exist are covered, each by the empty one;
//   - the variables are only PATH (fixed below), LC_ALL=C, HOME, QV_TEST_HOME (the directory
//     again, the mark that the environment is set up) and the ones the suite itself passes
//     (QV_*, GTEST_*, the sanitizers' *SAN_OPTIONS); proxies, locales, certificate bundles and
//     shell settings of whoever started ctest are dropped.
// A program started with QV_TEST_HOME already set (a test program a test starts, a death test's
// re-run) keeps what it was given: its parent set the environment up, and may have changed HOME
// for it on purpose. tests/support/test_env.py does the same for Python programs run by ctest.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace qv_test {

// The search path of every program the tests start: Debian's own folders only, so no tool or
// interpreter shim installed elsewhere on the host stands in for the packaged one.
inline constexpr const char* kTestPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// Startup and history files a shell or line reader may look for in its home: present and empty.
inline constexpr const char* kTestHomeFiles[] = {".bashrc",      ".bash_profile", ".bash_login",
                                                 ".bash_logout", ".profile",      ".inputrc",
                                                 ".bash_history"};

// Variables passed on from the caller's environment: the suite's own and its tools' settings.
inline bool test_env_keeps(const char* entry) {
  static constexpr const char* kPrefixes[] = {"QV_", "GTEST_"};
  for (const char* p : kPrefixes) {
    if (std::strncmp(entry, p, std::strlen(p)) == 0) return true;
  }
  const char* eq = std::strchr(entry, '=');
  const std::string name = eq != nullptr ? std::string(entry, eq) : std::string(entry);
  static constexpr const char kSanOptions[] = "SAN_OPTIONS";
  return name.size() > sizeof kSanOptions - 1 &&
         name.compare(name.size() - (sizeof kSanOptions - 1), std::string::npos, kSanOptions) == 0;
}

// The environment for a test program whose home is home: the entries of from that are passed
// on, in their order, then the fixed ones.
inline std::vector<std::string> test_env_entries(char** from, const std::string& home) {
  std::vector<std::string> env;
  for (char** e = from; e != nullptr && *e != nullptr; ++e) {
    if (test_env_keeps(*e) && std::strncmp(*e, "QV_TEST_HOME=", 13) != 0) env.emplace_back(*e);
  }
  env.push_back(std::string("PATH=") + kTestPath);
  env.push_back("LC_ALL=C");
  env.push_back("HOME=" + home);
  env.push_back("QV_TEST_HOME=" + home);
  return env;
}

namespace test_env_detail {

inline std::string& home_dir() {
  static std::string dir;
  return dir;
}
inline pid_t& home_owner() {
  static pid_t pid = 0;
  return pid;
}

inline int remove_entry(const char* p, const struct stat*, int, struct FTW*) { return remove(p); }

// The directory goes with the program that made it; a forked child's exit leaves it alone.
inline void remove_home() {
  if (home_owner() == getpid() && !home_dir().empty()) {
    nftw(home_dir().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  }
}

// The real path of p, or "" when it does not resolve.
inline std::string real_path(const char* p) {
  if (p == nullptr || *p == '\0') return "";
  char* r = realpath(p, nullptr);
  if (r == nullptr) return "";
  std::string out = r;
  free(r);
  return out;
}

// Whether what the suite runs from (its sources, its build, this program, the working
// directory) lies inside dir, which then cannot be covered whole.
inline bool suite_inside(const std::string& dir) {
  char cwd[4096];
  for (const std::string& p :
       {real_path(std::getenv("QV_SOURCE_DIR")), real_path(std::getenv("QV_BINARY_DIR")),
        real_path("/proc/self/exe"), real_path(getcwd(cwd, sizeof cwd))}) {
    if (!p.empty() && (p == dir || p.rfind(dir + "/", 0) == 0)) return true;
  }
  return false;
}

// Binds home over the account's home directory (or its startup files, see the top) in a mount
// namespace of this process's own. The namespace's mounts are made slaves first: nothing mounted
// here ever propagates to the host. False (and nothing changed) where the program may not or the
// account has no home to cover.
inline bool cover_account_home(const std::string& home) {
  const passwd* pw = getpwuid(geteuid());
  if (pw == nullptr || pw->pw_dir == nullptr) return false;
  const std::string account_home = real_path(pw->pw_dir);
  struct stat st {};
  if (account_home.empty() || account_home == "/" || stat(account_home.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return false;
  }
  const bool whole = !suite_inside(account_home);
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return false;
  if (whole) return mount(home.c_str(), account_home.c_str(), nullptr, MS_BIND, nullptr) == 0;
  bool ok = true;
  for (const char* name : kTestHomeFiles) {
    const std::string target = account_home + "/" + name;
    if (stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ok = mount((home + "/" + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0 && ok;
  }
  return ok;
}

}  // namespace test_env_detail

// The test program's home ("" before enter_test_env, or the inherited one).
inline std::string test_home() {
  const char* h = std::getenv("QV_TEST_HOME");
  return h != nullptr ? h : "";
}

// How the account's home shows the test home in this process (the top comment): whole (the home
// is the test home), per_file (every startup file the home has is the test home's; the suite
// lives inside the home), or none (the program may not take a mount namespace, or a mount
// failed: the host's files show). paths, when given, gets what the cover lies over: the home
// itself, or each startup file it has.
enum class home_cover { whole, per_file, none };

inline home_cover account_home_cover(std::vector<std::string>* paths = nullptr) {
  std::vector<std::string> over;
  home_cover form = home_cover::none;
  const passwd* pw = getpwuid(geteuid());
  const std::string home = test_home();
  struct stat a {}, h {};
  if (pw != nullptr && pw->pw_dir != nullptr && !home.empty() && stat(pw->pw_dir, &a) == 0 &&
      stat(home.c_str(), &h) == 0) {
    const std::string account_home = pw->pw_dir;
    if (a.st_dev == h.st_dev && a.st_ino == h.st_ino) {
      form = home_cover::whole;
      over.push_back(account_home);
    } else {
      form = home_cover::per_file;
      for (const char* name : kTestHomeFiles) {
        const std::string target = account_home + "/" + name;
        struct stat t {}, mine {};
        if (stat(target.c_str(), &t) != 0 || !S_ISREG(t.st_mode)) continue;
        if (stat((home + "/" + name).c_str(), &mine) != 0 || t.st_dev != mine.st_dev ||
            t.st_ino != mine.st_ino) {
          form = home_cover::none;
          over.clear();
          break;
        }
        over.push_back(target);
      }
    }
  }
  if (paths != nullptr) *paths = over;
  return form;
}

// Sets the process up as the file's top comment says. Run it first thing in main(), while the
// process has one thread (the mount namespace is taken by the calling thread). A directory that
// cannot be made stops the program: the tests would run on the host's settings.
inline void enter_test_env() {
  const char* inherited = std::getenv("QV_TEST_HOME");
  if (inherited != nullptr && *inherited != '\0') return;
  char tmpl[] = "/tmp/qv_home_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("test_env: mkdtemp");
    std::abort();
  }
  const std::string home = tmpl;
  for (const char* name : kTestHomeFiles) {
    const int fd = open((home + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::perror("test_env: startup file");
      std::abort();
    }
    close(fd);
  }
  test_env_detail::home_dir() = home;
  test_env_detail::home_owner() = getpid();
  std::atexit(test_env_detail::remove_home);

  const std::vector<std::string> env = test_env_entries(environ, home);
  clearenv();
  for (const std::string& e : env) {
    const size_t eq = e.find('=');
    (void)setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
  }
  (void)test_env_detail::cover_account_home(home);
}

// One variable of the process's environment set to value while the object lives, for what the
// test starts meanwhile (a daemon from another folder, with other sanitizer options or another
// loader path); then put back as it was, or removed again where it was not set.
class env_scope {
 public:
  env_scope(const char* name, const std::string& value) : name_(name) {
    const char* was = std::getenv(name);
    had_ = was != nullptr;
    if (had_) was_ = was;
    (void)setenv(name, value.c_str(), 1);
  }
  ~env_scope() {
    if (had_) {
      (void)setenv(name_.c_str(), was_.c_str(), 1);
    } else {
      (void)unsetenv(name_.c_str());
    }
  }
  env_scope(const env_scope&) = delete;
  env_scope& operator=(const env_scope&) = delete;

 private:
  std::string name_;
  std::string was_;
  bool had_ = false;
};

}  // namespace qv_test
