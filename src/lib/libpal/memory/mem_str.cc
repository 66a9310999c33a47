// The packers.
#include "libpal/memory/mem_str.h"

#include <cstdarg>
#include <cstring>

#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"

namespace {

// Copies one range; -1 (logged) when it does not fit.
int64_t add_range(uint8_t* buf, size_t blen, const void* src, size_t slen) {
  PL_CHK_ASSERT("pal", slen <= blen, -1);
  if (slen != 0) std::memcpy(buf, src, slen);
  return static_cast<int64_t>(slen);
}

// Copies one range, cut at the end of the buffer (whose last byte then becomes NUL); the bytes
// written and whether it was cut.
size_t add_range_cut(uint8_t* buf, size_t left, const void* src, size_t slen, bool* cut) {
  if (slen <= left) {
    if (slen != 0) std::memcpy(buf, src, slen);
    *cut = false;
    return slen;
  }
  if (left != 0) {
    std::memcpy(buf, src, left);
    buf[left - 1] = 0;
  }
  *cut = true;
  return left;
}

}  // namespace

int64_t mem_add_str(void* buf, size_t blen, const char* text) {
  return add_range(static_cast<uint8_t*>(buf), blen, text, std::strlen(text) + 1);
}

int64_t mem_add_strs(void* buf, size_t blen, ...) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t used = 0;
  int64_t rc = 0;
  va_list ap;
  va_start(ap, blen);
  for (const char* s = va_arg(ap, const char*); s != nullptr; s = va_arg(ap, const char*)) {
    int64_t n = mem_add_str(p + used, blen - used, s);
    if (n < 0) {
      rc = -1;
      break;
    }
    used += static_cast<size_t>(n);
  }
  va_end(ap);
  return rc < 0 ? rc : static_cast<int64_t>(used);
}

int64_t mem_add_strs_cut(void* buf, size_t blen, ...) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t used = 0;
  va_list ap;
  va_start(ap, blen);
  for (const char* s = va_arg(ap, const char*); s != nullptr && used < blen;
       s = va_arg(ap, const char*)) {
    bool cut = false;
    used += add_range_cut(p + used, blen - used, s, std::strlen(s) + 1, &cut);
    if (cut) break;
  }
  va_end(ap);
  return static_cast<int64_t>(used);
}

int64_t mem_add_bufs(void* buf, size_t blen, const mem_range* ranges, int count) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t used = 0;
  for (int i = 0; i < count; ++i) {
    int64_t n = add_range(p + used, blen - used, ranges[i].ptr, ranges[i].len);
    if (n < 0) return -1;
    used += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(used);
}

int64_t mem_add_bufs_cut(void* buf, size_t blen, const mem_range* ranges, int count) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t used = 0;
  for (int i = 0; i < count && used < blen; ++i) {
    bool cut = false;
    used += add_range_cut(p + used, blen - used, ranges[i].ptr, ranges[i].len, &cut);
    if (cut) break;
  }
  return static_cast<int64_t>(used);
}

char* mem_add_str_alloc(size_t* total, ...) {
  size_t sum = 0;
  va_list ap;
  va_start(ap, total);
  for (const char* s = va_arg(ap, const char*); s != nullptr; s = va_arg(ap, const char*)) {
    sum += std::strlen(s) + 1;
  }
  va_end(ap);
  auto* block = static_cast<char*>(os_malloc(sum == 0 ? 1 : sum));
  if (block == nullptr) {
    if (total != nullptr) *total = 0;
    return nullptr;
  }
  size_t used = 0;
  va_start(ap, total);
  for (const char* s = va_arg(ap, const char*); s != nullptr; s = va_arg(ap, const char*)) {
    size_t n = std::strlen(s) + 1;
    std::memcpy(block + used, s, n);
    used += n;
  }
  va_end(ap);
  if (total != nullptr) *total = sum;
  return block;
}
