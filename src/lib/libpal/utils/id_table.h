// The small id tables (integer id -> name, function or driver record) that many modules use, and
// two small utilities.
#pragma once

#include <cstddef>
#include <cstdint>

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
