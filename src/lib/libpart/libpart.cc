// The scan of one device (the readers in probe order, the whole-disk entry), the list it hands
// over, the 1-based volume lookup of "vol_idx", and the shared bounded reads of the readers.
#include "libpart/libpart.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/string/str_url.h"
#include "libpart/internal/part_scan.h"
#include "liblog/liblog.h"

namespace {

std::atomic<const part_dev_ops*> g_ops{nullptr};

void set_err(char* err, const char* text) {
  if (err != nullptr) snprintf(err, PART_ERR_SIZE, "%s", text != nullptr ? text : "");
}

void free_entries(std::vector<part_entry*>& v) {
  for (part_entry* e : v) os_free(e);
  v.clear();
}

struct reader {
  int (*fn)(part_scan*);
  uint32_t kind;  // given when the reader found entries (0: it sets the kind itself)
  const char* failed;
};

constexpr reader kReaders[] = {
    {dvh_get_parts, PART_KIND_DVH, "dvh_get_parts failed"},
    {amiga_get_parts, PART_KIND_AMIGA, "amiga_get_parts failed"},
    {apple_get_parts, PART_KIND_APPLE, "apple_get_parts failed"},
    {dos_get_parts, 0, "dos_get_parts failed"},
};

}  // namespace

void libpart_set_dev_ops(const part_dev_ops* ops) { g_ops.store(ops); }

const char* part_kind_name(uint32_t kind) {
  static constexpr const char* kNames[] = {"volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH"};
  return kind < std::size(kNames) ? kNames[kind] : "UNKOWN";
}

int64_t part_pread(part_scan* s, void* buf, size_t len, int64_t offset) {
  const int64_t n = s->ops->pread(s->dev, buf, len, offset);
  if (n < 0) {
    set_err(s->err, s->ops->last_error(s->dev));
    return -1;
  }
  return n;
}

int64_t part_pread_buf(part_scan* s, void* buf, size_t len, int64_t offset) {
  if (offset < 0) return -1;
  const int64_t ss = s->sector_size;
  auto* out = static_cast<uint8_t*>(buf);
  size_t done = 0;
  int64_t sec = offset / ss;
  int64_t skip = offset % ss;
  while (done < len) {
    const int64_t n = part_pread(s, s->sector, static_cast<size_t>(ss), sec * ss);
    if (n < 0) return -1;
    if (n <= skip) break;  // the device ends before the bytes wanted
    const size_t take = std::min(static_cast<size_t>(n - skip), len - done);
    memcpy(out + done, s->sector + skip, take);
    done += take;
    if (n < ss) break;
    ++sec;
    skip = 0;
  }
  return static_cast<int64_t>(done);
}

int part_add(part_scan* s, uint64_t start, uint64_t size, const char* name) {
  auto* e = static_cast<part_entry*>(os_malloc0(sizeof(part_entry)));
  if (e == nullptr) {
    set_err(s->err, "Memory allocation failed.");
    return -2;
  }
  e->start = start;
  e->size = size;
  snprintf(e->name, sizeof e->name, "%s", name != nullptr ? name : "");
  if (!pl_border_void([&] { s->entries.push_back(e); })) {
    os_free(e);
    set_err(s->err, "Memory allocation failed.");
    return -2;
  }
  return 0;
}

