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

// Puts entry i into slot i + 1. Entries must rise and lie inside the record area, else none is
// taken (false).
bool load_entries(qvz_handle* h, const std::vector<uint64_t>& entries, uint64_t end) {
  qvz_off_cache& oc = h->oc;
  uint64_t prev = QVZ_HEAD_SIZE;
  const size_t n = std::min<size_t>(entries.size(), oc.count - 1);
  for (size_t i = 0; i < n; ++i) {
    if (entries[i] <= prev || entries[i] >= end) return false;
    prev = entries[i];
  }
  for (size_t i = 0; i < n; ++i) oc.slots[i + 1].foff = entries[i];
  oc.filled = static_cast<uint32_t>(n + 1);
  return true;
}

// Reads the trailing index record at off_cache; 0, or -1 with the error record filled.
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
  std::vector<uint8_t> raw(len);
  if (qvz_read_at(h->file.get(), raw.data(), len, at + 4) != 1) return qvz_os_error(h);
  std::vector<uint64_t> entries(count);
  for (uint32_t i = 0; i < count; ++i) entries[i] = mem_get_u64(h->swap, raw.data(), size_t{8} * i);
  if (!load_entries(h, entries, at)) {
    LOGE(kQvzTag, "off cache len data error\n");
    return qvz_fail(h, -147, "trailing index damaged");
  }
  return 0;
}

}  // namespace

int qvz_off_cache_enable(qvz_handle* h) {
  if (h->head.off_blksize == 0) h->head.off_blksize = QVZ_OFF_BLKSIZE_DEF;
  const uint32_t interval = qvz_interval(h->head);
  // An index spacing smaller than a block would put every block at slot 0 (and divide by zero
  // in the lookup); such an image, like one that needs too many slots, is read by walking.
  if (interval == 0) {
    LOGW(kQvzTag, "off_blksize=%u < block_len=%u: no index\n", h->head.off_blksize,
         h->head.block_len);
    return 0;
  }
  // One slot per interval (not per off_blksize: entries are written per interval).
  const uint64_t count = h->head.file_len / interval + 1;
  if (count > QVZ_SLOTS_MAX) {
    LOGW(kQvzTag, "file_len=%llu needs %llu index slots: no index\n",
         static_cast<ull>(h->head.file_len), static_cast<ull>(count));
    return 0;
  }
  qvz_off_cache& oc = h->oc;
  if (!pl_border_void([&] { oc.slots.assign(count, qvz_off_slot{}); }))
    return qvz_fail(h, -8, nullptr);
  for (uint64_t i = 0; i < count; ++i) oc.slots[i].loff = i * interval;
  oc.slots[0].foff = QVZ_HEAD_SIZE;
  oc.count = static_cast<uint32_t>(count);
  oc.interval = interval;
  oc.filled = 1;
  h->cache_on = true;
  const int64_t size = os_file_size(h->file.get());
  if (size < 0) return qvz_os_error(h);
  if (h->head.off_cache != 0) {
    if (load_trailing(h, static_cast<uint64_t>(size)) != 0) {
      LOGE(kQvzTag, "qvz_off_cache_init_form_file failed\n");
      return -1;
    }
    return 0;
  }
  LOGD(kQvzTag, "load woff_name %s\n", h->off_path.c_str());
  std::vector<uint64_t> entries;
  if (write_cache_info_get(h, &entries) == 0 && !entries.empty()) {
    const bool ok = load_entries(h, entries, static_cast<uint64_t>(size));
    LOGD(kQvzTag, "off_cache_set_buf woff_wlen=%u ret=%d\n",
         static_cast<unsigned>(entries.size() * 8), ok ? 0 : -1);
  }
  return 0;
}

void qvz_off_cache_reset(qvz_handle* h) {
  qvz_off_cache& oc = h->oc;
  for (uint32_t i = 1; i < oc.count; ++i) oc.slots[i].foff = 0;
  if (oc.count > 0) oc.filled = 1;
}

void qvz_off_cache_offer(qvz_handle* h, uint64_t loff, uint64_t foff) {
  qvz_off_cache& oc = h->oc;
  if (!h->cache_on || oc.filled >= oc.count) return;
  if (oc.slots[oc.filled].loff != loff) return;
  oc.slots[oc.filled].foff = foff;
  ++oc.filled;
}

bool qvz_off_cache_lookup(qvz_handle* h, uint64_t loff, qvz_off_slot* out) {
  const qvz_off_cache& oc = h->oc;
  if (!h->cache_on || oc.interval == 0) return false;
  const uint64_t k = loff / oc.interval;
  if (k == 0) return false;
  uint64_t i = std::min<uint64_t>({k, oc.filled, oc.count - 1});
  for (; i >= 1; --i) {
    if (oc.slots[i].foff != 0) {
      *out = oc.slots[i];
      return true;
    }
  }
  return false;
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
  std::vector<qvz_off_slot> loaded;
  if (!pl_border_void([&] {
        loaded.assign(h->oc.slots.begin(), h->oc.slots.begin() + h->oc.filled);
      })) {
    return qvz_fail(h, -8, nullptr);
  }
  // Rebuild the cache by walking from the first record, then compare with what the index said.
  qvz_off_cache_reset(h);
  qvz_map_reset(h);
  h->cur_loff = 0;
  h->cur_foff = QVZ_HEAD_SIZE;
  const uint64_t last = loaded.back().loff;
  if (last > 0 && qvz_locate(h, last) < 0) return -1;
  int rc = 0;
  for (size_t i = 1; i < loaded.size(); ++i) {
    const uint64_t got = i < h->oc.filled ? h->oc.slots[i].foff : 0;
    if (got != loaded[i].foff) {
      LOGE(kQvzTag, "foff=%llx != eoff=%llx error\n", static_cast<ull>(got),
           static_cast<ull>(loaded[i].foff));
      rc = qvz_fail(h, -148, nullptr);
      break;
    }
  }
  return rc;
}

int qvz_off_cache_write(qvz_handle* h) {
  if (!h->cache_on) return qvz_fail(h, -2, nullptr);
  std::vector<uint64_t> entries;
  if (!pl_border_void([&] {
        for (uint32_t i = 1; i < h->oc.filled; ++i) entries.push_back(h->oc.slots[i].foff);
      })) {
    return qvz_fail(h, -8, nullptr);
  }
  return qvz_off_cache_append(h, entries);
}

int qvz_off_cache_test(qvz_handle* h) {
  if (!h->cache_on) return qvz_fail(h, -2, nullptr);
  if (qvz_pack_init(h) != 0) return -1;
  int count = 0;
  for (uint32_t i = 0; i < h->oc.filled; ++i) {
    const qvz_off_slot s = h->oc.slots[i];
    LOGD(kQvzTag, "off=%llu foff=%llu\n", static_cast<ull>(s.loff), static_cast<ull>(s.foff));
    if (qvz_pread_block(h, static_cast<int64_t>(s.loff), h->blk.get(), h->head.block_len) < 0) {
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
