// The offset cache of read-only handles: index slots of {logical offset, file offset} every
// interval, loaded from the trailing index or the side file and filled while records are walked;
// and the maintenance operations of the trailing index.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/comm/verror.h"
#include "libpal/env/pl_border.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_file.h"
#include "libqvz/internal/qvz_inter.h"

namespace {

using ull = unsigned long long;

// Slot i + 1 takes entry i. Entries must rise and lie inside the record area, else none is taken
// (false).
bool load_entries(qvz_handle* h, const std::vector<uint64_t>& entries, uint64_t end) {
  uint64_t prev = QVZ_HEAD_SIZE;
  for (const uint64_t e : entries) {
    if (e <= prev || e >= end) return false;
    prev = e;
  }
  qvz_off_cache& oc = h->oc;
  oc.foff.resize(1);
  oc.foff.insert(oc.foff.end(), entries.begin(), entries.end());
  return true;
}

// Reads the trailing index record at off_cache: 0, or -1 with the error record filled (damaged,
// or an OS error); 1 when the opener's account has no room for its entries (the image is then
// read by walking).
int load_trailing(qvz_handle* h, uint64_t fsize) {
  const uint64_t at = h->head.off_cache;
  uint8_t b[4];
  if (qvz_read_at(h->file.get(), b, 4, at) != 1) return qvz_os_error(h);
  const uint32_t tlen = mem_get_u32(h->swap, b, 0);
  const uint32_t len = tlen & ~QVZ_INDEX_BIT;
  if ((tlen & QVZ_INDEX_BIT) == 0 || len < QVZ_INDEX_MIN || len > QVZ_INDEX_MAX || len % 8 != 0) {
    LOGE(kQvzTag, "tlen=%u off cache len data error2\n", tlen);
    return qvz_fail(h, -147, "trailing index damaged");
  }
  if (at + 8 + len != fsize) {
    LOGE(kQvzTag, "len=%u tlen=%u off cache len data error3\n", len, tlen);
    return qvz_fail(h, -147, "trailing index damaged");
  }
  if (qvz_read_at(h->file.get(), b, 4, at + 4 + len) != 1) return qvz_os_error(h);
  const uint32_t tlen1 = mem_get_u32(h->swap, b, 0);
  if (tlen1 != tlen) {
    LOGE(kQvzTag, "off_cache tlen=%x != tlen1=%x\n", tlen, tlen1);
    return qvz_fail(h, -147, "trailing index damaged");
  }
  const uint32_t count = len / 8;
  if (count > h->oc.count - 1) {
    LOGE(kQvzTag, "last_idx=%d max_idx=%d\n", static_cast<int>(count),
         static_cast<int>(h->oc.count - 1));
    return qvz_fail(h, -147, "trailing index damaged");
  }
  std::vector<uint64_t> entries;
  mem_hold room(h->held.account());
  if (qvz_room(&room, &entries, count, count, nullptr) != 0) return 1;
  // The entries are read into their own room and turned into values in place.
  entries.resize(count);
  auto* raw = reinterpret_cast<uint8_t*>(entries.data());
  if (qvz_read_at(h->file.get(), raw, size_t{count} * 8, at + 4) != 1) return qvz_os_error(h);
  for (uint32_t i = 0; i < count; ++i) entries[i] = mem_get_u64(h->swap, raw, size_t{8} * i);
  if (qvz_room(&h->held, &h->oc.foff, size_t{count} + 1, size_t{count} + 1, nullptr) != 0) return 1;
  if (!load_entries(h, entries, at)) {
    LOGE(kQvzTag, "off cache len data error\n");
    return qvz_fail(h, -147, "trailing index damaged");
  }
  return 0;
}

}  // namespace

