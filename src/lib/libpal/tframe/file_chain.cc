// Packed extent I/O: validation of a whole list first, then the reads or writes.
#include "libpal/tframe/file_chain.h"

#include <cstring>
#include <limits>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"

namespace {

uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

int32_t get_i32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  int32_t s;
  memcpy(&s, &v, 4);
  return s;
}

void put_i32(uint8_t* p, int32_t s) {
  uint32_t v;
  memcpy(&v, &s, 4);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The object position base + offset; false when it is outside 0..INT64_MAX or when
// position + length passes INT64_MAX.
bool position(uint64_t base, int32_t offset, int32_t length, int64_t* pos) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (base > static_cast<uint64_t>(kMax)) return false;
  // base + offset is formed only when it cannot pass INT64_MAX.
  if (offset > 0 && static_cast<int64_t>(base) > kMax - offset) return false;
  const int64_t p = static_cast<int64_t>(base) + offset;
  if (p < 0 || length < 0 || p > std::numeric_limits<int64_t>::max() - length) return false;
  *pos = p;
  return true;
}

int64_t bad_list(pl_errp* errp, int64_t lbs) {
  LOGE("pal", "lbs=%d <8", static_cast<int>(lbs));
  if (errp != nullptr) ERRP_SET(errp, VERR_GENERAL_FAILURE, "invalid param lbs=%d <8", static_cast<int>(lbs));
  return -1;
}

int64_t bad_extent(pl_errp* errp, int32_t length) {
  LOGE("pal", "len=%d error: invalid extent", length);
  if (errp != nullptr) ERRP_SET(errp, VERR_GENERAL_FAILURE, "invalid extent len=%d", length);
  return -1;
}

int64_t io_failed(void* handle, const file_chain_io* io, pl_errp* errp) {
  if (errp != nullptr && io->vperror != nullptr) io->vperror(handle, errp);
  return -1;
}

}  // namespace

int64_t file_chain_cpread_buf(void* handle, const file_chain_io* io, const void* list,
                              int64_t lbs, void* result, int64_t result_size, pl_errp* errp) {
  const auto* in = static_cast<const uint8_t*>(list);
  auto* out = static_cast<uint8_t*>(result);
  if (lbs < 8 || in == nullptr || (lbs - 8) % 8 != 0) return bad_list(errp, lbs);
  if (result_size < 0 || (result_size > 0 && out == nullptr)) return bad_list(errp, lbs);
  const uint64_t base = get_u64(in);
  // One pass over the whole list before any read.
  int64_t need = 0;
  for (int64_t at = 8; at < lbs; at += 8) {
    const int32_t off = get_i32(in + at);
    const int32_t len = get_i32(in + at + 4);
    int64_t pos;
    if (!position(base, off, len, &pos)) return bad_extent(errp, len);
    if (need > result_size - 4 - len) {
      LOGE("pal", "len=%d error: Data may be incorrect", len);
      if (errp != nullptr) ERRP_SET(errp, VERR_GENERAL_FAILURE, "Data may be incorrect");
      return -1;
    }
    need += 4 + len;
  }
  int64_t used = 0;
  for (int64_t at = 8; at < lbs; at += 8) {
    const int32_t off = get_i32(in + at);
    const int32_t len = get_i32(in + at + 4);
    int64_t pos = 0;
    (void)position(base, off, len, &pos);
    if (io == nullptr || io->pread == nullptr) {
      put_i32(out + used, len);
      used += 4 + len;
      continue;
    }
    const int64_t n = len == 0 ? 0 : io->pread(handle, out + used + 4, static_cast<size_t>(len), pos);
    if (n < 0) return io_failed(handle, io, errp);
    put_i32(out + used, static_cast<int32_t>(n));
    used += 4 + n;
    if (n < len) return used;
  }
  return used;
}

int64_t file_chain_cpwrite_buf(void* handle, const file_chain_io* io, const void* list,
                               int64_t lbs, void* result, int64_t result_size, pl_errp* errp) {
  const auto* in = static_cast<const uint8_t*>(list);
  auto* out = static_cast<uint8_t*>(result);
  if (lbs < 8 || in == nullptr) return bad_list(errp, lbs);
  if (result_size < 0 || (result_size > 0 && out == nullptr)) return bad_list(errp, lbs);
  const uint64_t base = get_u64(in);
  // One pass: every header and payload inside lbs, a result slot for every record.
  int64_t slots = 0;
  for (int64_t at = 8; at < lbs;) {
    if (lbs - at < 8) return bad_list(errp, lbs - at);
    const int32_t off = get_i32(in + at);
    const int32_t len = get_i32(in + at + 4);
    int64_t pos;
    if (!position(base, off, len, &pos) || len > lbs - at - 8) return bad_extent(errp, len);
    if (slots + 4 > result_size) {
      LOGE("pal", "olen=%d error: Data may be incorrect", static_cast<int>(result_size));
      if (errp != nullptr) ERRP_SET(errp, VERR_GENERAL_FAILURE, "Data may be incorrect");
      return -1;
    }
    if (io != nullptr && io->check != nullptr && len > 0 &&
        io->check(handle, static_cast<size_t>(len), pos) != 0) {
      return io_failed(handle, io, errp);
    }
    slots += 4;
    at += 8 + len;
  }
  int64_t used = 0;
  bool landed = false;  // empty records land nothing: they are no change to answer for
  for (int64_t at = 8; at < lbs;) {
    const int32_t off = get_i32(in + at);
    const int32_t len = get_i32(in + at + 4);
    int64_t pos = 0;
    (void)position(base, off, len, &pos);
    int64_t n = len;
    if (io != nullptr && io->pwrite != nullptr && len > 0) {
      n = io->pwrite(handle, in + at + 8, static_cast<size_t>(len), pos);
      if (n < 0 && !landed) return io_failed(handle, io, errp);
      if (n < 0) {
        // Earlier records landed: this one wrote nothing, which its count says.
        pl_errp why{};
        if (io->vperror != nullptr) io->vperror(handle, &why);
        LOGW("pal", "record %lld at %lld: write failed after the records before it landed: %s",
             static_cast<long long>(used / 4), static_cast<long long>(pos), errp_get_msg(&why));
        n = 0;
      }
      landed = landed || n > 0;
    }
    put_i32(out + used, static_cast<int32_t>(n));
    used += 4;
    if (n < len) return used;
    at += 8 + len;
  }
  return used;
}
