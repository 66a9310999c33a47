// The MBR with its chain of extended boot records, and the GPT behind a protective MBR.
//
// MBR: sector 0 ends with 0x55 0xAA and holds four 16-byte entries at offset 446 (boot indicator,
// type at +4, little-endian start at +8 and count at +12). Logical partitions are found by
// following the extended entries from one boot record to the next: their starts are relative to
// the record that holds them, the links relative to the outermost extended partition. The walk
// is bounded by 128 visits and stops when a link names the record just read.
//
// GPT: the header ("EFI PART") is looked for at sector size x 2^j for j = 0 to 6, so a table
// written for blocks of 512 to 64 x 512 bytes is found on any sector size; 2^j scales its block
// numbers into device sectors. The entry size must be at least 128, a multiple of 8 and divide
// the sector size; the entry count is capped at 4096 and by the device size; a name is at most
// its 36 UTF-16 units. Header checksums play no part. Layouts: doc/formats/partition_tables.md.
#include <algorithm>
#include <cstring>

#include "libpal/string/str_escape_hex.h"
#include "libpart/internal/part_scan.h"
#include "liblog/liblog.h"

namespace {

constexpr int kEntries = 446;
constexpr int kMaxVisits = 128;
constexpr uint8_t kProtective = 0xEE;

bool is_extended(uint8_t type) { return (type & 0x7F) == 0x05 || type == 0x0F; }

bool has_signature(const uint8_t* sec) { return sec[510] == 0x55 && sec[511] == 0xAA; }

// One visit of the chain: the boot record at sector start; relative is the start of the
// outermost extended partition (0 at the MBR).
int get_extended_parts(part_scan* s, uint64_t start, uint64_t relative) {
  LOGD(kPartTag, "start=%llu relative=%llu ==>\n", static_cast<unsigned long long>(start),
       static_cast<unsigned long long>(relative));
  if (++s->ext_visits > kMaxVisits) {
    LOGW(kPartTag, "too much nesting exit\n");
    return 0;
  }
  if (static_cast<int64_t>(start) == s->last_ext) {
    LOGW(kPartTag, "enter circular read exit\n");
    return 0;
  }
  const int64_t ss = s->sector_size;
  // A link past the device (or past what an offset can hold) reads nothing: a short read.
  int64_t off = 0;
  const bool in_range = start <= static_cast<uint64_t>(INT64_MAX) / static_cast<uint64_t>(ss);
  if (in_range) off = static_cast<int64_t>(start) * ss;
  const int64_t n = in_range ? part_pread(s, s->sector, static_cast<size_t>(ss), off) : 0;
  if (n < 0) return -2;
  if (n != ss) {
    LOGE(kPartTag, "read len %d!=%d error\n", static_cast<int>(n), static_cast<int>(ss));
    snprintf(s->err, PART_ERR_SIZE, "read len %d!=%d error", static_cast<int>(n),
             static_cast<int>(ss));
    return -2;
  }
  s->last_ext = static_cast<int64_t>(start);
  if (!has_signature(s->sector)) {
    LOGD(kPartTag, "sector=%lld sec_size=%d size=%lld invalid magaic\n",
         static_cast<long long>(start), static_cast<int>(ss), static_cast<long long>(s->dev_size));
    return -1;
  }
  // The record is copied: the recursion below reads into the scan's sector buffer.
  uint8_t rec[64];
  memcpy(rec, s->sector + kEntries, sizeof rec);
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = rec + 16 * i;
    LOG_AT(LV_VERB, kPartTag, "sys_ind=%02x\n", e[4]);
    if (e[4] == 0 || is_extended(e[4])) continue;
    if (part_add(s, start + pl_load_le32(e + 8), pl_load_le32(e + 12), mbr_type_name(e[4])) != 0) return -2;
    s->kind = PART_KIND_MBR;
    LOG_AT(LV_VERB, kPartTag, "find vol_start=%llu\n",
           static_cast<unsigned long long>(start + pl_load_le32(e + 8)));
  }
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = rec + 16 * i;
    if (!is_extended(e[4])) continue;
    LOG_AT(LV_VERB, kPartTag, "extended sys_ind=%02x call\n", e[4]);
    const uint64_t link = relative + pl_load_le32(e + 8);
    const int r = get_extended_parts(s, link, start == 0 ? link : relative);
    if (r != 0) return r;
  }
  LOGD(kPartTag, "<==\n");
  return 0;
}

}  // namespace

