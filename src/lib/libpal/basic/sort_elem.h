// Element movers and comparator adapters shared by the in-place sorts. A mover knows the element
// width (fixed at compile time for 4, 8 and 16 bytes, so that those elements move as whole words,
// or given at run time) and swaps, copies and rotates elements as raw bytes. Private to the sort
// modules.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libpal/basic/cmp.h"
#include "libpal/basic/sort.h"

namespace sort_impl {

using byte = unsigned char;

// Swaps n bytes between a and b (the two ranges do not overlap).
inline void swap_bytes(byte* a, byte* b, size_t n) {
  for (; n >= 8; n -= 8, a += 8, b += 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    std::memcpy(a, &y, 8);
    std::memcpy(b, &x, 8);
  }
  for (; n > 0; n--, a++, b++) {
    const byte t = *a;
    *a = *b;
    *b = t;
  }
}

// Elements of a width known at compile time.
template <size_t W>
struct fixed_width {
  static constexpr size_t width() { return W; }
  static void swap(byte* a, byte* b) {
    byte t[W];
    std::memcpy(t, a, W);
    std::memcpy(a, b, W);
    std::memcpy(b, t, W);
  }
  static void copy(byte* dst, const byte* src) { std::memcpy(dst, src, W); }
};

// Elements of a width given at run time.
struct any_width {
  size_t w;
  size_t width() const { return w; }
  void swap(byte* a, byte* b) const { swap_bytes(a, b, w); }
  void copy(byte* dst, const byte* src) const { std::memcpy(dst, src, w); }
};

// Moves the element at last to first, shifting [first, last) up by one element.
template <class W>
void rotate_one(const W& w, byte* first, byte* last) {
  const size_t es = w.width();
  constexpr size_t kStackElem = 256;
  if (es <= kStackElem) {
    byte t[kStackElem];
    std::memcpy(t, last, es);
    std::memmove(first + es, first, static_cast<size_t>(last - first));
    std::memcpy(first, t, es);
  } else {
    std::rotate(first, last, last + es);
  }
}

// Comparator without a user argument (pl_qsort) and with one (pl_qsort_r).
struct plain_cmp {
  cmp_proc fn;
  int operator()(const void* a, const void* b) const { return fn(a, b); }
};
struct user_cmp {
  pl_cmp_r_proc fn;
  void* user;
  int operator()(const void* a, const void* b) const { return fn(a, b, user); }
};

// Calls body(mover) with the mover for the width: word movers for 4, 8 and 16 bytes.
template <class Body>
void with_width(size_t width, Body&& body) {
  switch (width) {
    case 4:
      body(fixed_width<4>{});
      break;
    case 8:
      body(fixed_width<8>{});
      break;
    case 16:
      body(fixed_width<16>{});
      break;
    default:
      body(any_width{width});
      break;
  }
}

// Heapsort: n log n comparisons whatever the input, no memory, not stable. The heap walks stay
// inside [a, a + n) whatever the comparator says.
template <class W, class C>
void heap_sort(byte* a, size_t n, const W& w, const C& cmp) {
  const size_t es = w.width();
  auto sift_down = [&](size_t root, size_t end) {
    for (;;) {
      size_t child = 2 * root + 1;
      if (child >= end) return;
      if (child + 1 < end && cmp(a + child * es, a + (child + 1) * es) < 0) child++;
      if (cmp(a + root * es, a + child * es) >= 0) return;
      w.swap(a + root * es, a + child * es);
      root = child;
    }
  };
  for (size_t i = n / 2; i-- > 0;) sift_down(i, n);
  for (size_t end = n; end > 1; end--) {
    w.swap(a, a + (end - 1) * es);
    sift_down(0, end - 1);
  }
}

// The three-way quicksort over any mover and comparator, allowed depth partitioning steps along
// any path before the range left is finished by heapsort. Input whose pivots keep splitting it
// well never reaches the limit and is sorted exactly as without one; input built to defeat the
// pivot choice (a client can choose the names of a directory) costs n log n, not n squared.
template <class W, class C>
void quick3_limited(byte* a, size_t n, const W& w, const C& cmp, size_t depth) {
  const size_t es = w.width();
  for (;;) {
    if (n <= 9) {
      for (size_t i = 1; i < n; i++)
        for (size_t j = i; j > 0 && cmp(a + (j - 1) * es, a + j * es) > 0; j--)
          w.swap(a + (j - 1) * es, a + j * es);
      return;
    }
    if (depth == 0) {
      heap_sort(a, n, w, cmp);
      return;
    }
    --depth;
    byte* x = a + es;
    byte* y = a + (n / 2) * es;
    byte* z = a + (n - 2) * es;
    byte* pm = cmp(x, y) < 0 ? (cmp(y, z) < 0 ? y : (cmp(x, z) < 0 ? z : x))
                             : (cmp(y, z) > 0 ? y : (cmp(x, z) < 0 ? x : z));
    byte* pivot = a + (n - 1) * es;
    w.swap(pm, pivot);
    // [0, pa) equal, [pa, pb) smaller, (pc, pd] greater, (pd, n - 1) equal, then the pivot.
    ptrdiff_t pa = 0, pb = 0;
    ptrdiff_t pc = static_cast<ptrdiff_t>(n) - 2, pd = pc;
    for (;;) {
      int r;
      while (pb <= pc && (r = cmp(a + pb * es, pivot)) <= 0) {
        if (r == 0) {
          if (pa != pb) w.swap(a + pa * es, a + pb * es);
          pa++;
        }
        pb++;
      }
      while (pb <= pc && (r = cmp(a + pc * es, pivot)) >= 0) {
        if (r == 0) {
          if (pc != pd) w.swap(a + pc * es, a + pd * es);
          pd--;
        }
        pc--;
      }
      if (pb > pc) break;
      w.swap(a + pb * es, a + pc * es);
      pb++;
      pc--;
    }
    // Equal blocks to the middle: smaller, equal, greater.
    const size_t nn = n;
    size_t s = static_cast<size_t>(std::min(pa, pb - pa));
    swap_bytes(a, a + (pb - static_cast<ptrdiff_t>(s)) * es, s * es);
    s = std::min(static_cast<size_t>(pd - pc), nn - 1 - static_cast<size_t>(pd));
    swap_bytes(a + pb * es, a + (nn - s) * es, s * es);
    const size_t n_less = static_cast<size_t>(pb - pa);
    const size_t n_greater = static_cast<size_t>(pd - pc);
    byte* greater = a + (nn - n_greater) * es;
    // Recurse into the smaller part and loop on the larger, so the depth stays logarithmic.
    if (n_less <= n_greater) {
      quick3_limited(a, n_less, w, cmp, depth);
      a = greater;
      n = n_greater;
    } else {
      quick3_limited(greater, n_greater, w, cmp, depth);
      n = n_less;
    }
  }
}

// The three-way quicksort with its depth limit of twice log2 n (pl_qsort uses it directly so that
// its comparator is called without the user argument).
template <class W, class C>
void quick3(byte* a, size_t n, const W& w, const C& cmp) {
  const size_t log2_n = n > 1 ? static_cast<size_t>(std::bit_width(n) - 1) : 0;
  quick3_limited(a, n, w, cmp, 2 * log2_n);
}

}  // namespace sort_impl
