// RAID sets through a running qvsd with a member that fails: a member file on a small tmpfs that
// is full (its holes take no write), or a loop device whose backing file sits on one (its flush
// fails). A mirror write one copy took holds for a handle opened before it, for the set opened
// again and, where md superblocks record it (mdadm --examine, a degraded assembly of the members
// mdadm calls fresh), after a restart; a write to every level answers the leading bytes that
// landed, and a level that can spare the member keeps its copies and parity right without it
// (the members assembled and the parity recomputed in Python); a flush or close of a set answers
// its members' failures, and while a failed member is not recorded in the md superblocks no write
// and no close answers success. What the daemon leaves in md superblocks is judged by the md
// driver itself, booted in an emulated machine (support/md_vm.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/qvsd_client_fixture.h"
#include "daemon/qvsd_raid_fixture.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/os_flags.h"
#include "libqvsd_cli/sd_client.h"
#include "libraid/mdadm.h"
#include "libraid/raid.h"
#include "libraid/raid_test_faults.h"
#include "libpal/basic/pl_endian.h"
#include "support/fs_fixture.h"
#include "support/md_vm.h"
#include "support/mdadm_examine.h"

namespace {

using qv_test::data_and_chunk;
using qv_test::fill;
using qv_test::md_create;
using qv_test::md_examined;
using qv_test::random_bytes;
using qv_test::read_file;
using qv_test::run_capture;
using qv_test::temp_dir;
using qv_test::write_file;
using qv_test::zero_range;

constexpr uint32_t kBdevRw = OS_PF_RW | OS_PF_BDEV;
constexpr uint32_t kBdevRo = OS_PF_RO | OS_PF_BDEV;
constexpr int64_t kMdData = 1 << 20;  // where the data of the md sets made here begin

using client = qv_test::raid_client;

// A sparse file of size bytes.
void sparse(const std::string& path, int64_t size) {
  ASSERT_TRUE(write_file(path, ""));
  ASSERT_EQ(truncate(path.c_str(), size), 0) << path;
}

// The independent assembly of the set from its member files (tests/tools/md_assemble.py), "-"
// for a missing member: the set's bytes, or "" when the tool fails.
std::string assemble(int level, int layout, int64_t chunk, const std::vector<std::string>& specs,
                     const temp_dir& t) {
  const std::string out = t.sub("assembled.bin");
  std::vector<std::string> args{
      qv_test::python3(),    qv_test::source_path("tests/tools/md_assemble.py"),
      std::to_string(level), std::to_string(layout),
      std::to_string(chunk), out};
  args.insert(args.end(), specs.begin(), specs.end());
  int st = -1;
  const std::string msg = run_capture(args, &st);
  EXPECT_EQ(st, 0) << msg;
  return st == 0 ? read_file(out) : "";
}

class RaidFailDaemon : public qv_test::RaidFsDaemon {};

// ---- A mirror write that one copy took ----

struct mirror_case {
  const char* what;
  bool md;
  const char* layout;
  int n;
};

// Member 0 lies on a full tmpfs, the others beside the project. A 4 KiB write at the start of the
// set: member 0 takes none of it, its mirror all. A handle opened before the write, and the set
// opened again after both closed, read the new bytes; the members hold them on the mirror and
// the old bytes on member 0. An md set records member 0 failed in its mirror's superblock
// (events two higher, role 0 missing from the array state), so that mdadm calls member 0 stale,
// the members mdadm calls fresh assemble to the new bytes, and a restarted daemon reads them.
TEST_F(RaidFailDaemon, MirrorWriteOneCopyTookHoldsForEveryHandleAndTheNextOpen) {
  const mirror_case cases[] = {
      {"raid1 without metadata", false, "raid1", 2},
      {"raid10 without metadata", false, "raid10", 4},
      {"raid1 with md superblocks", true, "raid1", 2},
      {"raid10 with md superblocks", true, "raid10", 4},
  };
  int row = 0;
  for (const mirror_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = "m" + std::to_string(row++);
    const int64_t size = (c.md ? kMdData : 0) + (256 << 10);
    const std::string full = small_fs("256k");
    std::vector<std::string> files;
    for (int i = 0; i < c.n; i++) {
      const std::string name = tag + "_" + std::to_string(i) + ".img";
      files.push_back(i == 0 ? full + "/" + name : dir_.sub(name));
      sparse(files.back(), size);
    }
    if (c.md) md_create(files, c.layout, 65536);
    fill(full);
    const std::string set = dir_.sub(tag + ".qvi");
    ASSERT_TRUE(write_file(set, qv_test::raid_project(c.md, c.layout, "64K", files)));
    const std::string data = random_bytes(4096, 7 + row);
    {
      client a(url(), set, kBdevRw);
      client b(url(), set, kBdevRo);
      ASSERT_TRUE(a.ok()) << a.error();
      ASSERT_TRUE(b.ok()) << b.error();
      ASSERT_EQ(a.write(0, data), 4096) << a.error();
      EXPECT_TRUE(b.read(0, 4096) == data) << "the handle opened before the write";
      EXPECT_EQ(a.close(), 0);
      EXPECT_EQ(b.close(), 0);
    }
    {
      client again(url(), set, kBdevRo);
      ASSERT_TRUE(again.ok()) << again.error();
      EXPECT_TRUE(again.read(0, 4096) == data) << "the set opened again";
    }
    // Where the 4 KiB lie on members 0 and 1: raw raid10 stripes single blocks over the pairs
    // (pair 0 takes every other block), the others keep them together.
    const int64_t at = c.md ? kMdData : 0;
    std::string on_pair0 = data;
    if (!c.md && c.n == 4) {
      on_pair0.clear();
      for (int k = 0; k < 8; k += 2) on_pair0 += data.substr(static_cast<size_t>(k) * 512, 512);
    }
    EXPECT_TRUE(read_file(files[1]).substr(static_cast<size_t>(at), on_pair0.size()) == on_pair0)
        << "the mirror holds the write";
    EXPECT_EQ(read_file(files[0]).substr(static_cast<size_t>(at), on_pair0.size()),
              std::string(on_pair0.size(), '\0'))
        << "member 0 took none of it";
    if (!c.md) continue;
    const std::string failed = qv_test::md_examine(files[0]);
    const std::string mirror = qv_test::md_examine(files[1]);
    EXPECT_EQ(md_examined(failed, "Events"), "1");
    EXPECT_EQ(md_examined(mirror, "Events"), "3");
    const std::string state = md_examined(mirror, "Array State");
    EXPECT_EQ(state.substr(0, static_cast<size_t>(c.n)),
              "." + std::string(static_cast<size_t>(c.n) - 1, 'A'));
    EXPECT_EQ(md_examined(failed, "Device Role"), "Active device 0");
    // The members mdadm calls fresh (the highest events) assemble to what was written.
    std::vector<std::string> specs;
    for (int i = 0; i < c.n; i++) {
      const bool stale = md_examined(qv_test::md_examine(files[i]), "Events") != "3";
      specs.push_back(
          stale ? "-" : files[i] + ":" + std::to_string(kMdData) + ":" + std::to_string(256 << 10));
    }
    EXPECT_EQ(specs[0], "-");
    const std::string image =
        assemble(c.n == 2 ? 1 : 10, c.n == 2 ? 0 : RAID10_MD_NEAR2, 65536, specs, dir_);
    ASSERT_GE(image.size(), 4096u);
    EXPECT_TRUE(image.substr(0, 4096) == data) << "the fresh members' assembly";
    restart();
    client after(url(), set, kBdevRo);
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_TRUE(after.read(0, 4096) == data) << "after a restart";
  }
}

// The md driver itself assembles what the record says: the failed member is left out. Needs
// the md driver and loop devices.
TEST_F(RaidFailDaemon, MdDriverLeavesTheRecordedMemberOut) {
  if (access("/proc/mdstat", F_OK) != 0) {
    GTEST_SKIP() << "no md driver on this machine (/proc/mdstat is absent)";
  }
  const std::string full = small_fs("256k");
  const std::vector<std::string> files = {full + "/d0.img", dir_.sub("d1.img")};
  for (const std::string& f : files) sparse(f, kMdData + (256 << 10));
  md_create(files, "raid1", 65536);
  fill(full);
  const std::string set = dir_.sub("md.qvi");
  ASSERT_TRUE(write_file(set, qv_test::raid_project(true, "raid1", "64K", files)));
  const std::string data = random_bytes(4096, 3);
  {
    client a(url(), set, kBdevRw);
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_EQ(a.write(0, data), 4096) << a.error();
  }
  std::vector<std::unique_ptr<qv_test::loop_dev>> loops;
  std::vector<std::string> args = {"mdadm", "--assemble", "/dev/md/qvsd_raid_fail", "--readonly",
                                   "--run"};
  for (const std::string& f : files) {
    loops.push_back(std::make_unique<qv_test::loop_dev>(f, 512));
    ASSERT_TRUE(loops.back()->ok()) << loops.back()->reason();
    args.push_back(loops.back()->path());
  }
  int st = -1;
  const std::string out = run_capture(args, &st);
  ASSERT_EQ(st, 0) << out;
  const std::string detail = run_capture({"mdadm", "--detail", "/dev/md/qvsd_raid_fail"});
  const std::string bytes = read_file("/dev/md/qvsd_raid_fail").substr(0, 4096);
  (void)run_capture({"mdadm", "--stop", "/dev/md/qvsd_raid_fail"});
  EXPECT_EQ(detail.find(loops[0]->path()), std::string::npos) << detail;
  EXPECT_TRUE(bytes == data);
}

// ---- Writes of every level with a member that takes nothing ----

struct level_case {
  const char* layout;
  int level;      // as md_assemble.py names it (linear -1)
  int md_layout;  // as md_assemble.py places it
  int64_t chunk;  // the placement's chunk for md_assemble.py
  int full;       // the member on the full tmpfs
  int64_t off;    // where the 64 KiB write begins
  int64_t want;   // what the write answers: the leading bytes that landed, -1 none
};

// Four members of 256 KiB (chunk 4 KiB; jbod: the write crosses from member 0 into member 1),
// one on a full tmpfs. Levels that can spare it answer the whole write, fail it for every handle
// and keep their copies and parity right without it: the other members assemble to what was
// written (a data chunk of member "full" rebuilt from the rest) and raid6's Q checks against
// them. raid0 and jbod answer the leading bytes that landed, written in the set's order, and
// nothing past them; raid0 with its first member full answers -1 with -152 and changes nothing.
TEST_F(RaidFailDaemon, EveryLevelAnswersWhatLandedAndSparesWhatItCan) {
  constexpr int64_t kMember = 256 << 10;
  constexpr int64_t kLen = 64 << 10;
  const level_case cases[] = {
      {"raid1", 1, 0, 4096, 0, 0, kLen},
      // Raw raid10 stripes single blocks over the pairs: md's near=2 with a 512-byte chunk.
      {"raid10", 10, RAID10_MD_NEAR2, 512, 0, 0, kLen},
      {"raid4", 4, 0, 4096, 1, 0, kLen},
      {"raid5_ls", 5, 2, 4096, 1, 0, kLen},
      {"raid6_ls", 6, 2, 4096, 1, 0, kLen},
      {"raid0", 0, 0, 4096, 1, 0, 4096},
      {"raid0", 0, 0, 4096, 0, 0, -1},
      {"jbod", -1, 0, 0, 1, kMember - 8192, 8192},
  };
  int row = 0;
  for (const level_case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " member " + std::to_string(c.full) + " full");
    const std::string tag = "l" + std::to_string(row++);
    const std::string full = small_fs("128k");
    std::vector<std::string> files;
    for (int i = 0; i < 4; i++) {
      const std::string name = tag + "_" + std::to_string(i) + ".img";
      files.push_back(i == c.full ? full + "/" + name : dir_.sub(name));
      sparse(files.back(), kMember);
    }
    fill(full);
    const std::string set = dir_.sub(tag + ".qvi");
    ASSERT_TRUE(write_file(set, qv_test::raid_project(false, c.layout, "4K", files)));
    const std::string data = random_bytes(static_cast<size_t>(kLen), 40 + row);
    const int64_t landed = std::max<int64_t>(c.want, 0);
    {
      client a(url(), set, kBdevRw);
      client b(url(), set, kBdevRo);
      ASSERT_TRUE(a.ok()) << a.error();
      ASSERT_TRUE(b.ok()) << b.error();
      EXPECT_EQ(a.write(c.off, data), c.want) << a.error();
      if (c.want < 0) {
        EXPECT_EQ(a.status(), -152) << a.error();
      }
      const std::string want = data.substr(0, static_cast<size_t>(landed)) +
                               std::string(static_cast<size_t>(kLen - landed), '\0');
      EXPECT_TRUE(b.read(c.off, kLen) == want) << "a handle opened before the write";
      EXPECT_EQ(a.close(), 0);
    }
    // The set as its members hold it: the member on the full tmpfs left out where the level
    // spares it (its holes read as the old zeros), every member where it does not.
    const bool spares = c.level == 1 || c.level == 10 || c.level >= 4;
    std::vector<std::string> specs;
    for (int i = 0; i < 4; i++) {
      specs.push_back(spares && i == c.full ? "-" : files[i] + ":0:" + std::to_string(kMember));
    }
    const std::string image = assemble(c.level, c.md_layout, c.chunk, specs, dir_);
    ASSERT_GE(static_cast<int64_t>(image.size()), c.off + kLen);
    std::string want_image(image.size(), '\0');
    want_image.replace(static_cast<size_t>(c.off), static_cast<size_t>(landed),
                       data.substr(0, static_cast<size_t>(landed)));
    EXPECT_TRUE(image == want_image) << "the members assembled";
    if (c.level == 6) {
      std::vector<std::string> args{qv_test::python3(),
                                    qv_test::source_path("tests/tools/md_parity_check.py"),
                                    "6",
                                    "2",
                                    "4096",
                                    "0",
                                    std::to_string(kMember / 4096)};
      for (int i = 0; i < 4; i++) args.push_back(i == c.full ? "-" : files[i]);
      std::string out = run_capture(args);
      EXPECT_NE(out.find("mismatches=0"), std::string::npos) << out;
    }
    client again(url(), set, kBdevRo);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(again.read(c.off, landed) == data.substr(0, static_cast<size_t>(landed)))
        << "the set opened again";
  }
}

