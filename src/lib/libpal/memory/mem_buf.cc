// The growable byte buffer.
#include "libpal/memory/mem_buf.h"

#include <algorithm>
#include <cstring>

#include "libpal/env/malloc.h"
#include "liblog/liblog.h"

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kDefaultSize = 4096;

}  // namespace

void mem_buf_init0(mem_buf* b) { std::memset(b, 0, sizeof *b); }

int mem_buf_init(mem_buf* b, uint64_t size) {
  mem_buf_init0(b);
  return mem_buf_realloc(b, size == 0 ? kDefaultSize : size);
}

mem_buf* mem_buf_new(uint64_t size) {
  auto* b = static_cast<mem_buf*>(os_malloc0(sizeof(mem_buf)));
  if (b == nullptr) return nullptr;
  (void)mem_buf_init(b, size);
  return b;
}

int mem_buf_init_max(mem_buf* b, uint64_t size, uint64_t max) {
  mem_buf_init0(b);
  b->max = max;
  if (size == 0) return 0;
  return mem_buf_realloc(b, size);
}

int mem_buf_realloc(mem_buf* b, uint64_t size) {
  if (b->max != 0 && size >= b->max) {
    LOGE("pal", "size=%zu max=%zu error: alloc too big", static_cast<size_t>(size),
         static_cast<size_t>(b->max));
    return -1;
  }
  if (b->data != nullptr && size <= b->capacity) return 0;
  if (size > UINT64_MAX - (kPage - 1)) return -1;
  uint64_t cap = (size + kPage - 1) / kPage * kPage;
  if (cap == 0) cap = kPage;
  auto* d = static_cast<uint8_t*>(os_realloc(b->data, cap));
  if (d == nullptr) return -1;
  if (b->data == nullptr) d[0] = 0;
  b->data = d;
  b->capacity = cap;
  return 0;
}

int mem_buf_append(mem_buf* b, const void* bytes, uint64_t len) {
  if (len > UINT64_MAX - 1 - b->len) return -1;
  uint64_t need = b->len + len + 1;
  // A growth request is clamped below the cap, so that an append whose need fits still succeeds.
  auto clamp = [&](uint64_t want) {
    return (b->max != 0 && want >= b->max) ? std::max(need, b->max - 1) : want;
  };
  if (b->data == nullptr && mem_buf_realloc(b, clamp(kDefaultSize)) != 0) {
    return -1;
  }
  if (need > b->capacity) {
    uint64_t want = need > UINT64_MAX / 2 ? need : need * 2;
    if (mem_buf_realloc(b, clamp(want)) != 0) return -1;
  }
  if (len != 0) std::memcpy(b->data + b->len, bytes, len);
  b->len += len;
  b->data[b->len] = 0;
  return 0;
}

int mem_buf_resize(mem_buf* b, uint64_t size) {
  if (mem_buf_realloc(b, size) != 0) return -1;
  b->len = size;
  return 0;
}

void mem_buf_reset(mem_buf* b) {
  b->len = 0;
  if (b->data != nullptr) b->data[0] = 0;
}

void mem_buf_exit(mem_buf* b) {
  os_free(b->data);
  b->data = nullptr;
  b->len = 0;
  b->capacity = 0;
}

int mem_buf_free(mem_buf* b) {
  if (b == nullptr) return 0;
  mem_buf_exit(b);
  os_free(b);
  return 0;
}
