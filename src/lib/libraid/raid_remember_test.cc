// What the process remembers of a set and of its members. A member failed for every handle is
// remembered as that very file: a new file that a file system gives the old one's device and
// inode numbers (ext4 hands out the lowest free inode; a tmpfs mounted again gets the freed
// device number and counts its inodes from the start) is another member, of whatever set lists
// it. A member whose file system gives no mark of the very file (ramfs) is remembered only while
// a handle that names it is open. And a set's record goes with its last handle unless it knows
// what the set's storages do not carry: md sets written with a role left out leave nothing
// behind, however many, and an unrelated open takes as long after them as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "libpal/basic/pl_endian.h"
#include "libpal/env/pl_owner.h"
#include "libraid/raid_test_bed.h"
#include "libraid/raid_test_faults.h"
#include "support/emulator.h"
#include "support/heap_bytes.h"
#include "support/log_capture.h"
#include "support/time_bound.h"

namespace raid_remember {

using namespace raid_test;
using qv_test::temp_dir;

// A file system of its own (root only) mounted at where: "ext4" (a 16 MiB image beside it,
// loop-mounted), "tmpfs" or "ramfs". Unmounted when the object goes. why() is empty once mounted.
class fs_mount {
 public:
  fs_mount(const std::string& kind, const std::string& where) : where_(where) {
    if (geteuid() != 0) {
      why_ = "mounting a file system needs root";
      return;
    }
    if (mkdir(where.c_str(), 0755) != 0 && errno != EEXIST) {
      why_ = "mkdir " + where;
      return;
    }
    if (kind == "ext4") {
      const std::string img = where + ".img";
      make_file(img, 16 << 20);
      int st = -1;
      std::string out = qv_test::run_capture({"mke2fs", "-q", "-F", "-t", "ext4", img}, &st);
      if (st == 0) out = qv_test::run_capture({"mount", "-o", "loop", img, where}, &st);
      if (st != 0) {
        why_ = "mke2fs or a loop mount failed: " + out;
        return;
      }
    } else if (mount(kind.c_str(), where.c_str(), kind.c_str(), 0,
                     kind == "tmpfs" ? "size=4m" : nullptr) != 0) {
      why_ = "mount -t " + kind + " failed";
      return;
    }
    mounted_ = true;
  }
  ~fs_mount() {
    if (mounted_) (void)umount2(where_.c_str(), 0);
  }
  fs_mount(const fs_mount&) = delete;
  fs_mount& operator=(const fs_mount&) = delete;
  const std::string& why() const { return why_; }
  std::string sub(const std::string& name) const { return where_ + "/" + name; }

 private:
  std::string where_;
  std::string why_;
  bool mounted_ = false;
};

struct stat_of {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const stat_of& o) const { return dev == o.dev && ino == o.ino; }
};

stat_of numbers(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return stat_of{st.st_dev, st.st_ino};
}