// ---- Flushes and closes ----

// A raid1 of two loop devices whose backing files sit on one 2 MiB tmpfs: 4 MiB written land in
// the devices' caches, and their flush cannot put them in the files. The close (and, in the
// second round, the fsync request) answers the failure, -250. A raid1 with md superblocks whose
// member 0 alone is on a full tmpfs: the fsync answers the failure and member 0, which lost what
// it could not flush, is recorded failed in member 1's superblock.
TEST_F(RaidFailDaemon, FlushAndCloseAnswerTheMembersFailure) {
  constexpr int64_t kDisk = 4 << 20;
  for (const bool by_fsync : {false, true}) {
    SCOPED_TRACE(by_fsync ? "fsync" : "close");
    const std::string fs = small_fs("2m");
    std::vector<std::unique_ptr<qv_test::loop_dev>> loops;
    std::vector<std::string> devs;
    for (int i = 0; i < 2; i++) {
      const std::string back = fs + "/b" + std::to_string(i) + ".img";
      sparse(back, kDisk);
      loops.push_back(std::make_unique<qv_test::loop_dev>(back, 512));
      if (!loops.back()->ok()) GTEST_SKIP() << loops.back()->reason();
      devs.push_back(loops.back()->path());
    }
    const std::string set = dir_.sub(std::string("loops_") + (by_fsync ? "f" : "c") + ".qvi");
    ASSERT_TRUE(write_file(set, qv_test::raid_project(false, "raid1", "64K", devs)));
    client a(url(), set, kBdevRw);
    ASSERT_TRUE(a.ok()) << a.error();
    const std::string data = random_bytes(static_cast<size_t>(kDisk), by_fsync ? 5 : 6);
    ASSERT_EQ(a.write(0, data), kDisk) << a.error();
    if (by_fsync) {
      EXPECT_EQ(a.fsync(), -1);
      EXPECT_EQ(a.status(), -250) << a.error();
    } else {
      EXPECT_EQ(a.close(), -250) << a.error();
    }
  }
  const std::string full = small_fs("256k");
  const std::vector<std::string> backs = {full + "/r0.img", dir_.sub("r1.img")};
  for (const std::string& b : backs) sparse(b, kMdData + kDisk);
  md_create(backs, "raid1", 65536);
  fill(full);
  std::vector<std::unique_ptr<qv_test::loop_dev>> loops;
  std::vector<std::string> devs;
  for (const std::string& b : backs) {
    loops.push_back(std::make_unique<qv_test::loop_dev>(b, 512));
    ASSERT_TRUE(loops.back()->ok()) << loops.back()->reason();
    devs.push_back(loops.back()->path());
  }
  const std::string set = dir_.sub("loops_md.qvi");
  ASSERT_TRUE(write_file(set, qv_test::raid_project(true, "raid1", "64K", devs)));
  client a(url(), set, kBdevRw);
  ASSERT_TRUE(a.ok()) << a.error();
  const std::string data = random_bytes(1 << 20, 9);
  ASSERT_EQ(a.write(0, data), 1 << 20) << a.error();
  EXPECT_EQ(a.fsync(), -1);
  EXPECT_EQ(a.status(), -250) << a.error();
  EXPECT_EQ(a.close(), 0);
  const std::string mirror = qv_test::md_examine(backs[1]);
  EXPECT_EQ(md_examined(mirror, "Events"), "3");
  EXPECT_EQ(md_examined(mirror, "Array State").substr(0, 2), ".A");
  EXPECT_TRUE(read_file(backs[1]).substr(static_cast<size_t>(kMdData), data.size()) == data);
}

