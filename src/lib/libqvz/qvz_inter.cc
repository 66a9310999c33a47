// Records: the walk along the chain, block reads (packed and unpacked, aligned and not) and
// appends at the tail.
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_file.h"
#include "libqvz/internal/qvz_inter.h"
#include "libqvz/libqvz.h"

namespace {

using ull = unsigned long long;

// Reads the length word at foff: 1, 0 at the end of the file, -1 with the error record filled
// (a short word is damaged data).
int read_word(qvz_handle* h, uint64_t foff, uint32_t* word) {
  uint8_t b[4];
  const int r = qvz_read_at(h->file.get(), b, 4, foff);
  if (r == -1) return qvz_os_error(h);
  if (r == -2) return qvz_fail(h, -148, nullptr);
  if (r == 0) return 0;
  *word = mem_get_u32(h->swap, b, 0);
  return 1;
}

}  // namespace

int qvz_chain_check(qvz_handle* h, uint64_t loff, uint64_t foff, uint64_t end_foff,
                    uint64_t* records, uint64_t* last) {
  const uint64_t bl = h->head.block_len;
  const uint64_t zmax = 2 * bl;
  uint64_t n = 0;
  *records = 0;
  *last = 0;
  bool whole = true;
  qvz_scan scan = qvz_scan_start(h);
  qvz_map_offer(h, loff / bl, foff);
  while (foff < end_foff) {
    if (end_foff - foff < 4) {
      whole = false;
      break;
    }
    uint32_t zlen = 0;
    const int r = qvz_scan_word(h, &scan, foff, &zlen);
    if (r == -1) return -1;
    if (r != 1) {
      whole = false;
      break;
    }
    if (zlen == 0 || zlen > zmax || (zlen & QVZ_INDEX_BIT) != 0 ||
        qvz_rec_size(zlen) > end_foff - foff) {
      whole = false;
      break;
    }
    ++n;
    *last = foff;
    foff += qvz_rec_size(zlen);
    loff += bl;
    qvz_off_cache_offer(h, loff, foff);
    qvz_map_offer(h, loff / bl, foff);
  }
  if (n > 0) {
    // A record torn by a crash may carry its first word only: its closing word must match.
    uint8_t a[4], z[4];
    const uint32_t zlen_first = [&] {
      if (qvz_read_at(h->file.get(), a, 4, *last) != 1) return 0u;
      return mem_get_u32(h->swap, a, 0);
    }();
    const uint64_t tail = *last + qvz_rec_size(zlen_first) - 4;
    const int r = qvz_read_at(h->file.get(), z, 4, tail);
    if (r == -1) return -1;
    if (r != 1 || mem_get_u32(h->swap, z, 0) != zlen_first) {
      --n;
      whole = false;
    }
  }
  *records = n;
  if (!whole) return 0;
  // The header's length needs exactly this many blocks after the walk's start.
  const uint64_t start = loff - (n * bl);
  if (h->head.file_len < start) return 0;
  const uint64_t want = (h->head.file_len - start + bl - 1) / bl;
  return want == n ? 1 : 0;
}

