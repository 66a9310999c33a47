// The Amiga rigid disk block: a block among the first 15 that starts with "RDSK" and whose
// checksum is zero names the first of a chain of "PART" blocks, each describing one partition by
// cylinders (heads x blocks per track sectors each). The chain is followed at most 128 steps and
// stops at a block already visited, so a chain that loops ends. Layout:
// doc/formats/partition_tables.md.
#include <cstring>

#include "libpart/internal/part_scan.h"
#include "liblog/liblog.h"

namespace {

constexpr uint32_t kEnd = 0xFFFFFFFF;
constexpr int kMaxSteps = 128;

// Sum of the block's first N big-endian words, N = the word at offset 4 when at most 127, else 128.
uint32_t amiga_rdb_checksum(const uint8_t* b) {
  uint32_t n = pl_load_be32(b + 4);
  if (n > 127) n = 128;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum += pl_load_be32(b + 4 * i);
  return sum;
}

}  // namespace

int amiga_get_parts(part_scan* s) {
  uint8_t b[512];
  LOGD(kPartTag, "sizeof(rdsk)=%d, sizeof(apart)=%d\n", 512, 512);
  bool found = false;
  for (int64_t blk = 0; blk < 15 && !found; ++blk) {
    const int64_t n = part_pread_buf(s, b, sizeof b, blk * s->sector_size);
    if (n < 0) return -2;
    if (n < static_cast<int64_t>(sizeof b)) break;  // the device ends
    found = memcmp(b, "RDSK", 4) == 0 && amiga_rdb_checksum(b) == 0;
  }
  if (!found) return -1;
  uint32_t next = pl_load_be32(b + 28);
  if (next == kEnd) return -1;
  uint32_t seen[kMaxSteps];
  for (int step = 0; step < kMaxSteps; ++step) {
    for (int i = 0; i < step; ++i) {
      if (seen[i] == next) return 0;  // the chain loops
    }
    seen[step] = next;
    const int64_t n =
        part_pread_buf(s, b, sizeof b, static_cast<int64_t>(next) * s->sector_size);
    if (n < 0) return -2;
    if (n < static_cast<int64_t>(sizeof b) || memcmp(b, "PART", 4) != 0 ||
        amiga_rdb_checksum(b) != 0)
      return -1;
    const uint64_t heads = pl_load_be32(b + 140);
    const uint64_t sectors = pl_load_be32(b + 148);
    const uint64_t low = pl_load_be32(b + 164);
    const uint64_t high = pl_load_be32(b + 168);
    // heads and sectors per track are below 2^32, so their product fits; a cylinder range
    // that runs backwards or a product past 64 bits is a forged block and lists nothing.
    uint64_t start = 0;
    uint64_t size = 0;
    if (high >= low && !__builtin_mul_overflow(heads * sectors, low, &start) &&
        !__builtin_mul_overflow(heads * sectors, high - low + 1, &size)) {
      if (part_add(s, start, size, "") != 0) return -2;
    }
    next = pl_load_be32(b + 16);
    if (next == kEnd) return 0;
  }
  return 0;
}
