// Search comparators: a key passed by value against an element passed by its address, and their
// lookup by the element's value type.
#include <cstdint>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/basic/sort_algo.h"

namespace {

template <class T>
int sign_of(T key, T elem) {
  return key < elem ? -1 : key > elem ? 1 : 0;
}

template <class T>
T elem_of(const void* elem) {
  T v;
  std::memcpy(&v, elem, sizeof v);
  return v;
}

}  // namespace

int cmp2_find_pstr(const void* key, const void* elem) {
  return strcmp(static_cast<const char*>(key), elem_of<const char*>(elem));
}

int cmp2_find_pu8(const void* key, const void* elem) {
  return sign_of(static_cast<uint8_t>(reinterpret_cast<uintptr_t>(key)), elem_of<uint8_t>(elem));
}

int cmp2_find_pint(const void* key, const void* elem) {
  return sign_of(static_cast<int32_t>(reinterpret_cast<intptr_t>(key)), elem_of<int32_t>(elem));
}

int cmp2_find_pu64(const void* key, const void* elem) {
  return sign_of(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)), elem_of<uint64_t>(elem));
}

int cmp2_find_pptr(const void* key, const void* elem) {
  return sign_of(reinterpret_cast<uintptr_t>(key),
                 reinterpret_cast<uintptr_t>(elem_of<const void*>(elem)));
}

int cmp2_find_prec_str(const void* key, const void* elem) {
  const auto* rec = elem_of<const char* const*>(elem);
  return strcmp(static_cast<const char*>(key), *rec);
}

cmp_proc cmp2_val_get_find_proc(int val_type) {
  switch (val_type) {
    case CMP_VT_STR_ELEM:
      return cmp2_find_pstr;
    case CMP_VT_U8_ELEM:
      return cmp2_find_pu8;
    case CMP_VT_INT_ELEM:
      return cmp2_find_pint;
    case CMP_VT_U64_ELEM:
      return cmp2_find_pu64;
    case CMP_VT_PTR_ELEM:
      return cmp2_find_pptr;
    default:
      LOGE("pal", "val_type=%d not support\n", val_type);
      pl_dump_stack();
      return nullptr;
  }
}
