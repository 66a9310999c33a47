// TimSort, the stable sort of the platform library: natural runs extended to a minimum length by
// binary insertion, kept on a stack whose lengths stay balanced, merged pairwise with galloping.
// Elements of 4, 8 and 16 bytes get their own instantiation that moves whole words.
#include <cerrno>
#include <cstring>

#include "libpal/basic/sort_algo.h"
#include "libpal/basic/sort_elem.h"
#include "libpal/env/malloc.h"

using sort_impl::byte;

namespace {

constexpr size_t kMinMerge = 32;
constexpr int kMinGallop = 7;
constexpr size_t kInitialTmp = 256;
constexpr int kMaxRuns = 85;

template <class W, class C>
class tim_sort {
 public:
  tim_sort(byte* a, size_t n, const W& w, const C& cmp) : a_(a), n_(n), w_(w), cmp_(cmp) {}
  ~tim_sort() { os_free(tmp_); }
  tim_sort(const tim_sort&) = delete;
  tim_sort& operator=(const tim_sort&) = delete;

  int run() {
    if (n_ < 2) return 0;
    if (n_ < kMinMerge) {
      binary_sort(0, n_, count_run(0, n_));
      return 0;
    }
    tmp_cap_ = n_ < 2 * kInitialTmp ? n_ / 2 : kInitialTmp;
    tmp_ = static_cast<byte*>(os_malloc(tmp_cap_ * es()));
    if (!tmp_) return -1;
    const size_t min_run = min_run_length(n_);
    size_t lo = 0;
    size_t remaining = n_;
    do {
      size_t len = count_run(lo, lo + remaining);
      if (len < min_run) {
        const size_t force = remaining <= min_run ? remaining : min_run;
        binary_sort(lo, lo + force, lo + len);
        len = force;
      }
      if (stack_size_ == kMaxRuns) return inconsistent();
      run_base_[stack_size_] = lo;
      run_len_[stack_size_] = len;
      stack_size_++;
      if (merge_collapse() != 0) return -1;
      lo += len;
      remaining -= len;
    } while (remaining != 0);
    return merge_force_collapse();
  }

 private:
  size_t es() const { return w_.width(); }
  byte* el(ptrdiff_t i) const { return a_ + i * static_cast<ptrdiff_t>(es()); }
  byte* tl(ptrdiff_t i) const { return tmp_ + i * static_cast<ptrdiff_t>(es()); }
  int cmp(const byte* x, const byte* y) const { return cmp_(x, y); }
  void copy(byte* dst, const byte* src) const { w_.copy(dst, src); }
  void copy_n(byte* dst, const byte* src, size_t n) const { std::memcpy(dst, src, n * es()); }
  void move_n(byte* dst, const byte* src, size_t n) const { std::memmove(dst, src, n * es()); }

  static int inconsistent() {
    errno = EINVAL;
    return -1;
  }

  static size_t min_run_length(size_t n) {
    size_t r = 0;
    while (n >= kMinMerge) {
      r |= n & 1;
      n >>= 1;
    }
    return n + r;
  }

  // Length of the run starting at lo (hi exclusive); a strictly descending run is reversed.
  size_t count_run(size_t lo, size_t hi) {
    size_t run_hi = lo + 1;
    if (run_hi == hi) return 1;
    if (cmp(el(run_hi++), el(lo)) < 0) {
      while (run_hi < hi && cmp(el(run_hi), el(run_hi - 1)) < 0) run_hi++;
      for (size_t i = lo, j = run_hi - 1; i < j; i++, j--) w_.swap(el(i), el(j));
    } else {
      while (run_hi < hi && cmp(el(run_hi), el(run_hi - 1)) >= 0) run_hi++;
    }
    return run_hi - lo;
  }

