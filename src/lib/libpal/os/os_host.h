// Facts about the host: the number and model of the processors (the default size of every worker
// pool), total and available memory with a throttle that sleeps while memory is short, the
// operating-system text, the machine id built from the hardware addresses, the running kernel's
// boot id, and the host's first IPv4 address. The cached texts are filled once on first use and
// kept for the process's life.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/os/os_sysinfo.h"

// Caller-owned state of os_mem_check_usage_sleep; zero or negative fields take the defaults.
struct os_mem_throttle {
  int32_t threshold;      // usage in percent from which the caller sleeps (80)
  int32_t check_ms;       // least interval between two checks (500)
  int32_t log_ms;         // least interval between two log lines (15000)
  int64_t last_log_ms;    // monotonic ms of the last log line
  int64_t last_check_ms;  // monotonic ms of the last check
};

// Online processors, else configured ones, else 1; computed once.
int os_cpu_count();
// "<model name> [<n> Core]" from "/proc/cpuinfo", or "unkown cpu [<n> Core]"; cached.
const char* os_cpu_model();
const char* os_cpu_model_cstr();
// Physical memory in bytes (pages times page size).
uint64_t os_mem_total();
// "MemAvailable:" of "/proc/meminfo" in bytes; 0 when missing.
uint64_t os_mem_available();
// Used share of memory in percent: (total - min(available, total)) * 100 / total; 0 for total 0.
int os_mem_usage_percent();
int os_mem_usage_percent_of(uint64_t total, uint64_t available);
// Used share of a file system in percent: (total - free) / total * 100, free first lowered to
// total in the record when it is larger; 0 when the total is 0.
double os_fs_usage_percent(os_statfs_info* info);
// Total memory as a short size text and the page size, "%s PS=%u"; cached, single-threaded use.
const char* os_mem_info_cstr();
// The pause of the throttle at usage percent: ((threshold - usage)^2 + 100) * 2 ms, at most 2000.
int os_mem_throttle_pause_ms(int threshold, int usage);
// Throttle: at most once per check interval, measures memory usage and, at or above the
// threshold, sleeps the pause and logs "mem_usage=%d%% sleep %d ms ..." (debug level, at most
// once per log interval). Returns the milliseconds slept.
int os_mem_check_usage_sleep(os_mem_throttle* state);

// The operating-system text (uname facts "%s %s %s %s %s", trimmed); cached; "" when unknown.
const char* os_info_cstr();
// The first / smallest / largest hardware address number above 0xFFFFFF of the host's network
// interfaces (directory order of "/sys/class/net"); 0 when there is none.
uint64_t os_mac_id();
uint64_t os_mac_id_min();
uint64_t os_mac_id_max();
// os_mac_id as lower-case hex ("%llx") in a static 256-byte buffer (single-threaded use).
const char* os_hw_id_cstr();
// 32 lower-case hex digits in a static buffer: the MD5 text of "<text>\t<MD5 text of
// os_hw_id_cstr>" (single-threaded use).
const char* os_machine_digest(const char* text);
// The running kernel's boot id ("/proc/sys/kernel/random/boot_id"): what every process of the
// running kernel reads alike, whatever its network or mount namespace, and what the kernel makes
// anew at every boot. 32 lower-case hex digits, its dashes left out, into out (at least 33
// bytes): 0, or -1 with out "" when it cannot be read or is no boot id. Any thread.
int os_boot_id(char* out, size_t size);
// A boot id as the kernel writes it (32 hex digits of either case in groups of 8, 4, 4, 4 and 12
// joined by dashes, one line end after them allowed) as 32 lower-case hex digits into out (at
// least 33 bytes): 0, or -1 with out "" for any other text.
int os_boot_id_parse(const char* text, char* out, size_t size);
// The first IPv4 address of the interface list that is not "127.0.0.1" into buf (strict copy).
// 0, or -1 when there is none ("getifaddrs error: " logged when the list cannot be read).
int os_host_ip(char* buf, size_t size);
