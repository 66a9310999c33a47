// The process-wide thread-name map. The lock and the map object are made once and never
// destroyed: detached threads may still name themselves or log while the process ends, so the
// stop only empties the map and marks it closed, and later calls return at once.
#include "libpal/env/pl_mutex.h"
#include "libpal/env/tid_name.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "liblog/liblog.h"
#include "libpal/env/clock.h"
#include "libpal/env/cond.h"
#include "libpal/hash/crc16.h"
#include "libpal/string/str_safe.h"

namespace {

// Thread id to name. An empty map takes no memory: making one or swapping one in cannot fail.
using name_map = std::unordered_map<uint32_t, std::string>;

enum : int32_t { kNone = 0, kStarted = 1, kReady = 2, kClosed = 3 };

constexpr size_t kLabelSize = 256;

struct tid_name_map {
  std::atomic<int32_t> state{kNone};
  pl_mutex* mutex = nullptr;
  name_map* map PT_GUARDED_BY(mutex) = nullptr;
};

constinit tid_name_map g_names;
// Serialises the creation on first use.
constinit qv::mutex g_create_mutex;
// Set while this thread holds the map's lock: a log line written meanwhile (a failed allocation
// logs) asks for this thread's label and must not wait for the lock it holds.
thread_local bool t_in_map_lock = false;
// Set while this thread makes the map: a failure logged meanwhile asks for this thread's label
// and must not wait for the creation it is part of.
thread_local bool t_making_map = false;

// This thread's label as last read from the map; only this thread changes its own entry, so the
// copy stays right until it names itself again or drops its name (both clear it) or the map closes.
struct label_cache {
  unsigned long tid = 0;
  size_t len = 0;
  char text[kLabelSize + 24] = {};
};
thread_local label_cache t_label;

// The cached label into buf, written strictly as str_sprintf_s does: a buffer too small is left
// empty.
char* copy_label(char* buf, size_t size) {
  if (size == 0) return buf;
  const size_t n = t_label.len < size ? t_label.len : 0;
  __builtin_memcpy(buf, t_label.text, n);
  buf[n] = '\0';
  return buf;
}

// Takes the map's lock for this thread; false when it cannot.
bool map_lock() TRY_ACQUIRE(true, g_names.mutex) {
  if (!mutex_lock(g_names.mutex)) return false;
  t_in_map_lock = true;
  return true;
}

void map_unlock() RELEASE(g_names.mutex) {
  t_in_map_lock = false;
  (void)mutex_unlock(g_names.mutex);
}

// Ready for use: creates the map on first use. False when it is unusable (failed or closed).
// A thread that comes while another is still making the map waits for it in the creation.
bool names_ready() {
  int32_t st = g_names.state.load(std::memory_order_acquire);
  if ((st == kNone || st == kStarted) && !t_making_map) {
    (void)os_thread_name_init();
    st = g_names.state.load(std::memory_order_acquire);
  }
  return st == kReady;
}

// The label of a thread: "name_XXXX", XXXX the 16-bit CRC of the naming time.
void make_label(const char* name, char* label) {
  os_timespec now;
  os_clock_realtime(&now);
  uint8_t bytes[16];
  static_assert(sizeof(now) == sizeof(bytes));
  __builtin_memcpy(bytes, &now, sizeof(bytes));
  uint16_t crc = hash_crc16(bytes, sizeof(bytes), 0);
  if (str_sprintf_s(label, kLabelSize, "%s_%04x", name, crc) >= static_cast<int>(kLabelSize)) {
    label[0] = '\0';
  }
}

}  // namespace

int os_thread_name_init() {
  const qv::lock guard(g_create_mutex);
  int32_t st = g_names.state.load(std::memory_order_acquire);
  if (st > kNone) return st == kReady ? 0 : (st == kClosed ? 0 : -1);
  g_names.state.store(kStarted, std::memory_order_release);
  t_making_map = true;
  struct making_done {
    ~making_done() { t_making_map = false; }
  } done;
  g_names.mutex = mutex_malloc();
  if (g_names.mutex == nullptr) {
    LOGE("pal", "mutex_malloc filed\n");
    return -1;
  }
  g_names.map = new (std::nothrow) name_map();
  if (g_names.map == nullptr) {
    LOGE("pal", "pl_map_new filed\n");
    return -1;
  }
  g_names.state.store(kReady, std::memory_order_release);
  return 0;
}

void os_thread_name_exit() {
  const qv::lock guard(g_create_mutex);
  if (g_names.state.load(std::memory_order_acquire) != kReady) {
    g_names.state.store(kClosed, std::memory_order_release);
    return;
  }
  if (map_lock()) {
    g_names.state.store(kClosed, std::memory_order_release);
    // The entries go; the map object and its lock stay for late callers.
    name_map().swap(*g_names.map);
    map_unlock();
  }
}

int os_thread_name_set(const char* name) {
  uint32_t tid = os_gettid();
  if (name == nullptr || !names_ready()) return -1;
  char label[kLabelSize];
  make_label(name, label);
  if (tid != os_getpid()) {
    // The initial thread keeps its OS name (it is the process name in process lists). The OS
    // refuses names longer than 15 bytes; the map keeps the full label anyway.
    (void)pthread_setname_np(pthread_self(), label);
  }
  t_label.len = 0;
  if (!map_lock()) return -1;
  int ret = -1;
  if (g_names.state.load(std::memory_order_acquire) == kReady) {
    try {
      (*g_names.map)[tid] = label;
      ret = 0;
    } catch (const std::bad_alloc&) {
      ret = -1;
    }
  }
  map_unlock();
  return ret;
}

char* os_thread_name_get(char* buf, size_t size) {
  auto tid = static_cast<unsigned long>(os_gettid());
  if (t_label.tid == tid && t_label.len > 0 &&
      g_names.state.load(std::memory_order_acquire) == kReady) {
    return copy_label(buf, size);
  }
  if (!t_in_map_lock && names_ready() && map_lock()) {
    bool found = false;
    if (g_names.state.load(std::memory_order_acquire) == kReady) {
      auto it = g_names.map->find(static_cast<uint32_t>(tid));
      const int n =
          it != g_names.map->end()
              ? str_sprintf_s(t_label.text, sizeof(t_label.text), "%s_%lu", it->second.c_str(), tid)
              : str_sprintf_s(t_label.text, sizeof(t_label.text), "%lu", tid);
      t_label.len =
          n > 0 && static_cast<size_t>(n) < sizeof(t_label.text) ? static_cast<size_t>(n) : 0;
      t_label.tid = tid;
      found = t_label.len > 0;
    }
    map_unlock();
    if (found) return copy_label(buf, size);
  }
  (void)str_sprintf_s(buf, size, "%lu", tid);
  return buf;
}

int os_thread_name_del() {
  if (g_names.state.load(std::memory_order_acquire) != kReady) return 0;
  uint32_t tid = os_gettid();
  t_label.len = 0;
  if (map_lock()) {
    if (g_names.state.load(std::memory_order_acquire) == kReady) g_names.map->erase(tid);
    map_unlock();
  }
  return 0;
}
