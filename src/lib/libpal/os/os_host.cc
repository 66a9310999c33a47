// Processor, memory and host facts.
#include "libpal/os/os_host.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/vec_typed.h"
#include "libpal/env/clock.h"
#include "libpal/env/pl_owner.h"
#include "libpal/hash/md5.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "libpal/string/str_tool.h"

namespace {

std::atomic<int> g_cpu_count{-1};
char g_cpu_model[256];
std::atomic<bool> g_cpu_model_set{false};
char g_os_info[256];
std::atomic<bool> g_os_info_set{false};
char g_mem_info[128];
std::atomic<bool> g_mem_info_set{false};

// Reads "/proc/meminfo"-like "Key:   value" lines; the value of key, or -1.
int64_t proc_value(const char* path, const char* key) {
  FILE* f = fopen(path, "re");
  if (f == nullptr) return -1;
  char line[512];
  int64_t v = -1;
  size_t klen = strlen(key);
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (strncmp(line, key, klen) == 0) {
      v = strtoll(line + klen, nullptr, 10);
      break;
    }
  }
  fclose(f);
  return v;
}

// Calls f with each number of os_mac_get_all, in its order.
template <class F>
void for_each_mac(F f) {
  vec_u64* list = os_mac_get_all();
  if (list == nullptr) return;
  for (uint64_t i = 0; i < list->count; ++i) f(list->items[i]);
  vec_u64_free(list);
}

}  // namespace

int os_cpu_count() {
  int n = g_cpu_count.load(std::memory_order_relaxed);
  if (n > 0) return n;
  long v = sysconf(_SC_NPROCESSORS_ONLN);
  if (v <= 0) v = sysconf(_SC_NPROCESSORS_CONF);
  n = v > 0 ? static_cast<int>(v) : 1;
  g_cpu_count.store(n, std::memory_order_relaxed);
  return n;
}

const char* os_cpu_model() {
  if (g_cpu_model_set.load(std::memory_order_acquire)) return g_cpu_model;
  char model[200] = {};
  if (FILE* f = fopen("/proc/cpuinfo", "re")) {
    char line[512];
    while (fgets(line, sizeof(line), f) != nullptr) {
      if (strncmp(line, "model name", 10) != 0) continue;
      const char* colon = strchr(line, ':');
      if (colon == nullptr) continue;
      (void)str_safecopy2(model, sizeof(model), colon + 1);
      (void)str_trim(model);
      break;
    }
    fclose(f);
  }
  auto cores = static_cast<unsigned>(os_cpu_count());
  char text[256];
  if (model[0] != '\0') {
    (void)str_sprintf_s2(text, sizeof(text), "%s [%u Core]", model, cores);
  } else {
    (void)str_sprintf_s2(text, sizeof(text), "unkown cpu [%u Core]", cores);
  }
  memcpy(g_cpu_model, text, sizeof(text));
  g_cpu_model_set.store(true, std::memory_order_release);
  return g_cpu_model;
}

const char* os_cpu_model_cstr() {
  return os_cpu_model();
}

uint64_t os_mem_total() {
  long pages = sysconf(_SC_PHYS_PAGES), ps = sysconf(_SC_PAGESIZE);
  return pages > 0 && ps > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(ps) : 0;
}

uint64_t os_mem_available() {
  int64_t kb = proc_value("/proc/meminfo", "MemAvailable:");
  return kb > 0 ? static_cast<uint64_t>(kb) * 1024 : 0;
}

int os_mem_usage_percent_of(uint64_t total, uint64_t available) {
  if (total == 0) return 0;
  uint64_t used = total - std::min(available, total);
  // used * 100 cannot overflow for any real memory size; divide first above 2^57 bytes anyway.
  return static_cast<int>(used > (UINT64_MAX / 100) ? used / (total / 100) : used * 100 / total);
}

int os_mem_usage_percent() {
  return os_mem_usage_percent_of(os_mem_total(), os_mem_available());
}

const char* os_mem_info_cstr() {
  if (g_mem_info_set.load(std::memory_order_acquire)) return g_mem_info;
  (void)str_sprintf_s2(g_mem_info, sizeof(g_mem_info), "%s PS=%u",
                       str_fmt_size_static(mem_total_size(), 0),
                       static_cast<unsigned>(mem_pagesize()));
  g_mem_info_set.store(true, std::memory_order_release);
  return g_mem_info;
}

int os_mem_throttle_pause_ms(int threshold, int usage) {
  int64_t d = static_cast<int64_t>(threshold) - usage;
  int64_t pause = (d * d + 100) * 2;
  return static_cast<int>(std::min<int64_t>(pause, 2000));
}

int os_mem_check_usage_sleep(os_mem_throttle* st) {
  if (st == nullptr) return 0;
  if (st->threshold <= 0) st->threshold = 80;
  if (st->check_ms <= 0) st->check_ms = 500;
  if (st->log_ms <= 0) st->log_ms = 15000;
  auto now = static_cast<int64_t>(os_clock_ms());
  if (st->last_check_ms != 0 && now - st->last_check_ms < st->check_ms) return 0;
  st->last_check_ms = now;
  int usage = os_mem_usage_percent();
  int pause = os_mem_throttle_pause_ms(st->threshold, usage);
  if (usage < st->threshold) return 0;
  os_sleep_ms(pause);
  now = static_cast<int64_t>(os_clock_ms());
  if (st->last_log_ms == 0 || now - st->last_log_ms >= st->log_ms) {
    LOGD("pal", "mem_usage=%d%% sleep %d ms ...", usage, pause);
    st->last_log_ms = now;
  }
  return pause;
}

const char* os_info_cstr() {
  if (g_os_info_set.load(std::memory_order_acquire)) return g_os_info;
  char text[256] = {};
  if (os_get_info(text, sizeof(text)) == 0) (void)str_trim(text);
  memcpy(g_os_info, text, sizeof(text));
  g_os_info_set.store(true, std::memory_order_release);
  return g_os_info;
}

double os_fs_usage_percent(os_statfs_info* info) {
  if (info == nullptr || info->total_bytes == 0) return 0;
  if (info->free_bytes > info->total_bytes) info->free_bytes = info->total_bytes;
  return static_cast<double>(info->total_bytes - info->free_bytes) /
         static_cast<double>(info->total_bytes) * 100.0;
}

uint64_t os_mac_id() {
  uint64_t first = 0;
  for_each_mac([&](uint64_t v) {
    if (first == 0) first = v;
  });
  return first;
}

uint64_t os_mac_id_min() {
  uint64_t low = 0;
  for_each_mac([&](uint64_t v) {
    if (low == 0 || v < low) low = v;
  });
  return low;
}

uint64_t os_mac_id_max() {
  uint64_t high = 0;
  for_each_mac([&](uint64_t v) { high = std::max(high, v); });
  return high;
}

const char* os_hw_id_cstr() {
  static char buf[256];
  (void)str_sprintf_s(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(os_mac_id()));
  return buf;
}

const char* os_machine_digest(const char* text) {
  static char out[33];
  char hw[33];
  (void)pl_md5_str(os_hw_id_cstr(), hw);
  char joined[4200];
  (void)str_sprintf_s2(joined, sizeof(joined), "%s\t%s", text != nullptr ? text : "", hw);
  return pl_md5_str(joined, out);
}

int os_host_ip(char* buf, size_t size) {
  return os_adapter_get_active_ip(buf, size);
}
