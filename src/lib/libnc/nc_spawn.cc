// The shell's start: the plan resolved in the daemon (account, groups, program, arguments,
// directory), the fork with a child that only runs async-signal-safe calls before exec, the
// pseudo-terminal and pipe forms, and the output and wait threads.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <grp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libnc/internal/nc_int.h"
#include "liblog/liblog.h"
#include "libpal/env/clock.h"
#include "libpal/env/pl_border.h"
#include "libpal/os/os_proc_run.h"
#include "libpal/os/os_sig.h"
#include "libpal/os/os_thread.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_var.h"

namespace {

constexpr const char* TAG = "nc_srv";
// The output and wait threads look at the session's stop flag at least this often (ms).
constexpr int kSliceMs = 200;
// The most output one read takes (split into messages of NC_OUT_CHUNK bytes).
constexpr size_t kReadBatch = 16 * NC_OUT_CHUNK;

// What the child reports through its close-on-exec pipe before it ends or goes on: the step that
// failed and its errno. Nothing arrives when exec succeeds. STEP_NODIR is the one the child goes
// on after (where its account starts); STEP_CHDIR and STEP_START end it before anything runs.
enum child_step : int {
  STEP_CHDIR = 1,
  STEP_USER = 2,
  STEP_SETID = 3,
  STEP_EXEC = 4,
  STEP_NODIR = 5,
  STEP_START = 6,
};
struct child_note {
  int step;
  int err;
};

void note(int fd, int step, int err) {
  const child_note n{step, err};
  ssize_t w = write(fd, &n, sizeof n);
  (void)w;
}

// The child: from the fork to exec only async-signal-safe calls on what the plan prepared.
[[noreturn]] void child_run(const nc_child_plan& p, int in, int out, int err, bool pty,
                            int note_fd) {
  (void)setsid();
  if (pty) (void)ioctl(in, TIOCSCTTY, 0);
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
  // Nothing above 2 goes into the shell; the note pipe is close-on-exec.
  if (note_fd > 3) (void)close_range(3, static_cast<unsigned>(note_fd - 1), 0);
  (void)close_range(static_cast<unsigned>(note_fd + 1), ~0U, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)sigaction(sig, &dfl, nullptr);
  }
  (void)os_sig_child_mask();
  if (p.no_account) {
    note(note_fd, STEP_USER, ENOENT);
    _exit(127);
  }
  if (p.switch_user) {
    if (setgid(p.gid) != 0 || setgroups(p.groups.size(), p.groups.data()) != 0 ||
        setuid(p.uid) != 0) {
      note(note_fd, STEP_SETID, errno);
      _exit(127);
    }
  }
  // The shell starts where the account may go, entered as the account and never with root's
  // search right: its home when it can enter it, else "/"; never the folder the daemon entered for
  // itself, whose files a relative name or ".." would reach. The folder named is taken from there
  // (a relative one too): one that is not there leaves the shell at that start, one the account
  // may not enter ends the child before anything runs (the session is refused).
  if ((p.home.empty() || chdir(p.home.c_str()) != 0) && chdir("/") != 0) {
    note(note_fd, STEP_START, errno);
    _exit(127);
  }
  if (!p.wdir.empty() && chdir(p.wdir.c_str()) != 0) {
    const int e = errno;
    if (e != ENOENT && e != ENOTDIR) {
      note(note_fd, STEP_CHDIR, e);
      _exit(127);
    }
    note(note_fd, STEP_NODIR, e);
  }
  if (!p.path.empty()) (void)execve(p.path.c_str(), p.argv.data(), p.envp.data());
  note(note_fd, STEP_EXEC, p.path.empty() ? ENOENT : errno);
  _exit(127);
}

// Reads the child's notes until exec closes the pipe or the child ends, and logs them. True when
// the child could not enter the working directory or its start (it has ended).
bool read_notes(int fd, const nc_child_plan& p, const nc_session* s) {
  child_note n{};
  bool no_entry = false;
  for (;;) {
    const ssize_t r = read(fd, &n, sizeof n);
    if (r < 0 && errno == EINTR) continue;
    if (r != static_cast<ssize_t>(sizeof n)) break;
    errno = n.err;
    switch (n.step) {
      case STEP_CHDIR:
        LOG_AT(LV_ERR | LOG_F_ERRNO, TAG, "chdir [%s] err: ", p.wdir.c_str());
        no_entry = true;
        break;
      case STEP_START:
        LOG_AT(LV_ERR | LOG_F_ERRNO, TAG, "chdir [/] err: ");
        no_entry = true;
        break;
      case STEP_NODIR:
        LOGE(TAG, "wdir=[%s] [%s] error: dir does not exist", s->wdir.c_str(), p.wdir.c_str());
        break;
      case STEP_USER:
        LOG_AT(LV_ERR | LOG_F_ERRNO, TAG, "getpwnam [%s] err: ", s->user.c_str());
        break;
      case STEP_SETID:
        LOG_AT(LV_ERR | LOG_F_ERRNO, TAG, "setuid [%s] err: ", s->user.c_str());
        break;
      default:
        LOG_AT(LV_ERR | LOG_F_ERRNO, TAG, "execvp [%s] err: ",
               p.args.empty() ? "" : p.args[0].c_str());
        break;
    }
  }
  return no_entry;
}

