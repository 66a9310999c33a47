// Parsing of layout descriptors and typed field access on binary records.
#include "libbsv/bsv_value.h"

#include <bit>
#include <cstring>
#include <string_view>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/memory.h"

namespace {

constexpr const char* kTag = "bsv";

struct type_word {
  std::string_view word;
  int32_t type;
  int32_t size;
};
constexpr type_word kTypes[] = {
    {"u8", VALUE_TYPE_U8, 1},   {"u16", VALUE_TYPE_U16, 2},     {"u32", VALUE_TYPE_U32, 4},
    {"u64", VALUE_TYPE_U64, 8}, {"str", VALUE_TYPE_STRING, -1},
};

const type_word* find_type(std::string_view w) {
  for (const auto& t : kTypes) {
    if (t.word == w) return &t;
  }
  return nullptr;
}

bool set_name(bsv_value_field* f, std::string_view name) {
  if (name.empty() || name.size() >= sizeof(f->name)) return false;
  std::memcpy(f->name, name.data(), name.size());
  f->name[name.size()] = '\0';
  return true;
}

// Whether the numbers of a layout must be byte-swapped on this machine.
int swap_of(const bsv_value_info* ctx) {
  const int big = std::endian::native == std::endian::big ? 1 : 0;
  return (ctx->endian == 1) != (big == 1) ? 1 : 0;
}

// Position of string number ord (0 = first) of a record, walking the NULs before it; NULL when
// the record ends before it.
const char* string_at(const bsv_value_info* ctx, const uint8_t* rec, size_t len, int ord) {
  size_t off = static_cast<size_t>(ctx->fixed_size);
  for (int i = 0; i < ord; ++i) {
    if (off >= len) return nullptr;
    const void* nul = std::memchr(rec + off, 0, len - off);
    if (nul == nullptr) return nullptr;
    off = static_cast<size_t>(static_cast<const uint8_t*>(nul) - rec) + 1;
  }
  if (off >= len || std::memchr(rec + off, 0, len - off) == nullptr) return nullptr;
  return reinterpret_cast<const char*>(rec + off);
}

// Ordinal of a string field among the string fields before it.
int string_ordinal(const bsv_value_info* ctx, int idx) {
  int ord = 0;
  for (int i = 0; i < idx; ++i) {
    if (ctx->val[i].type == VALUE_TYPE_STRING) ++ord;
  }
  return ord;
}

const char* string_field(const bsv_value_info* ctx, const void* rec, size_t len, int idx) {
  const char* s = rec == nullptr ? nullptr
                                 : string_at(ctx, static_cast<const uint8_t*>(rec), len,
                                             string_ordinal(ctx, idx));
  return s != nullptr ? s : "";
}

uint64_t fixed_field(const bsv_value_info* ctx, const void* rec, size_t len, int idx) {
  const bsv_value_field& f = ctx->val[idx];
  if (rec == nullptr || f.offset < 0 || static_cast<size_t>(f.offset) + f.size > len) return 0;
  const int swap = swap_of(ctx);
  const auto off = static_cast<size_t>(f.offset);
  switch (f.type) {
    case VALUE_TYPE_U8:
      return static_cast<const uint8_t*>(rec)[off];
    case VALUE_TYPE_U16:
      return mem_get_u16(swap, rec, off);
    case VALUE_TYPE_U32:
      return mem_get_u32(swap, rec, off);
    default:
      return mem_get_u64(swap, rec, off);
  }
}

uint64_t get_value(const bsv_value_info* ctx, const void* rec, size_t len, int idx) {
  if (ctx->val[idx].type == VALUE_TYPE_STRING) {
    return reinterpret_cast<uintptr_t>(string_field(ctx, rec, len, idx));
  }
  return fixed_field(ctx, rec, len, idx);
}

}  // namespace

