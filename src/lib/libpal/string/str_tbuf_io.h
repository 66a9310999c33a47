// In-memory read and write streams that carry a shell command's input and output: each command
// of a pipeline reads its input from a str_reader and writes its output into a str_writer, and
// the writer's bytes become the next command's reader with str_reader_take. No locks.
#pragma once

#include <cstddef>
#include <cstdint>

// Reader over a private heap copy of some bytes.
struct str_reader {
  char* data;     // heap copy (NULL when empty)
  int64_t pos;    // read position
  int64_t len;    // bytes held
};

// Growable byte buffer collecting a command's output; data stays NUL-terminated once allocated.
struct str_writer {
  char* data;
  int64_t len;
  int64_t capacity;
};

// New reader over a heap copy of len bytes, position 0; NULL when allocation fails.
str_reader* str_reader_new(const void* bytes, size_t len);
// Copies min(size, bytes left) into out and advances; the count copied (0 at the end).
int64_t str_reader_read(str_reader* r, void* out, size_t size);
// The reader drops its bytes and takes over the writer's bytes and length at position 0; the
// writer is left empty with no memory. 0.
int str_reader_take(str_reader* r, str_writer* w);
// Frees the bytes and the record; 0. NULL is ignored.
int str_reader_free(str_reader* r);

// New writer with 4096 bytes reserved, or NULL.
str_writer* str_writer_new();
// Appends len bytes; len, or -1 when growing fails.
int64_t str_writer_write(str_writer* w, const void* bytes, size_t len);
// Hands the collected text (NUL-terminated) to the caller through *out, who frees it with
// os_free; NULL (the memory freed) when nothing was written. The writer is left empty with no
// memory. 0.
int str_writer_detach(str_writer* w, char** out);
// Length 0 and first byte 0; the memory stays.
void str_writer_clear(str_writer* w);
// Frees the memory and the record; 0. NULL is ignored.
int str_writer_free(str_writer* w);
