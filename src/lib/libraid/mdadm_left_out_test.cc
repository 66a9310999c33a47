// md sets opened with a member left out (not listed, listed as "raid://slot/missing", or listed
// but behind the others' events count) and written: the first write records the member that
// missed it as md would (the record of a failed member), opens that write nothing change nothing,
// a record that cannot be written leaves the write undone, and a handle of every member opened
// before the record stops reading the member left out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "libraid/raid_test_bed.h"
#include "libraid/raid_test_faults.h"
#include "support/mdadm_examine.h"

namespace md_left_out {

using namespace raid_test;
using qv_test::md_examined;
using qv_test::run_capture;
using qv_test::temp_dir;

enum class gone { omitted, placeholder, stale };

// The members as a project lists them with member out left out the way how says.
std::vector<std::string> listed(const std::vector<std::string>& files, int out, gone how) {
  std::vector<std::string> v;
  for (int i = 0; i < static_cast<int>(files.size()); i++) {
    if (i != out || how == gone::stale) {
      v.push_back(files[static_cast<size_t>(i)]);
    } else if (how == gone::placeholder) {
      v.push_back(RAID_MISSING_SLOT);
    }
  }
  return v;
}

std::string superblock(const std::string& file, int64_t at) {
  std::string sb(MD_SB_SIZE, '\0');
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << file;
  if (fd >= 0) {
    EXPECT_EQ(pread(fd, sb.data(), sb.size(), at), static_cast<ssize_t>(sb.size())) << file;
    close(fd);
  }
  return sb;
}

struct left_case {
  const char* what;
  const char* set;  // of the archives
  int n;
  int out;
  gone how;
};

// md's sets of each superblock version, levels 1 and 10, each way of leaving a member out. A
// read-only open and a writable open closed without a write change no byte of any member. The
// first write of the set records the member left out in the superblocks of the others: events
// two above the newest, the member's role faulty (0.90: its slot removed, one failed device), no
// other byte of theirs changed, the member's own superblock untouched. A second write records
// nothing more. The set opened again from every member, as after a restart, leaves the member
// out as stale and reads both writes.
TEST(MdLeftOut, TheFirstWriteRecordsTheMemberLeftOut) {
  block_layer();
  temp_dir t;
  ASSERT_TRUE(unpack_md_linux(t));
  ASSERT_TRUE(unpack_md_linux(t, {}, "md_linux_mirrors.tar.xz"));
  const left_case cases[] = {
      {"0.90 raid1, member 0 not listed", "r1_090", 2, 0, gone::omitted},
      {"0.90 raid10, member 3 stale", "r10_090", 4, 3, gone::stale},
      {"1.0 raid1, member 1 stale", "r1_10", 2, 1, gone::stale},
      {"1.1 raid10, member 0 a placeholder", "r10_11", 4, 0, gone::placeholder},
      {"1.2 raid1 of three, member 2 not listed", "r1x3", 3, 2, gone::omitted},
  };
  int row = 0;
  for (const left_case& c : cases) {
    SCOPED_TRACE(c.what);
    raid_failed_forget_all();
    const std::vector<std::string> m =
        copy_md_linux(t, c.set, c.n, "left" + std::to_string(row++) + "_", t);
    if (c.how == gone::stale) md_one_event_behind(m[static_cast<size_t>(c.out)]);
    std::vector<mdadm_probe> p;
    std::vector<std::string> whole;
    uint64_t newest = 0;
    for (int i = 0; i < c.n; i++) {
      whole.push_back(qv_test::read_file(m[static_cast<size_t>(i)]));
      p.push_back(probe_image(whole.back()));
      if (i != c.out && p.back().events > newest) newest = p.back().events;
    }
    const mdadm_probe& gone_p = p[static_cast<size_t>(c.out)];
    const uint32_t failed_number =
        gone_p.meta == RAID_META_090 ? static_cast<uint32_t>(gone_p.role) : gone_p.dev_number;
    const std::vector<std::string> list = listed(m, c.out, c.how);
    {
      opt_holder ro(list, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
      set_ptr r = ro.open();
      ASSERT_TRUE(r) << ro.msg();
      EXPECT_EQ(r->fail[gone_p.role], -1);
      std::vector<uint8_t> some(65536);
      EXPECT_EQ(raid_pread(r.get(), some.data(), some.size(), 0), 65536) << ro.msg();
      opt_holder rw(list, RAID_TYPE_MDADM);
      set_ptr w = rw.open();
      ASSERT_TRUE(w) << rw.msg();
      EXPECT_EQ(raid_sync(w.get()), 0) << rw.msg();
      EXPECT_EQ(raid_close(w.release()), 0) << rw.msg();
    }
    for (int i = 0; i < c.n; i++) {
      EXPECT_TRUE(qv_test::read_file(m[static_cast<size_t>(i)]) == whole[static_cast<size_t>(i)])
          << "member " << i << " changed by opens that write nothing";
    }
    const auto first = random_bytes(4096, 300 + row), second = random_bytes(4096, 400 + row);
    std::vector<std::string> recorded(static_cast<size_t>(c.n));
    {
      opt_holder h(list, RAID_TYPE_MDADM);
      set_ptr r = h.open();
      ASSERT_TRUE(r) << h.msg();
      ASSERT_EQ(raid_pwrite(r.get(), first.data(), first.size(), 0), 4096) << h.msg();
      for (int i = 0; i < c.n; i++) {
        recorded[static_cast<size_t>(i)] = superblock(m[static_cast<size_t>(i)], p[i].sb_offset);
      }
      ASSERT_EQ(raid_pwrite(r.get(), second.data(), second.size(), 65536), 4096) << h.msg();
      EXPECT_EQ(raid_close(r.release()), 0) << h.msg();
    }
    for (int i = 0; i < c.n; i++) {
      SCOPED_TRACE(i);
      const std::string& path = m[static_cast<size_t>(i)];
      const std::string now = superblock(path, p[i].sb_offset);
      EXPECT_TRUE(now == recorded[static_cast<size_t>(i)]) << "the second write recorded again";
      const std::string was =
          whole[static_cast<size_t>(i)].substr(static_cast<size_t>(p[i].sb_offset), MD_SB_SIZE);
      if (i == c.out) {
        EXPECT_TRUE(now == was) << "the member left out was written";
        continue;
      }
      EXPECT_EQ(probe_image(qv_test::read_file(path)).events, newest + MD_RECORD_EVENTS);
      for (size_t at = 0; at < MD_SB_SIZE; at++) {
        if (now[at] != was[at]) {
          EXPECT_TRUE(may_change(gone_p.meta, at, failed_number)) << "superblock byte " << at;
        }
      }
      const std::string out = run_capture({"mdadm", "--examine", path});
      if (gone_p.meta == RAID_META_090) {
        EXPECT_EQ(md_examined(out, "Failed Devices"), "1") << out;
      } else {
        EXPECT_EQ(md_examined(out, "Array State")[static_cast<size_t>(gone_p.role)], '.') << out;
      }
    }
    raid_failed_forget_all();
    opt_holder h(m, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
    set_ptr r = h.open();
    ASSERT_TRUE(r) << h.msg();
    EXPECT_EQ(r->map[gone_p.role], -1);
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(raid_pread(r.get(), back.data(), back.size(), 0), 4096) << h.msg();
    EXPECT_TRUE(back == first);
    ASSERT_EQ(raid_pread(r.get(), back.data(), back.size(), 65536), 4096) << h.msg();
    EXPECT_TRUE(back == second);
  }
  raid_failed_forget_all();
}

// Handles of every member of a raid1, one read-only and one writable, opened before a handle
// without member 0 writes: once that write is answered, the read-only one reads it (member 0 is
// no longer read), and a write of the writable one leaves member 0 as it was, so member 0 stays
// behind. A set opened after the record leaves member 0 out by its events count. A copy of the
// members made before the write (the same set UUID on other files) is another set, which the
// record does not touch: opened after it, the copy keeps both its members and reads its own
// bytes.
TEST(MdLeftOut, HandlesOfEveryMemberStopUsingTheOneLeftOut) {
  block_layer();
  raid_failed_forget_all();
  temp_dir t;
  auto m = members(t, 2, 4 << 20);
  std::string err;
  ASSERT_TRUE(md_create(m, "raid1", 65536, &err)) << err;
  const std::vector<std::string> copy = {t.sub("c0.img"), t.sub("c1.img")};
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(qv_test::write_file(copy[i], qv_test::read_file(m[i])));
  }
  opt_holder hro(m, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO), hrw(m, RAID_TYPE_MDADM);
  opt_holder ha({m[1]}, RAID_TYPE_MDADM);
  set_ptr ro = hro.open(), rw = hrw.open(), a = ha.open();
  ASSERT_TRUE(ro && rw && a) << hro.msg() << hrw.msg() << ha.msg();
  const int64_t data_at = a->data_offset[a->map[1]] * 512;
  const auto first = random_bytes(4096, 81), second = random_bytes(4096, 82);
  ASSERT_EQ(raid_pwrite(a.get(), first.data(), first.size(), 0), 4096) << ha.msg();
  std::vector<uint8_t> back(4096);
  ASSERT_EQ(raid_pread(ro.get(), back.data(), back.size(), 0), 4096) << hro.msg();
  EXPECT_TRUE(back == first) << "the read-only handle read member 0";
  const std::string m0 = qv_test::read_file(m[0]);
  ASSERT_EQ(raid_pwrite(rw.get(), second.data(), second.size(), 65536), 4096) << hrw.msg();
  EXPECT_TRUE(qv_test::read_file(m[0]) == m0) << "the writable handle wrote member 0";
  EXPECT_EQ(qv_test::read_file(m[1]).substr(static_cast<size_t>(data_at + 65536), 4096),
            std::string(second.begin(), second.end()));
  ro.reset();
  rw.reset();
  a.reset();
  EXPECT_EQ(md_examined(run_capture({"mdadm", "--examine", m[0]}), "Events"), "1");
  EXPECT_EQ(md_examined(run_capture({"mdadm", "--examine", m[1]}), "Events"), "3");
  opt_holder after(m, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
  set_ptr r = after.open();
  ASSERT_TRUE(r) << after.msg();
  EXPECT_EQ(r->map[0], -1);
  ASSERT_EQ(raid_pread(r.get(), back.data(), back.size(), 65536), 4096) << after.msg();
  EXPECT_TRUE(back == second);
  opt_holder other(copy, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
  set_ptr c = other.open();
  ASSERT_TRUE(c) << other.msg();
  EXPECT_NE(c->fail[0], -1);
  EXPECT_NE(c->fail[1], -1);
  ASSERT_EQ(raid_pread(c.get(), back.data(), back.size(), 0), 4096) << other.msg();
  const std::string c0 = qv_test::read_file(copy[0]).substr(static_cast<size_t>(data_at), 4096);
  EXPECT_TRUE(std::string(back.begin(), back.end()) == c0);
  EXPECT_NE(back, first);
  raid_failed_forget_all();
}

// A raid1 of two without member 0 whose member 1 cannot take the record (its superblock's write
// fails): the write answers that failure, -1, and no byte of either member changes, the close
// included. Once member 1 takes it, the next write records and lands.
TEST(MdLeftOut, ARecordThatCannotBeWrittenLeavesTheWriteUndone) {
  block_layer();
  raid_failed_forget_all();
  temp_dir t;
  auto m = members(t, 2, 4 << 20);
  std::string err;
  ASSERT_TRUE(md_create(m, "raid1", 65536, &err)) << err;
  const std::string m0 = qv_test::read_file(m[0]), m1 = qv_test::read_file(m[1]);
  const auto data = random_bytes(8192, 83);
  {
    opt_holder h({m[1]}, RAID_TYPE_MDADM);
    h.opt.ops = kFaultOps;
    set_ptr r = h.open();
    ASSERT_TRUE(r) << h.msg();
    set_faults({{m[1], MD_SB12_OFFSET, MD_SB12_OFFSET + 4096}});
    // A whole block, and a part of one (read, patched and written back).
    EXPECT_EQ(raid_pwrite(r.get(), data.data(), 4096, 0), -1);
    EXPECT_NE(h.msg().find("superblock write failed"), std::string::npos) << h.msg();
    EXPECT_EQ(raid_pwrite(r.get(), data.data(), 100, 8192 + 7), -1);
    EXPECT_EQ(raid_close(r.release()), 0) << h.msg();
    set_faults({});
  }
  EXPECT_TRUE(qv_test::read_file(m[0]) == m0);
  EXPECT_TRUE(qv_test::read_file(m[1]) == m1);
  opt_holder h({m[1]}, RAID_TYPE_MDADM);
  set_ptr r = h.open();
  ASSERT_TRUE(r) << h.msg();
  EXPECT_EQ(raid_pwrite(r.get(), data.data(), data.size(), 0), 8192) << h.msg();
  r.reset();
  EXPECT_EQ(md_examined(run_capture({"mdadm", "--examine", m[1]}), "Events"), "3");
  raid_failed_forget_all();
}

// What the process remembers of a set while a handle holds it, and its superblocks no longer say:
// member 0 of md's 0.90 and 1.2 sets of levels 1 and 10 is failed by a write, or left out by a
// handle that writes without it (each recorded), while a read-only handle of every member stays
// open; then every member file is copied back in place from before. A handle of every member
// leaves member 0 out for what the process remembers, and records it again before its first
// write: the others two events ahead of it with its role faulty, so that the set opened afresh
// (the process's memory gone, as after a restart) leaves it out and reads the write. A record the
// superblocks carry is not made twice: the next handle's write changes none of them.
TEST(MdLeftOut, AMemberOutByTheProcessMemoryAloneIsRecorded) {
  block_layer();
  temp_dir t;
  ASSERT_TRUE(unpack_md_linux(t));
  struct remembered_case {
    const char* set;
    int n;
    bool by_write;  // member 0 failed a write; else a handle left it out
  };
  const remembered_case cases[] = {
      {"r1_090", 2, true}, {"r1_090", 2, false}, {"r10_090", 4, true}, {"r10_090", 4, false},
      {"r1", 2, true},     {"r1", 2, false},     {"r10", 4, true},     {"r10", 4, false},
  };
  int row = 0;
  for (const remembered_case& c : cases) {
    SCOPED_TRACE(std::string(c.set) + (c.by_write ? " failed by a write" : " left out"));
    raid_failed_forget_all();
    const std::vector<std::string> m =
        copy_md_linux(t, c.set, c.n, "mem" + std::to_string(row++) + "_", t);
    std::vector<std::string> before;
    for (const std::string& f : m) before.push_back(qv_test::read_file(f));
    // The set's record lives while a handle holds it (with its last handle it goes: what it
    // knew is in the superblocks then).
    opt_holder holder(m, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
    set_ptr held = holder.open();
    ASSERT_TRUE(held) << holder.msg();
    {
      opt_holder h(c.by_write ? m : std::vector<std::string>(m.begin() + 1, m.end()),
                   RAID_TYPE_MDADM);
      h.opt.ops = kFaultOps;
      set_ptr r = h.open();
      ASSERT_TRUE(r) << h.msg();
      if (c.by_write) set_faults({{m[0], r->data_offset[r->map[0]] * 512, INT64_MAX}});
      const auto some = random_bytes(4096, 900 + row);
      EXPECT_EQ(raid_pwrite(r.get(), some.data(), some.size(), 0), 4096) << h.msg();
      set_faults({});
      EXPECT_EQ(raid_close(r.release()), 0) << h.msg();
    }
    for (size_t i = 0; i < m.size(); i++) ASSERT_TRUE(qv_test::write_file(m[i], before[i]));
    const auto data = random_bytes(8192, 950 + row);
    {
      opt_holder h(m, RAID_TYPE_MDADM);
      set_ptr r = h.open();
      ASSERT_TRUE(r) << h.msg();
      EXPECT_EQ(r->fail[0], -1) << "member 0 read again";
      EXPECT_EQ(raid_pwrite(r.get(), data.data(), data.size(), 0), 8192) << h.msg();
      EXPECT_EQ(raid_close(r.release()), 0) << h.msg();
    }
    std::vector<std::string> sbs;
    for (const std::string& f : m) {
      sbs.push_back(superblock(f, probe_image(qv_test::read_file(f)).sb_offset));
    }
    {
      opt_holder h(m, RAID_TYPE_MDADM);
      set_ptr r = h.open();
      ASSERT_TRUE(r) << h.msg();
      EXPECT_EQ(raid_pwrite(r.get(), data.data(), data.size(), 0), 8192) << h.msg();
      EXPECT_EQ(raid_close(r.release()), 0) << h.msg();
    }
    for (size_t i = 0; i < m.size(); i++) {
      EXPECT_TRUE(superblock(m[i], probe_image(qv_test::read_file(m[i])).sb_offset) == sbs[i])
          << "member " << i << ": recorded twice";
    }
    held.reset();
    const mdadm_probe gone = probe_image(qv_test::read_file(m[0]));
    for (int i = 1; i < c.n; i++) {
      SCOPED_TRACE(i);
      EXPECT_GE(probe_image(qv_test::read_file(m[static_cast<size_t>(i)])).events,
                gone.events + MD_RECORD_EVENTS);
      const std::string out = run_capture({"mdadm", "--examine", m[static_cast<size_t>(i)]});
      if (gone.meta == RAID_META_090) {
        EXPECT_EQ(md_examined(out, "Failed Devices"), "1") << out;
      } else {
        EXPECT_EQ(md_examined(out, "Array State")[0], '.') << out;
      }
    }
    raid_failed_forget_all();
    opt_holder h(m, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
    set_ptr r = h.open();
    ASSERT_TRUE(r) << h.msg();
    EXPECT_EQ(r->map[0], -1);
    std::vector<uint8_t> back(8192);
    ASSERT_EQ(raid_pread(r.get(), back.data(), back.size(), 0), 8192) << h.msg();
    EXPECT_TRUE(back == data);
  }
  raid_failed_forget_all();
}

// A member taken out of an open handle after its open, whatever the cause: a raid1 of three with
// a handle of every member, open and written. Either a handle without member 2 writes, which
// records member 2 out on members 0 and 1, and then their superblocks are copied back in place
// from before that record (so that they no longer carry it); or member 0 vanishes under a read of
// the handle (which the handle serves from member 1). The handle's next write leaves that member
// out and records it first on the members it writes: each two events ahead of it, its role
// faulty. Opened afresh (the process's memory gone, as after a restart), the set leaves the member
// out and reads the write.
TEST(MdLeftOut, AMemberTakenOutAfterTheOpenIsRecordedBeforeTheNextWrite) {
  block_layer();
  struct taken_case {
    const char* what;
    int out;
  };
  const taken_case cases[] = {
      {"another handle's record, copied away from the superblocks", 2},
      {"a member that vanished under a read", 0},
  };
  int row = 0;
  for (const taken_case& c : cases) {
    SCOPED_TRACE(c.what);
    raid_failed_forget_all();
    temp_dir t;
    auto m = members(t, 3, 4 << 20);
    std::string err;
    ASSERT_TRUE(md_create(m, "raid1", 65536, &err)) << err;
    opt_holder hx(m, RAID_TYPE_MDADM);
    hx.opt.ops = kFaultOps;
    set_ptr x = hx.open();
    ASSERT_TRUE(x) << hx.msg();
    const auto first = random_bytes(4096, 84 + row), second = random_bytes(4096, 90 + row++);
    ASSERT_EQ(raid_pwrite(x.get(), first.data(), first.size(), 0), 4096) << hx.msg();
    if (c.out == 2) {
      std::vector<std::string> sbs;
      for (const std::string& f : m) sbs.push_back(superblock(f, MD_SB12_OFFSET));
      {
        opt_holder hy({m[0], m[1]}, RAID_TYPE_MDADM);
        set_ptr y = hy.open();
        ASSERT_TRUE(y) << hy.msg();
        EXPECT_EQ(raid_pwrite(y.get(), first.data(), first.size(), 65536), 4096) << hy.msg();
        EXPECT_EQ(raid_close(y.release()), 0) << hy.msg();
      }
      for (int i = 0; i < 2; i++) {
        const int fd = open(m[i].c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, sbs[i].data(), sbs[i].size(), MD_SB12_OFFSET),
                  static_cast<ssize_t>(sbs[i].size()));
        close(fd);
      }
    } else {
      set_read_faults({{m[0], 0, INT64_MAX}});
      std::vector<uint8_t> back(4096);
      EXPECT_EQ(raid_pread(x.get(), back.data(), back.size(), 0), 4096) << hx.msg();
      EXPECT_EQ(back, first);
      set_read_faults({});
    }
    ASSERT_EQ(raid_pwrite(x.get(), second.data(), second.size(), 0), 4096) << hx.msg();
    EXPECT_EQ(x->fail[c.out], -1) << "the member is still written";
    EXPECT_EQ(raid_close(x.release()), 0) << hx.msg();
    const uint64_t behind = probe_image(qv_test::read_file(m[c.out])).events;
    for (int i = 0; i < 3; i++) {
      if (i == c.out) continue;
      SCOPED_TRACE(i);
      EXPECT_GE(probe_image(qv_test::read_file(m[i])).events, behind + MD_RECORD_EVENTS);
      const std::string out = run_capture({"mdadm", "--examine", m[i]});
      EXPECT_EQ(md_examined(out, "Array State")[static_cast<size_t>(c.out)], '.') << out;
    }
    raid_failed_forget_all();
    opt_holder h(m, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
    set_ptr r = h.open();
    ASSERT_TRUE(r) << h.msg();
    EXPECT_EQ(r->map[c.out], -1);
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(raid_pread(r.get(), back.data(), back.size(), 0), 4096) << h.msg();
    EXPECT_EQ(back, second);
  }
  raid_failed_forget_all();
}

// A set's record lives while a handle holds it, and after its last handle only while it knows what
// the set's storages do not carry: sets opened and closed leave nothing behind, however many there
// were, and so does an md set written with a role left out (its superblocks carry the record); a
// set without metadata whose member failed is remembered.
TEST(MdLeftOut, ARecordGoesWithItsLastHandleUnlessItKnowsMore) {
  block_layer();
  temp_dir t;
  ASSERT_TRUE(unpack_md_linux(t));
  raid_failed_forget_all();
  const size_t before = raid_set_records();
  const std::vector<std::string> m = copy_md_linux(t, "r1_090", 2, "rec_", t);
  {
    opt_holder a(m, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
    opt_holder b(m, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
    set_ptr ra = a.open(), rb = b.open();
    ASSERT_TRUE(ra && rb) << a.msg() << b.msg();
    EXPECT_EQ(before + 1, raid_set_records()) << "one record for both handles";
    ra.reset();
    EXPECT_EQ(before + 1, raid_set_records()) << "kept while a handle holds it";
  }
  EXPECT_EQ(before, raid_set_records()) << "gone with the last handle";
  {
    opt_holder w(listed(m, 0, gone::omitted), RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RW);
    set_ptr r = w.open();
    ASSERT_TRUE(r) << w.msg();
    std::vector<uint8_t> block(4096, 0x5a);
    EXPECT_EQ(raid_pwrite(r.get(), block.data(), block.size(), 0), 4096) << w.msg();
  }
  EXPECT_EQ(before, raid_set_records()) << "a role out is in the superblocks";
  const std::vector<std::string> raw = members(t, 2, 1 << 20, "raw");
  {
    opt_holder w(raw);
    w.opt.level = 1;
    w.opt.ops = kFaultOps;
    set_ptr r = w.open();
    ASSERT_TRUE(r) << w.msg();
    set_faults({{raw[1], 0, INT64_MAX}});
    std::vector<uint8_t> block(4096, 0x5a);
    EXPECT_EQ(raid_pwrite(r.get(), block.data(), block.size(), 0), 4096) << w.msg();
    set_faults({});
  }
  EXPECT_EQ(before + 1, raid_set_records()) << "a failed member without metadata stays";
  raid_failed_forget_all();
  EXPECT_EQ(before, raid_set_records());
}

}  // namespace md_left_out
