// Start and stop of the platform library, the process identity it records, and the small id
// tables (integer id -> name, function or driver record) that many modules use.
#pragma once

#include <cstddef>
#include <cstdint>

// Starts the library once: the start steps in order, then the process identity. Later calls
// only log the entry line. 0.
[[nodiscard]] int pl_init();
// Stops the library once: the stop steps in order. Later calls return at once. 0.
[[nodiscard]] int pl_exit();

// Who and where this process is; filled by pl_init (platform_started set last). The
// application record embeds one.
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

// One entry of an id table: an id and its value (a name text, a function or a driver record).
struct pl_id_value {
  int32_t id;
  const void* value;
};

// Sorts the entries ascending by id.
void pl_id_sort(pl_id_value* table, size_t count);
// The value of the entry with the id: entry[id] directly when it has that id, else a binary
// search (sorted != 0) or a scan for the first match. When none has it: "unkown(<id>)" in a
// buffer of the calling thread, overwritten by its next miss.
const void* pl_id_find(int32_t id, const pl_id_value* table, size_t count, int sorted);
const void* pl_id_to_value(int32_t id, const pl_id_value* table, size_t count);
// The table must be sorted by id.
const void* pl_id_to_value_sorted(int32_t id, const pl_id_value* table, size_t count);
// Stores value in the entry with that id; 0, or -1 when no entry has it.
int pl_id_set_value(int32_t id, pl_id_value* table, size_t count, const void* value);
// The id of the first entry whose value text equals text (byte-exact; NULL values skipped), or
// -1 when none.
int32_t pl_value_to_id(const char* text, const pl_id_value* table, size_t count);

// Floor of log2 x (0 for 0 and 1).
int pl_log2(uint32_t x);
int pl_log2_64(uint64_t x);
// Returns p unchanged (called on a handle just before an open attempt).
void* pl_noop(void* p);
