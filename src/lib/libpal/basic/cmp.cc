// Comparators by value type code and their lookup for the containers of the platform library.
#include "libpal/basic/cmp.h"

#include <strings.h>

#include <cstring>
#include <iterator>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"

namespace {

template <typename T>
int three_way(T x, T y) {
  return (x > y) - (x < y);
}

// Values travel in the pointer argument itself.
uint8_t as_u8(const void* p) {
  return static_cast<uint8_t>(reinterpret_cast<uintptr_t>(p));
}
int as_int(const void* p) {
  return static_cast<int>(reinterpret_cast<intptr_t>(p));
}
uint64_t as_u64(const void* p) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}
int64_t as_s64(const void* p) {
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(p));
}
uintptr_t as_addr(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

// Elements hold their value at the address passed.
template <typename T>
T elem(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
const char* elem_text(const void* p) {
  return elem<const char*>(p);
}
// The text in the first field of the record an element points to.
const char* rec_text(const void* p) {
  return elem<const char*>(elem<const void*>(p));
}

int desc_of(int r) {
  return -cmp_sign(r);
}

struct cmp_row {
  int val_type;
  cmp_proc proc;
};

constexpr cmp_row kAscending[] = {
    {CMP_VT_STR, cmp_str},       {CMP_VT_STR_ELEM, cmp_pstr}, {CMP_VT_U8, cmp_u8},
    {CMP_VT_U8_ELEM, cmp_pu8},   {CMP_VT_INT, cmp_int},       {CMP_VT_INT_ELEM, cmp_pint},
    {CMP_VT_U64, cmp_u64},       {CMP_VT_U64_ELEM, cmp_pu64}, {CMP_VT_PTR, cmp_ptr},
    {CMP_VT_PTR_ELEM, cmp_pptr},
};

constexpr cmp_row kDescending[] = {
    {CMP_VT_STR, cmp_str_desc}, {CMP_VT_STR_ELEM, cmp_pstr_desc},
    {CMP_VT_U8, cmp_u8_desc},   {CMP_VT_U8_ELEM, cmp_pu8_desc},
    {CMP_VT_INT, cmp_int_desc}, {CMP_VT_INT_ELEM, cmp_pint_desc},
    {CMP_VT_U64, cmp_u64_desc}, {CMP_VT_U64_ELEM, cmp_pu64_desc},
    {CMP_VT_PTR, cmp_ptr_desc}, {CMP_VT_PTR_ELEM, cmp_pptr_desc},
};

}  // namespace

int cmp_sign(int v) {
  return (v > 0) - (v < 0);
}

int cmp_str(const void* a, const void* b) {
  return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}
int cmp_str_desc(const void* a, const void* b) {
  return desc_of(cmp_str(a, b));
}
int cmp_pstr(const void* a, const void* b) {
  return std::strcmp(elem_text(a), elem_text(b));
}
int cmp_pstr_desc(const void* a, const void* b) {
  return desc_of(cmp_pstr(a, b));
}

int cmp_u8(const void* a, const void* b) {
  return three_way(as_u8(a), as_u8(b));
}
int cmp_u8_desc(const void* a, const void* b) {
  return desc_of(cmp_u8(a, b));
}
int cmp_pu8(const void* a, const void* b) {
  return three_way(elem<uint8_t>(a), elem<uint8_t>(b));
}
int cmp_pu8_desc(const void* a, const void* b) {
  return desc_of(cmp_pu8(a, b));
}

int cmp_int(const void* a, const void* b) {
  return three_way(as_int(a), as_int(b));
}
int cmp_int_desc(const void* a, const void* b) {
  return desc_of(cmp_int(a, b));
}
int cmp_pint(const void* a, const void* b) {
  return three_way(elem<int>(a), elem<int>(b));
}
int cmp_pint_desc(const void* a, const void* b) {
  return desc_of(cmp_pint(a, b));
}

int cmp_u64(const void* a, const void* b) {
  return three_way(as_u64(a), as_u64(b));
}
int cmp_u64_desc(const void* a, const void* b) {
  return desc_of(cmp_u64(a, b));
}
int cmp_pu64(const void* a, const void* b) {
  return three_way(elem<uint64_t>(a), elem<uint64_t>(b));
}
int cmp_pu64_desc(const void* a, const void* b) {
  return desc_of(cmp_pu64(a, b));
}

int cmp_ptr(const void* a, const void* b) {
  return three_way(as_addr(a), as_addr(b));
}
int cmp_ptr_desc(const void* a, const void* b) {
  return desc_of(cmp_ptr(a, b));
}
int cmp_pptr(const void* a, const void* b) {
  return three_way(elem<uintptr_t>(a), elem<uintptr_t>(b));
}
int cmp_pptr_desc(const void* a, const void* b) {
  return desc_of(cmp_pptr(a, b));
}

int cmp_s64(const void* a, const void* b) {
  return three_way(as_s64(a), as_s64(b));
}
int cmp_s64_desc(const void* a, const void* b) {
  return desc_of(cmp_s64(a, b));
}
int cmp_ps64(const void* a, const void* b) {
  return three_way(elem<int64_t>(a), elem<int64_t>(b));
}
int cmp_ps64_desc(const void* a, const void* b) {
  return desc_of(cmp_ps64(a, b));
}

int cmp_stri(const void* a, const void* b) {
  return strcasecmp(static_cast<const char*>(a), static_cast<const char*>(b));
}
int cmp_stri_desc(const void* a, const void* b) {
  return desc_of(cmp_stri(a, b));
}
int cmp_pstri(const void* a, const void* b) {
  return strcasecmp(elem_text(a), elem_text(b));
}
int cmp_pstri_desc(const void* a, const void* b) {
  return desc_of(cmp_pstri(a, b));
}

int cmp_prec_str(const void* a, const void* b) {
  return std::strcmp(rec_text(a), rec_text(b));
}
int cmp_prec_str_desc(const void* a, const void* b) {
  return desc_of(cmp_prec_str(a, b));
}
int cmp_prec_stri(const void* a, const void* b) {
  return strcasecmp(rec_text(a), rec_text(b));
}
int cmp_prec_stri_desc(const void* a, const void* b) {
  return desc_of(cmp_prec_stri(a, b));
}

cmp_proc cmp_val_get_proc(int val_type, int desc) {
  const cmp_row* rows = desc ? kDescending : kAscending;
  for (size_t i = 0; i < std::size(kAscending); ++i) {
    if (rows[i].val_type == val_type) return rows[i].proc;
  }
  LOGE("pal", "val_type=%d not support\n", val_type);
  pl_dump_stack();
  return nullptr;
}

cmp_proc cmp_str_get_proc(int flags) {
  return (flags & CMP_F_NOCASE) ? cmp_stri : cmp_str;
}

cmp_proc cmp_strv_get_proc(int flags, cmp_proc cmp, int desc) {
  if (cmp != nullptr) return cmp;
  bool nocase = (flags & CMP_F_NOCASE) != 0;
  if (flags & CMP_F_BY_ADDR) return desc ? cmp_pptr_desc : cmp_pptr;
  if (flags & CMP_F_BY_REC) {
    if (nocase) return desc ? cmp_prec_stri_desc : cmp_prec_stri;
    return desc ? cmp_prec_str_desc : cmp_prec_str;
  }
  if (nocase) return desc ? cmp_pstri_desc : cmp_pstri;
  return desc ? cmp_pstr_desc : cmp_pstr;
}

cmp_proc cmp_key_get_proc(int flags, cmp_proc cmp) {
  if (cmp != nullptr) return cmp;
  return (flags & (CMP_F_KEY_STR | CMP_F_KEY_STR2)) ? cmp_str : cmp_ptr;
}