int dos_get_parts(part_scan* s) {
  LOGD(kPartTag, "==>\n");
  s->last_ext = -1;
  const int64_t ss = s->sector_size;
  const int64_t n = part_pread(s, s->sector, static_cast<size_t>(ss), 0);
  if (n < 0) return -2;
  if (n != ss) {
    LOGD(kPartTag, "read_len %d!=%d error\n", static_cast<int>(n), static_cast<int>(ss));
    snprintf(s->err, PART_ERR_SIZE, "read_len %d!=%d error", static_cast<int>(n),
             static_cast<int>(ss));
    return -2;
  }
  if (!has_signature(s->sector)) {
    LOGD(kPartTag, "invalid magaic\n");
    return -1;
  }
  const uint8_t* t = s->sector + kEntries;
  for (int i = 0; i < 4; ++i) {
    if (t[16 * i + 4] == kProtective) return gpt_get_parts(s);
  }
  bool any_start = false;
  for (int i = 0; i < 4; ++i) {
    if ((t[16 * i] & ~0x80) != 0) return -1;
    any_start = any_start || pl_load_le32(t + 16 * i + 8) != 0;
  }
  if (!any_start) return -1;
  s->ext_visits = 0;
  return get_extended_parts(s, 0, 0);
}

int gpt_get_parts(part_scan* s) {
  constexpr uint32_t kMaxEntries = 4096;
  const int64_t ss = s->sector_size;
  {
    const uint8_t* t = s->sector + kEntries;
    bool protective = false;
    for (int i = 0; i < 4; ++i) protective = protective || t[16 * i + 4] == kProtective;
    if (!protective) return -1;
  }
  int j = 0;
  for (; j <= 6; ++j) {
    const int64_t off = ss << j;
    if (off >= s->dev_size) return -1;
    const int64_t n = part_pread(s, s->sector, static_cast<size_t>(ss), off);
    if (n < 0) return -2;
    if (n == ss && memcmp(s->sector, "EFI PART", 8) == 0) break;
  }
  if (j > 6) return -1;
  const uint64_t scale = uint64_t{1} << j;
  uint64_t count = pl_load_le32(s->sector + 80);
  const uint32_t esize = pl_load_le32(s->sector + 84);
  const uint64_t array = pl_load_le64(s->sector + 72);
  // The entry size bounds every access to an entry (at least the 128 bytes read from it) and must
  // tile the sector; 0 would divide by zero.
  if (esize < 128 || esize % 8 != 0 || static_cast<uint64_t>(ss) % esize != 0) return 0;
  uint64_t first_sector = 0;
  if (__builtin_mul_overflow(array, scale, &first_sector) ||
      first_sector >= static_cast<uint64_t>(s->dev_size) / static_cast<uint64_t>(ss))
    return 0;
  const uint64_t room = static_cast<uint64_t>(s->dev_size) - first_sector * static_cast<uint64_t>(ss);
  count = std::min<uint64_t>({count, kMaxEntries, room / esize});
  int64_t loaded = -1;  // device sector held in s->sector
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t pos = i * esize;
    const int64_t sec = static_cast<int64_t>(first_sector + pos / static_cast<uint64_t>(ss));
    if (sec != loaded) {
      const int64_t n = part_pread(s, s->sector, static_cast<size_t>(ss), sec * ss);
      if (n < 0) return -2;
      if (n != ss) break;
      loaded = sec;
    }
    const uint8_t* e = s->sector + pos % static_cast<uint64_t>(ss);
    static constexpr uint8_t kZero[16] = {};
    if (memcmp(e, kZero, 16) == 0) continue;
    const uint64_t first = pl_load_le64(e + 32);
    const uint64_t last = pl_load_le64(e + 40);
    uint64_t start = 0;
    uint64_t size = 0;
    // An entry that ends before it starts, or whose sectors do not fit 64 bits, is forged.
    if (last < first || __builtin_mul_overflow(first, scale, &start) ||
        __builtin_mul_overflow(last - first + 1, scale, &size) || last - first + 1 == 0)
      continue;
    // The name field is 36 UTF-16LE units with no terminator of its own when full; the
    // converter reads the units as the little-endian bytes they are.
    uint16_t units[37];
    memcpy(units, e + 56, 72);
    units[36] = 0;
    char name[256];
    str_utf16_to_utf8(units, name, sizeof name);
    if (part_add(s, start, size, name) != 0) return -2;
    s->kind = PART_KIND_GPT;
  }
  return 0;
}
