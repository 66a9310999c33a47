// Recent-lines text: a caller's fixed buffer that keeps the newest whole lines appended to it,
// dropping the oldest lines when room runs out (the logger keeps its last lines in one).
#pragma once

#include <cstddef>

struct str_tail {
  char* buf;     // caller's buffer, always terminated
  size_t size;   // its size
  size_t used;   // bytes of text in it (always below size)
};

// Attaches the buffer and empties it (first byte 0, used 0).
void str_tail_init(str_tail* t, char* buf, size_t size);
// Appends text, first dropping the shortest run of oldest whole lines that is at least as long
// as the text when it would not fit. Returns the buffer, or NULL (nothing changed) when the text
// cannot be made to fit.
char* str_tail_append(str_tail* t, const char* text);
