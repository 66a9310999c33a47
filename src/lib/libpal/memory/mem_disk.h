// Sparse in-memory disk of fixed-size pages that are allocated on first write (the block layer's
// memory-disk driver). No lock: the block layer serialises access per device.
#pragma once

#include <cstdint>

struct mem_disk {
  uint8_t** pages;      // one pointer per page; NULL = never written (reads as zeros)
  uint64_t page_count;
  uint64_t size;        // bytes
  int32_t page_size;    // bytes
};

// New disk of size bytes with no pages; NULL on allocation failure or when no page size up to
// 1 GiB keeps the page table within 8 GiB. Freed with mem_disk_free.
mem_disk* mem_disk_alloc(uint64_t size);
// What a disk of size bytes holds before any page is written: its page table and its record; 0
// when no disk of that size can be made. Each page written then holds page_size bytes more.
uint64_t mem_disk_table_cost(uint64_t size);
// How many pages of [off, off + len), clipped at the size, are not made yet: what a write of that
// range would allocate (0 at or past the size).
uint64_t mem_disk_absent(const mem_disk* d, uint64_t len, uint64_t off);
// Frees every page, the page table and the record; NULL is ignored.
void mem_disk_free(mem_disk* d);
// Copies len bytes from offset off into buf (zeros where nothing was written), clipped at the
// disk's size. The number of bytes moved, or -1 when off is at or past the size.
int64_t mem_disk_read(mem_disk* d, void* buf, uint64_t len, uint64_t off);
// Copies len bytes from data to offset off, clipped at the size, allocating zero-filled pages on
// first touch. The number of bytes moved, or -1 when off is at or past the size or a page cannot
// be allocated; the pages are made before any byte is copied, so a write that fails changes
// nothing that reads (the pages it made read as zeros, as before).
int64_t mem_disk_write(mem_disk* d, const void* data, uint64_t len, uint64_t off);
