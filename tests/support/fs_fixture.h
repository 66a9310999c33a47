// File-system helpers of the tests: a fresh temporary directory removed with everything in it
// (by the C library's tree walk, not the code under test), a whole-file writer and reader, a
// captured child command, a small tmpfs mount for device and full-disk cases, and a loop device
// over an image. Every test uses these rather than its own copies.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "libpal/env/pl_owner.h"

extern char** environ;

namespace qv_test {

inline int rm_entry(const char* p, const struct stat*, int, struct FTW*) {
  return remove(p);
}

// A directory under /tmp that lives as long as the object. A directory that cannot be made
// stops the test program: an empty path would send the test's files to the root directory.
class temp_dir {
 public:
  temp_dir() {
    char tmpl[] = "/tmp/qv_test_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      std::perror("temp_dir: mkdtemp");
      std::abort();
    }
    path_ = tmpl;
  }
  ~temp_dir() { nftw(path_.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT); }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A tmpfs of the given size mounted on a new directory; unmounted when the object goes.
class tmpfs_mount {
 public:
  tmpfs_mount(const std::string& where, const char* size) : path_(where) {
    if (mkdir(where.c_str(), 0755) != 0) return;
    const std::string opts = std::string("size=") + size;
    ok_ = mount("tmpfs", where.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~tmpfs_mount() {
    if (ok_) umount2(path_.c_str(), MNT_DETACH);
    rmdir(path_.c_str());
  }
  tmpfs_mount(const tmpfs_mount&) = delete;
  tmpfs_mount& operator=(const tmpfs_mount&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

// Reads the descriptor to its end; false on a read error.
inline bool read_to_end(int fd, std::string* out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

// Creates or truncates the file (mode 0644) and writes data; true when all of it was written.
inline bool write_file(const std::string& path, const std::string& data) {
  qv::unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return false;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return fd.close() == 0;
}

// The whole file; empty when it cannot be opened.
inline std::string read_file(const std::string& path) {
  std::string out;
  qv::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd) (void)read_to_end(fd.get(), &out);
  return out;
}

inline bool exists_nofollow(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// A double-NUL name list: every item with its NUL, then one more.
inline std::string zz(std::initializer_list<const char*> items) {
  std::string s;
  for (const char* i : items) {
    s += i;
    s.push_back('\0');
  }
  s.push_back('\0');
  return s;
}

// Spawn attributes for an outside program: the test program keeps the stop signals blocked and
// SIGPIPE ignored, while a tool starts with nothing blocked and SIGPIPE at its default.
class tool_spawn_attr {
 public:
  tool_spawn_attr() {
    posix_spawnattr_init(&attr_);
    sigset_t none, pipe_only;
    sigemptyset(&none);
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &pipe_only);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~tool_spawn_attr() { posix_spawnattr_destroy(&attr_); }
  tool_spawn_attr(const tool_spawn_attr&) = delete;
  tool_spawn_attr& operator=(const tool_spawn_attr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

inline std::vector<char*> argv_of(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Debian's interpreter, whose modules the deps script installs; a version manager's shim on the
// search path would cost about a second of start-up per run. "python3" where it is missing.
inline const char* python3() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Runs the argument vector (the program searched on the path; no shell unless args names one)
// with its standard output captured and its standard error sent to /dev/null. The exit status
// goes to *status: -1 when the program could not start or died of a signal.
inline std::string run_capture(const std::vector<std::string>& args, int* status = nullptr) {
  if (status != nullptr) *status = -1;
  int pfd[2];
  if (args.empty() || pipe2(pfd, O_CLOEXEC) != 0) return "";
  qv::unique_fd rd(pfd[0]);
  qv::unique_fd wr(pfd[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = argv_of(args);
  tool_spawn_attr attr;
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  wr.reset();
  std::string out;
  if (rc != 0) return out;
  (void)read_to_end(rd.get(), &out);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return out;
  }
  if (status != nullptr && WIFEXITED(st)) *status = WEXITSTATUS(st);
  return out;
}

// An outside program (a server, a proxy) running in the background for one test, its output
// sent to /dev/null; ended with SIGTERM and reaped when the owner goes. With hold_stdin its
// standard input is a pipe kept open until then (for tools that stop at end of input), else
// /dev/null. pid() is -1 when it could not start.
class background {
 public:
  explicit background(const std::vector<std::string>& args, bool hold_stdin = false) {
    std::vector<char*> argv = argv_of(args);
    qv::unique_fd in_r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int in[2];
    if (hold_stdin && pipe2(in, O_CLOEXEC) == 0) {
      in_r.reset(in[0]);
      stdin_w_.reset(in[1]);
      posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    tool_spawn_attr attr;
    if (posix_spawnp(&pid_, argv[0], &fa, attr.get(), argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~background() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  background(const background&) = delete;
  background& operator=(const background&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  qv::unique_fd stdin_w_;
};

// A loop device over an image file (losetup, needs root) that is detached when it goes.
class loop_dev {
 public:
  loop_dev(const std::string& image, int sector_size) {
    int st = -1;
    std::string out = run_capture(
        {"losetup", "--sector-size", std::to_string(sector_size), "-f", "--show", image}, &st);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (st != 0 || out.empty()) {
      reason_ = "losetup failed (status " + std::to_string(st) + "; needs root and /dev/loop*)";
      return;
    }
    path_ = out;
  }
  ~loop_dev() { release(); }
  loop_dev(const loop_dev&) = delete;
  loop_dev& operator=(const loop_dev&) = delete;
  // Keeps the device open from outside until release, as a udev probe or a monitor does, so
  // that no close of the code under test is the device's last.
  bool hold() {
    other_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    return static_cast<bool>(other_);
  }
  void release() {
    other_.reset();
    if (path_.empty()) return;
    (void)run_capture({"losetup", "-d", path_});
    path_.clear();
  }
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
  qv::unique_fd other_;
};

}  // namespace qv_test
