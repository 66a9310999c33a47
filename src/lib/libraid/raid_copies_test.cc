// What one set is to the process: its storages. Handles of one md set's members share its record;
// a copy of the members (the set's UUID on other files) is another set; two halves that name no
// member in common and no role otherwise cannot be told from a split of one set and share it; sets
// without metadata share a record only where they share a member, and never one with an md set,
// even one whose superblocks carry the all-zero UUID. And a set whose record waits on a member's
// I/O holds up no other set: their opens, reads, writes and closes are answered meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/pl_endian.h"
#include "libraid/internal/raid_fail.h"
#include "libraid/raid_test_bed.h"
#include "libraid/raid_test_faults.h"
#include "support/wait_until.h"

namespace raid_copies {

using namespace raid_test;
using qv_test::temp_dir;

// Copies of the files, named prefix0.img, prefix1.img, ... under t.
std::vector<std::string> copies_of(const std::vector<std::string>& files, const temp_dir& t,
                                   const std::string& prefix) {
  std::vector<std::string> out;
  for (size_t i = 0; i < files.size(); i++) {
    out.push_back(t.sub(prefix + std::to_string(i) + ".img"));
    EXPECT_TRUE(qv_test::write_file(out.back(), qv_test::read_file(files[i])));
  }
  return out;
}

// Gives the 1.2 superblocks of the files the all-zero set UUID, their checksums mended.
void zero_uuid(const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    std::string img = qv_test::read_file(f);
    auto* sb = reinterpret_cast<uint8_t*>(img.data()) + MD_SB12_OFFSET;
    memset(sb + MD_SB1_OFF_SET_UUID, 0, 16);
    pl_store_le32(sb + MD_SB1_OFF_CSUM, mdadm_sb1_csum(sb));
    ASSERT_TRUE(qv_test::write_file(f, img));
  }
}

// A project's member list: the files of roles, "-" for a placeholder.
std::vector<std::string> listing(const std::vector<std::string>& files,
                                 const std::vector<int>& roles) {
  std::vector<std::string> v;
  for (const int i : roles) v.push_back(i < 0 ? RAID_MISSING_SLOT : files[static_cast<size_t>(i)]);
  return v;
}

// Two handles opened side by side, each with its list and kind: whether they share one record.
// m and c are an md raid1 of two and a copy of it, z an md raid1 of two with the zero UUID,
// r files without metadata.
TEST(RaidSets, OneRecordPerSetOfStorages) {
  block_layer();
  raid_failed_forget_all();
  temp_dir t;
  const auto m = members(t, 2, 4 << 20, "m");
  const auto z = members(t, 2, 4 << 20, "z");
  const auto r = members(t, 3, 1 << 20, "r");
  std::string err;
  ASSERT_TRUE(md_create(m, "raid1", 65536, &err)) << err;
  ASSERT_TRUE(md_create(z, "raid1", 65536, &err)) << err;
  zero_uuid(z);
  const auto c = copies_of(m, t, "c");
  struct side {
    std::vector<std::string> list;
    int32_t type;
  };
  constexpr int32_t kMd = RAID_TYPE_MDADM;
  constexpr int32_t kRaw = RAID_TYPE_RAW;
  struct row {
    const char* what;
    side a, b;
    bool one;
  };
  const row rows[] = {
      {"one set's members twice", {m, kMd}, {m, kMd}, true},
      {"a set and a handle of one of its members", {m, kMd}, {listing(m, {0, -1}), kMd}, true},
      {"a set and its copy", {m, kMd}, {c, kMd}, false},
      {"a set and a copy of one of its roles", {m, kMd}, {listing(c, {-1, 1}), kMd}, false},
      {"a set and one member of it beside a copy's", {m, kMd}, {{m[0], c[1]}, kMd}, false},
      // Neither names a member of the other nor a role the other names: a split of one set.
      {"two halves of one set", {listing(m, {0, -1}), kMd}, {listing(m, {-1, 1}), kMd}, true},
      {"a half and a half of its copy", {listing(m, {0, -1}), kMd}, {listing(c, {-1, 1}), kMd},
       true},
      {"a half of a set and the half of its copy with the same role", {listing(m, {0, -1}), kMd},
       {listing(c, {0, -1}), kMd}, false},
      {"sets without metadata sharing a member", {{r[0], r[1]}, kRaw}, {{r[1], r[2]}, kRaw}, true},
      {"sets without metadata on other files", {{r[0], r[1]}, kRaw}, {{r[2]}, kRaw}, false},
      {"an md set of the zero UUID and a set without metadata", {z, kMd}, {{r[0], r[1]}, kRaw},
       false},
      {"an md set and a set without metadata on its very files", {z, kMd}, {z, kRaw}, false},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    opt_holder ha(w.a.list, w.a.type, OS_PF_BDEV | OS_PF_RO);
    opt_holder hb(w.b.list, w.b.type, OS_PF_BDEV | OS_PF_RO);
    if (w.a.type == kRaw) ha.opt.level = 1;
    if (w.b.type == kRaw) hb.opt.level = w.b.list.size() > 1 ? 1 : 100;
    set_ptr ra = ha.open(), rb = hb.open();
    ASSERT_TRUE(ra && rb) << ha.msg() << " / " << hb.msg();
    EXPECT_EQ(ra->set_rec == rb->set_rec, w.one);
  }
  EXPECT_EQ(raid_set_records(), 0u) << "records that know nothing stay behind";
}