  // Extends the sorted prefix [lo, start) to [lo, hi), each element going after every element
  // that does not compare greater than it.
  void binary_sort(size_t lo, size_t hi, size_t start) {
    if (start == lo) start++;
    for (; start < hi; start++) {
      size_t left = lo;
      size_t right = start;
      while (left < right) {
        const size_t mid = (left + right) >> 1;
        if (cmp(el(start), el(mid)) < 0)
          right = mid;
        else
          left = mid + 1;
      }
      if (left != start) sort_impl::rotate_one(w_, el(left), el(start));
    }
  }

  // Position of key in the sorted base[0, len): before all equal elements (left) or after them
  // (right); galloping from hint with offsets 1, 3, 7, ... then a binary search.
  size_t gallop_left(const byte* key, const byte* base, size_t len, size_t hint) const {
    auto at = [&](ptrdiff_t i) { return base + i * static_cast<ptrdiff_t>(es()); };
    const ptrdiff_t h = static_cast<ptrdiff_t>(hint);
    ptrdiff_t last = 0, ofs = 1;
    if (cmp(key, at(h)) > 0) {
      const ptrdiff_t max_ofs = static_cast<ptrdiff_t>(len) - h;
      while (ofs < max_ofs && cmp(key, at(h + ofs)) > 0) {
        last = ofs;
        ofs = (ofs << 1) + 1;
      }
      if (ofs > max_ofs) ofs = max_ofs;
      last += h;
      ofs += h;
    } else {
      const ptrdiff_t max_ofs = h + 1;
      while (ofs < max_ofs && cmp(key, at(h - ofs)) <= 0) {
        last = ofs;
        ofs = (ofs << 1) + 1;
      }
      if (ofs > max_ofs) ofs = max_ofs;
      const ptrdiff_t t = last;
      last = h - ofs;
      ofs = h - t;
    }
    last++;
    while (last < ofs) {
      const ptrdiff_t m = last + ((ofs - last) >> 1);
      if (cmp(key, at(m)) > 0)
        last = m + 1;
      else
        ofs = m;
    }
    return static_cast<size_t>(ofs);
  }

  size_t gallop_right(const byte* key, const byte* base, size_t len, size_t hint) const {
    auto at = [&](ptrdiff_t i) { return base + i * static_cast<ptrdiff_t>(es()); };
    const ptrdiff_t h = static_cast<ptrdiff_t>(hint);
    ptrdiff_t last = 0, ofs = 1;
    if (cmp(key, at(h)) < 0) {
      const ptrdiff_t max_ofs = h + 1;
      while (ofs < max_ofs && cmp(key, at(h - ofs)) < 0) {
        last = ofs;
        ofs = (ofs << 1) + 1;
      }
      if (ofs > max_ofs) ofs = max_ofs;
      const ptrdiff_t t = last;
      last = h - ofs;
      ofs = h - t;
    } else {
      const ptrdiff_t max_ofs = static_cast<ptrdiff_t>(len) - h;
      while (ofs < max_ofs && cmp(key, at(h + ofs)) >= 0) {
        last = ofs;
        ofs = (ofs << 1) + 1;
      }
      if (ofs > max_ofs) ofs = max_ofs;
      last += h;
      ofs += h;
    }
    last++;
    while (last < ofs) {
      const ptrdiff_t m = last + ((ofs - last) >> 1);
      if (cmp(key, at(m)) < 0)
        ofs = m;
      else
        last = m + 1;
    }
    return static_cast<size_t>(ofs);
  }

  // Temporary storage for at least need elements: the smallest power of two above need, capped at
  // half the array, never below need.
  int ensure_tmp(size_t need) {
    if (tmp_cap_ >= need) return 0;
    size_t cap = 1;
    while (cap <= need) cap <<= 1;
    if (cap > n_ / 2) cap = n_ / 2;
    if (cap < need) cap = need;
    os_free(tmp_);
    tmp_cap_ = 0;
    tmp_ = static_cast<byte*>(os_malloc(cap * es()));
    if (!tmp_) return -1;
    tmp_cap_ = cap;
    return 0;
  }

