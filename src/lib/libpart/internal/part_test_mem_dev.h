// A device in memory for the reader's tests and fuzz target: the bytes of an image behind
// part_dev_ops, with reads short at the end and an optional failing byte range.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "libpart/libpart.h"

struct part_mem_dev {
  const uint8_t* data;
  size_t size;
  int64_t fail_from = -1;  // a read that reaches this offset fails ("injected read error")
};

inline int64_t part_mem_pread(void* dev, void* buf, size_t len, int64_t offset) {
  auto* d = static_cast<part_mem_dev*>(dev);
  if (offset < 0) return -1;
  if (d->fail_from >= 0 && offset + static_cast<int64_t>(len) > d->fail_from) return -1;
  if (static_cast<uint64_t>(offset) >= d->size) return 0;
  const size_t n = std::min(len, d->size - static_cast<size_t>(offset));
  memcpy(buf, d->data + offset, n);
  return static_cast<int64_t>(n);
}

inline const char* part_mem_error(void*) { return "injected read error"; }

inline const part_dev_ops kPartMemOps = {
    .open = nullptr,
    .close = nullptr,
    .pread = part_mem_pread,
    .info = nullptr,
    .last_error = part_mem_error,
    .holds_data = nullptr,
};
