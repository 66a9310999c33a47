// The registry of record types and the readers attached to them.
#include "libbsv/bsv_reg.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>

#include "libbsv/bsv_type.h"
#include "libbsv/bsv_value.h"
#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/string/str_url.h"

struct bsv_reader {
  rbuf* ring = nullptr;
  bsv_value_info* layout = nullptr;  // the type's layout for the filter's field lookups
  qexpr* filter = nullptr;           // NULL: every record is taken
  std::atomic<int32_t> state{0};     // 1 receiving, 0 stopped
  bsv_reg_entry* entry = nullptr;
};

namespace {

constexpr uint64_t kDefaultRing = 0x100000;
// The largest ring a reader may ask for: the option may come from a remote debug tool.
constexpr uint64_t kMaxRing = 256ull << 20;

qv::mutex g_reg_mu;
bsv_reg_entry* g_reg[BSV_REG_MAX] GUARDED_BY(g_reg_mu);
std::atomic<bool> g_log_registered{false};

bsv_reg_entry g_log_entry = {"log", BSV_DESC_LOG, BSV_TYPE_LOG, 0, 1472, 8, 0, nullptr};

void set_err(char* err, const char* text) {
  if (err != nullptr) {
    std::strncpy(err, text, BSV_ERR_SIZE - 1);
    err[BSV_ERR_SIZE - 1] = '\0';
  }
}

uint32_t open_count(bsv_reg_entry* e) {
  return std::atomic_ref<uint32_t>(e->reader_count).load(std::memory_order_acquire);
}

void set_count(bsv_reg_entry* e, uint32_t n) {
  std::atomic_ref<uint32_t>(e->reader_count).store(n, std::memory_order_release);
}

void free_reader(bsv_reader* r) {
  (void)rbuf_exit(r->ring);
  (void)qexpr_free(r->filter);
  if (r->layout != nullptr) bsv_value_exit(r->layout);
  delete r;
}

// A record and its layout, for the filter's value callback.
struct filter_rec {
  const void* rec;
  size_t len;
  const bsv_value_info* layout;
};

int filter_value(const char* name, qexpr_val* out, void* user) {
  const auto* f = static_cast<const filter_rec*>(user);
  bsv_value v{};
  if (bsv_value_get_by_name(f->layout, f->rec, f->len, name, &v) != 0) return -1;
  if (v.type == VALUE_TYPE_STRING) {
    *out = {QEXPR_T_STR, 0, reinterpret_cast<const char*>(static_cast<uintptr_t>(v.value))};
  } else {
    *out = {v.type, v.value, nullptr};
  }
  return 0;
}

// The registered entry named name (under g_reg_mu).
bsv_reg_entry* find_locked(std::string_view name) REQUIRES(g_reg_mu) {
  for (bsv_reg_entry* e : g_reg) {
    if (e != nullptr && e->name != nullptr && name == e->name) return e;
  }
  return nullptr;
}

}  // namespace

bsv_reg_entry* bsv_reg_log_entry() {
  return &g_log_entry;
}

int bsv_reg(bsv_reg_entry* entry) {
  if (entry == nullptr || entry->name == nullptr) return -1;
  const qv::lock lk(g_reg_mu);
  int free_slot = -1;
  for (int i = 0; i < BSV_REG_MAX; ++i) {
    if (g_reg[i] == entry ||
        (g_reg[i] != nullptr && std::strcmp(g_reg[i]->name, entry->name) == 0)) {
      return 0;
    }
    if (g_reg[i] == nullptr && free_slot < 0) free_slot = i;
  }
  if (free_slot < 0) return -1;
  if (entry->readers == nullptr) {
    entry->readers = static_cast<bsv_reader**>(
        os_calloc(entry->reader_slots ? entry->reader_slots : 1, sizeof(bsv_reader*)));
    if (entry->readers == nullptr) return -1;
  }
  set_count(entry, 0);
  g_reg[free_slot] = entry;
  return 0;
}

int bsv_reg_log() {
  if (g_log_registered.load(std::memory_order_acquire)) return 0;
  LOGV("bsv", "==>\n");
  if (bsv_reg(bsv_reg_log_entry()) == 0) g_log_registered.store(true, std::memory_order_release);
  return 0;
}

int bsv_reg_log_type() {
  (void)bsv_reg_log();
  return BSV_TYPE_LOG;
}

bsv_reader* bsv_open(const char* text, char* err) {
  if (text == nullptr) {
    set_err(err, "name does not exist");
    return nullptr;
  }
  std::string_view all(text);
  const std::string_view name = all.substr(0, all.find('?'));
  uint32_t max_size = 0;
  {
    const qv::lock lk(g_reg_mu);
    bsv_reg_entry* e = find_locked(name);
    if (e != nullptr) max_size = e->max_size;
  }
  if (max_size == 0) {
    set_err(err, "name does not exist");
    return nullptr;
  }
  uint64_t ring_size = url_get_query_size(text, "bsv_rbuf_size", kDefaultRing);
  if (ring_size == 0) ring_size = kDefaultRing;
  if (ring_size > kMaxRing) {
    set_err(err, "bsv_rbuf_size too large");
    return nullptr;
  }
  auto* r = new (std::nothrow) bsv_reader{};
  if (r == nullptr) {
    set_err(err, "memory allocation failed");
    return nullptr;
  }
  r->ring = rbuf_init(ring_size, max_size);
  if (r->ring == nullptr) {
    delete r;
    set_err(err, "memory allocation failed");
    return nullptr;
  }
  const char* fail = nullptr;
  {
    const qv::lock lk(g_reg_mu);
    bsv_reg_entry* e = find_locked(name);
    if (e == nullptr || e->max_size != max_size) {
      fail = "name does not exist";
    } else {
      fail = "too many readers";
      for (uint32_t i = 0; i < e->reader_slots; ++i) {
        if (e->readers[i] == nullptr) {
          r->entry = e;
          r->state.store(1, std::memory_order_relaxed);
          e->readers[i] = r;
          set_count(e, open_count(e) + 1);
          fail = nullptr;
          break;
        }
      }
    }
  }
  if (fail != nullptr) {
    free_reader(r);
    set_err(err, fail);
    return nullptr;
  }
  return r;
}

