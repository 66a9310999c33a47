// A one-line head of a text for log lines and messages.
#pragma once

#include <cstddef>

// Takes the first size - 1 bytes of text (fewer when it is shorter), removes every CR and LF from
// them, terminates the result in buf and returns buf. A NULL text or buf, or a size of 0, is a
// caller fault (assertion stop).
char* str_get_head(const char* text, char* buf, size_t size);