// A descriptor moved to 3 or above, close-on-exec (the child places its streams on 0 to 2).
int above_std(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  (void)close(fd);
  return moved;
}

void close_fd(int* fd) {
  if (*fd >= 0) (void)close(*fd);
  *fd = -1;
}

// Forks the child on the given ends. The child's id, or -1 (errno kept); *no_entry tells that the
// child ended because its account could not enter the working directory.
pid_t fork_child(nc_session* s, const nc_child_plan& p, int in, int out, int err, bool pty,
                 bool* no_entry) {
  *no_entry = false;
  int np[2];
  if (pipe2(np, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) child_run(p, in, out, err, pty, np[1]);
  const int saved = errno;
  (void)close(np[1]);
  if (pid > 0) {
    s->pid.store(pid);
    *no_entry = read_notes(np[0], p, s);
  }
  (void)close(np[0]);
  errno = saved;
  return pid;
}

// ---- Threads ----

struct reader_arg {
  nc_session* s;
  int fd;
  int type;
};

// Waits up to ms for fd to be readable. 1 readable (or hung up), 0 not, -1 error.
int wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  const int r = poll(&p, 1, ms);
  if (r < 0) return errno == EINTR ? 0 : -1;
  return r > 0 ? 1 : 0;
}

void reader_done(nc_session* s) {
  if (s->readers.fetch_sub(1) == 1 && s->use_pty == 1) nc_session_end(s);
}

// Output of the terminal or of one pipe. What one read brings (up to kReadBatch bytes) goes out
// as messages of at most NC_OUT_CHUNK bytes written together; the descriptor is non-blocking, so
// the wait comes only when it is empty.
long read_loop(reader_arg a) {
  nc_session* s = a.s;
  LOGD(TAG, "==>");
  std::vector<uint8_t> buf;
  if (!pl_border_void([&] { buf.resize(kReadBatch); })) buf.clear();
  while (!buf.empty() && !s->stop.load()) {
    const ssize_t r = read(a.fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) {
      if (wait_readable(a.fd, kSliceMs) < 0) break;
      continue;
    }
    if (r < 0) {
      // A terminal whose last user has gone answers EIO: the end of its output.
      LOG_AT(LV_DBG | LOG_F_ERRNO, TAG, a.type == NC_MSG_STDERR ? "err: " : "read err: ");
      break;
    }
    if (r == 0) {
      LOGD(TAG, a.type == NC_MSG_STDERR ? "read ret=0" : "read ret=0 break");
      break;
    }
    if (nc_srv_send_chunks(s, a.type, buf.data(), static_cast<size_t>(r)) != 0) {
      nc_session_end(s);  // the client is gone: nothing more can reach it
      break;
    }
  }
  reader_done(s);
  LOGD(TAG, "<==");
  return 0;
}

// The thread owns its argument.
long pty_reader(void* arg) {
  auto* p = static_cast<reader_arg*>(arg);
  const reader_arg a = *p;
  delete p;
  return read_loop(a);
}

// The exit message follows the last output: the shell is waited for without being reaped (its
// id, and so its process group's, stays taken until the close reaps it), then both output
// threads are waited for.
long sh_wait_thread(void* arg) {
  auto* s = static_cast<nc_session*>(arg);
  const pid_t pid = s->pid.load();
  siginfo_t si{};
  // The close ends the shell's process group before it joins this thread, so the wait ends.
  for (;;) {
    si.si_pid = 0;
    const int r = waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT);
    if (r == 0) break;
    if (errno != EINTR) {
      LOG_AT(LV_ERR | LOG_F_ERRNO, TAG, "waitpid pid=%d err: ", static_cast<int>(pid));
      break;
    }
  }
  if (s->stop.load()) return 0;
  while (s->readers.load() > 0 && !s->stop.load()) os_sleep_ms(5);
  if (s->stop.load()) return 0;
  int eno = -1;
  // An exit gives its code, a death by signal the signal's number.
  if (si.si_pid == pid) eno = si.si_status;
  LOGD(TAG, "eno=%d (0x%x)", eno, static_cast<unsigned>(eno));
  char text[16];
  (void)snprintf(text, sizeof text, "%x", static_cast<unsigned>(eno));
  (void)nc_srv_send(s, NC_MSG_EXIT, text, -1);
  s->exited.store(true);
  nc_session_end(s);
  return 0;
}

}  // namespace