// ---- A failure whose record the survivor refuses ----

// An md raid1 of a member file on a full tmpfs and a loop device whose backing file has one spot
// that cannot be written back (a hole on another full tmpfs). The first write, on that spot, fails
// member 0; member 1's flush of the record fails the spot's write-back, so the record is refused
// and the write answers -250. What follows (a second write elsewhere, or the close) answers a
// failure, or has the record in member 1's superblock (member 0 left behind) when it answers
// success; a second write it acknowledged reads back after a restart.
TEST_F(RaidFailDaemon, NoWriteOrCloseAnswersSuccessWhileAFailureIsUnrecorded) {
  constexpr int64_t kSize = kMdData + (256 << 10);
  for (const bool then_write : {true, false}) {
    SCOPED_TRACE(then_write ? "a second write" : "the close");
    const std::string tag = then_write ? "uw" : "uc";
    const std::string full = small_fs("256k");
    const std::string spot = small_fs("4m");
    const std::vector<std::string> backs = {full + "/" + tag + "0.img", spot + "/" + tag + "1.img"};
    sparse(backs[0], kSize);
    ASSERT_TRUE(write_file(backs[1], std::string(static_cast<size_t>(kSize), '\0')));
    md_create(backs, "raid1", 65536);
    {
      const qv::unique_fd fd(open(backs[1].c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(fd);
      ASSERT_EQ(fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, kMdData, 4096), 0);
    }
    fill(full);
    fill(spot);
    qv_test::loop_dev loop(backs[1], 512);
    if (!loop.ok()) GTEST_SKIP() << loop.reason();
    const std::string set = dir_.sub(tag + ".qvi");
    ASSERT_TRUE(write_file(set, qv_test::raid_project(true, "raid1", "64K", {backs[0], loop.path()})));
    // Whether member 1's superblock carries member 0's failure.
    const auto recorded = [&] {
      const std::string out = qv_test::md_examine(loop.path());
      return md_examined(out, "Events") != "1" &&
             md_examined(out, "Array State").substr(0, 2) == ".A";
    };
    const std::string second = random_bytes(4096, then_write ? 21 : 22);
    bool acknowledged = false;
    {
      client a(url(), set, kBdevRw);
      ASSERT_TRUE(a.ok()) << a.error();
      EXPECT_EQ(a.write(0, random_bytes(4096, 20)), -1);
      EXPECT_EQ(a.status(), -250) << a.error();
      if (then_write) {
        const int64_t got = a.write(65536, second);
        acknowledged = got == 4096;
        if (acknowledged) {
          EXPECT_TRUE(recorded()) << "a write answered success with the failure unrecorded";
        } else {
          EXPECT_EQ(got, -1);
          EXPECT_NE(a.status(), 0);
        }
      }
      if (a.close() == 0) {
        EXPECT_TRUE(recorded()) << "the close answered success with the failure unrecorded";
      }
    }
    restart();
    if (acknowledged) {
      client after(url(), set, kBdevRo);
      ASSERT_TRUE(after.ok()) << after.error();
      EXPECT_TRUE(after.read(65536, 4096) == second) << "after a restart";
    }
  }
}

// ---- A member served by this very daemon ----

// A raid1 of a local file and the same daemon's qvp:// URL of another: a writer would hold the
// member's bytes and wait for this daemon's own server, which waits for the same bytes, so a set
// opened for writing is refused with -37; a set opened read-only holds nothing and reads.
TEST_F(RaidFailDaemon, ASelfServedMemberRefusesWritersOnly) {
  const std::string x = dir_.sub("self_x.img");
  const std::string y = dir_.sub("self_y.img");
  const std::string bytes = random_bytes(1 << 16, 31);
  ASSERT_TRUE(write_file(x, bytes));
  ASSERT_TRUE(write_file(y, bytes));
  const std::string set = dir_.sub("self.qvi");
  ASSERT_TRUE(write_file(set, qv_test::raid_project(false, "raid1", "4K", {x, client_url(false, 0, y.substr(1))})));
  for (const bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "opened for writing" : "opened read-only");
    client a(url(), set, writer ? kBdevRw : kBdevRo);
    if (writer) {
      EXPECT_FALSE(a.ok());
      EXPECT_EQ(a.status(), -37) << a.error();
      continue;
    }
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_TRUE(a.read(4096, 4096) == bytes.substr(4096, 4096));
  }
}

