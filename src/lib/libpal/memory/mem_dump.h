// Hex dump and C-array dump of a byte range, for log lines and debugging output.
//
// A dump line: the offset's low 32 bits as "%08X ", the line's bytes (16, or what remains) each
// as " %02x" with one more blank after the eighth when more follow, blanks up to column 60, then
// the bytes as characters between bars ("." for bytes outside 32..126) and a line feed.
#pragma once

#include <cstddef>
#include <cstdint>

// Formats the dump line that starts at off into line (size bytes, 256 is ample). The offset of
// the next line, or 0 when off is at or past len (line then untouched).
size_t mem_hex_dump_line(const void* data, size_t len, size_t off, char* line, size_t size);
// A new text holding every line of the dump; NULL for len 0 or when it cannot be allocated.
// Freed with os_free.
char* mem_hex_dump(const void* data, size_t len);
// A new text declaring the bytes as "uint8_t <name>[<len>] = {...};" with 16 values a line; NULL
// for len 0 or when it cannot be allocated. Freed with os_free.
char* mem_c_array_dump(const void* data, size_t len, const char* name);