// ---- Plan ----

namespace {

// The search paths of a login (the system's login defaults): one for root, one for the others.
constexpr const char* kRootPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kUserPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";
// The terminal type of a terminal session: the client does not say which it emulates.
constexpr const char* kTerm = "xterm";

// One entry of the user database, copied.
struct account {
  std::string name, home, shell;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The account named (name not NULL) or the daemon's own (its effective uid). 0; 1 when it does
// not exist; -1 on a lookup failure (errno set).
int find_account(const std::string* name, account* out) {
  const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  for (;;) {
    rc = name != nullptr ? getpwnam_r(name->c_str(), &pw, buf.data(), buf.size(), &found)
                         : getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
    if (rc != ERANGE || buf.size() >= (1u << 20)) break;
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  if (found == nullptr) return 1;
  out->name = pw.pw_name != nullptr ? pw.pw_name : "";
  out->home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  out->shell = pw.pw_shell != nullptr ? pw.pw_shell : "";
  out->uid = pw.pw_uid;
  out->gid = pw.pw_gid;
  return 0;
}

// The account's supplementary groups into the plan. 0, or -1.
int find_groups(const account& a, nc_child_plan* p) {
  int n = 32;
  for (int tries = 0; tries < 8; ++tries) {
    p->groups.resize(static_cast<size_t>(n));
    int got = n;
    if (getgrouplist(a.name.c_str(), a.gid, p->groups.data(), &got) >= 0) {
      p->groups.resize(static_cast<size_t>(got));
      return 0;
    }
    n = got > n ? got : n * 2;
  }
  return -1;
}

// The environment of a login of the account a (NULL: none found; then only what does not come
// from the user database). The daemon's own variables stay out but for the two it sets for
// every child.
void login_env(const account* a, bool pty, nc_child_plan* p) {
  p->env.clear();
  if (a != nullptr) {
    p->env.push_back("HOME=" + (a->home.empty() ? std::string("/") : a->home));
    p->env.push_back("USER=" + a->name);
    p->env.push_back("LOGNAME=" + a->name);
    p->env.push_back("SHELL=" + (a->shell.empty() ? std::string("/bin/sh") : a->shell));
  }
  const bool root = a != nullptr ? a->uid == 0 : geteuid() == 0;
  p->env.push_back(std::string("PATH=") + (root ? kRootPath : kUserPath));
  if (pty) p->env.push_back(std::string("TERM=") + kTerm);
  for (const char* name : {"proc_start_time", "pid"}) {
    const char* v = getenv(name);
    if (v != nullptr) p->env.push_back(std::string(name) + "=" + v);
  }
  p->envp.clear();
  for (std::string& e : p->env) p->envp.push_back(e.data());
  p->envp.push_back(nullptr);
}

// A variable of the plan's environment, else of the daemon's: the getter of the working
// directory's references (a heap text, or NULL).
char* plan_var(const char* name, void* user) {
  const auto* p = static_cast<const nc_child_plan*>(user);
  const size_t n = strlen(name);
  for (const std::string& e : p->env) {
    if (e.size() > n && e.compare(0, n, name) == 0 && e[n] == '=') return os_strdup(e.c_str() + n + 1);
  }
  return str_var_get_env(name, nullptr);
}

// The value of one variable of the plan's environment ("" when it has none).
std::string plan_value(const nc_child_plan& p, const char* name) {
  const size_t n = strlen(name);
  for (const std::string& e : p.env) {
    if (e.size() > n && e.compare(0, n, name) == 0 && e[n] == '=') return e.substr(n + 1);
  }
  return {};
}

// The program's path as execvp would find it with the search path given: a name with "/" as it
// is, else the first executable file of that name on the path.
std::string find_program(const std::string& name, const std::string& path) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return name;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find(':', at);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(at, end - at);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    struct stat st {};
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0)
      return full;
    at = end + 1;
  }
  return {};
}