// A raid1 of x0 and x1 on a file system of its own; a write that x1 cannot take fails it for every
// handle, and the set is closed. Then x1 goes and a new file takes its device and inode numbers:
// the reused member of a raid1 of the same kind (md rows: a copy of the same set, which carries
// its UUID). That set takes it as a member like any other, and its writes land there. The open
// of the first set again, before x1 went, leaves x1 out (a set without metadata for what the
// process remembers, which its log line says, naming the set).
// The record of the first set goes with its last handle where its storages carry what it knows (md
// superblocks), or where the failed member's file system gives no mark of the very file (ramfs:
// while the set is open, a second handle leaves x1 out; once both are closed, nothing is left);
// a set without metadata on ext4 or tmpfs keeps it.
TEST(RaidRemember, AFailedMemberIsRememberedAsThatVeryFile) {
  block_layer();
  temp_dir t;
  struct fs_case {
    const char* fs;
    bool md;
  };
  const fs_case cases[] = {{"ext4", false}, {"ext4", true}, {"tmpfs", false},
                           {"tmpfs", true}, {"ramfs", false}};
  std::vector<std::string> tpl = members(t, 2, 2 << 20, "tpl");
  std::string err;
  ASSERT_TRUE(md_create(tpl, "raid1", 65536, &err)) << err;
  int row = 0;
  for (const fs_case& c : cases) {
    SCOPED_TRACE(std::string(c.fs) + (c.md ? " md" : " raw"));
    raid_failed_forget_all();
    const size_t before = raid_set_records();
    const std::string where = t.sub("fs" + std::to_string(row++));
    auto fs = std::make_unique<fs_mount>(c.fs, where);
    if (!fs->why().empty()) GTEST_SKIP() << fs->why();
    const std::vector<std::string> x = {fs->sub("x0"), fs->sub("x1")};
    for (size_t i = 0; i < x.size(); i++) {
      ASSERT_TRUE(qv_test::write_file(x[i], qv_test::read_file(tpl[i])));
    }
    const stat_of was = numbers(x[1]);
    const auto opener = [&](const std::vector<std::string>& list, const char* name) {
      auto h = std::make_unique<opt_holder>(list, c.md ? RAID_TYPE_MDADM : RAID_TYPE_RAW);
      h->opt.level = 1;
      h->opt.ops = kFaultOps;
      h->opt.name = name;
      return h;
    };
    {
      auto hx = opener(x, "set X");
      set_ptr rx = hx->open();
      ASSERT_TRUE(rx) << hx->msg();
      set_faults({{x[1], 0, INT64_MAX}});
      const auto data = random_bytes(4096, 60 + row);
      EXPECT_EQ(raid_pwrite(rx.get(), data.data(), data.size(), 0), 4096) << hx->msg();
      set_faults({});
      ASSERT_EQ(rx->fail[1], -1);
      log_capture cap;
      auto again = opener(x, "set X again");
      set_ptr ra = again->open();
      ASSERT_TRUE(ra) << again->msg();
      EXPECT_EQ(ra->fail[1], -1) << "x1 read again";
      // (md sets leave it out by their superblocks, and say so there.)
      if (!c.md) {
        EXPECT_TRUE(log_capture::has("set [set X again] idx=1")) << log_capture::all();
        EXPECT_TRUE(log_capture::has("left out")) << log_capture::all();
      }
    }
    const bool kept = !c.md && std::string(c.fs) != "ramfs";
    EXPECT_EQ(raid_set_records(), before + (kept ? 1 : 0)) << "what is kept of a set no handle holds";
    if (std::string(c.fs) == "ramfs") continue;
    // x1 goes, and a new file gets its numbers: ext4 gives the lowest free inode; a tmpfs mounted
    // again gets the device number freed (unless another mount took it meanwhile: tried again)
    // and numbers its files from the start again.
    ASSERT_EQ(unlink(x[1].c_str()), 0);
    std::string reused = fs->sub("y0");
    if (std::string(c.fs) == "tmpfs") {
      for (int tries = 0; tries < 20; tries++) {
        fs.reset();
        fs = std::make_unique<fs_mount>(c.fs, where);
        ASSERT_EQ(fs->why(), "");
        ASSERT_TRUE(qv_test::write_file(fs->sub("first"), ""));
        reused = fs->sub("y0");
        ASSERT_TRUE(qv_test::write_file(reused, ""));
        if (numbers(reused) == was) break;
      }
    } else {
      ASSERT_TRUE(qv_test::write_file(reused, ""));
    }
    ASSERT_TRUE(numbers(reused) == was) << "no file took x1's numbers back";
    const std::string other = t.sub("y1_" + std::to_string(row) + ".img");
    ASSERT_TRUE(qv_test::write_file(reused, qv_test::read_file(tpl[c.md ? 1 : 0])));
    ASSERT_TRUE(qv_test::write_file(other, qv_test::read_file(tpl[c.md ? 0 : 1])));
    // Raw rows list the reused file first; md rows list the copy's members in role order.
    const std::vector<std::string> y =
        c.md ? std::vector<std::string>{other, reused} : std::vector<std::string>{reused, other};
    const size_t at = c.md ? 1 : 0;
    const auto data = random_bytes(8192, 70 + row);
    {
      auto hy = opener(y, "set Y");
      set_ptr ry = hy->open();
      ASSERT_TRUE(ry) << hy->msg();
      EXPECT_NE(ry->fail[at], -1) << "the new file is left out of a set that never failed";
      EXPECT_EQ(raid_pwrite(ry.get(), data.data(), data.size(), 0), 8192) << hy->msg();
      const int64_t off = ry->data_offset[at] * 512;
      EXPECT_EQ(raid_close(ry.release()), 0);
      const std::string bytes = qv_test::read_file(reused);
      ASSERT_GE(bytes.size(), static_cast<size_t>(off) + data.size());
      EXPECT_EQ(memcmp(bytes.data() + off, data.data(), data.size()), 0) << "the writes on it";
    }
  }
  raid_failed_forget_all();
}