int libpart_scan(void* dev, const part_dev_ops* ops, int64_t size, uint32_t sector_size,
                 const char* model, bool tables, part_list* out, char* err) {
  memset(out, 0, sizeof *out);
  if (sector_size == 0 || size < static_cast<int64_t>(sector_size)) {
    LOGD(kPartTag, "size=%llu sector_bytes=%u\n", static_cast<unsigned long long>(size),
         sector_size);
    set_err(err, "invalid image file size");
    return -1;
  }
  part_scan s{};
  s.dev = dev;
  s.ops = ops;
  s.sector_size = sector_size;
  s.dev_size = size;
  s.last_ext = -1;
  s.err = err;
  s.sector = static_cast<uint8_t*>(os_malloc0(sector_size));
  if (s.sector == nullptr) {
    set_err(err, "Memory allocation failed.");
    return -1;
  }
  int rc = 0;
  try {
    if (tables) {
      for (const reader& r : kReaders) {
        if (r.fn(&s) == -2) {
          LOGD(kPartTag, "%s", r.failed);
          free_entries(s.entries);
          rc = -2;
          break;
        }
        if (!s.entries.empty()) {
          if (r.kind != 0) s.kind = r.kind;
          break;
        }
      }
    }
    if (rc == 0 && s.entries.empty()) {
      s.kind = PART_KIND_VOLUME;
      rc = part_add(&s, 0, static_cast<uint64_t>(size) / sector_size, "disk or volume");
    }
    if (rc == 0) {
      out->entries = static_cast<part_entry**>(os_calloc(s.entries.size(), sizeof(part_entry*)));
      if (out->entries == nullptr) {
        set_err(err, "Memory allocation failed.");
        rc = -1;
      }
    }
  } catch (...) {
    rc = -1;
  }
  if (rc != 0) {
    free_entries(s.entries);
    os_free(s.sector);
    return rc;
  }
  std::copy(s.entries.begin(), s.entries.end(), out->entries);
  out->count = s.entries.size();
  out->dev_size = size;
  out->sector_size = sector_size;
  out->kind = s.kind;
  out->kind_name = part_kind_name(s.kind);
  snprintf(out->model, sizeof out->model, "%s", model != nullptr ? model : "");
  os_free(s.sector);
  return 0;
}

int libpart_get(const char* path, part_list* out, char* err) {
  memset(out, 0, sizeof *out);
  const part_dev_ops* ops = g_ops.load();
  if (ops == nullptr) {
    set_err(err, "partition reader: no block layer");
    return -1;
  }
  char text[PART_ERR_SIZE] = {};
  void* dev = ops->open(path, PART_OPEN_FLAGS, text);
  if (dev == nullptr) {
    // The path may be a device URL whose options hold a volume key: logged masked.
    char shown[8192];
    LOGD(kPartTag, "open [%s] error: %s\n", url_safe_fmt(path, shown), text);
    set_err(err, text);
    return -1;
  }
  int64_t size = 0;
  uint32_t sector_size = 0;
  char model[128] = {};
  int rc;
  if (ops->info(dev, &size, &sector_size, model, sizeof model) != 0) {
    set_err(err, ops->last_error(dev));
    rc = -1;
  } else {
    rc = libpart_scan(dev, ops, size, sector_size, model, ops->holds_data(path), out, err);
  }
  (void)ops->close(dev);
  return rc;
}

int libpart_vol_of(const part_list* list, int vol_idx, part_range* out, char* err) {
  if (vol_idx < 1 || static_cast<uint64_t>(vol_idx) > list->count) {
    snprintf(err, PART_ERR_SIZE, "vol_idx=%d valid values: 1-%d", vol_idx,
             static_cast<int>(list->count));
    return -1;
  }
  const part_entry* e = list->entries[vol_idx - 1];
  // A product past the 64-bit range (a forged table) saturates: such a start lies past every
  // device, so the window is refused.
  auto bytes = [&](uint64_t sectors) {
    uint64_t b = 0;
    if (__builtin_mul_overflow(sectors, uint64_t{list->sector_size}, &b) || b > INT64_MAX)
      return INT64_MAX;
    return static_cast<int64_t>(b);
  };
  out->start = bytes(e->start);
  out->size = bytes(e->size);
  return 0;
}

int libpart_get_vol(const char* path, int vol_idx, part_range* out, char* err) {
  part_list list;
  if (libpart_get(path, &list, err) != 0) return -1;
  const int rc = libpart_vol_of(&list, vol_idx, out, err);
  part_list_free(&list);
  return rc;
}

void part_list_free(part_list* list) {
  if (list == nullptr) return;
  for (uint64_t i = 0; i < list->count; ++i) os_free(list->entries[i]);
  os_free(list->entries);
  list->entries = nullptr;
  list->count = 0;
}
