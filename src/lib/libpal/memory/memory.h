// Small memory utilities of the platform: the host's page size and total memory (read once at
// library start-up), byte-order get and put routines, a test for a buffer filled with one byte
// value, and one allocation carved into several zeroed sub-buffers.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads the host memory facts; called once by pl_init. 0.
int mem_init();
// Page size in bytes (4096 until mem_init ran or when the system gives none).
int32_t mem_pagesize();
// Base-2 logarithm of the page size.
int32_t mem_pagesize_shift();
// Total physical memory in bytes (0 until mem_init ran).
uint64_t mem_total_size();

// Value stored at buf + off, byte-swapped when swap is non-zero. Unaligned addresses are fine.
uint16_t mem_get_u16(int swap, const void* buf, size_t off);
uint32_t mem_get_u32(int swap, const void* buf, size_t off);
uint64_t mem_get_u64(int swap, const void* buf, size_t off);
// Stores v at buf + off, byte-swapped only when swap is exactly 1.
void mem_set_u16(int swap, void* buf, size_t off, uint16_t v);
void mem_set_u32(int swap, void* buf, size_t off, uint32_t v);
void mem_set_u64(int swap, void* buf, size_t off, uint64_t v);

// 1 when each of the len bytes equals val, else 0 (1 for len 0).
int mem_is_filled(const void* buf, uint8_t val, size_t len);

// mem_calloc_multi(size0, &p1, size1, &p2, size2, ..., NULL): one zeroed block of the summed
// sizes (each size a size_t); the result is its start and each *pN receives the address just
// after the sizes before it. When the block cannot be allocated (or the sizes overflow), the
// result and every *pN are NULL. Freed with os_free on the result.
void* mem_calloc_multi(size_t size0, ...);