// A member failed for every handle on a file system that gives no mark of the very file (ramfs)
// is remembered while a handle that names it is open: a second handle of the set opened then
// leaves it out, and the handle that failed it keeps it open, so that its numbers go to no new
// file meanwhile. Once the last such handle is closed, nothing of it is left.
TEST(RaidRemember, AMemberWithoutAMarkIsRememberedWhileAHandleNamesIt) {
  block_layer();
  temp_dir t;
  raid_failed_forget_all();
  const size_t before = raid_set_records();
  fs_mount fs("ramfs", t.sub("ram"));
  if (!fs.why().empty()) GTEST_SKIP() << fs.why();
  const std::vector<std::string> x = {fs.sub("x0"), fs.sub("x1")};
  for (const std::string& f : x) make_file(f, 1 << 20);
  opt_holder h1(x), h2(x);
  h1.opt.level = h2.opt.level = 1;
  h1.opt.ops = h2.opt.ops = kFaultOps;
  set_ptr r1 = h1.open();
  ASSERT_TRUE(r1) << h1.msg();
  EXPECT_EQ(r1->ident[1].mark, 0u) << "ramfs gives no mark";
  set_faults({{x[1], 0, INT64_MAX}});
  const auto data = random_bytes(4096, 81);
  EXPECT_EQ(raid_pwrite(r1.get(), data.data(), data.size(), 0), 4096) << h1.msg();
  set_faults({});
  EXPECT_NE(r1->parked[1], nullptr) << "kept open while the set is";
  {
    set_ptr r2 = h2.open();
    ASSERT_TRUE(r2) << h2.msg();
    EXPECT_EQ(r2->fail[1], -1) << "remembered while a handle names it";
  }
  r1.reset();
  EXPECT_EQ(raid_set_records(), before) << "remembered after the last handle";
  set_ptr r3 = h1.open();
  ASSERT_TRUE(r3) << h1.msg();
  EXPECT_NE(r3->fail[1], -1);
  r3.reset();
  raid_failed_forget_all();
}

// What the process keeps of sets no handle holds is bounded, and one opener cannot take the
// others' room: raw raid1 sets whose member 1 failed a write each stay remembered after their
// close, up to 128 of one owner; the 130 sets of one owner keep 128 of them (its oldest two let
// go: their member is read again), and the set of another owner, left before them all (last by
// a handle of the first owner's), stays.
TEST(RaidRemember, WhatIsKeptOfSetsWithoutAHandleIsBoundedForEachOwner) {
  block_layer();
  temp_dir t;
  raid_failed_forget_all();
  const size_t before = raid_set_records();
  int owner_a = 0, owner_b = 0;  // two owners' accounts, as the process tells them
  const auto fail_one = [&](const std::vector<std::string>& x, const void* owner) {
    opt_holder h(x);
    h.opt.level = 1;
    h.opt.ops = kFaultOps;
    h.opt.owner = owner;
    set_ptr r = h.open();
    ASSERT_TRUE(r) << h.msg();
    set_faults({{x[1], 0, INT64_MAX}});
    const auto data = random_bytes(512, 7);
    EXPECT_EQ(raid_pwrite(r.get(), data.data(), data.size(), 0), 512) << h.msg();
    set_faults({});
  };
  const auto remembered = [&](const std::vector<std::string>& x) {
    opt_holder h(x);
    h.opt.level = 1;
    set_ptr r = h.open();
    EXPECT_TRUE(r) << h.msg();
    return r && r->fail[1] == -1;
  };
  const std::vector<std::string> theirs = members(t, 2, 64 << 10, "b");
  fail_one(theirs, &owner_b);
  {
    // A handle of the first owner's, left last, makes nothing of the other's its own.
    opt_holder h(theirs, RAID_TYPE_RAW, OS_PF_BDEV | OS_PF_RO);
    h.opt.level = 1;
    h.opt.owner = &owner_a;
    set_ptr r = h.open();
    ASSERT_TRUE(r) << h.msg();
    EXPECT_EQ(r->fail[1], -1);
  }
  std::vector<std::vector<std::string>> mine;
  const int log_level = log_get_level(nullptr);
  log_set_level(nullptr, LV_ERR);
  for (int k = 0; k < 130; k++) {
    mine.push_back(members(t, 2, 64 << 10, "a" + std::to_string(k) + "_"));
    fail_one(mine.back(), &owner_a);
  }
  log_set_level(nullptr, log_level);
  EXPECT_EQ(raid_set_records(), before + 128 + 1);
  EXPECT_FALSE(remembered(mine[0])) << "one owner's oldest let go";
  EXPECT_FALSE(remembered(mine[1]));
  EXPECT_TRUE(remembered(mine[2]));
  EXPECT_TRUE(remembered(mine[129]));
  EXPECT_TRUE(remembered(theirs)) << "another owner's, left before them all";
  raid_failed_forget_all();
}