// A record that waits on its member's I/O: an md raid1 of two with the zero UUID written without
// member 0, and a copy of another set written without its member 1, each of whose records waits in
// the read of its remaining member's superblock (a member whose server stopped answering). While
// both wait, a set without metadata and the set the copy was made from are opened, read, written
// and closed, and every one of those is answered; once the members answer, both records land and
// both writes are answered.
TEST(RaidSets, ARecordWaitingOnItsMemberHoldsUpNoOtherSet) {
  block_layer();
  raid_failed_forget_all();
  temp_dir t;
  const auto z = members(t, 2, 4 << 20, "z");
  const auto s = members(t, 2, 4 << 20, "s");
  const auto r = members(t, 2, 1 << 20, "r");
  std::string err;
  ASSERT_TRUE(md_create(z, "raid1", 65536, &err)) << err;
  ASSERT_TRUE(md_create(s, "raid1", 65536, &err)) << err;
  zero_uuid(z);
  const auto c = copies_of(s, t, "c");
  opt_holder hz(listing(z, {-1, 1}), RAID_TYPE_MDADM), hc(listing(c, {0, -1}), RAID_TYPE_MDADM);
  hz.opt.ops = hc.opt.ops = kFaultOps;
  set_ptr wz = hz.open(), wc = hc.open();
  ASSERT_TRUE(wz && wc) << hz.msg() << " / " << hc.msg();
  set_stalls({{z[1], MD_SB12_OFFSET, MD_SB12_OFFSET + 4096}, {c[0], MD_SB12_OFFSET,
                                                               MD_SB12_OFFSET + 4096}});
  const auto data = random_bytes(4096, 31);
  int64_t z_wrote = 0, c_wrote = 0;
  std::vector<std::thread> writers;
  // However the test ends, the members answer again and the writers end.
  struct let_go {
    std::vector<std::thread>& w;
    ~let_go() {
      set_stalls({});
      for (std::thread& t : w) t.join();
    }
  } on_exit{writers};
  writers.emplace_back([&] { z_wrote = raid_pwrite(wz.get(), data.data(), data.size(), 0); });
  writers.emplace_back([&] { c_wrote = raid_pwrite(wc.get(), data.data(), data.size(), 0); });
  QV_ASSERT_EVENTUALLY(stalled_now() == 2);
  struct other {
    const char* what;
    std::vector<std::string> list;
    int32_t type;
  };
  const other others[] = {
      {"a set without metadata", r, RAID_TYPE_RAW},
      {"the set the copy was made from", s, RAID_TYPE_MDADM},
  };
  for (const other& o : others) {
    SCOPED_TRACE(o.what);
    std::atomic<bool> done{false};
    std::string why;
    std::thread w([&] {
      opt_holder h(o.list, o.type);
      h.opt.level = 1;
      set_ptr set = h.open();
      if (!set) {
        why = "open: " + h.msg();
      } else {
        std::vector<uint8_t> back(4096);
        if (raid_pwrite(set.get(), data.data(), data.size(), 8192) != 4096 ||
            raid_pread(set.get(), back.data(), back.size(), 8192) != 4096 || back != data ||
            raid_close(set.release()) != 0) {
          why = "i/o: " + h.msg();
        }
      }
      done = true;
    });
    // Answered while both records still wait on their members.
    const bool answered = qv_test::wait_until([&] { return done.load(); });
    EXPECT_TRUE(answered);
    EXPECT_EQ(stalled_now(), 2) << "a record let go while it waited";
    if (!answered) set_stalls({});
    w.join();
    EXPECT_EQ(why, "");
  }
  set_stalls({});
  for (std::thread& w : writers) w.join();
  writers.clear();
  EXPECT_EQ(z_wrote, 4096) << hz.msg();
  EXPECT_EQ(c_wrote, 4096) << hc.msg();
  wz.reset();
  wc.reset();
  raid_failed_forget_all();
}

}  // namespace raid_copies