  int merge_collapse() {
    while (stack_size_ > 1) {
      int n = stack_size_ - 2;
      if ((n > 0 && run_len_[n - 1] <= run_len_[n] + run_len_[n + 1]) ||
          (n > 1 && run_len_[n - 2] <= run_len_[n - 1] + run_len_[n])) {
        if (run_len_[n - 1] < run_len_[n + 1]) n--;
      } else if (run_len_[n] > run_len_[n + 1]) {
        break;
      }
      if (merge_at(n) != 0) return -1;
    }
    return 0;
  }

  int merge_force_collapse() {
    while (stack_size_ > 1) {
      int n = stack_size_ - 2;
      if (n > 0 && run_len_[n - 1] < run_len_[n + 1]) n--;
      if (merge_at(n) != 0) return -1;
    }
    return 0;
  }

  // Merges the runs i and i + 1 of the stack.
  int merge_at(int i) {
    size_t base1 = run_base_[i], len1 = run_len_[i];
    const size_t base2 = run_base_[i + 1];
    size_t len2 = run_len_[i + 1];
    run_len_[i] = len1 + len2;
    if (i == stack_size_ - 3) {
      run_base_[i + 1] = run_base_[i + 2];
      run_len_[i + 1] = run_len_[i + 2];
    }
    stack_size_--;
    // Elements of run 1 already in place before run 2's first, and of run 2 after run 1's last.
    const size_t k = gallop_right(el(base2), el(base1), len1, 0);
    base1 += k;
    len1 -= k;
    if (len1 == 0) return 0;
    len2 = gallop_left(el(base1 + len1 - 1), el(base2), len2, len2 - 1);
    if (len2 == 0) return 0;
    return len1 <= len2 ? merge_lo(base1, len1, base2, len2) : merge_hi(base1, len1, base2, len2);
  }

  // Merge from the low end; the left run goes to temporary storage.
  int merge_lo(size_t base1, size_t len1, size_t base2, size_t len2) {
    if (ensure_tmp(len1) != 0) return -1;
    copy_n(tmp_, el(base1), len1);
    size_t c1 = 0, c2 = base2, d = base1;
    copy(el(d++), el(c2++));
    if (--len2 == 0 || len1 == 1) return finish_lo(d, c1, c2, len1, len2);
    int mg = min_gallop_;
    for (;;) {
      size_t count1 = 0, count2 = 0;
      do {
        if (cmp(el(c2), tl(c1)) < 0) {
          copy(el(d++), el(c2++));
          count2++;
          count1 = 0;
          if (--len2 == 0) goto done;
        } else {
          copy(el(d++), tl(c1++));
          count1++;
          count2 = 0;
          if (--len1 == 1) goto done;
        }
      } while (static_cast<int>(count1 | count2) < mg);
      do {
        count1 = gallop_right(el(c2), tl(c1), len1, 0);
        if (count1 != 0) {
          copy_n(el(d), tl(c1), count1);
          d += count1;
          c1 += count1;
          len1 -= count1;
          if (len1 <= 1) goto done;
        }
        copy(el(d++), el(c2++));
        if (--len2 == 0) goto done;
        count2 = gallop_left(tl(c1), el(c2), len2, 0);
        if (count2 != 0) {
          move_n(el(d), el(c2), count2);
          d += count2;
          c2 += count2;
          len2 -= count2;
          if (len2 == 0) goto done;
        }
        copy(el(d++), tl(c1++));
        if (--len1 == 1) goto done;
        mg--;
      } while (count1 >= kMinGallop || count2 >= kMinGallop);
      if (mg < 0) mg = 0;
      mg += 2;
    }
  done:
    min_gallop_ = mg < 1 ? 1 : mg;
    return finish_lo(d, c1, c2, len1, len2);
  }

  // The end of a low-end merge: what is left of both runs goes into place from d. With one
  // element of the left run left, the right run's rest moves down first and that element goes
  // last; the left run can never run out first.
  int finish_lo(size_t d, size_t c1, size_t c2, size_t len1, size_t len2) {
    if (len1 == 1) {
      move_n(el(d), el(c2), len2);
      copy(el(d + len2), tl(c1));
    } else if (len1 == 0) {
      return inconsistent();
    } else {
      copy_n(el(d), tl(c1), len1);
    }
    return 0;
  }

