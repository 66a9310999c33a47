// The index of a request's numbered sub-commands: the rows of every family's table in order of
// their numbers, built once without the heap. Each row is checked as it goes in: it has its
// function, its number comes once across the families, and it fits the index. A faulty row is
// logged and left out, and the index remembers the fault, so that the service refuses to start.
// The "ioctl" and "ioctl2" requests find their sub-commands through one each.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "liblog/liblog.h"
#include "libqvproto/qvp_proto.h"

// Row is a sub-command row with the fields cmd (a qvp_* code) and run (its function).
template <class Row, size_t Max>
class sd_subcmd_index {
 public:
  // Indexes the rows of every family. what names the request in the fault lines ("<what> table:
  // sub-command <n> <fault>"), which are logged under the function name check_fn.
  sd_subcmd_index(std::span<const std::span<const Row>* const> families, const char* what,
                  const char* check_fn) {
    for (const std::span<const Row>* family : families) add(*family, what, check_fn);
  }

  // The row of a sub-command number, or NULL.
  const Row* find(int32_t cmd) const {
    const Row* const* p = lower(cmd);
    return p != rows_.data() + n_ && qvp_num((*p)->cmd) == cmd ? *p : nullptr;
  }
  // Every row went in.
  bool ok() const { return ok_; }

 private:
  void add(std::span<const Row> family, const char* what, const char* check_fn) {
    for (const Row& r : family) {
      const int32_t cmd = qvp_num(r.cmd);
      const char* fault = nullptr;
      if (r.run == nullptr) {
        fault = "has no function";
      } else if (find(cmd) != nullptr) {
        fault = "repeats its number";
      } else if (n_ == Max) {
        fault = "does not fit the index";
      }
      if (fault != nullptr) {
        LOG_AT_FN(check_fn, LV_ERR, "sdsrv", "%s table: sub-command %d %s\n", what,
                  static_cast<int>(cmd), fault);
        ok_ = false;
        continue;
      }
      const size_t at = static_cast<size_t>(lower(cmd) - rows_.data());
      std::copy_backward(rows_.begin() + at, rows_.begin() + n_, rows_.begin() + n_ + 1);
      rows_[at] = &r;
      n_++;
    }
  }

  const Row* const* lower(int32_t cmd) const {
    return std::lower_bound(rows_.data(), rows_.data() + n_, cmd,
                            [](const Row* r, int32_t c) { return qvp_num(r->cmd) < c; });
  }

  std::array<const Row*, Max> rows_{};
  size_t n_ = 0;
  bool ok_ = true;
};