int qvz_off_cache_enable(qvz_handle* h, uint64_t fsize) {
  if (h->head.off_blksize == 0) h->head.off_blksize = QVZ_OFF_BLKSIZE_DEF;
  const uint32_t interval = qvz_interval(h->head);
  // An index spacing smaller than a block would put every block at slot 0 (and divide by zero
  // in the lookup); such an image is read by walking.
  if (interval == 0) {
    LOGW(kQvzTag, "off_blksize=%u < block_len=%u: no index\n", h->head.off_blksize,
         h->head.block_len);
    return 0;
  }
  // One slot per interval (not per off_blksize: entries are written per interval), and no more
  // than the file has records for: every slot past the first names a record of its own.
  const uint64_t records = fsize > QVZ_HEAD_SIZE ? (fsize - QVZ_HEAD_SIZE) / QVZ_REC_MIN : 0;
  qvz_off_cache& oc = h->oc;
  oc.count = std::min({h->head.file_len / interval + 1, records + 1, QVZ_SLOTS_MAX});
  oc.interval = interval;
  oc.foff.clear();
  if (qvz_room(&h->held, &oc.foff, 1, 1, nullptr) != 0) {
    LOGW(kQvzTag, "no room for the offset cache: no index\n");
    return 0;
  }
  // Within the room just made: no allocation.
  (void)pl_border_void([&] { oc.foff.push_back(QVZ_HEAD_SIZE); });
  h->cache_on = true;
  if (h->head.off_cache != 0) {
    const int r = load_trailing(h, fsize);
    if (r < 0) {
      LOGE(kQvzTag, "qvz_off_cache_init_form_file failed\n");
      return -1;
    }
    if (r > 0) LOGW(kQvzTag, "no room for the trailing index: the records are walked\n");
    return 0;
  }
  LOGD(kQvzTag, "load woff_name %s\n", h->off_path.c_str());
  std::vector<uint64_t> entries;
  mem_hold room(h->held.account());
  if (write_cache_info_get(h, &entries, oc.count - 1, &room) == 0 && !entries.empty()) {
    const bool ok =
        qvz_room(&h->held, &oc.foff, entries.size() + 1, entries.size() + 1, nullptr) == 0 &&
        load_entries(h, entries, fsize);
    LOGD(kQvzTag, "off_cache_set_buf woff_wlen=%u ret=%d\n",
         static_cast<unsigned>(entries.size() * 8), ok ? 0 : -1);
  }
  return 0;
}

void qvz_off_cache_reset(qvz_handle* h) {
  qvz_off_cache& oc = h->oc;
  if (!oc.foff.empty()) oc.foff.erase(oc.foff.begin() + 1, oc.foff.end());
}

void qvz_off_cache_offer(qvz_handle* h, uint64_t loff, uint64_t foff) {
  qvz_off_cache& oc = h->oc;
  const uint64_t i = oc.foff.size();
  if (!h->cache_on || i >= oc.count || loff != i * oc.interval) return;
  // Without room the cache stays as it is: later walks start from its last slot.
  if (qvz_room(&h->held, &oc.foff, i + 1, oc.count, nullptr) != 0) return;
  (void)pl_border_void([&] { oc.foff.push_back(foff); });
}

bool qvz_off_cache_lookup(qvz_handle* h, uint64_t loff, qvz_off_slot* out) {
  const qvz_off_cache& oc = h->oc;
  if (!h->cache_on || oc.interval == 0 || oc.foff.size() < 2) return false;
  const uint64_t k = loff / oc.interval;
  if (k == 0) return false;
  // Every slot below the filled count is known.
  const uint64_t i = std::min<uint64_t>(k, oc.foff.size() - 1);
  *out = qvz_off_slot{i * oc.interval, oc.foff[i]};
  return true;
}

// ---- Maintenance -------------------------------------------------------------------------------

namespace {

// Appends entries as the trailing index at the end of the file (or over the old index) and
// points the header at it. 0 or -1.
int append_index(qvz_handle* h, const std::vector<uint64_t>& entries) {
  os_file* f = h->file.get();
  uint64_t at = h->head.off_cache;
  if (at == 0) {
    const int64_t size = os_file_size(f);
    if (size < 0) return qvz_os_error(h);
    at = static_cast<uint64_t>(size);
  }
  const uint32_t len = static_cast<uint32_t>(entries.size() * 8);
  std::vector<uint8_t> rec(size_t{8} + len);
  mem_set_u32(h->swap, rec.data(), 0, len | QVZ_INDEX_BIT);
  for (size_t i = 0; i < entries.size(); ++i) mem_set_u64(h->swap, rec.data(), 4 + 8 * i, entries[i]);
  mem_set_u32(h->swap, rec.data(), 4 + len, len | QVZ_INDEX_BIT);
  if (qvz_write_at(f, rec.data(), rec.size(), at) != 0) return qvz_os_error(h);
  // The record must end the file: a shorter index over an older one leaves no stale bytes.
  if (!os_file_ftruncate(f, static_cast<int64_t>(at + rec.size()))) return qvz_os_error(h);
  uint8_t b[8];
  mem_set_u64(h->swap, b, 0, at);
  if (qvz_write_at(f, b, 8, 40) != 0) return qvz_os_error(h);
  h->head.off_cache = at;
  h->indexed = true;
  return 0;
}

}  // namespace