// True when the program at path is bash under any name (a link named "sh" included): the only
// shell of the ones the session starts that takes "--noediting".
bool is_bash(const std::string& path) {
  if (path.empty()) return false;
  std::vector<char> real(PATH_MAX + 1);
  if (realpath(path.c_str(), real.data()) == nullptr) return false;
  char stem[256];
  (void)path_get_stem(real.data(), stem, sizeof stem);
  return strcmp(stem, "bash") == 0;
}

}  // namespace

int nc_build_plan(const nc_session* s, bool need_account, nc_child_plan* p, std::string* refusal) {
  return pl_border(-1, [&] {
    // The account first: its login environment decides where the program is found.
    p->switch_user = false;
    p->no_account = false;
    account a;
    int found = 0;
    if (s->user.empty()) {
      if (need_account) {
        *refusal = "Shell execution is denied: name an account other than root.";
        return -1;
      }
      found = find_account(nullptr, &a);
    } else {
      found = find_account(&s->user, &a);
      if (found != 0 && need_account) {
        *refusal = "Shell execution is denied: no such account.";
        return -1;
      }
      if (found != 0) {
        p->no_account = true;  // the child ends with 127, as a failed switch does
      } else if (need_account && a.uid == 0) {
        *refusal = "Shell execution is denied: name an account other than root.";
        return -1;
      } else {
        p->uid = a.uid;
        p->gid = a.gid;
        if (find_groups(a, p) != 0) {
          p->no_account = true;  // its groups cannot be set: the switch fails
        } else {
          // Already that account (a daemon not run as root may only stay itself): nothing to
          // switch.
          p->switch_user = !(p->uid == geteuid() && p->gid == getegid() && geteuid() != 0);
          LOGD(TAG, "user_name=[%s]", s->user.c_str());
        }
      }
    }
    login_env(found == 0 ? &a : nullptr, s->use_pty == 1, p);
    // Only a full path: a relative one would be taken from the daemon's own folder.
    p->home = found == 0 && a.home.size() > 1 && a.home[0] == '/' ? a.home : std::string();
    // The shell and its program name.
    std::string shell = s->shell.empty() ? "sh" : s->shell;
    std::vector<char> clean(shell.begin(), shell.end());
    clean.push_back(0);
    path_clean(clean.data());
    shell = clean.data();
    char stem[256];
    (void)path_get_stem(shell.c_str(), stem, sizeof stem);
    const std::string prog = stem;
    LOGD(TAG, "prog=[%s]", prog.c_str());
    const bool sh_like = prog == "bash" || prog == "sh";
    p->path = find_program(shell, plan_value(*p, "PATH"));
    p->args = {shell};
    if (s->use_pty == 1) {
      if (sh_like) p->args.push_back("-i");
    } else if (prog == "powershell" || prog == "pwsh") {
      if (!s->command.empty()) {
        p->args.insert(p->args.end(), {"-NoProfile", "-Command", s->command});
      } else {
        p->args.insert(p->args.end(), {"-NoLogo", "-NoProfile", "-NoExit"});
      }
    } else if (!s->command.empty()) {
      if (!sh_like) LOGD(TAG, "shell default [-c]");
      p->args.insert(p->args.end(), {"-c", s->command});
    } else if (sh_like) {
      // An interactive shell on pipes: bash would edit its input lines; other shells of this
      // name (dash, Debian's sh) refuse the option.
      if (is_bash(p->path)) p->args.push_back("--noediting");
      p->args.push_back("-i");
    }
    p->line.clear();
    for (const std::string& arg : p->args) {
      if (!p->line.empty()) p->line += ' ';
      p->line += arg;
    }
    LOGD(TAG, "r_shell=[%s]", p->line.c_str());
    p->argv.clear();
    for (std::string& arg : p->args) p->argv.push_back(arg.data());
    p->argv.push_back(nullptr);
    // The working directory, as text only: the child looks it up once it is the account.
    p->wdir.clear();
    if (!s->wdir.empty()) {
      std::vector<char> dir(4096);
      if (path_expand_dir_imp(s->wdir.c_str(), dir.data(), dir.size(), plan_var, p) != nullptr) {
        p->wdir = dir.data();
      } else {
        LOGE(TAG, "wdir=[%s] [%s] error: dir does not exist", s->wdir.c_str(), dir.data());
      }
    }
    return 0;
  });
}

// ---- Spawns ----

