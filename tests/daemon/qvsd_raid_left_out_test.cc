// md sets written through a running qvsd while a member is left out of them: not listed in the
// project, listed as "raid://slot/missing", or listed but one event behind the others (stale,
// which the daemon leaves out). md never writes a set without a member without raising its
// events count, so the member that missed the writes is never current again; the daemon records
// the absence the same way before the first write, in the superblocks of the members that remain
// (the left-out member two or more events behind, its role faulty, a 0.90 slot removed). Judged
// by the md driver's own assembly of every member (support/md_vm.h) and by the daemon's own open
// of every member; a handle of every member opened before the writes reads them too. A read-only
// open, and a writable one that writes nothing, change no byte of any member; a parity set never
// writes with a member left out, and changes nothing either. Handles of one set share what the
// daemon knows of it: of two handles that each leave out the other's members only one writes,
// and a member left out for what the daemon remembers alone is recorded like any other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/qvsd_client_fixture.h"
#include "daemon/qvsd_raid_fixture.h"
#include "libpal/os/os_flags.h"
#include "libraid/mdadm.h"
#include "libraid/raid.h"
#include "libraid/raid_test_faults.h"
#include "support/fs_fixture.h"
#include "support/md_vm.h"
#include "support/mdadm_examine.h"

// Named: the test programs are built as one unit with the other RAID tests.
namespace raid_left_out {

using qv_test::md_examined;
using qv_test::raid_client;
using qv_test::random_bytes;
using qv_test::read_file;
using qv_test::temp_dir;
using qv_test::write_file;

constexpr uint32_t kBdevRw = OS_PF_RW | OS_PF_BDEV;
constexpr uint32_t kBdevRo = OS_PF_RO | OS_PF_BDEV;
constexpr int64_t kPiece = 64 << 10;  // one write: a chunk of the striped sets
constexpr int kPieces = 8;

enum class left { omitted, placeholder, stale };

const char* left_name(left how) {
  return how == left::omitted ? "omitted" : how == left::placeholder ? "placeholder" : "stale";
}

struct left_case {
  const char* archive;  // of src/lib/libraid/testdata
  const char* set;
  int n;
  int out;  // the member left out
  left how;
};

// The events count "mdadm --examine" reads on a member (0.90 prints it as "0.N").
uint64_t events_of(const std::string& file) {
  const std::string e = md_examined(qv_test::md_examine(file), "Events");
  return std::stoull(e.substr(e.find('.') == std::string::npos ? 0 : e.find('.') + 1));
}

class RaidLeftOutDaemon : public qv_test::RaidDaemon {
 protected:
  // The archive's member images of a set, copied to files named tag_SET.i.img.
  std::vector<std::string> copy_members(const left_case& c, const std::string& tag) {
    if (unpacked_.count(c.archive) == 0) {
      EXPECT_TRUE(raid_test::unpack_md_linux(archive_, {}, c.archive));
      unpacked_[c.archive] = true;
    }
    return raid_test::copy_md_linux(archive_, c.set, c.n, tag + "_" + c.set + ".", dir_);
  }

  // The set's project as the case leaves its member out, and one that lists every member.
  std::pair<std::string, std::string> projects(const left_case& c,
                                               const std::vector<std::string>& files,
                                               const std::string& tag) {
    std::vector<std::string> listed;
    for (int i = 0; i < c.n; i++) {
      if (i != c.out || c.how == left::stale) {
        listed.push_back(files[i]);
      } else if (c.how == left::placeholder) {
        listed.push_back(RAID_MISSING_SLOT);
      }
    }
    const std::string one = dir_.sub(tag + "_left.qvi");
    const std::string all = dir_.sub(tag + "_all.qvi");
    EXPECT_TRUE(write_file(one, qv_test::raid_project(true, "", "", listed)));
    EXPECT_TRUE(write_file(all, qv_test::raid_project(true, "", "", files)));
    return {one, all};
  }

  // A project of the set that lists the members of roles (in that order).
  std::string project_of(const std::vector<std::string>& files, const std::vector<int>& roles,
                         const std::string& name) {
    std::vector<std::string> listed;
    for (const int i : roles) listed.push_back(files[static_cast<size_t>(i)]);
    const std::string path = dir_.sub(name + ".qvi");
    EXPECT_TRUE(write_file(path, qv_test::raid_project(true, "", "", listed)));
    return path;
  }

