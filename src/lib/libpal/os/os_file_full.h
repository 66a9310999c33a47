// Whole transfers at an offset over an OS file: the positioned calls repeated until the buffer is
// done, the way image formats read headers and tables and write records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/os/os_file.h"

// Reads up to len bytes at off, going on after short reads and EINTR: the count read (less than
// len only at the end of the file), or -1 with errno set.
[[nodiscard]] int64_t os_file_pread_full(os_file* f, void* buf, size_t len, uint64_t off);
// Writes len bytes at off, going on after short writes and EINTR: 0, or -1 with errno set
// (ENOSPC when the file takes no more bytes).
[[nodiscard]] int os_file_pwrit_full(os_file* f, const void* buf, size_t len, uint64_t off);