// ---- A 0.90 superblock that was changed without its checksum ----

// md's raid1 of two members with 0.90 superblocks, member 1's events count raised: with the
// checksum mended the set opens with member 0 left out as stale and reads member 1; with the
// checksum left as it was, member 1's superblock is refused (as md refuses it) and the set does
// not open, so it never leaves the intact member out on the word of a superblock that fails
// its check.
TEST_F(RaidFailDaemon, A090SuperblockWhoseChecksumFailsIsNotTrusted) {
  temp_dir archive;
  ASSERT_TRUE(raid_test::unpack_md_linux(archive, {"./r1_090.0.img", "./r1_090.1.img"}));
  for (const bool mended : {true, false}) {
    SCOPED_TRACE(mended ? "checksum mended" : "checksum not mended");
    const std::string tag = mended ? "cm" : "cn";
    std::vector<std::string> files;
    for (int i = 0; i < 2; i++) {
      files.push_back(dir_.sub(tag + std::to_string(i) + ".img"));
      const std::string name = "r1_090." + std::to_string(i) + ".img";
      ASSERT_TRUE(write_file(files.back(), read_file(archive.sub(name))));
    }
    std::string img = read_file(files[1]);
    auto* sb = reinterpret_cast<uint8_t*>(img.data()) + img.size() / 65536 * 65536 - 65536;
    pl_store_le32(sb + MD_SB0_OFF_EVENTS_LO, pl_load_le32(sb + MD_SB0_OFF_EVENTS_LO) + 5);
    if (mended) pl_store_le32(sb + MD_SB0_OFF_CSUM, mdadm_sb0_csum(sb));
    ASSERT_TRUE(write_file(files[1], img));
    // Member 0 read differently from member 1, so a read tells which one the set takes.
    const std::string mark = random_bytes(512, 30);
    std::string m0 = read_file(files[0]);
    m0.replace(0, mark.size(), mark);
    ASSERT_TRUE(write_file(files[0], m0));
    const std::string set = dir_.sub(tag + ".qvi");
    ASSERT_TRUE(write_file(set, qv_test::raid_project(true, "", "", files)));
    client a(url(), set, kBdevRo);
    if (!mended) {
      EXPECT_FALSE(a.ok()) << "the set opened on a superblock whose checksum fails";
      continue;
    }
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_TRUE(a.read(0, 512) == img.substr(0, 512)) << "member 1 serves";
  }
}

