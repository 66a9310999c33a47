// Packers that lay texts and byte ranges out one after another in a caller's buffer (binary log
// records, record packets), and one heap block holding several texts end to end.
#pragma once

#include <cstddef>
#include <cstdint>

// One byte range to pack.
struct mem_range {
  const void* ptr;
  size_t len;
};

// Copies text with its NUL into buf of blen bytes; the bytes written, or -1 (nothing written)
// when it does not fit (logged as the failed check "slen <= blen").
int64_t mem_add_str(void* buf, size_t blen, const char* text);
// Copies each text of the NULL-terminated list with its NUL; the total bytes written, or -1 when
// a text does not fit in what is left (logged as for mem_add_str; earlier texts stay written).
int64_t mem_add_strs(void* buf, size_t blen, ...);
// As mem_add_strs, but the text that reaches the end is cut and the buffer's last byte becomes
// NUL; the total bytes written (blen when something was cut).
int64_t mem_add_strs_cut(void* buf, size_t blen, ...);
// Copies each of the count ranges (no NUL added); the total, or -1 when a range does not fit.
int64_t mem_add_bufs(void* buf, size_t blen, const mem_range* ranges, int count);
// As mem_add_bufs, but the range that does not fit is cut and the buffer's last byte becomes NUL;
// the total bytes written.
int64_t mem_add_bufs_cut(void* buf, size_t blen, const mem_range* ranges, int count);
// One new heap block holding each text of the NULL-terminated list with its NUL, end to end; the
// total size goes to *total (may be NULL). NULL when the block cannot be allocated. Freed with
// os_free.
char* mem_add_str_alloc(size_t* total, ...);