int64_t qvz_locate(qvz_handle* h, uint64_t loff) {
  if (loff == 0) return QVZ_HEAD_SIZE;
  if (loff == h->cur_loff) {
    qvz_off_cache_offer(h, h->cur_loff, h->cur_foff);
    return static_cast<int64_t>(h->cur_foff);
  }
  qvz_off_slot at{0, QVZ_HEAD_SIZE};
  qvz_off_slot known{};
  if (qvz_off_cache_lookup(h, loff, &known)) at = known;
  if (at.loff > loff) {
    LOGE(kQvzTag, "op.boff=%llu > offset=%llu error\n", static_cast<ull>(at.loff),
         static_cast<ull>(loff));
    return qvz_fail(h, -148, nullptr);
  }
  const uint64_t bl = h->head.block_len;
  // The nearest known record before the target: the index, the cursor of sequential reads, or
  // the record map; only the records after it are walked.
  if (h->cur_loff < loff && h->cur_loff > at.loff && h->cur_loff % bl == 0) {
    at = qvz_off_slot{h->cur_loff, h->cur_foff};
  }
  uint64_t rec = 0, foff = 0;
  if (qvz_map_lookup(h, loff / bl, at.loff / bl, &rec, &foff)) at = qvz_off_slot{rec * bl, foff};
  qvz_scan scan = qvz_scan_start(h);
  while (at.loff < loff) {
    uint32_t w = 0;
    const int r = qvz_scan_word(h, &scan, at.foff, &w);
    if (r == -1) return qvz_os_error(h);
    if (r == -2) return qvz_fail(h, -148, nullptr);
    if (r == 0) return 0;
    const uint32_t zlen = w & ~QVZ_INDEX_BIT;
    if (zlen > 2 * bl) {
      LOGE(kQvzTag, "zlen=0x%x data baby error!\n", zlen);
      return qvz_fail(h, -148, nullptr);
    }
    at.loff += bl;
    at.foff += qvz_rec_size(zlen);
    qvz_off_cache_offer(h, at.loff, at.foff);
    qvz_map_offer(h, at.loff / bl, at.foff);
  }
  h->cur_loff = at.loff;
  h->cur_foff = at.foff;
  return static_cast<int64_t>(at.foff);
}

int64_t qvz_preadz_imp(qvz_handle* h, int64_t off, void* buf, size_t cap, uint32_t* zlen_out,
                       int too_big) {
  const uint64_t loff = off == -1 ? h->cur_loff : static_cast<uint64_t>(off);
  if (off < -1) return qvz_fail(h, -2, nullptr);
  if (loff >= h->head.file_len) {
    LOGV(kQvzTag, "offset=%llu>=f_len return 0\n", static_cast<ull>(loff));
    return 0;
  }
  const uint64_t bl = h->head.block_len;
  if (loff % bl != 0) return qvz_fail(h, -2, nullptr);
  const int64_t at = qvz_locate(h, loff);
  if (at <= 0) return at;
  const auto foff = static_cast<uint64_t>(at);
  uint32_t w = 0;
  const int r = read_word(h, foff, &w);
  if (r < 0) return -1;
  if (r == 0) {
    LOGV(kQvzTag, "offset=%llu foffset=%llu pread ret=0\n", static_cast<ull>(loff),
         static_cast<ull>(foff));
    return 0;
  }
  if ((w & QVZ_INDEX_BIT) != 0) {
    h->index_met = true;
    if ((w & ~QVZ_INDEX_BIT) > 2 * bl)
      LOGE(kQvzTag, "offset=%llu foffset=%llu zlen=0x%x baby_error\n", static_cast<ull>(loff),
           static_cast<ull>(foff), w);
    else
      LOGV(kQvzTag, "offset=%llu foffset=%llu last_file_off ret=0\n", static_cast<ull>(loff),
           static_cast<ull>(foff));
    return 0;
  }
  const uint64_t blen = std::min(bl, h->head.file_len - loff);
  if (w == 0) {
    LOGE(kQvzTag, "zlen==0 bad block\n");
    return qvz_fail(h, -250, nullptr);
  }
  if (w > 2 * bl) {
    LOGE(kQvzTag, "offset=%llu foffset=%llu zlen=0x%x baby_error\n", static_cast<ull>(loff),
         static_cast<ull>(foff), w);
    return qvz_fail(h, -148, nullptr);
  }
  if (w > cap) return qvz_fail(h, too_big, nullptr);
  const int d = qvz_read_at(h->file.get(), buf, w, foff + 4);
  if (d == -1) return qvz_os_error(h);
  if (d != 1) return qvz_fail(h, -250, nullptr);
  if (blen == 0)
    LOGW(kQvzTag, "offset=%llu foffset=%llu blen=0!!\n", static_cast<ull>(loff),
         static_cast<ull>(foff));
  h->cur_loff = loff + blen;
  h->cur_foff = foff + qvz_rec_size(w);
  qvz_off_cache_offer(h, h->cur_loff, h->cur_foff);
  if (h->cur_loff % bl == 0) qvz_map_offer(h, h->cur_loff / bl, h->cur_foff);
  *zlen_out = w;
  return static_cast<int64_t>(blen);
}

