// The SGI disk volume header: a 512-byte block at the start of the disk with the magic
// 0x0BE5A941, a zero sum of its 128 big-endian words, and 16 partition entries at offset 312
// ({block count, first block, type}, 12 bytes each, big-endian). Entry 10 is the whole volume and
// is not listed. Layout: doc/formats/partition_tables.md.
#include "libpart/internal/part_scan.h"

int dvh_get_parts(part_scan* s) {
  constexpr uint32_t kMagic = 0x0BE5A941;
  constexpr int kEntries = 312;
  constexpr int kWholeVolume = 10;
  uint8_t b[512];
  const int64_t n = part_pread_buf(s, b, sizeof b, 0);
  if (n < 0) return -2;
  if (n < static_cast<int64_t>(sizeof b) || pl_load_be32(b) != kMagic) return -1;
  uint32_t sum = 0;
  for (int i = 0; i < 128; ++i) sum += pl_load_be32(b + 4 * i);
  if (sum != 0) return -1;
  for (int i = 0; i < 16; ++i) {
    const uint8_t* e = b + kEntries + 12 * i;
    const uint32_t blocks = pl_load_be32(e);
    if (blocks == 0 || i == kWholeVolume) continue;
    if (part_add(s, pl_load_be32(e + 4), blocks, "") != 0) return -2;
  }
  return 0;
}
