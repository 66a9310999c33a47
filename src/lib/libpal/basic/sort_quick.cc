// The two quicksorts: the three-way-partition one (number 1) and the median-of-three one with an
// explicit stack of pending ranges (number 2). Neither allocates.
#include "libpal/basic/sort_algo.h"
#include "libpal/basic/sort_elem.h"

using sort_impl::byte;

namespace {

// Median-of-three quicksort: partitions of more than 4 elements are split around the median of
// their first, middle and last elements, the larger half pushed and the smaller processed next;
// one insertion pass then finishes the array.
template <class W, class C>
void quick_med3(byte* base, size_t n, const W& w, const C& cmp) {
  const size_t es = w.width();
  const size_t max_thresh = 4 * es;
  if (n == 0) return;
  if (n > 4) {
    struct range {
      byte* lo;
      byte* hi;
    };
    // The smaller partition is always processed first, so at most log2(n) ranges are pending.
    range stack[8 * sizeof(size_t)];
    size_t top = 0;
    stack[top++] = range{nullptr, nullptr};
    byte* lo = base;
    byte* hi = base + es * (n - 1);
    while (top > 0) {
      byte* mid = lo + es * ((static_cast<size_t>(hi - lo) / es) >> 1);
      if (cmp(mid, lo) < 0) w.swap(mid, lo);
      if (cmp(hi, mid) < 0) {
        w.swap(mid, hi);
        if (cmp(mid, lo) < 0) w.swap(mid, lo);
      }
      byte* left = lo + es;
      byte* right = hi - es;
      // The walls stop at the range's ends even for a comparator that never says "not below".
      do {
        while (left < hi && cmp(left, mid) < 0) left += es;
        while (right > lo && cmp(mid, right) < 0) right -= es;
        if (left < right) {
          w.swap(left, right);
          if (mid == left)
            mid = right;
          else if (mid == right)
            mid = left;
          left += es;
          right -= es;
        } else if (left == right) {
          left += es;
          right -= es;
          break;
        }
      } while (left <= right);
      const size_t span_left = static_cast<size_t>(right - lo);
      const size_t span_right = static_cast<size_t>(hi - left);
      if (span_left <= max_thresh) {
        if (span_right <= max_thresh) {
          --top;
          lo = stack[top].lo;
          hi = stack[top].hi;
        } else {
          lo = left;
        }
      } else if (span_right <= max_thresh) {
        hi = right;
      } else if (span_left > span_right) {
        stack[top++] = range{lo, right};
        lo = left;
      } else {
        stack[top++] = range{left, hi};
        hi = right;
      }
    }
  }
  // The smallest of the first five elements is the smallest of all after the partitioning; it
  // goes to the front as the sentinel of the insertion pass.
  const size_t first = n < 5 ? n : 5;
  size_t min_i = 0;
  for (size_t i = 1; i < first; i++)
    if (cmp(base + i * es, base + min_i * es) < 0) min_i = i;
  if (min_i != 0) w.swap(base + min_i * es, base);
  for (size_t i = 2; i < n; i++) {
    byte* run = base + i * es;
    size_t pos = i;
    // The scan also stops at the array start, whatever the comparator says.
    while (pos > 0 && cmp(run, base + (pos - 1) * es) < 0) pos--;
    if (pos != i) sort_impl::rotate_one(w, base + pos * es, run);
  }
}

}  // namespace

void pl_sort_quick3(void* base, size_t count, size_t width, pl_cmp_r_proc cmp, void* user) {
  if (!base || count < 2 || width == 0) return;
  sort_impl::with_width(width, [&](const auto& w) {
    sort_impl::quick3(static_cast<byte*>(base), count, w, sort_impl::user_cmp{cmp, user});
  });
}

void pl_sort_quick(void* base, size_t count, size_t width, pl_cmp_r_proc cmp, void* user) {
  if (!base || count < 2 || width == 0) return;
  sort_impl::with_width(width, [&](const auto& w) {
    quick_med3(static_cast<byte*>(base), count, w, sort_impl::user_cmp{cmp, user});
  });
}
