// The saved-state text shared by the streaming digests: a context's fields written in order as
// lowercase hexadecimal items without leading zeros, joined by ",", and read back. A digest
// describes its context as a short list of fields (address, item width, item count); the same
// list serves both directions, so the text always follows the context layout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pl_hash {

// One field of a context: count items of width bytes (1, 4 or 8) at base, in machine order.
struct state_field {
  void* base;
  uint8_t width;
  uint16_t count;
};

// Writes the items of the fields into text (size bytes with the NUL). 0; -1 when the text does
// not fit (text is then left empty and the shortfall logged at error level under "pal").
int state_text_write(const state_field* fields, size_t nfields, char* text, size_t size);

// Reads text into the fields. The text must split at "," into exactly the total item count and
// every item must be a hexadecimal number (blanks around it allowed, either case) that fits its
// width; otherwise -1, and the fields may be partly written (callers read into a copy).
int state_text_read(const char* text, const state_field* fields, size_t nfields);

}  // namespace pl_hash