// One file under /dev/shm (a tmpfs every process may write, whose flushes cost nothing), else
// under t, removed when the object goes.
class scratch_file {
 public:
  explicit scratch_file(const temp_dir& t) {
    char tmpl[] = "/dev/shm/qv_remember_XXXXXX";
    const int fd = mkstemp(tmpl);
    path_ = fd >= 0 ? tmpl : t.sub("windows.img");
    if (fd >= 0) close(fd);
    fd_.reset(open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  }
  ~scratch_file() { (void)unlink(path_.c_str()); }
  scratch_file(const scratch_file&) = delete;
  scratch_file& operator=(const scratch_file&) = delete;
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  std::string path_;
  qv::unique_fd fd_;
};

// md sets written with a role left out, one after another: 5,000 copies of one raid1 with 1.2
// superblocks, each on a window of one file (so that each is a set of its own, as copies of one
// UUID on storages one kernel tells apart are), each listing member 0 alone, opened, written once
// (which records member 1 left out in member 0's superblock) and closed. Their records go with
// their last handles: the process keeps as many records as before, its heap grows by under 64 KiB
// (a record each set kept would take hundreds of bytes), and an open of an unrelated set takes as
// long after them as before.
TEST(RaidRemember, SetsWrittenWithARoleLeftOutLeaveNothingBehind) {
  block_layer();
  temp_dir t;
  raid_failed_forget_all();
  // Fewer under the target's emulator, where each costs ten times as much: a record that each
  // set kept would still grow the heap by far more than the bound below.
  const int kSets = qv_test::emulator() != nullptr ? 500 : 5000;
  constexpr int64_t kWindow = 16 << 10;  // superblock at 4 KiB, 8 KiB of data from 8 KiB
  const std::vector<std::string> tpl = members(t, 2, 2 << 20, "tpl");
  std::string err;
  ASSERT_TRUE(md_create(tpl, "raid1", 65536, &err)) << err;
  std::string sb = qv_test::read_file(tpl[0]).substr(MD_SB12_OFFSET, MD_SB_SIZE);
  auto* p = reinterpret_cast<uint8_t*>(sb.data());
  pl_store_le64(p + MD_SB1_OFF_DATA_OFFSET, 16);
  pl_store_le64(p + MD_SB1_OFF_DATA_SIZE, 16);
  pl_store_le64(p + MD_SB1_OFF_SIZE, 16);
  pl_store_le32(p + MD_SB1_OFF_CSUM, mdadm_sb1_csum(p));
  const std::vector<std::string> unrelated = members(t, 2, 1 << 20, "u");
  const auto open_unrelated = [&] {
    qv_test::stopwatch w;
    opt_holder h(unrelated);
    h.opt.level = 1;
    set_ptr r = h.open();
    EXPECT_TRUE(r) << h.msg();
    return w.ms();
  };
  double before_ms = open_unrelated();
  for (int i = 0; i < 4; i++) before_ms = std::min(before_ms, open_unrelated());
  scratch_file f(t);
  ASSERT_GE(f.fd(), 0) << f.path();
  ASSERT_EQ(ftruncate(f.fd(), kSets * kWindow), 0);
  const size_t records = raid_set_records();
  const size_t heap = qv_test::heap_in_use();
  const auto data = random_bytes(4096, 90);
  // Each open and record logs its lines, which would be most of the work.
  const int level = log_get_level(nullptr);
  log_set_level(nullptr, LV_ERR);
  for (int k = 0; k < kSets; k++) {
    const int64_t at = k * kWindow;
    ASSERT_EQ(pwrite(f.fd(), sb.data(), sb.size(), at + MD_SB12_OFFSET),
              static_cast<ssize_t>(sb.size()));
    opt_holder h({f.path() + "?sector_offset=" + std::to_string(at / 512)}, RAID_TYPE_MDADM);
    set_ptr r = h.open();
    ASSERT_TRUE(r) << h.msg();
    ASSERT_EQ(raid_pwrite(r.get(), data.data(), data.size(), 0), 4096) << h.msg();
    ASSERT_EQ(raid_close(r.release()), 0) << h.msg();
    // The window's pages go back to the file system.
    ASSERT_EQ(fallocate(f.fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, kWindow), 0);
  }
  log_set_level(nullptr, level);
  const size_t grew = qv_test::heap_in_use() - std::min(heap, qv_test::heap_in_use());
  std::cout << kSets << " sets: records " << records << " -> " << raid_set_records()
            << ", heap grew " << grew << " bytes\n";
  EXPECT_EQ(raid_set_records(), records);
  EXPECT_LT(grew, size_t{64} << 10);
  double after_ms = open_unrelated();
  for (int i = 0; i < 4; i++) after_ms = std::min(after_ms, open_unrelated());
  std::cout << "an unrelated open: " << before_ms << " ms before, " << after_ms << " ms after\n";
  QV_EXPECT_TIME_WITHIN(after_ms, before_ms);
  raid_failed_forget_all();
}

// What a set's record keeps of the storages its handles named is bounded while the set lives: a
// raid1 without metadata held open by one handle, and 2,000 handles opened and closed one after
// another, each sharing its member 0 beside a window of its own on one file (each window another
// storage). The heap grows by under 32 KiB (a storage kept for each would take over 70 KiB).
TEST(RaidRemember, WhatASetKeepsOfItsStoragesIsBoundedWhileItLives) {
  block_layer();
  temp_dir t;
  raid_failed_forget_all();
  const int kOpens = qv_test::emulator() != nullptr ? 1000 : 2000;
  constexpr int64_t kWindow = 64 << 10;
  const std::vector<std::string> x = members(t, 2, kWindow, "held");
  opt_holder held(x);
  held.opt.level = 1;
  set_ptr r0 = held.open();
  ASSERT_TRUE(r0) << held.msg();
  scratch_file f(t);
  ASSERT_GE(f.fd(), 0) << f.path();
  ASSERT_EQ(ftruncate(f.fd(), kOpens * kWindow), 0);
  const int level = log_get_level(nullptr);
  log_set_level(nullptr, LV_ERR);
  const size_t heap = qv_test::heap_in_use();
  for (int k = 0; k < kOpens; k++) {
    opt_holder h({x[0], f.path() + "?sector_offset=" + std::to_string(k * kWindow / 512) +
                            "&sector_count=" + std::to_string(kWindow / 512)});
    h.opt.level = 1;
    set_ptr r = h.open();
    ASSERT_TRUE(r) << h.msg();
    ASSERT_EQ(r->set_rec, r0->set_rec);
  }
  log_set_level(nullptr, level);
  const size_t grew = qv_test::heap_in_use() - std::min(heap, qv_test::heap_in_use());
  std::cout << kOpens << " handles beside one held: heap grew " << grew << " bytes\n";
  EXPECT_LT(grew, size_t{32} << 10);
  r0.reset();
  raid_failed_forget_all();
}

}  // namespace raid_remember
