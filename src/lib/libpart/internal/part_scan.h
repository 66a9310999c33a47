// The state of one scan and what the table readers share: bounded reads through the block
// layer's operations, big- and little-endian fields, and the growing entry list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libpal/basic/pl_endian.h"
#include "libpart/libpart.h"

inline constexpr const char* kPartTag = "part";

struct part_scan {
  void* dev;
  const part_dev_ops* ops;
  uint32_t sector_size;
  int64_t dev_size;
  uint8_t* sector;                  // one sector
  std::vector<part_entry*> entries;  // owned until handed over
  uint32_t kind;
  int ext_visits;    // extended boot records visited
  int64_t last_ext;  // sector of the last extended boot record read, -1 at the start
  char* err;         // PART_ERR_SIZE bytes
};

// The readers: 0 or -1 (no table of their kind, or a table that ended early; the entries found
// stay), -2 when a read failed (the device's text is in err).
int dvh_get_parts(part_scan* s);
int amiga_get_parts(part_scan* s);
int apple_get_parts(part_scan* s);
int dos_get_parts(part_scan* s);
int gpt_get_parts(part_scan* s);

// bd_pread: the bytes read (short at the device end) or -1 with the device's text in err.
int64_t part_pread(part_scan* s, void* buf, size_t len, int64_t offset);
// bd_pread_buf: len bytes at offset read one whole sector at a time. len; fewer when the device
// ends first (the bytes up to there are copied); -1 when a read failed.
int64_t part_pread_buf(part_scan* s, void* buf, size_t len, int64_t offset);
// Appends an entry (the name cut to fit). 0, or -2 when memory runs out (text in err).
int part_add(part_scan* s, uint64_t start, uint64_t size, const char* name);