int qvz_off_cache_append(qvz_handle* h, const std::vector<uint64_t>& entries) {
  if (entries.empty()) return 0;
  if (entries.size() * 8 > QVZ_INDEX_MAX) return qvz_fail(h, -2, nullptr);
  return append_index(h, entries);
}

int qvz_off_cache_verify(qvz_handle* h) {
  if (!h->cache_on || h->head.off_cache == 0) return qvz_fail(h, -2, nullptr);
  std::vector<uint64_t> loaded;
  if (!pl_border_void([&] { loaded = h->oc.foff; })) return qvz_fail(h, -8, nullptr);
  // Rebuild the cache by walking from the first record, then compare with what the index said.
  qvz_off_cache_reset(h);
  qvz_map_reset(h);
  h->cur_loff = 0;
  h->cur_foff = QVZ_HEAD_SIZE;
  const uint64_t last = (loaded.size() - 1) * uint64_t{h->oc.interval};
  if (last > 0 && qvz_locate(h, last) < 0) return -1;
  int rc = 0;
  for (size_t i = 1; i < loaded.size(); ++i) {
    const uint64_t got = i < h->oc.foff.size() ? h->oc.foff[i] : 0;
    if (got != loaded[i]) {
      LOGE(kQvzTag, "foff=%llx != eoff=%llx error\n", static_cast<ull>(got),
           static_cast<ull>(loaded[i]));
      rc = qvz_fail(h, -148, nullptr);
      break;
    }
  }
  return rc;
}

int qvz_off_cache_write(qvz_handle* h) {
  if (!h->cache_on) return qvz_fail(h, -2, nullptr);
  std::vector<uint64_t> entries;
  if (!pl_border_void([&] { entries.assign(h->oc.foff.begin() + 1, h->oc.foff.end()); })) {
    return qvz_fail(h, -8, nullptr);
  }
  return qvz_off_cache_append(h, entries);
}

int qvz_off_cache_test(qvz_handle* h) {
  if (!h->cache_on) return qvz_fail(h, -2, nullptr);
  if (qvz_pack_init(h) != 0) return -1;
  int count = 0;
  for (uint32_t i = 0; i < h->oc.filled(); ++i) {
    const qvz_off_slot s{i * uint64_t{h->oc.interval}, h->oc.foff[i]};
    LOGD(kQvzTag, "off=%llu foff=%llu\n", static_cast<ull>(s.loff), static_cast<ull>(s.foff));
    if (qvz_pread_block(h, static_cast<int64_t>(s.loff), h->blk.get(), h->blk_cap) < 0) {
      LOGE(kQvzTag, "read errno=%d error:%s\n", h->errp ? h->errp->code : -1,
           h->errp ? h->errp->msg : "");
      return -1;
    }
    ++count;
  }
  LOGD(kQvzTag, "count=%d\n", count);
  return count;
}

int qvz_off_cache_fix_del(qvz_handle* h) {
  if (h->index_met) h->head.off_cache = h->cur_foff;
  if (h->head.off_cache == 0) return 0;
  const uint64_t at = h->head.off_cache;
  uint8_t b[8] = {};
  if (qvz_write_at(h->file.get(), b, 8, 40) != 0) return qvz_os_error(h);
  if (!os_file_ftruncate(h->file.get(), static_cast<int64_t>(at))) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, kQvzTag, "truncate error: ");
    return qvz_os_error(h);
  }
  h->head.off_cache = 0;
  h->indexed = false;
  h->wpos = at;
  return 0;
}
