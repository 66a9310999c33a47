// The md-driver judge (md_vm.h, scripts/md_vm.py) on sets Linux's md driver made itself
// (src/lib/libraid/testdata, made by tests/tools/md_linux_images.sh): its answers must be md's
// own for sets whose truth is known, before tests take them as the judge of ours.
#include "support/md_vm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/digest_tool.h"
#include "support/fs_fixture.h"

namespace {

// 512-byte block k of the pattern written through md: k right-aligned in 511 characters and a
// newline, or in 510 and "!" for the second pattern (the stale set's newer one).
std::string md_vm_pattern(uint64_t off, uint64_t len, bool second) {
  std::string s;
  for (uint64_t k = off / 512; k * 512 < off + len; k++) {
    char b[520];
    snprintf(b, sizeof(b), second ? "%510llu!\n" : "%511llu\n", static_cast<unsigned long long>(k));
    s.append(b, 512);
  }
  return s.substr(off % 512, len);
}

struct md_vm_case {
  const char* set;    // the name given to the judge
  const char* made;   // the archive's case
  const char* level;  // as md names it
  int degraded;       // -1: a level without redundancy
  int left_out;       // member not handed to mdadm, or -1
  int stale;          // member md failed and removed before the last writes, or -1
  int changed;        // member whose data is changed behind md's back (4 KiB at 2 MiB of the
                      // image, inside the data), or -1
};

// Every level and superblock version of the archive, untouched; the raid5 set handed without a
// member; the set whose member md itself failed and removed, the newer pattern written after;
// and a mirror whose second member's data changed where md did not write it, which md's check
// must count (a check that never ran would answer 0 as well).
const md_vm_case kMdVmCases[] = {
    {"r0", "r0", "raid0", -1, -1, -1, -1},          {"r1", "r1", "raid1", 0, -1, -1, -1},
    {"r4", "r4", "raid4", 0, -1, -1, -1},           {"r5", "r5_ls", "raid5", 0, -1, -1, -1},
    {"r6", "r6_ls", "raid6", 0, -1, -1, -1},        {"r10", "r10", "raid10", 0, -1, -1, -1},
    {"linear", "linear", "linear", -1, -1, -1, -1}, {"r1_090", "r1_090", "raid1", 0, -1, -1, -1},
    {"r5_090", "r5_090", "raid5", 0, -1, -1, -1},   {"r10_090", "r10_090", "raid10", 0, -1, -1, -1},
    {"r5_10", "r5_10", "raid5", 0, -1, -1, -1},     {"r5_11", "r5_11", "raid5", 0, -1, -1, -1},
    {"r5_less_2", "r5_ls", "raid5", 1, 2, -1, -1},  {"r5_stale", "r5_stale", "raid5", 1, -1, 1, -1},
    {"r1_changed", "r1", "raid1", 0, -1, -1, 1},
};

TEST(MdVm, LinuxAssemblesTheSetsItMadeAsItMadeThem) {
  const std::string why = qv_test::md_vm_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const char* src = std::getenv("QV_SOURCE_DIR");
  qv_test::temp_dir t;
  int st = -1;
  const std::string msg = qv_test::run_capture(
      {"tar", "-xJf",
       std::string(src != nullptr ? src : ".") + "/src/lib/libraid/testdata/md_linux.tar.xz", "-C",
       t.path()},
      &st);
  ASSERT_EQ(st, 0) << msg;
  // MANIFEST: name level layout metadata size members-in-role-order
  std::map<std::string, std::pair<uint64_t, std::vector<std::string>>> made;
  {
    std::istringstream in(qv_test::read_file(t.sub("MANIFEST")));
    for (std::string line; std::getline(in, line);) {
      std::istringstream w(line);
      std::string name, level, layout, meta, f;
      uint64_t size = 0;
      w >> name >> level >> layout >> meta >> size;
      auto& m = made[name];
      m.first = size;
      while (w >> f) m.second.push_back(t.sub(f));
    }
  }
  std::vector<qv_test::md_vm_set> sets;
  std::vector<std::vector<std::string>> role;  // each set's members in the order of their roles
  for (const md_vm_case& c : kMdVmCases) {
    ASSERT_EQ(made.count(c.made), 1u) << c.made;
    auto [size, members] = made[c.made];
    if (c.changed >= 0) {
      std::string img = qv_test::read_file(members[c.changed]);
      ASSERT_GT(img.size(), (2u << 20) + 4096);
      img.replace(2 << 20, 4096, 4096, 'x');
      members[c.changed] = t.sub(std::string(c.set) + ".img");
      ASSERT_TRUE(qv_test::write_file(members[c.changed], img));
    }
    role.push_back(members);
    qv_test::md_vm_set s;
    s.name = c.set;
    for (size_t i = 0; i < members.size(); i++) {
      if (static_cast<int>(i) != c.left_out) s.members.push_back(members[i]);
    }
    // The first block, a range across the first chunk's end at no block boundary, the last block.
    s.reads = {{0, 4096}, {65536 - 1000, 70000}, {size - 4096, 4096}};
    sets.push_back(s);
  }
  std::string log;
  const std::vector<qv_test::md_vm_result> res = qv_test::md_vm_assemble(sets, &log);
  ASSERT_EQ(res.size(), sets.size()) << log;
  for (size_t i = 0; i < sets.size(); i++) {
    const md_vm_case& c = kMdVmCases[i];
    const qv_test::md_vm_result& r = res[i];
    SCOPED_TRACE(c.set);
    EXPECT_EQ(r.assemble_rc, 0);
    EXPECT_EQ(r.level, c.level);
    EXPECT_EQ(r.degraded, c.degraded);
    // Members are reported in the order given, each in the slot of its role.
    ASSERT_EQ(r.members.size(), sets[i].members.size());
    for (size_t j = 0; j < r.members.size(); j++) {
      const qv_test::md_vm_member& m = r.members[j];
      EXPECT_EQ(m.path, sets[i].members[j]);
      const std::vector<std::string>& of = role[i];
      const int k = static_cast<int>(std::find(of.begin(), of.end(), m.path) - of.begin());
      ASSERT_LT(k, static_cast<int>(of.size())) << m.path;
      if (k == c.stale) {
        EXPECT_EQ(m.state, "missing") << m.path;
        EXPECT_EQ(m.slot, -1) << m.path;
      } else {
        EXPECT_EQ(m.state, "in_sync") << m.path;
        EXPECT_EQ(m.slot, k) << m.path;
      }
    }
    ASSERT_EQ(r.read_sha256.size(), sets[i].reads.size());
    for (size_t j = 0; j < sets[i].reads.size(); j++) {
      const auto [off, len] = sets[i].reads[j];
      ASSERT_TRUE(qv_test::write_file(t.sub("expected"), md_vm_pattern(off, len, c.stale >= 0)));
      EXPECT_EQ(r.read_sha256[j], qv_test::tool_digest({"sha256sum", t.sub("expected")}))
          << "bytes " << off << " + " << len;
    }
    if (c.changed >= 0) {
      EXPECT_GT(r.mismatch_cnt, 0);
    } else {
      EXPECT_EQ(r.mismatch_cnt, c.degraded < 0 ? -1 : 0);
    }
    EXPECT_FALSE(r.mdstat.empty());
  }
}

// A run that cannot finish answers no results and says why (here a member that is not there,
// refused before any boot, wherever the machine could run).
TEST(MdVm, ARunThatFailsAnswersNothingAndSaysWhy) {
  qv_test::temp_dir t;
  std::string log;
  const auto res = qv_test::md_vm_assemble({{"gone", {t.sub("no_such.img")}, {}, true}}, &log);
  EXPECT_TRUE(res.empty());
  EXPECT_NE(log.find(t.sub("no_such.img")), std::string::npos) << log;
}

}  // namespace