// ---- A parity member lost under four writers ----

struct lost_case {
  const char* set;  // of the archive of md-made sets
  int level;        // 0: as md made it; 6: its 0.90 superblocks turned into raid6
  int n;
};

// raid5 and raid6 with 1.2 and 0.90 superblocks as md made them (the 0.90 raid6 md's raid5 turned
// into one), member 1 served by a second qvsd, the others here: four connections of one client
// each open the set and write 24 blocks of 4 KiB of their own, spread over it, and the member
// server is killed once each has written 6 of them. A read of member 1 that fails (the old
// data or parity of a write) spares it as a write that fails does: at most a few writes in flight
// then are refused, every close answers 0, and the other members' superblocks record member 1 out,
// two events ahead of it. A daemon started again reads every acknowledged write from the members
// here.
TEST_F(RaidFailDaemon, AParityMemberLostUnderFourWritersIsSparedAndRecorded) {
  const lost_case cases[] = {{"r5_ls", 0, 4}, {"r6_ls", 0, 5}, {"r5_090", 0, 4}, {"r5_090", 6, 4}};
  constexpr int kWriters = 4, kWrites = 24;
  constexpr int64_t kBlock = 4096;
  temp_dir archive;
  std::vector<std::string> images;
  for (const lost_case& c : cases) {
    for (int i = 0; i < c.n; i++) images.push_back("./" + std::string(c.set) + "." + std::to_string(i) + ".img");
  }
  std::sort(images.begin(), images.end());
  images.erase(std::unique(images.begin(), images.end()), images.end());
  ASSERT_TRUE(raid_test::unpack_md_linux(archive, images));
  std::vector<std::string> alls, shadows;
  int row = 0;
  for (const lost_case& c : cases) {
    const std::string name = std::string(c.set) + (c.level != 0 ? "_as_raid6" : "");
    SCOPED_TRACE(name);
    const std::string tag = "lost" + std::to_string(row);
    std::vector<std::string> files;
    for (int i = 0; i < c.n; i++) {
      files.push_back(dir_.sub(tag + "_" + std::to_string(i) + ".img"));
      ASSERT_TRUE(write_file(files.back(),
                             read_file(archive.sub(std::string(c.set) + "." + std::to_string(i) +
                                                   ".img"))));
      if (c.level != 0) raid_test::md090_as_level(files.back(), c.level);
    }
    const int port = qv_test::free_port();
    qv_test::instance member(crt(), key(), port, 0, {}, "write_enable=1\n");
    ASSERT_TRUE(member.wait_ready()) << member.output();
    std::vector<std::string> listed = files;
    listed[1] = std::string("qvp://") + qv_test::kUser + ":" + qv_test::kPasswd + "@127.0.0.1:" +
                std::to_string(port) + files[1];
    const std::string set = dir_.sub(tag + ".qvi"), all = dir_.sub(tag + "_all.qvi");
    ASSERT_TRUE(write_file(set, qv_test::raid_project(true, "", "", listed)));
    ASSERT_TRUE(write_file(all, qv_test::raid_project(true, "", "", files)));
    constexpr int64_t stride = 4 * kBlock;
    std::string shadow;
    {
      client r(url(), all, kBdevRo);
      ASSERT_TRUE(r.ok()) << r.error();
      shadow = r.read(0, kWriters * kWrites * stride);
      ASSERT_EQ(shadow.size(), static_cast<size_t>(kWriters * kWrites * stride)) << shadow;
    }
    const uint64_t behind = raid_test::probe_image(read_file(files[1])).events;
    std::atomic<int> refused{0}, bad_closes{0};
    std::vector<std::string> wrote(kWriters * kWrites);
    // Each connection logs in and opens the set on its own thread (a member server's login is
    // most of an open), all before the member is lost; the member server goes once every
    // connection has written its first 6 blocks, and each closes once all have written all.
    std::barrier step(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) {
      writers.emplace_back([&, w] {
        client h(url(), set, kBdevRw);
        step.arrive_and_wait();
        for (int k = 0; k < kWrites; k++) {
          if (k == 6) {
            step.arrive_and_wait();
            if (w == 0) {
              kill(member.pid(), SIGKILL);
              (void)member.finish();
            }
            step.arrive_and_wait();
          }
          if (!h.ok()) continue;
          const int b = k * kWriters + w;
          const std::string data = random_bytes(kBlock, 5000 + 1000 * row + b);
          if (h.write(b * stride, data) == kBlock) {
            wrote[b] = data;
          } else {
            refused++;
          }
        }
        step.arrive_and_wait();
        if (!h.ok()) {
          ADD_FAILURE() << h.error();
          return;
        }
        if (h.close() != 0) bad_closes++;
      });
    }
    for (std::thread& x : writers) x.join();
    std::cout << name << ": " << refused << " of " << kWriters * kWrites << " writes refused\n";
    EXPECT_LE(refused.load(), kWriters) << "more writes refused than were in flight at the loss";
    EXPECT_EQ(bad_closes.load(), 0);
    for (int i = 0; i < c.n; i++) {
      if (i == 1) continue;
      EXPECT_GE(raid_test::probe_image(read_file(files[i])).events, behind + MD_RECORD_EVENTS) << i;
    }
    for (size_t b = 0; b < wrote.size(); b++) {
      if (!wrote[b].empty()) shadow.replace(b * stride, static_cast<size_t>(kBlock), wrote[b]);
    }
    alls.push_back(all);
    shadows.push_back(shadow);
    row++;
  }
  restart();
  for (size_t i = 0; i < alls.size(); i++) {
    SCOPED_TRACE(alls[i]);
    client again(url(), alls[i], kBdevRo);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(again.read(0, static_cast<int64_t>(shadows[i].size())) == shadows[i])
        << "the acknowledged writes, in a daemon started again";
  }
}