int64_t qvz_preadz(qvz_handle* h, int64_t off, void* buf, size_t len, uint32_t* zlen) {
  if (h->head.block_len == 0) return 0;
  uint32_t z = 0;
  const int64_t n = qvz_preadz_imp(h, off, buf, 2 * len, &z, -2);
  if (n > 0 && zlen != nullptr) *zlen = z;
  return n;
}

int64_t qvz_pread_block(qvz_handle* h, int64_t off, void* buf, size_t len) {
  if (h->head.block_len == 0) return 0;
  if (qvz_pack_init(h) != 0) return -1;
  const bool into_cache = buf == h->blk.get();
  if (into_cache && h->blk_valid && static_cast<uint64_t>(off) == h->blk_off)
    return static_cast<int64_t>(h->blk_len);
  if (into_cache) h->blk_valid = false;
  uint32_t zlen = 0;
  // The packed-data buffer holds whatever the file can: a record it cannot hold runs past the
  // end of the file, and a block longer than the block buffer cannot come from its record.
  const int64_t n = qvz_preadz_imp(h, off, h->zbuf.get(), h->zbuf_cap, &zlen, -250);
  if (n <= 0) return n;
  if (static_cast<uint64_t>(n) > len) return qvz_fail(h, into_cache ? -250 : -2, nullptr);
  const int u = sdcomp_unpack(&h->zc, h->zbuf.get(), zlen, buf, static_cast<size_t>(n));
  if (u != n) return qvz_fail(h, -250, nullptr);
  if (into_cache) {
    h->blk_valid = true;
    h->blk_off = h->cur_loff - static_cast<uint64_t>(n);
    h->blk_len = static_cast<uint64_t>(n);
  }
  return n;
}

int64_t qvz_pread(qvz_handle* h, int64_t off, void* buf, size_t len) {
  if (off < -1) return qvz_fail(h, -2, nullptr);
  const uint64_t start = off == -1 ? h->pos : static_cast<uint64_t>(off);
  const uint64_t flen = h->head.file_len;
  if (start >= flen || len == 0) return 0;
  if (qvz_pack_init(h) != 0) return -1;
  const uint64_t want = std::min<uint64_t>(len, flen - start);
  const uint64_t bl = h->head.block_len;
  auto* out = static_cast<uint8_t*>(buf);
  uint64_t done = 0;
  while (done < want) {
    const uint64_t p = start + done;
    const uint64_t b = p - p % bl;
    const uint64_t in = p - b;
    const uint64_t blen = std::min(bl, flen - b);
    const uint64_t n = std::min(blen - in, want - done);
    int64_t r;
    if (in == 0 && n == blen) {
      r = qvz_pread_block(h, static_cast<int64_t>(b), out + done, n);
    } else {
      r = qvz_pread_block(h, static_cast<int64_t>(b), h->blk.get(), h->blk_cap);
      if (r > 0 && static_cast<uint64_t>(r) >= in + n) std::memcpy(out + done, h->blk.get() + in, n);
    }
    if (r < 0) return -1;
    if (static_cast<uint64_t>(r) != blen) {
      // The chain ended before the header's length: damaged data.
      if (done > 0) break;
      return r == 0 ? 0 : qvz_fail(h, -250, nullptr);
    }
    done += n;
  }
  h->pos = start + done;
  return static_cast<int64_t>(done);
}

