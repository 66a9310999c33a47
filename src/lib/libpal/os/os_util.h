// Whole-file reads, writes and copies, and the UTF-8 byte-order mark, for the small files the
// system keeps (configuration, keys, lists) and for the texts of "/proc". Returned blocks come
// from the allocation hooks and are freed with os_free.
#pragma once

#include <cstddef>
#include <cstdio>

// The file as text: read in 4096-byte pieces, each appended up to its first NUL byte (so
// "/proc/self/cmdline" gives the first argument), stopping after the first short piece. NULL on
// failure and for an empty result.
char* os_cat(const char* path);
// The whole file; *len (may be NULL) gets its length. add_nul non-zero appends one NUL byte,
// counted in *len. NULL on failure and for an empty file.
void* os_file_read_all(const char* path, size_t* len, int add_nul);
// os_file_read_all without / with the NUL.
void* os_file_read_bin(const char* path, size_t* len);
char* os_file_read_text(const char* path);
// Writes the text / len bytes as the whole content of path (created or emptied), creating the
// missing parent directories first. 0 when everything was written (also for an empty text, which
// leaves an empty file), -1 otherwise.
int os_file_write_str(const char* path, const char* text);
int os_file_write_bin(const char* path, const void* data, size_t len);
// Copies src to dst; a dst ending in "/" or a backslash gets the last name of src appended.
// The parent directories are created. 0, or -1 (a partly written destination stays).
int os_file_copy(const char* src, const char* dst);
// Reads 3 bytes; after a UTF-8 byte-order mark the stream stays behind it, else it goes back to
// the start.
void os_fskip_bom(FILE* stream);
// Writes the UTF-8 byte-order mark.
void os_fwrite_bom(FILE* stream);
