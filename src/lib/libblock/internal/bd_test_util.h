// Helpers of the block layer's tests: the layer's start with the test bed registered, and a loop
// device over an image file (losetup) that is detached when it goes.
#pragma once

#include <fcntl.h>

#include <string>

#include "libblock/bd.h"
#include "libblock/bd_test_bed.h"
#include "libpal/env/pl_owner.h"
#include "support/fs_fixture.h"

namespace bd_test {

inline void init() {
  (void)libblock_init();
  badsec_register();
}

class loop_dev {
 public:
  loop_dev(const std::string& image, int sector_size) {
    int st = -1;
    std::string out = qv_test::run_capture(
        {"losetup", "--sector-size", std::to_string(sector_size), "-f", "--show", image}, &st);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (st != 0 || out.empty()) {
      reason_ = "losetup failed (status " + std::to_string(st) + "; needs root and /dev/loop*)";
      return;
    }
    path_ = out;
  }
  ~loop_dev() { release(); }
  loop_dev(const loop_dev&) = delete;
  loop_dev& operator=(const loop_dev&) = delete;
  // Keeps the device open from outside until release, as a udev probe or a monitor does, so
  // that no close of the code under test is the device's last.
  bool hold() {
    other_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    return static_cast<bool>(other_);
  }
  void release() {
    other_.reset();
    if (path_.empty()) return;
    (void)qv_test::run_capture({"losetup", "-d", path_});
    path_.clear();
  }
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
  qv::unique_fd other_;
};

}  // namespace bd_test
