// The Apple partition map: a driver descriptor block with the signature "ER" and the map's block
// size, then one 512-byte map entry per block from block 1, each with the signature "PM", the
// number of map entries (read from the first), the first block and block count of the partition
// and its name (32 bytes). The walk stops at a short read, at a bad signature and after the number
// of entries, which is bounded by the device size over the block size (at least 512, the size of
// an entry). Layout:
// doc/formats/partition_tables.md.
#include <algorithm>
#include <cstring>

#include "libpart/internal/part_scan.h"
#include "liblog/liblog.h"

int apple_get_parts(part_scan* s) {
  constexpr uint16_t kDriverMagic = 0x4552;  // "ER"
  constexpr uint16_t kPartMagic = 0x504D;    // "PM"
  uint8_t b[512];
  int64_t n = part_pread_buf(s, b, 4, 0);
  if (n < 0) return -2;
  if (n < 4) return -1;
  if (pl_load_be16(b) != kDriverMagic) {
    LOGD(kPartTag, "bad magic (found 0x%x; wanted 0x%x)\n", pl_load_be16(b), kDriverMagic);
    return -1;
  }
  LOGD(kPartTag, "size(grub_apple_part)=%d\n", 512);
  const uint64_t bs = pl_load_be16(b + 2);
  if (bs == 0) return -1;  // no block size: no map to walk
  uint64_t count = 1;
  for (uint64_t i = 1; i <= count; ++i) {
    n = part_pread_buf(s, b, sizeof b, static_cast<int64_t>(i * bs));
    if (n < 0) return -2;
    if (n < static_cast<int64_t>(sizeof b)) break;
    if (pl_load_be16(b) != kPartMagic) {
      LOGD(kPartTag, "partition %d: bad magic (found 0x%x; wanted 0x%x)\n", static_cast<int>(i),
           pl_load_be16(b), kPartMagic);
      break;
    }
    // Every entry is a 512-byte block of its own: a block size below that would have entries
    // overlap, and a small device list more entries than it has blocks.
    if (i == 1)
      count = std::min<uint64_t>(pl_load_be32(b + 4),
                                 static_cast<uint64_t>(s->dev_size) / std::max<uint64_t>(bs, 512));
    char name[33];
    memcpy(name, b + 16, 32);
    name[32] = '\0';
    const uint64_t start = pl_load_be32(b + 8) * bs / s->sector_size;
    const uint64_t size = pl_load_be32(b + 12) * bs / s->sector_size;
    if (part_add(s, start, size, name) != 0) return -2;
  }
  return -1;
}
