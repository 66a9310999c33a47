// The array entry points of the platform library: the algorithm-choosing sort, the order and
// uniqueness tests, searches, and the raw sorts and searches of the string lists and vectors.
#include "libpal/basic/sort.h"

#include <cstring>
#include <memory>

#include "liblog/liblog.h"
#include "libpal/basic/sort_algo.h"
#include "libpal/basic/sort_elem.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_owner.h"

using sort_impl::byte;

namespace {

const byte* at(const void* base, size_t i, size_t width) {
  return static_cast<const byte*>(base) + i * width;
}

}  // namespace

int pl_qsort_r(int algo, void* base, size_t count, size_t width, pl_cmp_r_proc cmp, void* user) {
  switch (algo) {
    case PL_SORT_NONE:
      return 0;
    case PL_SORT_QUICK3:
      pl_sort_quick3(base, count, width, cmp, user);
      return 0;
    case PL_SORT_QUICK:
      pl_sort_quick(base, count, width, cmp, user);
      return 0;
    case PL_SORT_TIM:
      return pl_sort_tim(base, count, width, cmp, user);
    default:
      LOGC("pal", "type=%d invalid type", algo);
      return -1;
  }
}

void pl_qsort(void* base, size_t count, size_t width, cmp_proc cmp) {
  if (!base || count < 2 || width == 0) return;
  sort_impl::with_width(width, [&](const auto& w) {
    sort_impl::quick3(static_cast<byte*>(base), count, w, sort_impl::plain_cmp{cmp});
  });
}

int pl_is_sorted(const void* base, size_t count, size_t width, cmp_proc cmp) {
  bool ascending = false;
  bool descending = false;
  for (size_t i = 0; i + 1 < count; i++) {
    const int r = cmp(at(base, i, width), at(base, i + 1, width));
    if (r < 0)
      ascending = true;
    else if (r > 0)
      descending = true;
    if (ascending && descending) return 0;
  }
  return ascending ? 2 : descending ? 3 : 1;
}

size_t pl_unique(void* base, size_t count, size_t width, cmp_proc cmp) {
  if (count == 0) return 0;
  auto* a = static_cast<byte*>(base);
  size_t w = 0;
  for (size_t i = 1; i < count; i++) {
    if (cmp(a + w * width, a + i * width) == 0) continue;
    w++;
    if (w != i) sort_impl::swap_bytes(a + w * width, a + i * width, width);
  }
  return w + 1;
}

int pl_is_distinct(const void* base, size_t count, size_t width, cmp_proc cmp) {
  if (count < 2) return 1;
  if (width != 0 && count > SIZE_MAX / width) return -1;
  qv::heap_ptr<byte> copy(static_cast<byte*>(os_malloc(count * width)));
  if (!copy) return -1;
  std::memcpy(copy.get(), base, count * width);
  pl_qsort(copy.get(), count, width, cmp);
  for (size_t i = 0; i + 1 < count; i++)
    if (cmp(at(copy.get(), i, width), at(copy.get(), i + 1, width)) == 0) return 0;
  return 1;
}

int64_t pl_bsearch(const void* key, const void* base, size_t count, size_t width, cmp_proc cmp) {
  size_t lo = 0;
  size_t hi = count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int r = cmp(key, at(base, mid, width));
    if (r < 0)
      hi = mid;
    else if (r > 0)
      lo = mid + 1;
    else
      return static_cast<int64_t>(mid);
  }
  return -1;
}

int64_t pl_lfind(const void* key, const void* base, size_t count, size_t width, cmp_proc cmp) {
  for (size_t i = 0; i < count; i++)
    if (cmp(key, at(base, i, width)) == 0) return static_cast<int64_t>(i);
  return -1;
}

size_t pl_lcount(const void* key, const void* base, size_t count, size_t width, cmp_proc cmp) {
  size_t n = 0;
  for (size_t i = 0; i < count; i++)
    if (cmp(key, at(base, i, width)) == 0) n++;
  return n;
}

void vec_u8_sort_raw(uint8_t* base, size_t count) {
  pl_qsort(base, count, 1, cmp_pu8);
}

void strv_sort_raw(char** base, size_t count) {
  pl_qsort(base, count, sizeof(char*), cmp_pstr);
}

void recv_sort_raw(void** base, size_t count) {
  pl_qsort(base, count, sizeof(void*), cmp_prec_str);
}

void ptrv_sort_raw(void** base, size_t count) {
  pl_qsort(base, count, sizeof(void*), cmp_pptr);
}

int64_t strv_bsearch_raw(char* const* base, size_t count, const char* key) {
  return pl_bsearch(key, base, count, sizeof(char*), cmp2_find_pstr);
}

int64_t recv_bsearch_raw(void* const* base, size_t count, const char* key) {
  return pl_bsearch(key, base, count, sizeof(void*), cmp2_find_prec_str);
}
