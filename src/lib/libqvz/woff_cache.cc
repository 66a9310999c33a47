// The side index file "<image>_off": the image's GUID, then one file offset per index interval,
// written while blocks are appended; and its merge into the image as the trailing index.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_flags.h"
#include "libqvz/internal/qvz_inter.h"

namespace {

constexpr uint64_t kGuidLen = 16;
// Largest side file taken in: the GUID and as many entries as an index may have slots.
constexpr uint64_t kSideMax = kGuidLen + 8 * QVZ_SLOTS_MAX;

}  // namespace

void write_cache_info_close(qvz_handle* h) {
  if (h->wci.file != nullptr) (void)os_file_close(h->wci.file);
  h->wci.file = nullptr;
  h->side_open = false;
}

int write_cache_info_init(qvz_handle* h, bool fresh) {
  write_cache_info_close(h);
  os_file* f = nullptr;
  if (!fresh) f = qvz_file_open(h, h->off_path.c_str(), OS_PF_RW);
  if (f == nullptr) f = qvz_file_open(h, h->off_path.c_str(), OS_PF_RW | OS_PF_CREAT | OS_PF_TRUNC);
  if (f == nullptr) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, kQvzTag, "os_file_open [%s] error: ", h->off_path.c_str());
    return -1;
  }
  auto fail = [&](const char* what) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, kQvzTag, "%s", what);
    (void)os_file_close(f);
    return -1;
  };
  const int64_t size = os_file_size(f);
  if (size < 0) return fail("os_file_size error: ");
  uint32_t entries = 0;
  if (size == 0) {
    if (qvz_write_at(f, h->head.guid, kGuidLen, 0) != 0) return fail("os_file_pwrite error: ");
  } else {
    if (static_cast<uint64_t>(size) < kGuidLen || size % 8 != 0 ||
        static_cast<uint64_t>(size) > kSideMax) {
      LOGE(kQvzTag, "cache_file len=%d error\n", static_cast<int>(size));
      (void)os_file_close(f);
      return -1;
    }
    uint8_t guid[kGuidLen];
    if (qvz_read_at(f, guid, kGuidLen, 0) != 1) return fail("os_file_pread error: ");
    if (std::memcmp(guid, h->head.guid, kGuidLen) != 0) {
      LOGE(kQvzTag, "guid unequal error\n");
      (void)os_file_close(f);
      return -1;
    }
    entries = static_cast<uint32_t>((static_cast<uint64_t>(size) - kGuidLen) / 8);
  }
  h->wci.file = f;
  h->wci.entries = entries;
  h->wci.swap = h->swap;
  h->wci.interval = qvz_interval(h->head);
  h->side_open = true;
  LOGV(kQvzTag, "ctx->last_idx=%d\n", static_cast<int>(entries));
  return 0;
}

void write_cache_info_set(qvz_handle* h, uint64_t loff, uint64_t foff) {
  write_cache_info& w = h->wci;
  if (!h->side_open || w.interval == 0) return;
  if (loff != (uint64_t{w.entries} + 1) * w.interval) return;
  uint8_t b[8];
  mem_set_u64(w.swap, b, 0, foff);
  if (qvz_write_at(w.file, b, 8, kGuidLen + 8 * uint64_t{w.entries}) != 0) {
    // The index only speeds reads up; the image itself stays whole.
    LOG_AT(LV_ERR | LOG_F_ERRNO, kQvzTag, "os_file_pwrite error: ");
    return;
  }
  ++w.entries;
}

int write_cache_info_get(qvz_handle* h, std::vector<uint64_t>* entries, uint64_t max,
                         mem_hold* hold) {
  entries->clear();
  qvz_file_ptr f(qvz_file_open(h, h->off_path.c_str(), OS_PF_RO));
  if (!f) {
    LOG_AT(LV_DBG | LOG_F_ERRNO, kQvzTag, "name=%s error: ", h->off_path.c_str());
    return -1;
  }
  const int64_t size = os_file_size(f.get());
  if (size < 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, kQvzTag, "os_file_size error: ");
    return -1;
  }
  if (static_cast<uint64_t>(size) < kGuidLen || size % 8 != 0 ||
      static_cast<uint64_t>(size) > kSideMax) {
    LOGE(kQvzTag, "cache_file len=%d error\n", static_cast<int>(size));
    return -1;
  }
  uint8_t guid[kGuidLen];
  if (qvz_read_at(f.get(), guid, kGuidLen, 0) != 1) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, kQvzTag, "os_file_pread error: ");
    return -1;
  }
  if (std::memcmp(guid, h->head.guid, kGuidLen) != 0) {
    LOGE(kQvzTag, "guid unequal error\n");
    return -1;
  }
  // Only the entries the caller can use are read: a side file longer than its image has records
  // costs no more than the image.
  const auto n =
      static_cast<size_t>(std::min<uint64_t>((static_cast<uint64_t>(size) - kGuidLen) / 8, max));
  if (n == 0) {
    LOGD(kQvzTag, "no off_cache data\n");
    return 0;
  }
  if (qvz_room(hold, entries, n, n, nullptr) != 0) {
    LOGW(kQvzTag, "no room for %zu side index entries\n", n);
    return -1;
  }
  // Read into their own room and turned into values in place.
  entries->resize(n);
  auto* raw = reinterpret_cast<uint8_t*>(entries->data());
  if (qvz_read_at(f.get(), raw, n * 8, kGuidLen) != 1) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, kQvzTag, "os_file_pread error: ");
    entries->clear();
    return -1;
  }
  for (size_t i = 0; i < n; ++i) (*entries)[i] = mem_get_u64(h->swap, raw, 8 * i);
  return 0;
}

int qvz_woff_cache_write_to_file(qvz_handle* h) {
  LOGV(kQvzTag, "==>\n");
  write_cache_info_close(h);
  std::vector<uint64_t> entries;
  mem_hold room(h->held.account());
  // Every entry names a record of the image.
  const uint64_t records = h->wpos > QVZ_HEAD_SIZE ? (h->wpos - QVZ_HEAD_SIZE) / QVZ_REC_MIN : 0;
  if (write_cache_info_get(h, &entries, records, &room) != 0)
    return qvz_fail(h, -2, "no usable side index");
  if (qvz_off_cache_append(h, entries) != 0) return -1;
  // Deleted only now: a failed merge keeps the only index there is.
  if (std::remove(h->off_path.c_str()) != 0 && errno != ENOENT)
    LOG_AT(LV_WARN | LOG_F_ERRNO, kQvzTag, "remove [%s] error: ", h->off_path.c_str());
  return 0;
}
