// The memory kind of the network handle: a growable buffer with a read position. A write after
// any read starts a new message; reads give what was written since.
#pragma once

#include <cstdint>

#include "libpal/memory/mem_buf.h"

struct net_mem {
  mem_buf buf;
  uint64_t rpos;     // read position
  uint64_t wcount;   // bytes written since the last read
};

// New buffer of 4096 bytes, or NULL.
net_mem* net_mem_new();
void net_mem_free(net_mem* m);
int net_mem_read(net_mem* m, void* buf, int len);
int net_mem_write(net_mem* m, const void* data, int len);
