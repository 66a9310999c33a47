// Threads on pthreads: the start block hand-over, the stack size choice, the polled wait with a
// time-out, and the two-sided release of the handle.
#include "libpal/os/os_thread.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_proc.h"
#include "libpal/string/str_safe.h"

namespace {

// Handed to the new thread, which frees it before the function runs.
struct start_block {
  char name[256];
  os_thread_opts opts;
  os_thread_func func;
  void* arg;
  os_thread* th;
};

thread_local os_thread* t_self = nullptr;

std::atomic_ref<int32_t> flag(int32_t& f) {
  return std::atomic_ref<int32_t>(f);
}

// Sets a 0 -> 1 flag; true when this call set it.
bool raise_flag(int32_t& f) {
  int32_t expect = 0;
  return flag(f).compare_exchange_strong(expect, 1);
}

// Drops one side's hold; the side that drops the last one frees the handle. True when freed.
bool drop_ref(os_thread* th) {
  if (flag(th->refs).fetch_sub(1) == 1) {
    os_free_align(th);
    return true;
  }
  return false;
}

// Runs when the thread function returns or the thread ends itself: removes the name, marks the
// thread finished and gives up the thread's hold on the handle.
struct thread_end_guard {
  os_thread* th;
  ~thread_end_guard() {
    (void)os_thread_name_del();
    t_self = nullptr;
    (void)raise_flag(th->finished);
    (void)drop_ref(th);
  }
};

size_t pick_stack_size(size_t stack_size) {
  if (stack_size != 0) return stack_size;
  int32_t env = os_getenv_size("QV_THREAD_STACK_SIZE");
  if (env > 0) {
    LOGV("pal", "QV_ENV_STACK_SIZE=%d", env);
    return static_cast<size_t>(env);
  }
  return OS_THREAD_STACK_DEFAULT;
}

}  // namespace

extern "C" void* os_thread_start_routine(void* p) {
  auto* blk = static_cast<start_block*>(p);
  os_thread_func func = blk->func;
  void* arg = blk->arg;
  os_thread* th = blk->th;
  (void)os_thread_name_set(blk->name);
  os_free(blk);
  t_self = th;
  thread_end_guard guard{th};
  long ret = func(arg);
  return reinterpret_cast<void*>(ret);
}

os_thread* os_thread_init2(const char* name, os_thread_func func, void* arg, size_t stack_size,
                           const os_thread_opts* opts) {
  PL_ASSERT("pal", name != NULL);
  PL_ASSERT("pal", func != NULL);
  auto* blk = static_cast<start_block*>(os_malloc0(sizeof(start_block)));
  if (blk == nullptr) return nullptr;
  // A name that does not fit is refused by the strict copy: the thread runs with an empty name.
  (void)str_safecopy(blk->name, sizeof(blk->name), name);
  blk->func = func;
  blk->arg = arg;
  if (opts != nullptr) blk->opts = *opts;
  auto* th = static_cast<os_thread*>(os_malloc0_align(sizeof(os_thread), 8));
  if (th == nullptr) {
    os_free(blk);
    return nullptr;
  }
  th->refs = 2;
  blk->th = th;

  pthread_attr_t attr;
  bool have_attr = pthread_attr_init(&attr) == 0;
  if (have_attr) {
    // Below the platform minimum the call fails and the platform default stays.
    (void)pthread_attr_setstacksize(&attr, pick_stack_size(stack_size));
  }
  pthread_t tid{};
  int rc = pthread_create(&tid, have_attr ? &attr : nullptr, os_thread_start_routine, blk);
  if (have_attr) (void)pthread_attr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "pthread_create name:%s error: ", name);
    os_free_align(th);
    os_free(blk);
    errno = rc;
    return nullptr;
  }
  th->tid = static_cast<unsigned long>(tid);
  return th;
}

os_thread* os_thread_init(const char* name, os_thread_func func, void* arg, size_t stack_size) {
  return os_thread_init2(name, func, arg, stack_size, nullptr);
}

int os_thread_wait(os_thread* th, int timeout_ms, int* result) {
  PL_CHK_ASSERT("pal", th != NULL, -1);
  if (flag(th->released).load() != 0) {
    if (result != nullptr) *result = 0;
    return 0;
  }
  uint64_t start = os_clock_ms();
  for (;;) {
    if (flag(th->finished).load() != 0) {
      void* value = nullptr;
      int rc = pthread_join(static_cast<pthread_t>(th->tid), &value);
      if (rc != 0) {
        LOGW("pal", "pthread_join ret=%d failed", rc);
        if (raise_flag(th->released)) (void)pthread_detach(static_cast<pthread_t>(th->tid));
        return -1;
      }
      (void)raise_flag(th->released);
      if (result != nullptr) {
        *result = static_cast<int>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value)));
      }
      return 0;
    }
    if (timeout_ms != -1 &&
        os_clock_ms() - start >= static_cast<uint64_t>(timeout_ms < 0 ? 0 : timeout_ms)) {
      return -2;
    }
    os_sleep_ms(1);
  }
}

int os_thread_kill(os_thread* th) {
  PL_CHK_ASSERT("pal", th != NULL, -1);
  (void)raise_flag(th->stop);
  return 0;
}

int os_thread_exit(os_thread* th) {
  PL_CHK_ASSERT("pal", th != NULL, -1);
  if (raise_flag(th->released)) (void)pthread_detach(static_cast<pthread_t>(th->tid));
  return drop_ref(th) ? 0 : -1;
}

int os_thread_wait_kill_exit(os_thread* th, int timeout_ms, int* result) {
  PL_CHK_ASSERT("pal", th != NULL, -1);
  int ret = os_thread_wait(th, timeout_ms, result);
  if (ret < 0) (void)os_thread_kill(th);
  (void)os_thread_exit(th);
  return ret;
}

void os_thread_exit_self(long value) {
  // The end guard of the start routine runs during the unwind pthread_exit starts.
  pthread_exit(reinterpret_cast<void*>(value));
}

bool os_thread_should_stop() {
  os_thread* th = t_self;
  return th != nullptr && flag(th->stop).load() != 0;
}
