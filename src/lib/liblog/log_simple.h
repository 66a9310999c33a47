// The stand-alone file logger: appends texts to one file under its own lock, optionally each with
// the local time in front, and keeps the file under a maximum size by dropping its older half at a
// line boundary. Used for record files such as the login record file.
#pragma once

#include <cstddef>
#include <cstdint>

struct log_simple;

// Option bit: start every write with "%04d-%02d-%02d %02d:%02d:%02d " (local time).
inline constexpr uint32_t LOG_SIMPLE_TIME = 0x1;

// Settings of a new logger: maximum file size in bytes (0 = no limit) and option bits.
struct log_simple_opt {
  int32_t max_size;
  uint32_t opts;
};

// Opens path for appending (created when missing) and returns a new logger; NULL when the open or
// the allocation fails. opt NULL: no limit, no options. Freed with log_simple_close.
log_simple* log_simple_open(const char* path, const log_simple_opt* opt);
// Formats into 4096 bytes (cut) and writes it; the write's result.
int log_simple_printf(log_simple* ls, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes len bytes (with the time prefix when asked) and flushes. A failed write reopens the file
// once and retries. When the file reaches the maximum size, only the text after the first line end
// within its newest max_size / 2 bytes is kept. 0, or -1 when the write failed (or ls is NULL).
// Thread-safe.
int log_simple_write(log_simple* ls, const void* data, size_t len);
// Closes the file and frees the logger; -1 for NULL, else 0.
int log_simple_close(log_simple* ls);
