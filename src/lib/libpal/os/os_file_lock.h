// Byte-range locks on open files. The locks belong to the open file description, not to the
// process: two handles opened separately by the one daemon (two clients) exclude each other, and
// closing one handle never drops the locks taken through another.
#pragma once

#include <cstdint>

// Locks len bytes from off (counted from the start of the file; len 0 means to the end). The low
// four bits of type equal to 1 ask for a shared (read) lock, any other value for an exclusive
// (write) lock; bit 0x10 tries once (fails at once with EAGAIN when the range is held elsewhere),
// else the call waits. An interrupted wait is repeated. 0, or -1 with errno.
int os_file_lock_range(int fd, int32_t type, int64_t off, int64_t len);
// Releases the range (type not looked at); an interrupted call is repeated. 0, or -1 with errno.
int os_file_unlock_range(int fd, int32_t type, int64_t off, int64_t len);
