// What the RAID tests share: member image files in a temporary directory, option records over the
// block layer's member operations, a set owner, seeded random bytes, and md sets created on the
// members.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "liblog/liblog.h"
#include "libpal/basic/sort_strv.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_flags.h"
#include "libpal/string/str_safe.h"
#include "libraid/mdadm.h"
#include "libraid/raid.h"
#include "libraid/raid_io.h"
#include "support/fs_fixture.h"

namespace raid_test {

struct set_closer {
  void operator()(raid_ctx* r) const { (void)raid_close(r); }
};
using set_ptr = std::unique_ptr<raid_ctx, set_closer>;

inline std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t w = rng();
    memcpy(v.data() + i, &w, 8);
  }
  for (; i < n; i++) v[i] = static_cast<uint8_t>(rng());
  return v;
}

// A sparse file of the given size.
inline void make_file(const std::string& path, int64_t size) {
  const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

// The block layer's registry, started once for the test program.
// Debug lines (one per rebuilt entry) would drown the output: the tests log from info up.
inline void block_layer() {
  static const int once = (log_set_level(nullptr, LV_INFO), libblock_init());
  (void)once;
}

// An option record with its own error record and member list.
struct opt_holder {
  pl_errp err{};
  raid_opt opt{};
  explicit opt_holder(const std::vector<std::string>& disks, int32_t type = RAID_TYPE_RAW,
                      uint32_t flags = OS_PF_BDEV | OS_PF_RW) {
    block_layer();
    opt.type = type;
    opt.flags = flags;
    opt.errp = &err;
    opt.ops = *raid_bd_ops();
    opt.disks = strv_new(disks.size(), 0);
    for (size_t i = 0; i < disks.size(); i++) opt.disks[i] = os_strdup(disks[i].c_str());
  }
  ~opt_holder() { raid_opt_free(&opt); }
  opt_holder(const opt_holder&) = delete;
  opt_holder& operator=(const opt_holder&) = delete;
  set_ptr open() { return set_ptr(raid_open(&opt)); }
  std::string msg() const { return err.msg; }
};

// n member files of size bytes each under dir, named m0.img, m1.img, ...
inline std::vector<std::string> members(const qv_test::temp_dir& dir, int n, int64_t size,
                                        const std::string& prefix = "m") {
  std::vector<std::string> v;
  for (int i = 0; i < n; i++) {
    v.push_back(dir.sub(prefix + std::to_string(i) + ".img"));
    make_file(v.back(), size);
  }
  return v;
}

// Creates an md set (version 1.2) on the files with the layout row name and chunk in bytes.
inline bool md_create(const std::vector<std::string>& disks, const char* layout, int32_t chunk,
                      std::string* err = nullptr) {
  opt_holder h(disks, RAID_TYPE_MDADM);
  if (raid_init_option(layout, &h.opt) != 0) {
    if (err != nullptr) *err = h.msg();
    return false;
  }
  h.opt.chunk = chunk;
  const int rc = mdadm_create(&h.opt);
  if (err != nullptr) *err = h.msg();
  return rc == 0;
}

}  // namespace raid_test