// ---- The md driver's own assembly ----

struct md_vm_case {
  const char* name;  // a set of the archive of md-made sets
  int level;         // 0: as md made it; 4 or 6: its 0.90 superblocks turned into that level
  int n;
};

// The archive's member images of a set, copied to files named tag_NAME (member 0 on the tmpfs
// full, the others in to).
std::vector<std::string> archive_members(const temp_dir& from, const std::string& set, int n,
                                         const std::string& tag, const std::string& full,
                                         const temp_dir& to) {
  std::vector<std::string> files;
  for (int i = 0; i < n; i++) {
    const std::string name = set + "." + std::to_string(i) + ".img";
    files.push_back(i == 0 ? full + "/" + tag + "_" + name : to.sub(tag + "_" + name));
    EXPECT_TRUE(write_file(files.back(), read_file(from.sub(name)))) << files.back();
  }
  return files;
}

// Every level the daemon writes degraded, with 0.90, 1.0, 1.1 and 1.2 superblocks as md made them
// (0.90 raid4 and raid6: md's 0.90 raid5 turned into them): member 0 lies on a full tmpfs, where
// two 4 KiB writes at the set's start find a hole (the stripe zeroed on every member first, so it
// reads alike before and after). Both writes are answered whole. Then the md driver assembles
// every set in one boot: member 0 is not taken in sync, the writes read back, and md's check
// finds no mismatch.
TEST_F(RaidFailDaemon, MdDriverAssemblesEveryLevelWithTheFailedMemberLeftOut) {
  if (const std::string why = qv_test::md_vm_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const md_vm_case cases[] = {
      {"r1_090", 0, 2},  {"r10_090", 0, 4}, {"r5_090", 4, 4}, {"r5_090", 0, 4},
      {"r5_090", 6, 4},  {"r1", 0, 2},      {"r10", 0, 4},    {"r4", 0, 4},
      {"r5_ls", 0, 4},   {"r6_ls", 0, 5},   {"r5_10", 0, 4},  {"r5_11", 0, 4},
  };
  temp_dir archive;
  ASSERT_TRUE(raid_test::unpack_md_linux(archive));
  std::vector<qv_test::md_vm_set> sets;
  std::vector<std::string> want;
  std::vector<std::string> failed;
  int row = 0;
  for (const md_vm_case& c : cases) {
    const std::string name =
        std::string(c.name) + (c.level != 0 ? "_as_raid" + std::to_string(c.level) : "");
    SCOPED_TRACE(name);
    const std::string full = small_fs("4m");
    const std::vector<std::string> files =
        archive_members(archive, c.name, c.n, "vm" + std::to_string(row), full, dir_);
    if (c.level != 0) {
      for (const std::string& f : files) raid_test::md090_as_level(f, c.level);
    }
    const auto [data_at, chunk] = data_and_chunk(files[0]);
    for (const std::string& f : files) zero_range(f, data_at, chunk);
    {
      const qv::unique_fd fd(open(files[0].c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(fd);
      ASSERT_EQ(fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, data_at, chunk), 0);
    }
    fill(full);
    const std::string set = dir_.sub("vm" + std::to_string(row) + ".qvi");
    ASSERT_TRUE(write_file(set, qv_test::raid_project(true, "", "", files)));
    const std::string data = random_bytes(8192, 80 + row++);
    {
      client a(url(), set, kBdevRw);
      ASSERT_TRUE(a.ok()) << a.error();
      EXPECT_EQ(a.write(0, data.substr(0, 4096)), 4096) << a.error();
      EXPECT_EQ(a.write(4096, data.substr(4096)), 4096) << a.error();
      EXPECT_EQ(a.close(), 0);
    }
    sets.push_back(qv_test::md_vm_set{name, files, {{0, 8192}}, true});
    want.push_back(qv_test::sha256_hex(data, dir_));
    failed.push_back(files[0]);
  }
  std::string log;
  const std::vector<qv_test::md_vm_result> got = qv_test::md_vm_assemble(sets, &log);
  ASSERT_EQ(got.size(), sets.size()) << log;
  for (size_t i = 0; i < got.size(); i++) {
    const qv_test::md_vm_result& r = got[i];
    SCOPED_TRACE(r.name);
    const std::string shown = qv_test::md_vm_shown(r);
    std::cout << r.name << ": rc " << r.assemble_rc << " " << r.level << " degraded " << r.degraded
              << " mismatch_cnt " << r.mismatch_cnt << "\n"
              << shown;
    ASSERT_EQ(r.assemble_rc, 0) << shown;
    for (const qv_test::md_vm_member& m : r.members) {
      if (m.path == failed[i]) {
        EXPECT_NE(m.state, "in_sync") << shown;
      }
    }
    ASSERT_EQ(r.read_sha256.size(), 1u) << shown;
    EXPECT_EQ(r.read_sha256[0], want[i]) << "the acknowledged writes\n" << shown;
    EXPECT_EQ(r.mismatch_cnt, 0) << shown;
  }
}

}  // namespace
