// The signal handling of every program of the system: one thread takes the stop signals and
// SIGUSR1 (blocked everywhere else) and runs the handler's logic on a normal thread; the fault
// signals have a real handler that logs what it can and ends the process, by exit status 254 or
// through the kernel's core dump.
#include "libpal/os/os_sig.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/internal/os_sig_internal.h"
#include "libpal/os/os_identity.h"

namespace {

// Installed in this order.
constexpr int kHandled[] = {SIGTERM, SIGQUIT, SIGINT,  SIGSEGV, SIGBUS,
                            SIGILL,  SIGFPE,  SIGABRT, SIGUSR1};
constexpr int kWaited[] = {SIGINT, SIGQUIT, SIGTERM, SIGUSR1};

std::atomic<os_sig_hook_fn> g_hook{nullptr};
std::atomic<const char* const*> g_app_ver{nullptr};
std::atomic<os_panic_hook_fn> g_panic_hook{nullptr};

// The signal thread and the process it belongs to: after a fork the child has no such thread.
pthread_t g_sig_thread;
std::atomic<pid_t> g_sig_pid{0};
// Set by the signal thread once it holds no lock and is about to wait: a fork after that (the
// daemon's) never copies a lock the thread was holding.
std::atomic<bool> g_sig_ready{false};

bool is_fault(int signo) {
  return signo == SIGILL || signo == SIGABRT || signo == SIGBUS || signo == SIGFPE ||
         signo == SIGSEGV;
}

bool is_waited(int signo) {
  for (int s : kWaited) {
    if (s == signo) return true;
  }
  return false;
}

const char* sig_text(int signo) {
  // sigdescr_np reads a constant table: no buffer, no locale, usable on any thread.
  const char* d = sigdescr_np(signo);
  return d != nullptr ? d : "Unknown signal";
}

// The version text the fault path logs.
const char* app_ver_text() {
  const char* const* v = g_app_ver.load(std::memory_order_acquire);
  return v != nullptr && *v != nullptr ? *v : "";
}

void* sig_thread_main(void*) {
  (void)os_thread_name_set("sig_wait");
  sigset_t set;
  os_sig_wait_set(&set);
  g_sig_ready.store(true);
  g_sig_ready.notify_all();
  for (;;) {
    siginfo_t si;
    const int signo = sigwaitinfo(&set, &si);
    if (signo < 0) continue;  // EINTR: a stopped-and-continued process
    app_sig_handler(signo);
  }
  return nullptr;
}

// A stop signal that reaches a thread which never blocked it (a thread started before the
// platform) is handed on to the signal thread, which has it blocked and waits for it.
void forward_handler(int signo) {
  const int saved = errno;
  if (g_sig_pid.load(std::memory_order_acquire) == getpid()) {
    (void)pthread_kill(g_sig_thread, signo);
  }
  errno = saved;
}

void fault_handler(int signo) {
  app_sig_handler(signo);
}

// mkdir -p on a copy of the stored directory, without allocating (fault path).
void make_dirs(const char* dir) {
  char p[4096];
  size_t n = strnlen(dir, sizeof(p) - 1);
  memcpy(p, dir, n);
  p[n] = '\0';
  for (size_t i = 1; i <= n; ++i) {
    if (p[i] != '/' && p[i] != '\0') continue;
    const char keep = p[i];
    p[i] = '\0';
    if (mkdir(p, 0755) != 0 && errno != EEXIST && keep == '\0') {
      LOG_AT(LV_DBG | LOG_F_ERRNO, "pal", "mkdir [%s] error:", dir);
    }
    p[i] = keep;
  }
}

void sig_panic_handler(int signo) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  (void)sigaction(signo, &dfl, nullptr);
  LOG_AT(LV_CRIT | LOG_F_NOEXIT | LOG_F_BSV_ONLY, "pal", "[%s]", log_get_recent_lines(nullptr));
  LOG_AT(LV_CRIT | LOG_F_NOEXIT | LOG_F_BSV, "pal", "signo=%d [%s]\n", signo, sig_text(signo));
  LOG_AT(LV_CRIT | LOG_F_NOEXIT, "pal", "Info: os=%s app_arch=%s app_ver=%s\n",
         g_pl_identity.os_name != nullptr ? g_pl_identity.os_name : "linux",
         g_pl_identity.arch_name != nullptr ? g_pl_identity.arch_name : "", app_ver_text());
  // The stack of the faulting thread, to standard error in the form that needs no lock and no
  // allocation.
  static const char kStack[] = "stack:\n";
  if (write(STDERR_FILENO, kStack, sizeof kStack - 1) > 0) pl_dump_stack_fd(STDERR_FILENO);
  if (os_panic_hook_fn h = g_panic_hook.load(std::memory_order_acquire)) h();
  if (!os_panic_core_dump_ready()) _exit(254);
  make_dirs(os_panic_dump_dir_text());
  // Ignored and returned from: a fault raised by an instruction repeats at once and the kernel,
  // which does not let a synchronous fault be ignored, ends the process with the core dump.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  (void)sigaction(signo, &ign, nullptr);
}

}  // namespace

void os_sig_wait_set(sigset_t* set) {
  sigemptyset(set);
  for (int s : kWaited) sigaddset(set, s);
}

int os_sig_child_mask() {
  sigset_t none;
  sigemptyset(&none);
  return sigprocmask(SIG_SETMASK, &none, nullptr) == 0 ? 0 : -1;
}

bool os_sig_is_exit(int signo) {
  return signo == SIGINT || signo == SIGQUIT || signo == SIGTERM;
}

void os_sig_set_app(os_sig_hook_fn hook, const char* const* app_ver) {
  g_hook.store(hook, std::memory_order_release);
  g_app_ver.store(app_ver, std::memory_order_release);
}

void os_panic_set_hook(os_panic_hook_fn fn) {
  g_panic_hook.store(fn, std::memory_order_release);
}

void app_sig_handler(int signo) {
  LOGV("pal", "signo=%d [%s]\n", signo, sig_text(signo));
  if (os_sig_hook_fn hook = g_hook.load(std::memory_order_acquire)) {
    if (hook(signo) == 0) return;
  }
  if (is_fault(signo)) {
    sig_panic_handler(signo);
    return;
  }
  if (os_sig_is_exit(signo)) {
    if (__atomic_load_n(&g_pl_identity.platform_started, __ATOMIC_ACQUIRE) == 0) return;
    LOGW("pal", "signo=%d [%s] now exit!!", signo, sig_text(signo));
    _exit(253);
  }
  LOGW("pal", "signo=%d [%s] unprocessed\n", signo, sig_text(signo));
}

int os_sig_install() {
  const pid_t me = getpid();
  if (g_sig_pid.load(std::memory_order_acquire) == me) return 0;
  pl_dump_stack_prepare();

  sigset_t set;
  os_sig_wait_set(&set);
  (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Every other handled signal: the handler runs with its own signal blocked, interrupted calls
  // restart.
  for (int s : kHandled) {
    struct sigaction sa {};
    sa.sa_handler = is_waited(s) ? forward_handler : fault_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    (void)sigaction(s, &sa, nullptr);
  }
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  (void)sigaction(SIGPIPE, &ign, nullptr);

  g_sig_ready.store(false);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  (void)pthread_attr_setstacksize(&attr, 256 * 1024);
  const int rc = pthread_create(&g_sig_thread, &attr, sig_thread_main, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "pthread_create name:%s error: ", "sig_wait");
    return -1;
  }
  g_sig_ready.wait(false);
  g_sig_pid.store(me, std::memory_order_release);
  return 0;
}
