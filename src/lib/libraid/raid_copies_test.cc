// What one set is to the process: its storages. Handles of one md set's members share its record;
// a copy of the members (the set's UUID on other files, which one kernel names apart) is another
// set; two halves that name no member in common and no role otherwise cannot be told from a split
// of one set and share it, and so do handles that reach a member through another kernel, whose
// name for it no kernel tells from the one given here: of two such handles only one writes once
// a route fails. Sets without metadata share a record only where they share a member, and never
// one with an md set, even one whose superblocks carry the all-zero UUID. And a set whose record
// waits on a member's I/O holds up no other set: their opens, reads, writes and closes are
// answered meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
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

// Boot ids of two other kernels (this one's is another: it is random).
const std::string kOther = std::string(32, 'b');
const std::string kThird = std::string(32, 'c');

// A link to file under t, which the fault seam names as the server of kernel names it: the file
// reached through that kernel.
std::string via(const temp_dir& t, const std::string& file, const std::string& kernel,
                std::map<std::string, std::string>* served) {
  const std::string link =
      t.sub(kernel.substr(0, 1) + "_" + file.substr(file.rfind('/') + 1));
  if (access(link.c_str(), F_OK) != 0) {
    EXPECT_EQ(symlink(file.c_str(), link.c_str()), 0) << link;
  }
  (*served)[link] = kernel;
  return link;
}

// Two handles opened side by side, each with its list and kind: whether they share one record.
// m and c are an md raid1 of two and a copy of it, z an md raid1 of two with the zero UUID,
// r files without metadata; K2: and K3: the same files reached through the servers of two other
// kernels, whose names no kernel tells from this one's.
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
  std::map<std::string, std::string> served;
  const auto k2 = [&](const std::string& f) { return via(t, f, kOther, &served); };
  const auto k3 = [&](const std::string& f) { return via(t, f, kThird, &served); };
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
      // It shares member 0 with the set: of that set, whatever it names beside.
      {"a set and one member of it beside a copy's", {m, kMd}, {{m[0], c[1]}, kMd}, true},
      // No kernel tells a file reached through another from the one named here.
      {"a set and its members through another kernel", {m, kMd}, {{k2(m[0]), k2(m[1])}, kMd},
       true},
      {"each handle reaches the other member through another kernel", {{k2(m[0]), m[1]}, kMd},
       {{m[0], k2(m[1])}, kMd}, true},
      {"each handle reaches each member through another of two kernels",
       {{k2(m[0]), k3(m[1])}, kMd}, {{k3(m[0]), k2(m[1])}, kMd}, true},
      {"a set and its copy through another kernel", {m, kMd}, {{k2(c[0]), k2(c[1])}, kMd}, true},
      // One kernel names both: told apart.
      {"a set and its copy, both through one other kernel", {{k2(m[0]), k2(m[1])}, kMd},
       {{k2(c[0]), k2(c[1])}, kMd}, false},
      // Neither names a member of the other nor a role the other names: a split of one set.
      {"two halves of one set", {listing(m, {0, -1}), kMd}, {listing(m, {-1, 1}), kMd}, true},
      {"a half and a half of its copy", {listing(m, {0, -1}), kMd}, {listing(c, {-1, 1}), kMd},
       true},
      {"a half of a set and the half of its copy with the same role", {listing(m, {0, -1}), kMd},
       {listing(c, {0, -1}), kMd}, false},
      {"sets without metadata sharing a member", {{r[0], r[1]}, kRaw}, {{r[1], r[2]}, kRaw}, true},
      {"sets without metadata on other files", {{r[0], r[1]}, kRaw}, {{r[2]}, kRaw}, false},
      // Nothing could join two names of a set without metadata.
      {"sets without metadata, a member of one through another kernel", {{r[0], r[1]}, kRaw},
       {{k2(r[1]), r[2]}, kRaw}, false},
      {"an md set of the zero UUID and a set without metadata", {z, kMd}, {{r[0], r[1]}, kRaw},
       false},
      {"an md set and a set without metadata on its very files", {z, kMd}, {z, kRaw}, false},
  };
  set_served_by(served);
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    opt_holder ha(w.a.list, w.a.type, OS_PF_BDEV | OS_PF_RO);
    opt_holder hb(w.b.list, w.b.type, OS_PF_BDEV | OS_PF_RO);
    ha.opt.ops = hb.opt.ops = kFaultOps;
    if (w.a.type == kRaw) ha.opt.level = 1;
    if (w.b.type == kRaw) hb.opt.level = w.b.list.size() > 1 ? 1 : 100;
    set_ptr ra = ha.open(), rb = hb.open();
    ASSERT_TRUE(ra && rb) << ha.msg() << " / " << hb.msg();
    EXPECT_EQ(ra->set_rec == rb->set_rec, w.one);
  }
  set_served_by({});
  EXPECT_EQ(raid_set_records(), 0u) << "records that know nothing stay behind";
}

