// Who and where this process is: the identity record the platform's start fills and the binary
// log records and the application record carry.
#pragma once

#include <cstdint>

// Filled by pl_init (platform_started set last). The application record embeds one.
struct pl_identity {
  const char* os_name;                // "linux"
  const char* arch_name;              // the architecture the binary was built for
  int32_t os_code;                    // 2
  int32_t arch_code;                  // 42 on ppc64le, 2 on x86_64
  uint64_t machine_id;                // built from the hardware addresses (os_mac_id)
  int64_t boot_time;                  // system boot, seconds since the epoch
  int64_t start_time_wall;            // start, real-time clock, whole seconds
  uint64_t start_time_ms;             // start, monotonic milliseconds
  volatile int32_t platform_started;  // 1 once the library has started
};

// The process-wide identity filled by pl_init.
extern pl_identity g_pl_identity;
// Fills id with the identity of this process (platform_started := 1 last).
void pl_init_identity(pl_identity* id);
