// The cache file's header and block table read from bytes: the checks every cache file passes
// before a block of it is used. The bytes come from a file that anyone able to write it may have
// shaped, so every field is bounded here (doc/formats/qvi.md).
#include <algorithm>
#include <cstring>
#include <vector>

#include "libpal/basic/pl_endian.h"
#include "libpal/env/pl_border.h"
#include "libqvi/fcache.h"

namespace {

// The table is held in memory whole: at most 64 Mi entries (512 MiB), which a base of 64 TiB
// needs at the block size this system writes.
constexpr uint64_t kMaxBlocks = uint64_t{1} << 26;

uint64_t load64(const uint8_t* p, int8_t order) {
  return order == 1 ? pl_load_be64(p) : pl_load_le64(p);
}

}  // namespace

uint64_t fcache_block_count(const fcache_head& h) {
  if (h.block_size == 0) return 0;
  const uint64_t n = h.size / h.block_size + (h.size % h.block_size != 0 ? 1 : 0);
  return n > kMaxBlocks ? 0 : n;
}

int fcache_head_parse(const uint8_t* d, size_t len, const char* name, int64_t base_size,
                      fcache_head* out, pl_errp* errp) {
  if (len < FCACHE_HEAD_SIZE) {
    ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "[%s] invalid head", name);
    return VERR_INVALID_FILE_HEAD;
  }
  fcache_head h{};
  std::memcpy(h.magic, d, 4);
  if (std::memcmp(d, "QVI0", 4) == 0) {
    h.order = 0;
  } else if (std::memcmp(d, "QVI1", 4) == 0) {
    h.order = 1;
  } else {
    ERRP_SET(errp, VERR_INVALID_MAGIC, "[%s] invalid magic", name);
    return VERR_INVALID_MAGIC;
  }
  const bool be = h.order == 1;
  h.major = be ? pl_load_be16(d + 4) : pl_load_le16(d + 4);
  h.minor = be ? pl_load_be16(d + 6) : pl_load_le16(d + 6);
  h.sector_size = be ? pl_load_be32(d + 8) : pl_load_le32(d + 8);
  h.block_size = be ? pl_load_be32(d + 12) : pl_load_le32(d + 12);
  h.size = load64(d + 16, h.order);
  // A block must hold whole sectors, or the sector arithmetic of reads and writes breaks.
  if (h.sector_size == 0 || h.block_size == 0 || h.block_size % h.sector_size != 0) {
    ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "[%s] invalid block size %u / sector size %u", name,
             h.block_size, h.sector_size);
    return VERR_INVALID_FILE_HEAD;
  }
  if (base_size >= 0 && h.size != static_cast<uint64_t>(base_size)) {
    ERRP_SET(errp, VERR_VERSION_MISMATCH, "[%s] mismatch file_size", name);
    return VERR_VERSION_MISMATCH;
  }
  if (h.size != 0 && fcache_block_count(h) == 0) {
    ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "[%s] block table too large", name);
    return VERR_INVALID_FILE_HEAD;
  }
  *out = h;
  return 0;
}

int fcache_table_places(const fcache_head& h, uint64_t* tab, uint64_t count, uint64_t read,
                        uint64_t file_size, const char* name, uint64_t* cached, pl_errp* errp) {
  if (count != fcache_block_count(h) || (count == 0 && h.size != 0)) {
    ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "[%s] block table too large", name);
    return VERR_INVALID_FILE_HEAD;
  }
  // count is capped, so neither product nor sum can wrap.
  const uint64_t tab_bytes = count * 8;
  const uint64_t data_start = FCACHE_HEAD_SIZE + tab_bytes;
  if (read < tab_bytes) {
    ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "[%s] invalid head_2", name);
    return VERR_INVALID_FILE_HEAD;
  }
  uint64_t n = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // Each entry is read whole before its place is stored over it.
    uint8_t raw[8];
    std::memcpy(raw, &tab[i], 8);
    const uint64_t e = load64(raw, h.order);
    // An entry inside the header or table would let the next write of that block overwrite the
    // table; one past the end would read outside the file.
    if (e != 0 && (e < data_start || e > file_size || file_size - e < h.block_size)) {
      ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "[%s] block %llu at %llu lies outside the cache",
               name, static_cast<unsigned long long>(i), static_cast<unsigned long long>(e));
      return VERR_INVALID_FILE_HEAD;
    }
    tab[i] = e;
    n += e != 0 ? 1 : 0;
  }
  *cached = n;
  return 0;
}

int fcache_table_apart(const fcache_head& h, const uint64_t* tab, uint64_t count,
                       uint64_t cached, const char* name, pl_errp* errp) {
  std::vector<uint64_t> used;
  if (!pl_border_void([&] { used.reserve(cached); })) {
    ERRP_SET(errp, VERR_NO_MEMORY, "[%s] block table of %llu places", name,
             static_cast<unsigned long long>(cached));
    return VERR_NO_MEMORY;
  }
  for (uint64_t i = 0; i < count && used.size() < cached; ++i) {
    if (tab[i] != 0) used.push_back(tab[i]);
  }
  // Two blocks at one place would write through each other.
  std::sort(used.begin(), used.end());
  for (size_t i = 1; i < used.size(); ++i) {
    if (used[i] - used[i - 1] < h.block_size) {
      ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "[%s] blocks overlap at %llu", name,
               static_cast<unsigned long long>(used[i]));
      return VERR_INVALID_FILE_HEAD;
    }
  }
  return 0;
}
