// The record map of a handle and the reader of length words that every walk along the record
// chain goes through.
#include <algorithm>
#include <cerrno>

#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_full.h"
#include "libqvz/internal/qvz_inter.h"

namespace {

// A record this large is read word by word: a window would bring in mostly packed data.
constexpr uint64_t kBigRecord = 4096;

// Halves the map's resolution: the stride doubles and every other slot goes.
void coarsen(qvz_rec_map* m) {
  const size_t n = (m->slots.size() + 1) / 2;
  for (size_t i = 0; i < n; ++i) m->slots[i] = m->slots[2 * i];
  m->slots.resize(n);
  m->stride *= 2;
}

}  // namespace

void qvz_map_reset(qvz_handle* h) {
  h->rmap.slots.clear();
  h->rmap.stride = QVZ_MAP_STRIDE;
}

void qvz_map_offer(qvz_handle* h, uint64_t rec, uint64_t foff) {
  qvz_rec_map& m = h->rmap;
  if (rec % m.stride != 0) return;
  uint64_t k = rec / m.stride;
  while (k >= QVZ_MAP_SLOTS) {
    coarsen(&m);
    if (rec % m.stride != 0) return;
    k = rec / m.stride;
  }
  // Without the room to grow, the map stays as it is: walks then start further back.
  if (k >= m.slots.size()) {
    if (qvz_room(&h->held, &m.slots, static_cast<size_t>(k) + 1, QVZ_MAP_SLOTS, nullptr) != 0 ||
        !pl_border_void([&] { m.slots.resize(static_cast<size_t>(k) + 1, 0); })) {
      return;
    }
  }
  m.slots[k] = foff;
}

bool qvz_map_lookup(const qvz_handle* h, uint64_t rec, uint64_t floor_rec, uint64_t* at_rec,
                    uint64_t* foff) {
  const qvz_rec_map& m = h->rmap;
  if (m.slots.empty()) return false;
  uint64_t k = std::min<uint64_t>(rec / m.stride, m.slots.size() - 1);
  for (;; --k) {
    if (k * m.stride <= floor_rec) return false;
    if (m.slots[k] != 0) {
      *at_rec = k * m.stride;
      *foff = m.slots[k];
      return true;
    }
    if (k == 0) return false;
  }
}

qvz_scan qvz_scan_start(qvz_handle* h) {
  qvz_scan s;
  // Without room for the window, the walk reads one word at a time.
  if (!h->scan_buf && h->held.grow(QVZ_SCAN_WINDOW, nullptr) == 0) {
    h->scan_buf.reset(static_cast<uint8_t*>(os_malloc(QVZ_SCAN_WINDOW)));
    if (!h->scan_buf) h->held.shrink(QVZ_SCAN_WINDOW);
  }
  if (h->scan_buf) {
    s.buf = h->scan_buf.get();
    s.size = QVZ_SCAN_WINDOW;
  }
  return s;
}

int qvz_scan_word(qvz_handle* h, qvz_scan* s, uint64_t foff, uint32_t* word) {
  s->last = s->prev != 0 && foff > s->prev ? foff - s->prev : 0;
  s->prev = foff;
  if (s->buf == nullptr || foff < s->at || foff + 4 > s->at + s->len) {
    // A window when records are small, one word when the last one was large.
    const bool window = s->buf != nullptr && (s->last == 0 || s->last < kBigRecord);
    uint8_t* dst = window ? s->buf : s->word;
    const size_t want = window ? s->size : 4;
    const int64_t got = os_file_pread_full(h->file.get(), dst, want, static_cast<int64_t>(foff));
    if (got < 0) return -1;
    if (got == 0) return 0;
    if (got < 4) return -2;
    if (window) {
      s->at = foff;
      s->len = static_cast<size_t>(got);
    } else {
      s->len = 0;
    }
    if (!window) {
      *word = mem_get_u32(h->swap, s->word, 0);
      return 1;
    }
  }
  *word = mem_get_u32(h->swap, s->buf, static_cast<size_t>(foff - s->at));
  return 1;
}
