// The growable text buffer. Growth moves the text into a new block and wipes the old one before
// giving it back, so key material collected here is never left behind in freed memory.
#include "libpal/string/str_tbuf.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/string/str_conv_repl.h"

namespace {

constexpr int64_t kInitialCapacity = 4096;

// Moves the text into a zeroed block of cap bytes; the old block is wiped and freed.
int move_to(str_tbuf* b, int64_t cap) {
  auto* p = static_cast<char*>(os_malloc0(static_cast<size_t>(cap)));
  if (p == nullptr) return -1;
  memcpy(p, b->data, static_cast<size_t>(b->len) + 1);
  pl_wipe(b->data, static_cast<size_t>(b->capacity));
  os_free(b->data);
  b->data = p;
  b->capacity = cap;
  return 0;
}

// Makes room for n more bytes and the terminator: x4 below 64 KiB, x2 above, until the capacity
// exceeds len + n + 1. 0, or -1 with the buffer unchanged.
int reserve(str_tbuf* b, size_t n) {
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX) / 4;
  if (n > kMax || static_cast<uint64_t>(b->len) + n + 1 > kMax) return -1;
  int64_t need = b->len + static_cast<int64_t>(n) + 1;
  if (need <= b->capacity) return 0;
  int64_t cap = b->capacity > 0 ? b->capacity : 1;
  while (cap <= need) cap = cap < 0x10000 ? cap * 4 : cap * 2;
  return move_to(b, cap);
}

}  // namespace

str_tbuf* str_tbuf_new() {
  auto* b = static_cast<str_tbuf*>(os_malloc0(sizeof(str_tbuf)));
  if (b == nullptr) return nullptr;
  b->data = static_cast<char*>(os_malloc0(kInitialCapacity));
  if (b->data == nullptr) {
    os_free(b);
    return nullptr;
  }
  b->capacity = kInitialCapacity;
  return b;
}

void str_tbuf_free(str_tbuf* b) {
  if (b == nullptr) return;
  os_free(b->data);
  os_free(b);
}

void str_tbuf_wipe_free(str_tbuf* b) {
  if (b == nullptr) return;
  pl_wipe(b->data, static_cast<size_t>(b->capacity));
  str_tbuf_free(b);
}

char* str_tbuf_detach(str_tbuf* b) {
  if (b == nullptr) return nullptr;
  char* text = b->data;
  if (b->len == 0) {
    os_free(text);
    text = nullptr;
  }
  os_free(b);
  return text;
}

char* str_tbuf_detach_str(str_tbuf* b) {
  if (b == nullptr) return nullptr;
  if (b->len == 0) {
    str_tbuf_free(b);
    return os_strdup_empty();
  }
  return str_tbuf_detach(b);
}

void str_tbuf_clear(str_tbuf* b) {
  b->len = 0;
  b->data[0] = '\0';
  if (b->capacity > 1) b->data[1] = '\0';
}

char* str_tbuf_get(const str_tbuf* b) { return b->len == 0 ? nullptr : b->data; }

int str_tbuf_append(str_tbuf* b, const void* bytes, size_t n) {
  if (n == 0) return 0;
  if (bytes == nullptr || reserve(b, n) != 0) return -1;
  memcpy(b->data + b->len, bytes, n);
  b->len += static_cast<int64_t>(n);
  b->data[b->len] = '\0';
  return 0;
}

int str_tbuf_append_str(str_tbuf* b, const char* text) {
  if (text == nullptr) return -1;
  return str_tbuf_append(b, text, strlen(text));
}

int str_tbuf_append_chr(str_tbuf* b, char c) { return str_tbuf_append(b, &c, 1); }

int str_tbuf_end_with(str_tbuf* b, char c) {
  if (b->len > 0 && b->data[b->len - 1] == c) return 0;
  return str_tbuf_append_chr(b, c);
}

int str_tbuf_vappendf(str_tbuf* b, const char* fmt, va_list ap) {
  // Formatted straight into the room the buffer has; only a text that does not fit is
  // formatted a second time, after the buffer grew. No copy of the text is left anywhere else.
  va_list again;
  va_copy(again, ap);
  const size_t room = static_cast<size_t>(b->capacity - b->len);
  int n = vsnprintf(b->data + b->len, room, fmt, ap);
  if (n >= 0 && static_cast<size_t>(n) >= room) {
    if (reserve(b, static_cast<size_t>(n)) != 0) {
      b->data[b->len] = '\0';
      va_end(again);
      return -1;
    }
    n = vsnprintf(b->data + b->len, static_cast<size_t>(b->capacity - b->len), fmt, again);
  }
  va_end(again);
  if (n < 0) {
    b->data[b->len] = '\0';
    return -1;
  }
  b->len += n;
  return n;
}

int str_tbuf_appendf(str_tbuf* b, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = str_tbuf_vappendf(b, fmt, ap);
  va_end(ap);
  return n;
}

void str_tbuf_chop(str_tbuf* b) {
  if (b->len > 0) b->data[--b->len] = '\0';
}

void str_tbuf_chop_n(str_tbuf* b, size_t n) {
  size_t cut = n < static_cast<size_t>(b->len) ? n : static_cast<size_t>(b->len);
  b->len -= static_cast<int64_t>(cut);
  memset(b->data + b->len, 0, cut);
}

int str_tbuf_replace(str_tbuf* b, const char* from, const char* to) {
  char* text = str_relace(b->data, from, to);
  if (text == nullptr) return -1;
  size_t len = strlen(text);
  pl_wipe(b->data, static_cast<size_t>(b->capacity));
  os_free(b->data);
  b->data = text;
  b->len = static_cast<int64_t>(len);
  b->capacity = static_cast<int64_t>(len) + 1;
  return 0;
}
