// Fuzz target of the md superblock probe. Input: two bytes of extra member sectors (little-
// endian), one byte choosing where the rest lands (1.2, 1.1, 1.0 or 0.90 candidate), then up to
// 4096 bytes of superblock. The member is 128 KiB plus the extra sectors of zeros with the
// superblock bytes at the chosen candidate; the probe must refuse or accept it without reading
// outside the member and with a data area inside it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libpal/basic/pl_endian.h"
#include "libraid/mdadm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t extra = pl_load_le16(data) % 4096;
  const int where = data[2] % 4;
  std::vector<uint8_t> member(128 * 1024 + extra * 512);
  int64_t offs[4];
  mdadm_sb_offsets(static_cast<int64_t>(member.size()), offs);
  if (offs[where] >= 0) {
    memcpy(member.data() + offs[where], data + 3, std::min<size_t>(size - 3, MD_SB_SIZE));
  }
  mdadm_probe p{};
  if (mdadm_probe_buf(member.data(), member.size(), &p) == 0) {
    if (p.ndisks < 1 || p.ndisks > RAID_MAX_DISKS || p.role < 0 || p.role >= p.ndisks)
      __builtin_trap();
    if (p.data_offset * 512 > member.size()) __builtin_trap();
  }
  // The checks alone, on the bytes as given.
  std::vector<uint8_t> sb(MD_SB_SIZE);
  memcpy(sb.data(), data + 3, std::min<size_t>(size - 3, MD_SB_SIZE));
  (void)mdadm_check_sb1(sb.data(), RAID_META_12, 4096, &p);
  (void)mdadm_check_sb0(sb.data(), 0, &p);
  return 0;
}
