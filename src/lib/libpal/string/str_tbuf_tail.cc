// Recent-lines text in a caller's fixed buffer.
#include "libpal/string/str_tbuf_tail.h"

#include <cstring>

void str_tail_init(str_tail* t, char* buf, size_t size) {
  t->buf = buf;
  t->size = size;
  t->used = 0;
  if (buf != nullptr && size > 0) buf[0] = '\0';
}

char* str_tail_append(str_tail* t, const char* text) {
  if (t->buf == nullptr || t->size == 0 || text == nullptr) return nullptr;
  size_t n = strlen(text);
  if (t->used + n + 1 > t->size) {
    if (n >= t->size) return nullptr;
    // The shortest run of whole oldest lines that is at least n bytes long.
    const char* nl = t->buf + (n > 0 ? n - 1 : 0);
    size_t left = t->used > static_cast<size_t>(nl - t->buf) ? t->used - (nl - t->buf) : 0;
    const char* end = left > 0 ? static_cast<const char*>(memchr(nl, '\n', left)) : nullptr;
    if (end == nullptr) return nullptr;
    size_t drop = static_cast<size_t>(end - t->buf) + 1;
    memmove(t->buf, t->buf + drop, t->used - drop + 1);
    t->used -= drop;
  }
  memcpy(t->buf + t->used, text, n + 1);
  t->used += n;
  return t->buf;
}
