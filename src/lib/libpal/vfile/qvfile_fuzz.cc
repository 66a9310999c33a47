// Fuzz target of the stream layer's reading side: the input is served by a driver that hands out
// at most a few bytes per read (short reads at every buffer boundary) through a stream with a
// small buffer, and read back with lines, bytes, push-back, items and seeks chosen by the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/vfile/qvfile.h"
#include "libpal/vfile/qvfile_drv.h"

namespace {

struct src {
  const uint8_t* data;
  size_t size;
  size_t pos;
  size_t step;
};

void* src_open(void* user, const char*, uint32_t) { return user; }
int src_close(void*) { return 0; }
int64_t src_read(void* h, void* buf, size_t n) {
  auto* s = static_cast<src*>(h);
  size_t m = s->size - s->pos;
  if (m > n) m = n;
  if (m > s->step) m = s->step;
  memcpy(buf, s->data + s->pos, m);
  s->pos += m;
  return static_cast<int64_t>(m);
}
int64_t src_seek(void* h, int64_t off, int whence) {
  auto* s = static_cast<src*>(h);
  const int64_t base = whence == 0 ? 0 : whence == 1 ? static_cast<int64_t>(s->pos)
                                                     : static_cast<int64_t>(s->size);
  if (off < -base || base + off > static_cast<int64_t>(s->size)) return -1;
  s->pos = static_cast<size_t>(base + off);
  return static_cast<int64_t>(s->pos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] { return qvfile_set_rw_bsize(64) == 0; }();
  (void)once;
  if (size < 2) return 0;
  src s{data + 2, size - 2, 0, static_cast<size_t>(data[0] % 97) + 1};
  qvfile_drv drv{
      .open = src_open, .close = src_close, .seek = src_seek, .read = src_read, .user = &s};
  qvfile_handle* f = qvopen_drv("/fuzz", (data[1] & 1) != 0 ? "rb" : "r", &drv);
  if (f == nullptr) abort();
  char line[300];
  char* heap = nullptr;
  size_t cap = 0;
  for (size_t i = 0; i < s.size && i < 4096; i++) {
    const uint8_t op = data[2 + i];
    switch (op % 6) {
      case 0: {
        const int n = op % 250;
        if (qvgets(line, n, f) != nullptr && strlen(line) >= static_cast<size_t>(n)) abort();
        break;
      }
      case 1:
        (void)qvgetc(f);
        break;
      case 2:
        (void)qvungetc(op, f);
        break;
      case 3:
        if (qvgetline(&heap, &cap, f) > 0 && strlen(heap) >= cap) abort();
        break;
      case 4:
        if (qvread(line, 1, op % sizeof line, f) > op % sizeof line) abort();
        break;
      default:
        (void)qvseek(f, op % 7, op % 3);
        (void)qvtell(f);
        break;
    }
  }
  os_free(heap);
  (void)qvclose(f);
  return 0;
}