  // Before a row on a set of the archives: a daemon that has not seen the set. Copies of one
  // archive set carry its UUID, and a handle of a copy that names no member of a set the daemon
  // remembers, and no role otherwise, cannot be told from a split of that set: rows on copies of
  // one set are started afresh.
  void fresh_for(const std::string& set) {
    if (!sets_seen_.insert(set).second) {
      restart();
      sets_seen_ = {set};
    }
  }

  // The bytes of every member file.
  static std::vector<std::string> contents(const std::vector<std::string>& files) {
    std::vector<std::string> out;
    for (const std::string& f : files) out.push_back(read_file(f));
    return out;
  }

  temp_dir dir_;
  temp_dir archive_;
  std::map<std::string, bool> unpacked_;
  std::set<std::string> sets_seen_;
};

// raid1 of two and three and raid10 near=2 of four, with 0.90, 1.0, 1.1 and 1.2 superblocks as md
// made them, one member left out by each of the three ways: a read-only open and a writable open
// that writes nothing leave every member as it was; then 8 writes of 64 KiB from the set's start,
// each answered whole, which a handle of every member opened before them reads; after the close
// the left-out member is two or more events behind every other, and the daemon's open of every
// member reads the writes. Then the md driver assembles every set in one boot from every member:
// it leaves the left-out member out, reads the writes and its check finds no mismatch.
TEST_F(RaidLeftOutDaemon, MdDriverTakesNoLeftOutMemberBackInSync) {
  if (const std::string why = qv_test::md_vm_unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr const char* kMain = "md_linux.tar.xz";
  constexpr const char* kMirrors = "md_linux_mirrors.tar.xz";
  const left_case cases[] = {
      {kMain, "r1_090", 2, 0, left::omitted},
      {kMain, "r1_090", 2, 0, left::stale},
      {kMain, "r10_090", 4, 0, left::omitted},
      {kMain, "r10_090", 4, 0, left::stale},
      {kMirrors, "r1_10", 2, 0, left::omitted},
      {kMirrors, "r1_10", 2, 0, left::stale},
      {kMirrors, "r10_10", 4, 0, left::omitted},
      {kMirrors, "r10_10", 4, 0, left::stale},
      {kMirrors, "r1_11", 2, 0, left::omitted},
      {kMirrors, "r1_11", 2, 0, left::stale},
      {kMirrors, "r10_11", 4, 0, left::placeholder},
      {kMirrors, "r10_11", 4, 0, left::stale},
      {kMain, "r1", 2, 0, left::omitted},
      {kMain, "r1", 2, 0, left::stale},
      {kMain, "r10", 4, 0, left::omitted},
      {kMain, "r10", 4, 0, left::stale},
      {kMirrors, "r1x3", 3, 0, left::placeholder},
      {kMirrors, "r1x3", 3, 1, left::stale},
  };
  constexpr int64_t kLen = kPiece * kPieces;
  std::vector<qv_test::md_vm_set> sets;
  std::vector<std::string> want;
  std::vector<std::string> out_member;
  int row = 0;
  for (const left_case& c : cases) {
    const std::string name = std::string(c.set) + "_" + left_name(c.how);
    SCOPED_TRACE(name);
    fresh_for(c.set);
    const std::string tag = "lo" + std::to_string(row);
    const std::vector<std::string> files = copy_members(c, tag);
    if (c.how == left::stale) raid_test::md_one_event_behind(files[static_cast<size_t>(c.out)]);
    const auto [one, all] = projects(c, files, tag);
    const std::vector<std::string> before = contents(files);
    {
      // A set that does not open is reported, and the others still go to the md driver.
      raid_client ro(url(), one, kBdevRo);
      raid_client rw(url(), one, kBdevRw);
      if (!ro.ok() || !rw.ok()) {
        ADD_FAILURE() << "open: " << ro.error() << " / " << rw.error();
        continue;
      }
      EXPECT_EQ(ro.read(0, 4096).size(), 4096u) << ro.error();
      EXPECT_EQ(rw.close(), 0) << rw.error();
    }
    EXPECT_TRUE(contents(files) == before) << "opens that write nothing changed a member";
    const std::string data = random_bytes(static_cast<size_t>(kLen), 100 + row++);
    {
      raid_client every(url(), all, kBdevRo);
      raid_client a(url(), one, kBdevRw);
      ASSERT_TRUE(every.ok()) << every.error();
      ASSERT_TRUE(a.ok()) << a.error();
      for (int k = 0; k < kPieces; k++) {
        EXPECT_EQ(a.write(k * kPiece, data.substr(static_cast<size_t>(k * kPiece), kPiece)), kPiece)
            << a.error();
      }
      EXPECT_TRUE(every.read(0, kLen) == data) << "a handle of every member opened before";
      EXPECT_EQ(a.close(), 0) << a.error();
    }
    const uint64_t behind = events_of(files[static_cast<size_t>(c.out)]);
    for (int i = 0; i < c.n; i++) {
      if (i != c.out) {
        EXPECT_GE(events_of(files[static_cast<size_t>(i)]), behind + MD_RECORD_EVENTS) << i;
      }
    }
    {
      raid_client again(url(), all, kBdevRo);
      ASSERT_TRUE(again.ok()) << again.error();
      EXPECT_TRUE(again.read(0, kLen) == data) << "every member listed again";
    }
    sets.push_back(qv_test::md_vm_set{name, files, {{0, static_cast<uint64_t>(kLen)}}, true});
    want.push_back(qv_test::sha256_hex(data, dir_));
    out_member.push_back(files[static_cast<size_t>(c.out)]);
  }
  std::string log;
  const std::vector<qv_test::md_vm_result> got = qv_test::md_vm_assemble(sets, &log);
  ASSERT_EQ(got.size(), sets.size()) << log;
  for (size_t i = 0; i < got.size(); i++) {
    const qv_test::md_vm_result& r = got[i];
    SCOPED_TRACE(r.name);
    const std::string shown = qv_test::md_vm_shown(r);
    std::string left_state = "?";
    for (const qv_test::md_vm_member& m : r.members) {
      if (m.path == out_member[i]) left_state = m.state;
    }
    const bool right = r.read_sha256.size() == 1 && r.read_sha256[0] == want[i];
    std::cout << r.name << ": left-out member " << left_state << ", reads "
              << (right ? "right" : "wrong") << ", mismatch_cnt " << r.mismatch_cnt << "\n";
    ASSERT_EQ(r.assemble_rc, 0) << shown;
    for (const qv_test::md_vm_member& m : r.members) {
      if (m.path == out_member[i]) {
        EXPECT_NE(m.state, "in_sync") << shown;
      } else {
        EXPECT_EQ(m.state, "in_sync") << shown;
      }
    }
    EXPECT_TRUE(right) << "the acknowledged writes\n" << shown;
    EXPECT_EQ(r.mismatch_cnt, 0) << shown;
  }
}

// Levels 4, 5 and 6 with a member left out (each way, 0.90 and every 1.x version): a write is
// refused before anything changes (md would rebuild the missing member's blocks from parity that
// this daemon does not keep while one is missing), and no member changes by a byte.
TEST_F(RaidLeftOutDaemon, AParitySetWithAMemberLeftOutChangesNothing) {
  constexpr const char* kMain = "md_linux.tar.xz";
  const left_case cases[] = {
      {kMain, "r4", 4, 0, left::omitted},    {kMain, "r5_ls", 4, 1, left::stale},
      {kMain, "r6_ls", 5, 0, left::omitted}, {kMain, "r5_090", 4, 0, left::stale},
      {kMain, "r5_10", 4, 2, left::omitted}, {kMain, "r5_11", 4, 0, left::placeholder},
  };
  int row = 0;
  for (const left_case& c : cases) {
    SCOPED_TRACE(std::string(c.set) + "_" + left_name(c.how));
    fresh_for(c.set);
    const std::string tag = "lp" + std::to_string(row++);
    const std::vector<std::string> files = copy_members(c, tag);
    if (c.how == left::stale) raid_test::md_one_event_behind(files[static_cast<size_t>(c.out)]);
    const auto [one, all] = projects(c, files, tag);
    const std::vector<std::string> before = contents(files);
    {
      raid_client a(url(), one, kBdevRw);
      ASSERT_TRUE(a.ok()) << a.error();
      EXPECT_EQ(a.write(0, random_bytes(kPiece, 200 + row)), -1);
      EXPECT_NE(a.error().find("degraded write not supported"), std::string::npos) << a.error();
      EXPECT_EQ(a.close(), 0) << a.error();
    }
    EXPECT_TRUE(contents(files) == before);
  }
}

// The md sets of md's 0.90 and 1.2 superblocks (and a 1.1 one) for the tests of handles of one
// set: a raid1 of two and a raid10 near=2 of four.
struct one_set_case {
  const char* archive;
  const char* set;
  int n;
  std::vector<int> a;  // the members the first handle's project lists
  std::vector<int> b;  // the second handle's: the members the first leaves out, and maybe one more
  bool b_later;        // the second handle opens after the first handle's first write
};

constexpr const char* kMainArchive = "md_linux.tar.xz";
const one_set_case kOneSetCases[] = {
    {kMainArchive, "r1_090", 2, {0}, {1}, false},
    {kMainArchive, "r1_090", 2, {1}, {0}, true},
    {kMainArchive, "r10_090", 4, {0, 2}, {1, 3}, false},
    {kMainArchive, "r10_090", 4, {1, 3}, {0, 2}, true},
    {kMainArchive, "r1", 2, {0}, {1}, false},
    {kMainArchive, "r1", 2, {1}, {0}, true},
    {kMainArchive, "r10", 4, {0, 3}, {1, 2}, false},
    {kMainArchive, "r10", 4, {1, 2}, {0, 3}, true},
    // The second handle shares member 3 with the first: without member 1 it holds no copy of the
    // first pair.
    {"md_linux_mirrors.tar.xz", "r10_11", 4, {0, 2, 3}, {1, 3}, false},
};

bool listed_by(const std::vector<int>& roles, int i) {
  return std::find(roles.begin(), roles.end(), i) != roles.end();
}

std::string one_set_name(const one_set_case& c, const char* what) {
  std::string name = std::string(c.set) + "_" + what;
  for (const int i : c.a) name += "_" + std::to_string(i);
  return name + (c.b_later ? "_later" : "");
}

// Two handles of one md set in one daemon, each listing the members the other leaves out
// (raid1: one member each; raid10 near=2: one member of each pair each, or the second sharing one
// with the first), the second opened before the first one writes or after its first write. Only
// one of them may write: the first handle's writes are answered whole, and the second either does
// not open or answers each of its writes with a failure, having changed no byte of the members
// the first leaves out. The daemon's open of every member reads the first handle's writes; so
// does the md driver's assembly of every member, which leaves those members out, and its check
// finds no mismatch.
TEST_F(RaidLeftOutDaemon, TwoHandlesWithDisjointMembersNeverBothWrite) {
  if (const std::string why = qv_test::md_vm_unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr int64_t kLen = kPiece * kPieces;
  std::vector<qv_test::md_vm_set> sets;
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> want;
  int row = 0;
  for (const one_set_case& c : kOneSetCases) {
    const std::string name = one_set_name(c, "split");
    SCOPED_TRACE(name);
    fresh_for(c.set);
    const std::string tag = "split" + std::to_string(row);
    const left_case lc{c.archive, c.set, c.n, 0, left::omitted};
    const std::vector<std::string> files = copy_members(lc, tag);
    const std::string pa = project_of(files, c.a, tag + "_a");
    const std::string pb = project_of(files, c.b, tag + "_b");
    std::vector<int> every;
    for (int i = 0; i < c.n; i++) every.push_back(i);
    const std::string all = project_of(files, every, tag + "_all");
    const std::vector<std::string> before = contents(files);
    const std::string data = random_bytes(static_cast<size_t>(kLen), 500 + row);
    const std::string other = random_bytes(static_cast<size_t>(kLen), 600 + row++);
    {
      std::optional<raid_client> b;
      if (!c.b_later) b.emplace(url(), pb, kBdevRw);
      raid_client a(url(), pa, kBdevRw);
      ASSERT_TRUE(a.ok()) << a.error();
      for (int k = 0; k < kPieces; k++) {
        const size_t at = static_cast<size_t>(k * kPiece);
        EXPECT_EQ(a.write(k * kPiece, data.substr(at, kPiece)), kPiece) << a.error();
        if (!b) b.emplace(url(), pb, kBdevRw);
        if (!b->ok()) continue;
        EXPECT_EQ(b->write(k * kPiece, other.substr(at, kPiece)), -1)
            << "the second handle's write was answered";
      }
      EXPECT_EQ(a.close(), 0) << a.error();
    }
    const std::vector<std::string> now = contents(files);
    std::vector<std::string> b_members;
    for (const int i : c.b) {
      if (listed_by(c.a, i)) continue;
      b_members.push_back(files[static_cast<size_t>(i)]);
      EXPECT_TRUE(now[static_cast<size_t>(i)] == before[static_cast<size_t>(i)])
          << "member " << i << " of the second handle changed";
    }
    {
      raid_client again(url(), all, kBdevRo);
      ASSERT_TRUE(again.ok()) << again.error();
      EXPECT_TRUE(again.read(0, kLen) == data) << "every member listed again";
    }
    sets.push_back(qv_test::md_vm_set{name, files, {{0, static_cast<uint64_t>(kLen)}}, true});
    out.push_back(b_members);
    want.push_back(qv_test::sha256_hex(data, dir_));
  }
  qv_test::expect_md_took(sets, out, want);
}

// A member left out of an md set by this daemon's memory alone: while a read-only handle of every
// member holds the set's record, a handle that lists only some members writes (the others are
// recorded as left out), then the member files are copied back in place from before, so that
// their superblocks no longer carry the record while the daemon still remembers it. A handle of
// every member then leaves those members out, and records them in the superblocks of the others
// before its first write: each is two or more events behind every member written. A daemon
// started again (which remembers nothing) reads the writes from every member; so does the md
// driver's assembly of every member, which leaves them out, and its check finds no mismatch.
TEST_F(RaidLeftOutDaemon, AMemberLeftOutByWhatTheDaemonRemembersIsRecorded) {
  if (const std::string why = qv_test::md_vm_unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr int64_t kLen = kPiece * kPieces;
  std::vector<qv_test::md_vm_set> sets;
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> want, alls, datas;
  int row = 0;
  for (const one_set_case& c : kOneSetCases) {
    if (c.b_later || std::any_of(c.b.begin(), c.b.end(), [&](int i) { return listed_by(c.a, i); }))
      continue;
    const std::string name = one_set_name(c, "remembered");
    SCOPED_TRACE(name);
    fresh_for(c.set);
    const std::string tag = "mem" + std::to_string(row);
    const left_case lc{c.archive, c.set, c.n, 0, left::omitted};
    const std::vector<std::string> files = copy_members(lc, tag);
    // The first handle lists the second half of the roles above: the members left out by
    // memory are those the sets read first.
    const std::string pa = project_of(files, c.b, tag + "_a");
    std::vector<int> every;
    for (int i = 0; i < c.n; i++) every.push_back(i);
    const std::string all = project_of(files, every, tag + "_all");
    const std::vector<std::string> before = contents(files);
    // The set's record lives while a handle holds it (with its last handle it goes: what it knew
    // is in the superblocks then).
    raid_client holder(url(), all, kBdevRo);
    ASSERT_TRUE(holder.ok()) << holder.error();
    {
      raid_client a(url(), pa, kBdevRw);
      ASSERT_TRUE(a.ok()) << a.error();
      EXPECT_EQ(a.write(0, random_bytes(kPiece, 700 + row)), kPiece) << a.error();
      EXPECT_EQ(a.close(), 0) << a.error();
    }
    for (size_t i = 0; i < files.size(); i++) ASSERT_TRUE(write_file(files[i], before[i]));
    const std::string data = random_bytes(static_cast<size_t>(kLen), 800 + row++);
    {
      raid_client w(url(), all, kBdevRw);
      ASSERT_TRUE(w.ok()) << w.error();
      for (int k = 0; k < kPieces; k++) {
        EXPECT_EQ(w.write(k * kPiece, data.substr(static_cast<size_t>(k * kPiece), kPiece)), kPiece)
            << w.error();
      }
      EXPECT_EQ(w.close(), 0) << w.error();
    }
    EXPECT_EQ(holder.close(), 0) << holder.error();
    std::vector<std::string> gone;
    for (const int i : c.a) gone.push_back(files[static_cast<size_t>(i)]);
    for (const int i : c.b) {
      for (const std::string& g : gone) {
        EXPECT_GE(events_of(files[static_cast<size_t>(i)]), events_of(g) + MD_RECORD_EVENTS)
            << "member " << i << " against " << g;
      }
    }
    sets.push_back(qv_test::md_vm_set{name, files, {{0, static_cast<uint64_t>(kLen)}}, true});
    out.push_back(gone);
    want.push_back(qv_test::sha256_hex(data, dir_));
    alls.push_back(all);
    datas.push_back(data);
  }
  restart();
  for (size_t i = 0; i < alls.size(); i++) {
    SCOPED_TRACE(sets[i].name);
    raid_client again(url(), alls[i], kBdevRo);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(again.read(0, kLen) == datas[i]) << "every member, in a daemon started again";
  }
  qv_test::expect_md_took(sets, out, want);
}

}  // namespace raid_left_out