int nc_pty_spawn(nc_session* s, const nc_child_plan& plan) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, TAG, "pl_openpty err: ");
    return -1;
  }
  master = above_std(master);
  slave = above_std(slave);
  if (master >= 0) (void)fcntl(master, F_SETFD, FD_CLOEXEC);
  if (slave >= 0) (void)fcntl(slave, F_SETFD, FD_CLOEXEC);
  if (master < 0 || slave < 0) {
    close_fd(&master);
    close_fd(&slave);
    return -1;
  }
  bool no_entry = false;
  const pid_t pid = fork_child(s, plan, slave, slave, slave, true, &no_entry);
  close_fd(&slave);
  if (pid < 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, TAG, "fork err: ");
    close_fd(&master);
    return -1;
  }
  if (no_entry) {
    close_fd(&master);
    return NC_SPAWN_NO_WDIR;
  }
  LOGD(TAG, "pid=%d pgid=%d", static_cast<int>(pid), static_cast<int>(pid));
  (void)fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  s->in_fd = master;
  // The terminal is not opened again by name: a descriptor of its own held here would keep it
  // from ending when the shell leaves. Window changes go through the master.
  auto* a = new (std::nothrow) reader_arg{s, master, NC_MSG_STDOUT};
  if (a == nullptr) return -1;
  s->readers.store(1);
  s->th[0] = os_thread_init("pty_reader", pty_reader, a, 0);
  if (s->th[0] == nullptr) {
    s->readers.store(0);
    delete a;
    return -1;
  }
  return 0;
}

int nc_sh_spawn(nc_session* s, const nc_child_plan& plan) {
  int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&pin[0], &pin[1], &pout[0], &pout[1], &perr[0], &perr[1]}) close_fd(fd);
  };
  if (pipe2(pin, O_CLOEXEC) != 0 || pipe2(pout, O_CLOEXEC) != 0 || pipe2(perr, O_CLOEXEC) != 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, TAG, "pipe err: ");
    close_all();
    return -1;
  }
  for (int* fd : {&pin[0], &pin[1], &pout[0], &pout[1], &perr[0], &perr[1]}) *fd = above_std(*fd);
  for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]}) {
    if (fd < 0) {
      close_all();
      return -1;
    }
  }
  bool no_entry = false;
  const pid_t pid = fork_child(s, plan, pin[0], pout[1], perr[1], false, &no_entry);
  close_fd(&pin[0]);
  close_fd(&pout[1]);
  close_fd(&perr[1]);
  if (pid < 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, TAG, "fork err: ");
    close_all();
    return -1;
  }
  if (no_entry) {
    close_all();
    return NC_SPAWN_NO_WDIR;
  }
  for (int fd : {pin[1], pout[0], perr[0]}) (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // A larger pipe lets the command run on while its output is being sent.
  (void)fcntl(pout[0], F_SETPIPE_SZ, 1 << 20);
  s->in_fd = pin[1];
  s->out_fd = pout[0];
  s->err_fd = perr[0];
  pin[1] = pout[0] = perr[0] = -1;
  auto* ao = new (std::nothrow) reader_arg{s, s->out_fd, NC_MSG_STDOUT};
  auto* ae = new (std::nothrow) reader_arg{s, s->err_fd, NC_MSG_STDERR};
  if (ao == nullptr || ae == nullptr) {
    delete ao;
    delete ae;
    return -1;
  }
  s->readers.store(2);
  s->th[0] = os_thread_init("sh_stdout", pty_reader, ao, 0);
  if (s->th[0] == nullptr) {
    delete ao;
    s->readers.fetch_sub(1);
  }
  s->th[1] = os_thread_init("sh_stderr", pty_reader, ae, 0);
  if (s->th[1] == nullptr) {
    delete ae;
    s->readers.fetch_sub(1);
  }
  if (s->th[0] != nullptr && s->th[1] != nullptr) s->th[2] = os_thread_init("sh_wait", sh_wait_thread, s, 0);
  return s->th[0] != nullptr && s->th[1] != nullptr && s->th[2] != nullptr ? 0 : -1;
}

int nc_child_ended(pid_t pid, int ms) {
  if (pid <= 0) return -1;
  const uint64_t end = os_clock_ms() + static_cast<uint64_t>(ms < 0 ? 0 : ms);
  for (;;) {
    siginfo_t si{};
    const int r = waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT | WNOHANG);
    if (r != 0 && errno != EINTR) return -1;
    if (r == 0 && si.si_pid == pid) return 1;
    if (os_clock_ms() >= end) return 0;
    os_sleep_ms(10);
  }
}