void bsv_close(bsv_reader* r) {
  if (r == nullptr) return;
  {
    const qv::lock lk(g_reg_mu);
    bsv_reg_entry* e = r->entry;
    for (uint32_t i = 0; e != nullptr && e->readers != nullptr && i < e->reader_slots; ++i) {
      if (e->readers[i] == r) {
        e->readers[i] = nullptr;
        set_count(e, open_count(e) - 1);
        break;
      }
    }
  }
  free_reader(r);
}

int bsv_reader_start(bsv_reader* r) {
  if (r == nullptr) return -1;
  r->state.store(1, std::memory_order_relaxed);
  return 0;
}

int bsv_reader_stop(bsv_reader* r) {
  if (r == nullptr) return -1;
  r->state.store(0, std::memory_order_relaxed);
  return 0;
}

int64_t bsv_read_raw(bsv_reader* r, void* buf, size_t size) {
  if (r == nullptr || buf == nullptr) return -1;
  return rbuf_read_all(r->ring, buf, size);
}

int bsv_reader_stats(bsv_reader* r, rbuf_stats* out) {
  if (r == nullptr || out == nullptr) return -1;
  return rbuf_get_stats(r->ring, out);
}

int bsv_reader_is_open(const bsv_reader* r) {
  if (r == nullptr) return -1;
  const qv::lock lk(g_reg_mu);
  for (bsv_reg_entry* e : g_reg) {
    for (uint32_t i = 0; e != nullptr && e->readers != nullptr && i < e->reader_slots; ++i) {
      if (e->readers[i] == r) return 0;
    }
  }
  return -1;
}

int bsv_get_type_info(const bsv_reader* r, bsv_type_info* out) {
  if (r == nullptr || out == nullptr || r->entry == nullptr) return -1;
  const bsv_reg_entry* e = r->entry;
  out->type = e->type;
  out->endian = e->endian;
  out->max_size = e->max_size;
  std::strncpy(out->desc, e->desc != nullptr ? e->desc : "", sizeof(out->desc) - 1);
  out->desc[sizeof(out->desc) - 1] = '\0';
  return 0;
}

bool bsv_reg_has_readers(bsv_reg_entry* entry) {
  return entry != nullptr && open_count(entry) != 0;
}

int bsv_set_filter(bsv_reader* r, const char* rule) {
  if (r == nullptr || rule == nullptr || r->entry == nullptr) return -1;
  // Made outside the registry's lock (their failures may log), installed under it.
  bsv_value_info* layout = nullptr;
  qexpr* filter = nullptr;
  {
    const qv::lock lk(g_reg_mu);
    filter = r->filter;
  }
  if (filter == nullptr) {
    layout = bsv_value_init(r->entry->desc, static_cast<int>(r->entry->endian));
    filter = layout != nullptr ? qexpr_new(nullptr) : nullptr;
    if (filter == nullptr) {
      if (layout != nullptr) bsv_value_exit(layout);
      return -1;
    }
    const qv::lock lk(g_reg_mu);
    if (r->filter == nullptr) {
      r->filter = filter;
      r->layout = layout;
      layout = nullptr;
    } else {
      (void)qexpr_free(filter);
      filter = r->filter;
    }
  }
  if (layout != nullptr) bsv_value_exit(layout);
  // The rule set's own lock lets records be filtered while its rules are replaced.
  return qexpr_set_rules(filter, rule, nullptr);
}

int bsv_filter_drop(const void* rec, size_t len, const bsv_value_info* layout, qexpr* filter) {
  if (rec == nullptr || layout == nullptr || filter == nullptr) return 0;
  filter_rec f{rec, len, layout};
  return qexpr_filter_drop(filter, filter_value, &f);
}

int bsv_put(bsv_reg_entry* entry, const void* rec, size_t len) {
  if (entry == nullptr || rec == nullptr || open_count(entry) == 0) return 0;
  if (len == 0 || len > entry->max_size) return 0;
  const qv::lock lk(g_reg_mu);
  for (uint32_t i = 0; entry->readers != nullptr && i < entry->reader_slots; ++i) {
    bsv_reader* r = entry->readers[i];
    if (r != nullptr && r->state.load(std::memory_order_relaxed) == 1 &&
        (r->filter == nullptr || bsv_filter_drop(rec, len, r->layout, r->filter) == 0)) {
      (void)rbuf_write(r->ring, rec, len);
    }
  }
  return 0;
}

void bsv_reg_free_all() {
  const qv::lock lk(g_reg_mu);
  for (bsv_reg_entry*& e : g_reg) {
    if (e == nullptr) continue;
    for (uint32_t i = 0; e->readers != nullptr && i < e->reader_slots; ++i) {
      if (e->readers[i] != nullptr) free_reader(e->readers[i]);
    }
    os_free(e->readers);
    e->readers = nullptr;
    set_count(e, 0);
    e = nullptr;
  }
  g_log_registered.store(false, std::memory_order_release);
}