namespace {

int64_t append_record(qvz_handle* h, int64_t off, const void* data, size_t len, uint32_t zlen) {
  if (h->read_only || h->indexed || h->opened_ro) return qvz_fail(h, -113, nullptr);
  if (!h->side_open && write_cache_info_init(h, h->head_pending) != 0)
    return qvz_fail(h, -113, nullptr);
  if (off != -1 && static_cast<uint64_t>(off) != h->head.file_len) {
    LOGE(kQvzTag, "Only supports tail write data\n");
    return qvz_fail(h, -2, "Only supports tail write data");
  }
  if (len == 0) return 0;
  const uint64_t bl = h->head.block_len;
  if (len > bl) return qvz_fail(h, -2, nullptr);
  // A record must keep the format's promises: 1..2 x block_len packed bytes, bit 31 clear.
  if (zlen == 0 || zlen > 2 * bl) return qvz_fail(h, -2, nullptr);
  os_file* f = h->file.get();
  if (h->head_pending) {
    uint8_t head[QVZ_HEAD_SIZE];
    qvz_head_build(h->head, h->swap, head);
    if (qvz_write_at(f, head, sizeof head, 0) != 0) {
      const int e = errno;
      (void)os_file_ftruncate(f, 0);
      errno = e;
      return qvz_os_error(h);
    }
    h->head_pending = false;
    h->wpos = QVZ_HEAD_SIZE;
  }
  uint8_t w[4];
  mem_set_u32(h->swap, w, 0, zlen);
  static constexpr uint8_t kPad[4] = {};
  const size_t pad = static_cast<size_t>(qvz_round4(zlen) - zlen);
  const uint64_t rec = qvz_rec_size(zlen);
  iovec iov[4] = {{w, 4}, {const_cast<void*>(data), zlen}, {const_cast<uint8_t*>(kPad), pad},
                  {w, 4}};
  // The whole record in one gathered write; a short write is a full disk.
  const int64_t r = os_file_pwritv(f, iov, 4, static_cast<int64_t>(h->wpos));
  if (r < 0 || static_cast<uint64_t>(r) != rec) {
    const int e = r < 0 ? errno : ENOSPC;
    (void)os_file_ftruncate(f, static_cast<int64_t>(h->wpos));
    errno = e;
    return qvz_os_error(h);
  }
  const uint64_t old_len = h->head.file_len;
  h->head.file_len += len;
  h->len_dirty = true;
  if (len < bl) {
    h->read_only = true;
    if (qvz_update_len(h) != 0) {
      const int e = errno;
      (void)os_file_ftruncate(f, static_cast<int64_t>(h->wpos));
      h->head.file_len = old_len;
      h->read_only = false;
      errno = e;
      return -1;
    }
  }
  write_cache_info_set(h, old_len, h->wpos);
  qvz_map_offer(h, old_len / bl, h->wpos);
  h->wpos += rec;
  h->pos += len;
  return static_cast<int64_t>(len);
}

}  // namespace

int64_t qvz_pwrite(qvz_handle* h, int64_t off, const void* data, size_t len) {
  if (len == 0) return 0;
  // A handle opened read-only has no side file to write and buffers sized for reading.
  if (h->read_only || h->indexed || h->opened_ro) return qvz_fail(h, -113, nullptr);
  if (h->head.block_len == 0 || len > h->head.block_len) return qvz_fail(h, -2, nullptr);
  if (qvz_pack_init(h) != 0) return -1;
  const int z = sdcomp_pack(&h->zc, data, len, h->zbuf.get(), 2 * len);
  if (z <= 0) return qvz_fail(h, -2, "pack_type=%u: packing failed", h->head.pack_type);
  return append_record(h, off, h->zbuf.get(), len, static_cast<uint32_t>(z));
}

int64_t qvz_pwritez(qvz_handle* h, int64_t off, const void* data, size_t len, uint32_t zlen) {
  if (zlen == 0) return qvz_pwrite(h, off, data, len);
  return append_record(h, off, data, len, zlen);
}