// One md set whose members two handles reach by two names: the first reaches some members
// through another kernel's server (raid1: member 0; raid10: members 0 and 2, one of each pair) and
// the others here, the second the other way round (or each through one of two other kernels).
// Both write; then that server goes away (every read and write through it fails). The handle that
// writes first after that fails the members it reached through the server and records them; the
// other then has no member of those roles it may write, and every write of it is refused. Opened
// afresh from the files here (the process's memory gone, as after a restart), the set leaves the
// failed members out and reads every write that was acknowledged, the refused ones nowhere.
TEST(RaidSets, TwoNamesOfOneMemberNeverSplitTheSet) {
  block_layer();
  raid_failed_forget_all();
  temp_dir t;
  ASSERT_TRUE(unpack_md_linux(t, {}));
  struct named_case {
    const char* set;  // of the archive; "" for a raid1 with 1.2 superblocks made here
    int n;
    std::vector<int> away;  // the roles the first handle reaches through another kernel
    bool two_kernels;       // the second reaches the other roles through a third kernel
    bool second_first;      // the second handle writes first after the server goes
  };
  const named_case cases[] = {
      {"", 2, {0}, false, false},
      {"r1_090", 2, {0}, false, true},
      {"r10", 4, {0, 2}, false, false},
      {"", 2, {0}, true, false},
  };
  constexpr int64_t kPiece = 65536;
  int row = 0;
  for (const named_case& c : cases) {
    SCOPED_TRACE(std::string(c.set[0] != '\0' ? c.set : "r1_12") +
                 (c.two_kernels ? " through two kernels" : "") +
                 (c.second_first ? ", the second first" : ""));
    const std::string tag = "n" + std::to_string(row++) + "_";
    std::vector<std::string> m;
    if (c.set[0] == '\0') {
      m = members(t, c.n, 4 << 20, tag);
      std::string err;
      ASSERT_TRUE(md_create(m, "raid1", 65536, &err)) << err;
    } else {
      m = copy_md_linux(t, c.set, c.n, tag, t);
    }
    std::map<std::string, std::string> served;
    std::vector<std::string> first, second;
    const auto away = [&](int i) { return std::find(c.away.begin(), c.away.end(), i) != c.away.end(); };
    for (int i = 0; i < c.n; i++) {
      first.push_back(away(i) ? via(t, m[i], kOther, &served) : m[i]);
      second.push_back(away(i) ? m[i] : via(t, m[i], c.two_kernels ? kThird : kOther, &served));
    }
    // Every route through another kernel goes.
    std::vector<std::string> gone;
    for (const auto& [link, kernel] : served) gone.push_back(link);
    std::vector<uint8_t> want;
    {
      opt_holder h(m, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
      set_ptr r = h.open();
      ASSERT_TRUE(r) << h.msg();
      want = read_all(r.get());
      ASSERT_GE(want.size(), static_cast<size_t>(6 * kPiece));
    }
    set_served_by(served);
    opt_holder h1(first, RAID_TYPE_MDADM), h2(second, RAID_TYPE_MDADM);
    h1.opt.ops = h2.opt.ops = kFaultOps;
    set_ptr w1 = h1.open(), w2 = h2.open();
    ASSERT_TRUE(w1 && w2) << h1.msg() << " / " << h2.msg();
    raid_ctx* lead = c.second_first ? w2.get() : w1.get();
    raid_ctx* other = c.second_first ? w1.get() : w2.get();
    // Pieces 0 and 1 before the server goes, then each handle in turn.
    for (int k = 0; k < 6; k++) {
      SCOPED_TRACE(k);
      if (k == 2) set_gone(gone);
      raid_ctx* w = k % 2 == 0 ? (k < 2 ? w1.get() : lead) : (k < 2 ? w2.get() : other);
      const auto data = random_bytes(kPiece, 40 + k + 10 * row);
      const int64_t got = raid_pwrite(w, data.data(), data.size(), k * kPiece);
      if (k < 2 || w == lead) {
        EXPECT_EQ(got, kPiece) << (w == w1.get() ? h1.msg() : h2.msg());
        std::copy(data.begin(), data.end(), want.begin() + k * kPiece);
      } else {
        EXPECT_EQ(got, -1) << "a write of the handle without a member it may write";
      }
    }
    EXPECT_EQ(raid_close(lead == w1.get() ? w1.release() : w2.release()), 0);
    (void)raid_close(other == w1.get() ? w1.release() : w2.release());
    set_gone({});
    set_served_by({});
    raid_failed_forget_all();
    opt_holder h(m, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
    set_ptr r = h.open();
    ASSERT_TRUE(r) << h.msg();
    // Out: the roles the handle that wrote on reached through another kernel.
    for (int i = 0; i < c.n; i++) EXPECT_EQ(r->map[i] < 0, away(i) != c.second_first) << i;
    EXPECT_TRUE(read_all(r.get()) == want) << "the acknowledged writes, and no other";
  }
  raid_failed_forget_all();
}

// A handle that could be of either of two copies of one set open side by side (two records of one
// UUID, each of storages the other's kernel names apart) is of neither: joining the one first
// found splits the other. Rows: halves (copy A's member 0 alone, then the set's member 0 alone,
// then the set's member 1 alone, which names no role either names) and routes (the copy, then the
// set, then the set's members through another kernel). The set's member 0 handle writes, then
// the last handle, if it opens, writes: opened afresh (the process's memory gone, as after a
// restart), the set reads every write that was acknowledged; and a handle that opens shares the
// record of the set whose members it names.
TEST(RaidSets, AHandleThatCouldBeOfTwoCopiesSplitsNeither) {
  block_layer();
  raid_failed_forget_all();
  temp_dir t;
  const auto m = members(t, 2, 4 << 20, "a");
  std::string err;
  ASSERT_TRUE(md_create(m, "raid1", 65536, &err)) << err;
  const auto c = copies_of(m, t, "ac");
  std::map<std::string, std::string> served;
  const auto k2 = [&](const std::string& f) { return via(t, f, kOther, &served); };
  struct ambiguous_case {
    const char* what;
    std::vector<std::string> copy, set, last;
  };
  const ambiguous_case cases[] = {
      {"halves", listing(c, {0, -1}), listing(m, {0, -1}), listing(m, {-1, 1})},
      {"routes", c, m, {k2(m[0]), k2(m[1])}},
  };
  set_served_by(served);
  std::vector<uint8_t> want;
  {
    opt_holder h(m, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
    set_ptr r = h.open();
    ASSERT_TRUE(r) << h.msg();
    want = read_all(r.get());
  }
  const std::vector<std::string> m_kept = {qv_test::read_file(m[0]), qv_test::read_file(m[1])};
  int row = 0;
  for (const ambiguous_case& w : cases) {
    SCOPED_TRACE(w.what);
    std::vector<uint8_t> now = want;
    opt_holder hc(w.copy, RAID_TYPE_MDADM), hs(w.set, RAID_TYPE_MDADM),
        hl(w.last, RAID_TYPE_MDADM);
    hc.opt.ops = hs.opt.ops = hl.opt.ops = kFaultOps;
    set_ptr rc = hc.open();
    ASSERT_TRUE(rc) << hc.msg();
    set_ptr rs = hs.open();
    ASSERT_TRUE(rs) << hs.msg();
    ASSERT_NE(rc->set_rec, rs->set_rec) << "a copy";
    set_ptr rl = hl.open();
    if (rl) {
      EXPECT_EQ(rl->set_rec, rs->set_rec) << "of the copy's record, not of its set's";
    }
    const auto x = random_bytes(4096, 50 + row);
    ASSERT_EQ(raid_pwrite(rs.get(), x.data(), x.size(), 0), 4096) << hs.msg();
    std::copy(x.begin(), x.end(), now.begin());
    if (rl) {
      const auto y = random_bytes(4096, 60 + row);
      if (raid_pwrite(rl.get(), y.data(), y.size(), 65536) == 4096) {
        std::copy(y.begin(), y.end(), now.begin() + 65536);
      }
    }
    rl.reset();
    rs.reset();
    rc.reset();
    raid_failed_forget_all();
    {
      opt_holder h(m, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
      set_ptr r = h.open();
      ASSERT_TRUE(r) << h.msg();
      EXPECT_TRUE(read_all(r.get()) == now) << "the acknowledged writes";
    }
    for (size_t i = 0; i < m.size(); i++) ASSERT_TRUE(qv_test::write_file(m[i], m_kept[i]));
    for (size_t i = 0; i < c.size(); i++) ASSERT_TRUE(qv_test::write_file(c[i], m_kept[i]));
    row++;
  }
  set_served_by({});
  raid_failed_forget_all();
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
