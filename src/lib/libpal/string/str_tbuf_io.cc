// In-memory streams of the shell's pipelines: a reader over a private copy of bytes and a writer
// that collects output in a growable block.
#include "libpal/string/str_tbuf_io.h"

#include <cstring>

#include "libpal/env/malloc.h"

namespace {

constexpr int64_t kWriterReserve = 4096;

}  // namespace

str_reader* str_reader_new(const void* bytes, size_t len) {
  auto* r = static_cast<str_reader*>(os_malloc0(sizeof(str_reader)));
  if (r == nullptr) return nullptr;
  if (len > 0) {
    if (bytes == nullptr || (r->data = static_cast<char*>(os_memdup(bytes, len))) == nullptr) {
      os_free(r);
      return nullptr;
    }
  }
  r->len = static_cast<int64_t>(len);
  return r;
}

int64_t str_reader_read(str_reader* r, void* out, size_t size) {
  int64_t left = r->len - r->pos;
  if (left <= 0 || size == 0) return 0;
  size_t n = static_cast<uint64_t>(left) < size ? static_cast<size_t>(left) : size;
  memcpy(out, r->data + r->pos, n);
  r->pos += static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

int str_reader_take(str_reader* r, str_writer* w) {
  os_free(r->data);
  r->data = w->data;
  r->len = w->len;
  r->pos = 0;
  w->data = nullptr;
  w->len = 0;
  w->capacity = 0;
  return 0;
}

int str_reader_free(str_reader* r) {
  if (r == nullptr) return 0;
  os_free(r->data);
  os_free(r);
  return 0;
}

str_writer* str_writer_new() {
  auto* w = static_cast<str_writer*>(os_malloc0(sizeof(str_writer)));
  if (w == nullptr) return nullptr;
  w->data = static_cast<char*>(os_malloc0(kWriterReserve));
  if (w->data == nullptr) {
    os_free(w);
    return nullptr;
  }
  w->capacity = kWriterReserve;
  return w;
}

int64_t str_writer_write(str_writer* w, const void* bytes, size_t len) {
  if (len == 0) return 0;
  if (bytes == nullptr || len > static_cast<size_t>(INT64_MAX / 4) ||
      static_cast<uint64_t>(w->len) + len + 1 > static_cast<uint64_t>(INT64_MAX / 4))
    return -1;
  int64_t need = w->len + static_cast<int64_t>(len) + 1;
  if (need > w->capacity) {
    // An empty writer reserves 4096 bytes first; a full one grows to twice what it needs.
    int64_t cap = w->capacity == 0 && need <= kWriterReserve ? kWriterReserve : need * 2;
    void* p = os_realloc(w->data, static_cast<size_t>(cap));
    if (p == nullptr) return -1;
    w->data = static_cast<char*>(p);
    w->capacity = cap;
  }
  memcpy(w->data + w->len, bytes, len);
  w->len += static_cast<int64_t>(len);
  w->data[w->len] = '\0';
  return static_cast<int64_t>(len);
}

int str_writer_detach(str_writer* w, char** out) {
  if (w->len == 0) {
    os_free(w->data);
    *out = nullptr;
  } else {
    *out = w->data;
  }
  w->data = nullptr;
  w->len = 0;
  w->capacity = 0;
  return 0;
}

void str_writer_clear(str_writer* w) {
  w->len = 0;
  if (w->data != nullptr) w->data[0] = '\0';
}

int str_writer_free(str_writer* w) {
  if (w == nullptr) return 0;
  os_free(w->data);
  os_free(w);
  return 0;
}