int value_get_info(bsv_value_info* ctx, const char* desc) {
  if (desc == nullptr) return -1;
  std::string_view rest(desc);
  int count = 0;
  int32_t offset = 0;
  if (ctx != nullptr) ctx->str_idx = -1;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const size_t dash = item.find('-');
    if (dash == std::string_view::npos || dash == 0) {
      LOGE(kTag, "buf=[%.*s] info=[%s] error\n", static_cast<int>(item.size()), item.data(), desc);
      return -1;
    }
    const std::string_view names = item.substr(0, dash);
    const std::string_view word = item.substr(dash + 1);
    const type_word* t = find_type(word);
    if (t == nullptr) {
      LOGE(kTag, "type=[%.*s] error\n", static_cast<int>(word.size()), word.data());
      return -1;
    }
    std::string_view left = names;
    while (true) {
      const size_t bar = t->type == VALUE_TYPE_STRING ? left.find('|') : std::string_view::npos;
      const std::string_view name = left.substr(0, bar);
      bsv_value_field probe{};
      if (!set_name(&probe, name)) {
        LOGE(kTag, "buf=[%.*s] info=[%s] error\n", static_cast<int>(item.size()), item.data(),
             desc);
        return -1;
      }
      probe.type = t->type;
      probe.size = t->size;
      probe.offset = t->type == VALUE_TYPE_STRING ? -1 : offset;
      if (t->type != VALUE_TYPE_STRING) offset += t->size;
      if (ctx != nullptr) {
        ctx->val[count] = probe;
        if (t->type == VALUE_TYPE_STRING && ctx->str_idx < 0) ctx->str_idx = count;
      }
      ++count;
      if (bar == std::string_view::npos) break;
      left = left.substr(bar + 1);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (ctx != nullptr) {
    ctx->count_idx = count;
    ctx->fixed_size = offset;
    if (ctx->str_idx < 0) ctx->str_idx = count;
  }
  return count;
}

bsv_value_info* bsv_value_init(const char* desc, int endian) {
  LOGV(kTag, "==>\n");
  const int count = value_get_info(nullptr, desc);
  if (count <= 0) {
    LOGD(kTag, "value_get_info failed\n");
    return nullptr;
  }
  auto* ctx = static_cast<bsv_value_info*>(os_calloc(1, sizeof(bsv_value_info)));
  if (ctx == nullptr) {
    LOGD(kTag, "value_get_info failed\n");
    return nullptr;
  }
  ctx->desc = os_strdup(desc);
  ctx->val =
      static_cast<bsv_value_field*>(os_calloc(static_cast<size_t>(count), sizeof(bsv_value_field)));
  ctx->endian = endian == 1 ? 1 : 0;
  if (ctx->desc == nullptr || ctx->val == nullptr || value_get_info(ctx, desc) != count) {
    LOGD(kTag, "value_get_info failed\n");
    bsv_value_exit(ctx);
    return nullptr;
  }
  return ctx;
}

void bsv_value_exit(bsv_value_info* ctx) {
  PL_CHK_ASSERT_VOID_T(kTag, ctx != nullptr, "ctx!=NULL");
  os_free(ctx->desc);
  os_free(ctx->val);
  os_free(ctx);
}

int bsv_value_get_count(const bsv_value_info* ctx) {
  return ctx != nullptr ? ctx->count_idx : 0;
}

const char* bsv_value_get_name(const bsv_value_info* ctx, int idx) {
  if (ctx == nullptr || idx < 0 || idx >= ctx->count_idx) return nullptr;
  return ctx->val[idx].name;
}

int bsv_value_find(const bsv_value_info* ctx, const char* name) {
  if (ctx == nullptr || name == nullptr) return -1;
  for (int i = 0; i < ctx->count_idx; ++i) {
    if (std::strcmp(ctx->val[i].name, name) == 0) return i;
  }
  return -1;
}

uint64_t bsv_value_get(const bsv_value_info* ctx, const void* rec, size_t len, int idx) {
  PL_CHK_ASSERT(kTag, ctx != nullptr, 0);
  PL_CHK_ASSERT_T(kTag, idx >= 0, "idx>=0", 0);
  PL_CHK_ASSERT_T(kTag, idx < ctx->count_idx, "idx<ctx->count_idx", 0);
  return get_value(ctx, rec, len, idx);
}

#define BSV_FIXED_CHECKS()                                       \
  PL_CHK_ASSERT(kTag, ctx != nullptr, 0);                        \
  PL_CHK_ASSERT(kTag, idx >= 0, 0);                              \
  PL_CHK_ASSERT(kTag, idx < ctx->count_idx, 0);                  \
  PL_CHK_ASSERT_T(kTag, ctx->val[idx].type != VALUE_TYPE_STRING, \
                  "ctx->val[idx].type!=VALUE_TYPE_STRING", 0)

uint8_t bsv_value_get_u8(const bsv_value_info* ctx, const void* rec, size_t len, int idx) {
  BSV_FIXED_CHECKS();
  return static_cast<uint8_t>(fixed_field(ctx, rec, len, idx));
}

uint16_t bsv_value_get_u16(const bsv_value_info* ctx, const void* rec, size_t len, int idx) {
  BSV_FIXED_CHECKS();
  return static_cast<uint16_t>(fixed_field(ctx, rec, len, idx));
}

uint32_t bsv_value_get_u32(const bsv_value_info* ctx, const void* rec, size_t len, int idx) {
  BSV_FIXED_CHECKS();
  return static_cast<uint32_t>(fixed_field(ctx, rec, len, idx));
}

uint64_t bsv_value_get_u64(const bsv_value_info* ctx, const void* rec, size_t len, int idx) {
  BSV_FIXED_CHECKS();
  return fixed_field(ctx, rec, len, idx);
}

const char* bsv_value_get_str(const bsv_value_info* ctx, const void* rec, size_t len, int idx) {
  PL_CHK_ASSERT(kTag, ctx != nullptr, nullptr);
  PL_CHK_ASSERT(kTag, idx >= 0, nullptr);
  PL_CHK_ASSERT(kTag, idx < ctx->count_idx, nullptr);
  PL_CHK_ASSERT_T(kTag, ctx->val[idx].type == VALUE_TYPE_STRING,
                  "ctx->val[idx].type==VALUE_TYPE_STRING", nullptr);
  return string_field(ctx, rec, len, idx);
}

int bsv_value_get_by_name(const bsv_value_info* ctx, const void* rec, size_t len, const char* name,
                          bsv_value* out) {
  const int idx = bsv_value_find(ctx, name);
  if (idx < 0 || out == nullptr) return -1;
  out->type = ctx->val[idx].type;
  out->value = get_value(ctx, rec, len, idx);
  return 0;
}

int bsv_value_get_strs(const bsv_value_info* ctx, const void* rec, size_t len, const char** strs,
                       int n) {
  if (ctx == nullptr || strs == nullptr) return 0;
  const auto* p = static_cast<const uint8_t*>(rec);
  size_t off = static_cast<size_t>(ctx->fixed_size);
  int got = 0;
  for (int i = 0; i < ctx->count_idx && got < n; ++i) {
    if (ctx->val[i].type != VALUE_TYPE_STRING) continue;
    const void* nul = (p != nullptr && off < len) ? std::memchr(p + off, 0, len - off) : nullptr;
    if (nul == nullptr) {
      strs[got++] = "";
      off = len;
      continue;
    }
    strs[got++] = reinterpret_cast<const char*>(p + off);
    off = static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) + 1;
  }
  return got;
}