  // Merge from the high end; the right run goes to temporary storage.
  int merge_hi(size_t base1, size_t len1, size_t base2, size_t len2) {
    if (ensure_tmp(len2) != 0) return -1;
    copy_n(tmp_, el(base2), len2);
    ptrdiff_t c1 = static_cast<ptrdiff_t>(base1 + len1) - 1;
    ptrdiff_t c2 = static_cast<ptrdiff_t>(len2) - 1;
    ptrdiff_t d = static_cast<ptrdiff_t>(base2 + len2) - 1;
    copy(el(d--), el(c1--));
    if (--len1 == 0 || len2 == 1) return finish_hi(d, c1, c2, len1, len2);
    int mg = min_gallop_;
    for (;;) {
      size_t count1 = 0, count2 = 0;
      do {
        if (cmp(tl(c2), el(c1)) < 0) {
          copy(el(d--), el(c1--));
          count1++;
          count2 = 0;
          if (--len1 == 0) goto done;
        } else {
          copy(el(d--), tl(c2--));
          count2++;
          count1 = 0;
          if (--len2 == 1) goto done;
        }
      } while (static_cast<int>(count1 | count2) < mg);
      do {
        count1 = len1 - gallop_right(tl(c2), el(base1), len1, len1 - 1);
        if (count1 != 0) {
          d -= count1;
          c1 -= count1;
          len1 -= count1;
          move_n(el(d + 1), el(c1 + 1), count1);
          if (len1 == 0) goto done;
        }
        copy(el(d--), tl(c2--));
        if (--len2 == 1) goto done;
        count2 = len2 - gallop_left(el(c1), tmp_, len2, len2 - 1);
        if (count2 != 0) {
          d -= count2;
          c2 -= count2;
          len2 -= count2;
          copy_n(el(d + 1), tl(c2 + 1), count2);
          if (len2 <= 1) goto done;
        }
        copy(el(d--), el(c1--));
        if (--len1 == 0) goto done;
        mg--;
      } while (count1 >= kMinGallop || count2 >= kMinGallop);
      if (mg < 0) mg = 0;
      mg += 2;
    }
  done:
    min_gallop_ = mg < 1 ? 1 : mg;
    return finish_hi(d, c1, c2, len1, len2);
  }

  // The end of a high-end merge: what is left of both runs goes into place down to d. With one
  // element of the right run left, the left run's rest moves up first and that element goes
  // first; the right run can never run out first.
  int finish_hi(ptrdiff_t d, ptrdiff_t c1, ptrdiff_t c2, size_t len1, size_t len2) {
    if (len2 == 1) {
      d -= len1;
      c1 -= len1;
      move_n(el(d + 1), el(c1 + 1), len1);
      copy(el(d), tl(c2));
    } else if (len2 == 0) {
      return inconsistent();
    } else {
      copy_n(el(d - static_cast<ptrdiff_t>(len2 - 1)), tmp_, len2);
    }
    return 0;
  }

  byte* a_;
  size_t n_;
  W w_;
  C cmp_;
  int min_gallop_ = kMinGallop;
  byte* tmp_ = nullptr;
  size_t tmp_cap_ = 0;
  size_t run_base_[kMaxRuns] = {};
  size_t run_len_[kMaxRuns] = {};
  int stack_size_ = 0;
};

}  // namespace

int pl_sort_tim(void* base, size_t count, size_t width, pl_cmp_r_proc cmp, void* user) {
  if (!base || count < 2 || width == 0) return 0;
  int rc = 0;
  sort_impl::with_width(width, [&](const auto& w) {
    tim_sort sorter(static_cast<byte*>(base), count, w, sort_impl::user_cmp{cmp, user});
    rc = sorter.run();
  });
  return rc;
}
