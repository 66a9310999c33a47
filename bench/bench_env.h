// The environment of a benchmark run and of every program it starts (outside tools, servers,
// the daemon, our own sides run as processes): a home directory of the run's own whose start-up
// files are empty, a fixed PATH and LC_ALL=C. Nothing of the host account's profile, history or
// settings is read, so a figure never includes what a shell's start-up happens to do.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/test_env.h"

extern char** environ;

namespace qv_bench {

// The search path and the empty start-up files are the test suite's own (support/test_env.h).
using qv_test::kTestHomeFiles;
using qv_test::kTestPath;

// The run's home directory "<TMPDIR or /tmp>/qv_bench_home_XXXXXX", made on first use with
// every start-up file empty, removed when the program ends.
class bench_home {
 public:
  static const std::string& path() {
    static bench_home h;
    return h.dir_;
  }

 private:
  bench_home() {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp != nullptr ? tmp : "/tmp") + "/qv_bench_home_XXXXXX";
    if (mkdtemp(t.data()) == nullptr) return;
    dir_ = t;
    for (const char* f : kTestHomeFiles) {
      const int fd = ::open((dir_ + "/" + f).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                            0644);
      if (fd >= 0) ::close(fd);
    }
  }
  ~bench_home() {
    if (dir_.empty()) return;
    for (const char* f : kTestHomeFiles) (void)::unlink((dir_ + "/" + f).c_str());
    (void)::rmdir(dir_.c_str());
  }
  std::string dir_;
};

// Gives this process, and so every program it starts, the controlled environment: of the
// caller's environment only the run's own settings (QV_*) and TMPDIR stay; HOME is the run's
// home, PATH kTestPath, LC_ALL C, USER and LOGNAME the account's name, SHELL /bin/sh.
inline void controlled_env() {
  std::vector<std::pair<std::string, std::string>> keep;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    const std::string name(*e, static_cast<size_t>(eq - *e));
    if (name.rfind("QV_", 0) == 0 || name == "TMPDIR") keep.emplace_back(name, eq + 1);
  }
  const std::string home = bench_home::path();
  const passwd* pw = getpwuid(geteuid());
  const std::string user = pw != nullptr ? pw->pw_name : "root";
  (void)clearenv();
  for (const auto& [k, v] : keep) (void)setenv(k.c_str(), v.c_str(), 1);
  (void)setenv("HOME", home.c_str(), 1);
  (void)setenv("PATH", kTestPath, 1);
  (void)setenv("LC_ALL", "C", 1);
  (void)setenv("USER", user.c_str(), 1);
  (void)setenv("LOGNAME", user.c_str(), 1);
  (void)setenv("SHELL", "/bin/sh", 1);
}

// The argv that runs args with the account's home directory replaced by the run's home in a
// mount namespace of its own (root only: "unshare -m" and a bind mount), for servers whose
// sessions start the account's shell in its home (sshd): the shell then reads the run's empty
// start-up files. Without root args are returned unchanged and *controlled is false.
inline std::vector<std::string> with_bench_home(const std::vector<std::string>& args,
                                                bool* controlled) {
  const passwd* pw = getpwuid(geteuid());
  *controlled = geteuid() == 0 && pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0';
  if (!*controlled) return args;
  std::vector<std::string> out = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh",
                                  "-c", "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"",
                                  "sh", bench_home::path(), pw->pw_dir};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

}  // namespace qv_bench
