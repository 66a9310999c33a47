// md superblocks: sets we create examined by mdadm, the probe order and its edge cases, the
// reconciliation of members (order, another array's member, stale and doubled members), chunk 0,
// and the placement of md sets checked by independent readers: a python assembler of md arrays
// and a python recomputation of P and Q after writes through the set.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libblock/bd_order.h"
#include "libpal/basic/pl_endian.h"
#include "libraid/raid_test_bed.h"
#include "libraid/raid_test_faults.h"
#include "support/alloc_fail.h"
#include "support/mdadm_examine.h"
#include "support/wait_until.h"

namespace {

using namespace raid_test;
using qv_test::md_examined;
using qv_test::run_capture;
using qv_test::temp_dir;

// The python assembler's view of an md set: member data areas from the superblocks we probed.
std::vector<uint8_t> assembled(raid_ctx* r, const temp_dir& t) {
  const std::string out = t.sub("assembled.bin");
  std::vector<std::string> args{qv_test::python3(),
                                tool("md_assemble.py"),
                                std::to_string(r->level == RAID_LEVEL_JBOD ? -1 : r->level),
                                std::to_string(r->layout),
                                std::to_string(r->chunk * 512),
                                out};
  for (int i = 0; i < r->ndisks; i++) {
    const int s = r->map[i];
    args.push_back(std::string(r->paths[s]) + ":" + std::to_string(r->data_offset[s] * 512) + ":" +
                   std::to_string(r->disk_blocks[s] * 512));
  }
  int st = -1;
  const std::string msg = run_capture(args, &st);
  EXPECT_EQ(st, 0) << msg;
  const std::string b = qv_test::read_file(out);
  return std::vector<uint8_t>(b.begin(), b.end());
}


TEST(MdCreate, MdadmExaminesWhatWeWrite) {
  block_layer();
  struct row {
    const char* layout;
    int n;
    const char* level;
    const char* layout_text;  // nullptr: no layout line expected
  };
  const row rows[] = {
      {"raid0", 3, "raid0", nullptr},
      {"raid1", 2, "raid1", nullptr},
      {"raid4", 3, "raid4", nullptr},
      {"raid5_ls", 4, "raid5", "left-symmetric"},
      {"raid5_la", 3, "raid5", "left-asymmetric"},
      {"raid5_ra", 3, "raid5", "right-asymmetric"},
      {"raid5_rs", 3, "raid5", "right-symmetric"},
      {"raid6_ls", 4, "raid6", "left-symmetric"},
      {"raid6_rs", 5, "raid6", "right-symmetric"},
      {"raid10", 4, "raid10", "near=2"},
      {"jbod", 2, "linear", nullptr},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.layout);
    temp_dir t;
    auto m = members(t, c.n, 8 << 20);
    std::string err;
    ASSERT_TRUE(md_create(m, c.layout, 65536, &err)) << err;
    std::string uuid;
    for (int i = 0; i < c.n; i++) {
      int st = -1;
      const std::string out = run_capture({"mdadm", "--examine", m[i]}, &st);
      ASSERT_EQ(st, 0) << out;
      SCOPED_TRACE(out);
      EXPECT_EQ(md_examined(out, "Magic"), "a92b4efc");
      EXPECT_EQ(md_examined(out, "Version"), "1.2");
      EXPECT_EQ(md_examined(out, "Raid Level"), c.level);
      EXPECT_EQ(md_examined(out, "Raid Devices"), std::to_string(c.n));
      EXPECT_EQ(md_examined(out, "Data Offset"), "2048 sectors");
      const std::string sum = md_examined(out, "Checksum");
      EXPECT_EQ(sum.substr(sum.find(' ') + 1), "- correct");
      EXPECT_EQ(md_examined(out, "Device Role"), "Active device " + std::to_string(i));
      EXPECT_EQ(md_examined(out, "Array State").substr(0, static_cast<size_t>(c.n) + 1),
                std::string(static_cast<size_t>(c.n), 'A') + " ");
      if (c.layout_text != nullptr) {
        EXPECT_EQ(md_examined(out, "Layout"), c.layout_text);
      }
      if (strcmp(c.level, "raid1") != 0 && strcmp(c.level, "linear") != 0) {
        EXPECT_EQ(md_examined(out, "Chunk Size"), "64K");
      }
      const std::string u = md_examined(out, "Array UUID");
      EXPECT_EQ(u.size(), 35u) << u;
      if (i == 0) uuid = u;
      EXPECT_EQ(u, uuid);
    }
    std::vector<std::string> scan{"mdadm", "--examine", "--scan"};
    scan.insert(scan.end(), m.begin(), m.end());
    int st = -1;
    const std::string out = run_capture(scan, &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("ARRAY "), std::string::npos) << out;
    EXPECT_NE(out.find("UUID=" + uuid), std::string::npos) << out;
  }
}

TEST(MdCreate, Refusals) {
  block_layer();
  temp_dir t;
  struct row {
    const char* layout;
    std::vector<int64_t> sectors;
    const char* err;
  };
  const row rows[] = {
      {"raid5_ls", {4096, 4096}, "RAID5 requires at least 3 disks"},
      {"raid6_ls", {4096, 4096, 4096}, "RAID6 requires at least 4 disks"},
      {"raid10", {4096, 4096, 4096}, "RAID10 requires even disks"},
      {"raid1", {2056}, "disk too small for metadata1.2 idx=0"},
      {"raid1", {2057}, nullptr},
      {"raid1", {4096}, nullptr},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.err != nullptr ? c.err : "accepted");
    std::vector<std::string> m;
    for (size_t i = 0; i < c.sectors.size(); i++) {
      m.push_back(t.sub("r" + std::to_string(i) + ".img"));
      make_file(m.back(), c.sectors[i] * 512);
    }
    std::string err;
    const bool ok = md_create(m, c.layout, 65536, &err);
    if (c.err == nullptr) {
      EXPECT_TRUE(ok) << err;
      opt_holder h(m, RAID_TYPE_MDADM);
      set_ptr r = h.open();
      ASSERT_TRUE(r) << h.msg();
      EXPECT_EQ(r->raid_blocks, static_cast<uint64_t>(c.sectors[0] - 2048));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(err, c.err);
    }
  }
  opt_holder none({}, RAID_TYPE_MDADM);
  EXPECT_EQ(mdadm_create(&none.opt), -1);
  EXPECT_EQ(none.msg(), "Disk count cannot be empty");
}

// An allocation that fails anywhere in a create (the members' paths and shown names, their
// opens, the members' list, the superblock buffer) fails the create with a status and keeps
// nothing: no exception leaves mdadm_create.
TEST(MdCreate, AllocationFailuresStayInside) {
  temp_dir t;
  const std::vector<std::string> m = members(t, 3, 4096 * 512);
  opt_holder h(m, RAID_TYPE_MDADM);
  ASSERT_EQ(raid_init_option("raid5_ls", &h.opt), 0);
  h.opt.ops = raid_ops{};  // the plain file opens: the walk stays in the create
  h.opt.disk_info = 1;
  bool silent = false;
  const uint64_t runs = alloc_fail_walk([&] {
    errp_clear(&h.err);
    const int rc = mdadm_create(&h.opt);
    silent = silent || (rc != 0 && h.err.code == 0);
    os_free(h.opt.disk_info_text);
    h.opt.disk_info_text = nullptr;
    return rc == 0;
  });
  EXPECT_GT(runs, 0u);
  EXPECT_FALSE(silent) << "a create failed without a status";
}

// A hand-made 0.90 superblock of a member (words as md lays them out on a little-endian host).
void put_sb0(std::vector<uint8_t>& img, int level, uint32_t size_kib, int ndisks, int role,
             uint32_t chunk_bytes, uint32_t uuid0) {
  const size_t off = img.size() / 65536 * 65536 - 65536;
  uint8_t* sb = img.data() + off;
  memset(sb, 0, 4096);
  pl_store_le32(sb + 0, MD_SB_MAGIC);
  pl_store_le32(sb + 4, 0);
  pl_store_le32(sb + 8, 90);
  pl_store_le32(sb + 20, uuid0);
  pl_store_le32(sb + 28, static_cast<uint32_t>(level));
  pl_store_le32(sb + 32, size_kib);
  pl_store_le32(sb + 40, static_cast<uint32_t>(ndisks));
  pl_store_le32(sb + 156, 5);
  pl_store_le32(sb + 260, chunk_bytes);
  pl_store_le32(sb + 3968, static_cast<uint32_t>(role));
  pl_store_le32(sb + 3980, static_cast<uint32_t>(role));
  pl_store_le32(sb + MD_SB0_OFF_CSUM, mdadm_sb0_csum(sb));
}

TEST(MdProbe, CandidatesAndTheirChecks) {
  // 0.90 alone: size in KiB, role from this member's descriptor.
  std::vector<uint8_t> img(4 << 20);
  put_sb0(img, 1, 1000, 2, 1, 0, 7);
  mdadm_probe p{};
  ASSERT_EQ(mdadm_probe_buf(img.data(), img.size(), &p), 0);
  EXPECT_EQ(p.meta, RAID_META_090);
  EXPECT_EQ(p.data_size, 2000u);
  EXPECT_EQ(p.role, 1);
  EXPECT_EQ(p.sb_offset, (4 << 20) - 65536);
  // A member number past the 27 descriptors of the 0.90 table refuses the superblock.
  {
    std::vector<uint8_t> v = img;
    uint8_t* sb = v.data() + p.sb_offset;
    pl_store_le32(sb + 3968, MD_SB0_DISKS);
    pl_store_le32(sb + MD_SB0_OFF_CSUM, mdadm_sb0_csum(sb));
    mdadm_probe q{};
    EXPECT_EQ(mdadm_probe_buf(v.data(), v.size(), &q), -1);
  }
  // A 1.2 superblock too: 1.2 is read first.
  uint8_t uuid[16] = {1};
  const mdadm_sb_param sp{1, 0, 128, 2, 0, 512, 6000, 1, uuid, uuid, 1};
  mdadm_build_sb12(&sp, img.data() + 4096);
  ASSERT_EQ(mdadm_probe_buf(img.data(), img.size(), &p), 0);
  EXPECT_EQ(p.meta, RAID_META_12);
  EXPECT_EQ(p.data_offset, 2048u);
  // Refused candidates fall through to the next (here the 0.90 superblock); a valid superblock
  // whose data area passes the member's end refuses the member (it was cut short).
  struct row {
    const char* what;
    size_t at;
    uint32_t value;
    bool recsum;
    int meta;  // what is read; 0: the member is refused
  };
  const row rows[] = {
      {"bad checksum", 4096 + 216, 0x12345678, false, RAID_META_090},
      {"raid disks 129", 4096 + 92, 129, true, RAID_META_090},
      {"chunk 0 on level 5", 4096 + 72, 5, true, RAID_META_090},  // chunk field 0 below
      {"role out of range", 4096 + 256, 7, true, RAID_META_090},
      {"data past the member", 4096 + 136, 0x7fffffff, true, 0},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> v = img;
    pl_store_le32(v.data() + c.at, c.value);
    if (strcmp(c.what, "chunk 0 on level 5") == 0) pl_store_le32(v.data() + 4096 + 88, 0);
    if (c.recsum) pl_store_le32(v.data() + 4096 + 216, mdadm_sb1_csum(v.data() + 4096));
    if (c.meta == 0) {
      EXPECT_EQ(mdadm_probe_buf(v.data(), v.size(), &p), -1);
      continue;
    }
    ASSERT_EQ(mdadm_probe_buf(v.data(), v.size(), &p), 0);
    EXPECT_EQ(p.meta, c.meta);
  }
  // 1.0 lies 8 to 12 KiB before the end on a 4 KiB boundary; 1.1 at the start.
  int64_t offs[4];
  mdadm_sb_offsets(1000 * 512, offs);
  EXPECT_EQ(offs[0], 4096);
  EXPECT_EQ(offs[1], 0);
  EXPECT_EQ(offs[2], (1000 - 16) / 8 * 8 * 512);
  EXPECT_EQ(offs[3], 458752 - 65536);
  mdadm_sb_offsets(4095, offs);
  EXPECT_EQ(offs[0], -1);
  EXPECT_EQ(offs[1], -1);
}

// The fuzz target's seeds: the valid superblocks are read, the hostile ones refused.
TEST(MdProbe, SeedCorpus) {
  const std::string dir =
      std::string(std::getenv("QV_SOURCE_DIR") != nullptr ? std::getenv("QV_SOURCE_DIR") : ".") +
      "/src/lib/libraid/corpus/mdadm_fuzz/";
  const std::pair<const char*, int> rows[] = {
      {"valid_12", RAID_META_12},   {"valid_11", RAID_META_11}, {"valid_10", RAID_META_10},
      {"valid_090", RAID_META_090}, {"chunk0_level5", 0},       {"raid_disks_129", 0},
      {"bad_checksum", 0},          {"role_past_disks", 0},     {"chunk0_090", 0},
  };
  for (const auto& [name, meta] : rows) {
    SCOPED_TRACE(name);
    const std::string in = qv_test::read_file(dir + name);
    ASSERT_EQ(in.size(), 4099u);
    const auto* d = reinterpret_cast<const uint8_t*>(in.data());
    std::vector<uint8_t> member(128 * 1024 + pl_load_le16(d) * 512);
    int64_t offs[4];
    mdadm_sb_offsets(static_cast<int64_t>(member.size()), offs);
    ASSERT_GE(offs[d[2]], 0);
    memcpy(member.data() + offs[d[2]], d + 3, 4096);
    mdadm_probe p{};
    const int rc = mdadm_probe_buf(member.data(), member.size(), &p);
    EXPECT_EQ(rc, meta == 0 ? -1 : 0);
    if (rc == 0) {
      EXPECT_EQ(p.meta, meta);
    }
  }
}

TEST(MdSet, MembersInAnyOrderAndTheirReconciliation) {
  block_layer();
  temp_dir t;
  auto m = members(t, 4, 4 << 20);
  auto other = members(t, 4, 4 << 20, "o");
  std::string err;
  ASSERT_TRUE(md_create(m, "raid5_ls", 65536, &err)) << err;
  ASSERT_TRUE(md_create(other, "raid5_ls", 65536, &err)) << err;
  std::vector<uint8_t> data;
  {
    opt_holder h(m, RAID_TYPE_MDADM);
    set_ptr r = h.open();
    ASSERT_TRUE(r) << h.msg();
    data = random_bytes(static_cast<size_t>(raid_size(r.get())), 3);
    ASSERT_EQ(raid_pwrite(r.get(), data.data(), data.size(), 0), static_cast<int64_t>(data.size()));
  }
  {
    // Listed out of role order: the roles in the superblocks put the members in place.
    opt_holder h({m[2], m[0], m[3], m[1]}, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
    set_ptr r = h.open();
    ASSERT_TRUE(r) << h.msg();
    EXPECT_EQ(r->map[0], 1);
    EXPECT_EQ(r->map[2], 0);
    EXPECT_TRUE(read_all(r.get()) == data);
  }
  struct row {
    const char* what;
    std::vector<std::string> list;
    std::string err;
  };
  // A copy of a member claims the same role from another file.
  const std::string copy = t.sub("copy.img");
  ASSERT_TRUE(qv_test::write_file(copy, qv_test::read_file(m[2])));
  const row rows[] = {
      {"a member of another array", {m[0], m[1], other[2], m[3]}, "mdadm set uuid not match"},
      {"one member twice", {m[0], m[1], m[2], m[2]},
       "member [" + m[2] + "] is listed in slots 2 and 3"},
      {"a role twice", {m[0], m[1], m[2], copy}, "mdadm role 2 claimed by idx=2 and idx=3"},
      {"two roles missing", {m[0], m[1]}, "missing disks=2 exceeds limit=1 for raid5"},
      {"no member but placeholders", {RAID_MISSING_SLOT, RAID_MISSING_SLOT},
       "no mdadm member listed: every slot is raid://slot/missing"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    opt_holder h(c.list, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
    EXPECT_FALSE(h.open());
    EXPECT_EQ(h.msg(), c.err);
  }
  // A placeholder in any slot, the first included, is a member left out: the superblocks of the
  // members listed give the set, which reads degraded.
  for (const int gone : {0, 2}) {
    SCOPED_TRACE(gone);
    std::vector<std::string> list = {m[0], m[1], m[2], m[3]};
    list[static_cast<size_t>(gone)] = RAID_MISSING_SLOT;
    opt_holder h(list, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
    set_ptr r = h.open();
    ASSERT_TRUE(r) << h.msg();
    EXPECT_EQ(r->map[gone], -1);
    EXPECT_TRUE(read_all(r.get()) == data);
  }
  // A member that missed writes (lower events count) is left out: the set reads degraded, and a
  // newer copy of its role wins over it.
  const std::string stale = t.sub("stale.img");
  ASSERT_EQ(std::rename(m[1].c_str(), stale.c_str()), 0);
  ASSERT_TRUE(qv_test::write_file(m[1], qv_test::read_file(stale)));
  {
    std::string s = qv_test::read_file(stale);
    auto* sb = reinterpret_cast<uint8_t*>(s.data()) + 4096;
    pl_store_le64(sb + 200, 0);
    pl_store_le32(sb + 216, mdadm_sb1_csum(sb));
    // Its blocks are wrong too, as a stale member's are.
    memset(s.data() + 2048 * 512, 0x5a, 1 << 20);
    ASSERT_TRUE(qv_test::write_file(stale, s));
  }
  // A member being rebuilt is left out too; a set in the middle of a reshape is refused.
  for (const uint32_t feature : {MD_FEATURE_RECOVERY_OFFSET, MD_FEATURE_RESHAPE_ACTIVE}) {
    SCOPED_TRACE(feature);
    const std::string keep = qv_test::read_file(m[2]);
    std::string s = keep;
    auto* sb = reinterpret_cast<uint8_t*>(s.data()) + 4096;
    pl_store_le32(sb + 8, feature);
    pl_store_le32(sb + 216, mdadm_sb1_csum(sb));
    ASSERT_TRUE(qv_test::write_file(m[2], s));
    opt_holder h({m[0], m[1], m[2], m[3]}, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
    set_ptr r = h.open();
    if (feature == MD_FEATURE_RESHAPE_ACTIVE) {
      EXPECT_FALSE(r);
      EXPECT_EQ(h.msg(), "invalid mdadm superblock (support: 0.90, 1.0, 1.1, 1.2)");
    } else {
      ASSERT_TRUE(r) << h.msg();
      EXPECT_EQ(r->map[2], -1);
      EXPECT_TRUE(read_all(r.get()) == data);
    }
    ASSERT_TRUE(qv_test::write_file(m[2], keep));
  }
  for (const auto& list : {std::vector<std::string>{m[0], stale, m[2], m[3]},
                           std::vector<std::string>{m[0], stale, m[2], m[3], m[1]}}) {
    SCOPED_TRACE(list.size());
    opt_holder h(list, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
    set_ptr r = h.open();
    ASSERT_TRUE(r) << h.msg();
    EXPECT_EQ(r->map[1], list.size() == 4 ? -1 : 4);
    EXPECT_TRUE(read_all(r.get()) == data);
  }
}

// md sets built by hand: superblocks written with chosen data sizes and layouts.
// The size field is the smallest data size on every member, as one array's superblocks agree.
void hand_made(const std::vector<std::string>& m, int level, int layout, int chunk,
               const std::vector<uint64_t>& data) {
  uint8_t uuid[16] = {9, 9, 9};
  const uint64_t smallest = *std::min_element(data.begin(), data.end());
  for (size_t i = 0; i < m.size(); i++) {
    uint8_t dev[16] = {static_cast<uint8_t>(i)};
    const mdadm_sb_param p{level,
                           layout,
                           chunk,
                           static_cast<int32_t>(m.size()),
                           static_cast<int32_t>(i),
                           512,
                           data[i],
                           1,
                           uuid,
                           dev,
                           1};
    std::vector<uint8_t> sb(4096);
    mdadm_build_sb12(&p, sb.data());
    pl_store_le64(sb.data() + 80, smallest);
    pl_store_le32(sb.data() + 216, mdadm_sb1_csum(sb.data()));
    std::string img = qv_test::read_file(m[i]);
    memcpy(img.data() + 4096, sb.data(), 4096);
    ASSERT_TRUE(qv_test::write_file(m[i], img));
  }
}

TEST(MdSet, ZonesChunksAndLayoutsAgainstTheAssembler) {
  block_layer();
  struct row {
    const char* what;
    int level, layout, chunk, n;
    std::vector<uint64_t> data;
    const char* err;
  };
  const row rows[] = {
      {"level 0, unequal members, layout 1", 0, 1, 16, 3, {2000, 1000, 1500}, nullptr},
      {"level 0, unequal members, layout 2", 0, 2, 16, 3, {2000, 1000, 1500}, nullptr},
      {"level 0, unequal members, layout 0",
       0,
       0,
       16,
       3,
       {2000, 1000, 1500},
       "raid0 members of unequal size need md layout 1 or 2 (found 0)"},
      {"level 0, chunk 0",
       0,
       0,
       0,
       2,
       {2000, 2000},
       "invalid mdadm superblock (support: 0.90, 1.0, 1.1, 1.2)"},
      {"linear, unequal members", -1, 0, 8, 3, {2000, 1001, 1500}, nullptr},
      {"level 10 near=2, chunk 64K", 10, 0x102, 128, 4, {2000, 2000, 2000, 2000}, nullptr},
      {"level 10 far=2",
       10,
       0x201,
       128,
       4,
       {2000, 2000, 2000, 2000},
       "raid10 layout 513 (0x201) is not supported"},
      {"level 10 layout 0",
       10,
       0,
       128,
       4,
       {2000, 2000, 2000, 2000},
       "raid10 layout 0 (0x0) is not supported"},
      {"level 6 layout 18", 6, 18, 16, 5, {2000, 2000, 2000, 2000, 2000}, nullptr},
      {"level 6 layout 5",
       6,
       5,
       16,
       5,
       {2000, 2000, 2000, 2000, 2000},
       "raid6 layout 5 (0x5) is not supported"},
      {"level 5 layout 4",
       5,
       4,
       16,
       4,
       {2000, 2000, 2000, 2000},
       "raid5 layout 4 (0x4) is not supported"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    temp_dir t;
    auto m = members(t, c.n, 2 << 20);
    for (size_t i = 0; i < m.size(); i++) {
      const auto v = random_bytes(2 << 20, 50 + static_cast<unsigned>(i));
      ASSERT_TRUE(qv_test::write_file(m[i], std::string(v.begin(), v.end())));
    }
    hand_made(m, c.level, c.layout, c.chunk, c.data);
    opt_holder h(m, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
    set_ptr r = h.open();
    if (c.err != nullptr) {
      EXPECT_FALSE(r);
      EXPECT_EQ(h.msg(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << h.msg();
    const auto ours = read_all(r.get());
    ASSERT_FALSE(ours.empty()) << h.msg();
    const auto theirs = assembled(r.get(), t);
    EXPECT_EQ(ours.size(), theirs.size());
    EXPECT_TRUE(ours == theirs);
  }
}

TEST(MdSet, ParityAfterWritesMatchesMdsLayoutDescription) {
  block_layer();
  struct row {
    const char* layout;
    int md_layout;
    int n;
  };
  const row rows[] = {
      {"raid4", 0, 4},    {"raid5_ls", 2, 4}, {"raid5_la", 0, 4}, {"raid5_ra", 1, 5},
      {"raid5_rs", 3, 4}, {"raid6_ls", 2, 5}, {"raid6_la", 0, 5}, {"raid6_ra", 1, 6},
      {"raid6_rs", 3, 5}, {nullptr, 16, 5},   {nullptr, 17, 5},   {nullptr, 18, 6},
      {nullptr, 19, 5},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.layout != nullptr ? c.layout : std::to_string(c.md_layout).c_str());
    temp_dir t;
    // Zeroed members hold valid parity (as after a first sync); the whole set is then written
    // by read-modify-write in pieces that cross chunks and stripes.
    auto m = members(t, c.n, (1 << 20) + 2048 * 512);
    int level = 6;
    if (c.layout != nullptr) {
      std::string err;
      ASSERT_TRUE(md_create(m, c.layout, 4096, &err)) << err;
      level = c.layout[4] - '0';
    } else {
      hand_made(m, 6, c.md_layout, 8, std::vector<uint64_t>(m.size(), 2048));
    }
    opt_holder h(m, RAID_TYPE_MDADM);
    set_ptr r = h.open();
    ASSERT_TRUE(r) << h.msg();
    const int64_t size = raid_size(r.get());
    const auto data = random_bytes(static_cast<size_t>(size), 11);
    for (int64_t off = 0; off < size;) {
      const int64_t len = std::min<int64_t>(size - off, 5 * 1024 + 512);
      ASSERT_EQ(raid_pwrite(r.get(), data.data() + off, static_cast<size_t>(len), off), len);
      off += len;
    }
    const int64_t stripes = static_cast<int64_t>(r->disk_blocks[0]) / r->chunk;
    std::vector<std::string> args{qv_test::python3(),
                                  tool("md_parity_check.py"),
                                  std::to_string(level),
                                  std::to_string(r->layout),
                                  std::to_string(r->chunk * 512),
                                  std::to_string(r->data_offset[0] * 512),
                                  std::to_string(stripes)};
    for (int i = 0; i < r->ndisks; i++) args.push_back(r->paths[r->map[i]]);
    int st = -1;
    const std::string out = run_capture(args, &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("mismatches=0"), std::string::npos) << out;
    EXPECT_TRUE(read_all(r.get()) == data);
    EXPECT_TRUE(assembled(r.get(), t) == data);
  }
}

}  // namespace

namespace {

// Arrays that Linux's md driver built (tests/tools/md_linux_images.sh made the archives in a
// virtual machine): every set reads back the pattern written through /dev/md0, at the size the
// kernel gave it; degraded sets read it too; a stale member is left out and a member of another
// array refused.
struct linux_case {
  std::string name;
  int level = 0;
  int64_t size = 0;
  std::vector<std::string> files;
};

std::string pattern_block(int64_t k, bool second) {
  char b[520];
  if (second) {
    snprintf(b, sizeof(b), "%510lld!\n", static_cast<long long>(k));
  } else {
    snprintf(b, sizeof(b), "%511lld\n", static_cast<long long>(k));
  }
  return std::string(b, 512);
}

// The first block that differs from the pattern, or -1.
int64_t first_mismatch(const std::vector<uint8_t>& v, bool second) {
  for (size_t k = 0; k * 512 < v.size(); k++) {
    if (memcmp(v.data() + k * 512, pattern_block(static_cast<int64_t>(k), second).data(), 512) !=
        0) {
      return static_cast<int64_t>(k);
    }
  }
  return -1;
}

TEST(MdLinux, ArraysLinuxBuiltReadBackTheirPattern) {
  block_layer();
  temp_dir t, mirrors;
  ASSERT_TRUE(unpack_md_linux(t));
  ASSERT_TRUE(unpack_md_linux(mirrors, {}, "md_linux_mirrors.tar.xz"));
  std::vector<linux_case> cases;
  for (const temp_dir* d : {&t, &mirrors}) {
    std::istringstream in(qv_test::read_file(d->sub("MANIFEST")));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream w(line);
      linux_case c;
      std::string layout, meta, level, f;
      w >> c.name >> level >> layout >> meta >> c.size;
      c.level = level == "linear" ? -1 : std::stoi(level);
      while (w >> f) c.files.push_back(d->sub(f));
      cases.push_back(c);
    }
  }
  ASSERT_GE(cases.size(), 26u);
  std::map<std::string, linux_case> by_name;
  for (const linux_case& c : cases) {
    SCOPED_TRACE(c.name);
    by_name[c.name] = c;
    const bool stale = c.name == "r5_stale";
    {
      opt_holder h(c.files, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
      set_ptr r = h.open();
      ASSERT_TRUE(r) << h.msg();
      EXPECT_EQ(raid_size(r.get()), c.size);
      const auto v = read_all(r.get());
      ASSERT_EQ(static_cast<int64_t>(v.size()), c.size) << h.msg();
      EXPECT_EQ(first_mismatch(v, stale), -1);
      if (stale) {
        EXPECT_EQ(r->map[1], -1);
      }
      // md's own parity agrees with the recomputation the write tests trust.
      if (!stale && (c.level == 4 || c.level == 5 || c.level == 6)) {
        std::vector<std::string> args{qv_test::python3(),
                                      tool("md_parity_check.py"),
                                      std::to_string(c.level),
                                      std::to_string(r->layout),
                                      std::to_string(r->chunk * 512),
                                      std::to_string(r->data_offset[r->map[0]] * 512),
                                      std::to_string(r->disk_blocks[r->map[0]] / r->chunk)};
        for (int i = 0; i < r->ndisks; i++) args.push_back(r->paths[r->map[i]]);
        int pst = -1;
        const std::string out = run_capture(args, &pst);
        EXPECT_EQ(pst, 0) << out;
      }
    }
    const bool mirrored =
        c.level == 1 || c.level == 4 || c.level == 5 || c.level == 6 || c.level == 10;
    if (!mirrored || stale) continue;
    std::vector<std::string> degraded = c.files;
    degraded.erase(degraded.begin() + 1);
    opt_holder h(degraded, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
    set_ptr r = h.open();
    ASSERT_TRUE(r) << h.msg();
    EXPECT_EQ(first_mismatch(read_all(r.get()), false), -1);
  }
  // A member of another array with the same geometry.
  ASSERT_TRUE(by_name.count("r5_ls") && by_name.count("r5_stale"));
  std::vector<std::string> mixed = by_name["r5_ls"].files;
  mixed[2] = by_name["r5_stale"].files[2];
  opt_holder h(mixed, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
  EXPECT_FALSE(h.open());
  EXPECT_EQ(h.msg(), "mdadm set uuid not match");
}

}  // namespace

namespace {

// A 0.90 superblock is checked as md checks it: a checksum that does not match (compared folded to
// 16 bits, as md compares) refuses the superblock, so an events count raised without mending the
// checksum makes no other member stale; md's raid1 opens without the member whose superblock is
// refused only where that member is not listed. With the checksum mended, the raised count is
// trusted and member 0 left out as stale.
TEST(MdProbe, A090SuperblockIsCheckedByItsChecksum) {
  block_layer();
  temp_dir t;
  ASSERT_TRUE(unpack_md_linux(t, {"./r1_090.0.img", "./r1_090.1.img"}));
  struct row {
    const char* what;
    uint32_t csum_add;  // added to the mended checksum
    bool opens;
  };
  const row rows[] = {
      {"events raised, checksum mended", 0, true},
      {"events raised, checksum not mended", 0x5a5a, false},
      {"events raised, checksum off by a fold's carry only", 0xffff, true},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> m = {t.sub("r1_090.0.img"), t.sub("r1_090.1.img")};
    std::string img = qv_test::read_file(m[1]);
    const size_t at = img.size() / 65536 * 65536 - 65536;
    auto* sb = reinterpret_cast<uint8_t*>(img.data()) + at;
    const std::string kept = img;
    pl_store_le32(sb + MD_SB0_OFF_EVENTS_LO, pl_load_le32(sb + MD_SB0_OFF_EVENTS_LO) + 5);
    pl_store_le32(sb + MD_SB0_OFF_CSUM, mdadm_sb0_csum(sb) + c.csum_add);
    ASSERT_TRUE(qv_test::write_file(m[1], img));
    {
      opt_holder h(m, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
      set_ptr r = h.open();
      if (c.opens) {
        ASSERT_TRUE(r) << h.msg();
        EXPECT_EQ(r->map[0], -1) << "member 0 is stale";
        EXPECT_EQ(r->map[1], 1);
      } else {
        EXPECT_FALSE(r);
        EXPECT_EQ(h.msg(), "invalid mdadm superblock (support: 0.90, 1.0, 1.1, 1.2)");
      }
    }
    ASSERT_TRUE(qv_test::write_file(m[1], kept));
  }
}

}  // namespace

namespace {

struct record_case {
  const char* what;
  const char* linux_name;  // an array of the archive, or nullptr: created here
  const char* layout;      // created sets
  int n;
  int fail;  // the member whose data writes fail
};

// A member whose data writes fail in an md set written whole: the write answers all of it, and
// the members that remain carry the record as md leaves it once it failed and removed the member
// (mdadm: events two higher, the member failed; 0.90: one disk, active and working device fewer,
// one failed, the member's slot removed; nothing else of their superblocks changed), the failed
// member's superblock untouched.
// The members mdadm calls fresh assemble to what was written; so does the set opened again with
// the process's memory of the failure forgotten (as after a restart), which leaves the member
// out as stale. For 0.90, 1.0, 1.1 and 1.2 superblocks, the 0.90 and 1.x ones made by Linux.
TEST(MdRecord, AFailedMemberIsRecordedAsMdRecordsIt) {
  block_layer();
  temp_dir t;
  ASSERT_TRUE(unpack_md_linux(t));
  const record_case cases[] = {
      {"1.2 raid1 made here", nullptr, "raid1", 2, 0},
      {"1.2 raid5 made here", nullptr, "raid5_ls", 4, 2},
      {"1.2 raid10 made here", nullptr, "raid10", 4, 1},
      {"0.90 raid1 made by Linux", "r1_090", nullptr, 2, 1},
      {"1.0 raid5 made by Linux", "r5_10", nullptr, 4, 0},
      {"1.1 raid5 made by Linux", "r5_11", nullptr, 4, 3},
      {"0.90 raid10 made by Linux", "r10_090", nullptr, 4, 2},
  };
  int row = 0;
  for (const record_case& c : cases) {
    SCOPED_TRACE(c.what);
    raid_failed_forget_all();
    const std::string prefix = "row" + std::to_string(row++) + "_";
    std::vector<std::string> m = c.linux_name != nullptr
                                     ? copy_md_linux(t, c.linux_name, c.n, prefix, t)
                                     : members(t, c.n, 4 << 20, prefix);
    if (c.linux_name == nullptr) {
      std::string err;
      ASSERT_TRUE(md_create(m, c.layout, 65536, &err)) << err;
    }
    std::vector<std::string> before(static_cast<size_t>(c.n));
    std::vector<std::string> events(static_cast<size_t>(c.n));
    for (int i = 0; i < c.n; i++) {
      events[i] = md_examined(run_capture({"mdadm", "--examine", m[i]}), "Events");
    }
    std::vector<uint8_t> data;
    int meta = 0;
    int failed_role = -1;
    uint32_t failed_number = 0;
    std::vector<int64_t> sb_at(static_cast<size_t>(c.n));
    {
      opt_holder h(m, RAID_TYPE_MDADM);
      h.opt.ops = kFaultOps;
      set_ptr r = h.open();
      ASSERT_TRUE(r) << h.msg();
      meta = r->meta;
      failed_role = r->role_of[c.fail];
      failed_number = r->meta == RAID_META_090 ? static_cast<uint32_t>(failed_role)
                                                : r->dev_number[c.fail];
      for (int i = 0; i < c.n; i++) {
        sb_at[i] = r->sb_offset[i];
        before[i] = qv_test::read_file(m[i]).substr(static_cast<size_t>(sb_at[i]), MD_SB_SIZE);
      }
      // The data area only: the member's own superblock is not written (md leaves a failed
      // member's superblock as it is).
      set_faults({{m[c.fail], r->data_offset[c.fail] * 512, INT64_MAX}});
      data = random_bytes(static_cast<size_t>(raid_size(r.get())), 60 + row);
      EXPECT_EQ(raid_pwrite(r.get(), data.data(), data.size(), 0),
                static_cast<int64_t>(data.size()))
          << h.msg();
      EXPECT_EQ(r->fail[failed_role], -1);
      set_faults({});
    }
    std::vector<std::string> specs(static_cast<size_t>(c.n), "-");
    for (int i = 0; i < c.n; i++) {
      SCOPED_TRACE(i);
      const std::string out = run_capture({"mdadm", "--examine", m[i]});
      const std::string now = md_examined(out, "Events");
      if (i == c.fail) {
        EXPECT_EQ(now, events[i]);
        continue;
      }
      EXPECT_EQ(std::stoull(now.substr(now.find('.') + 1)),
                std::stoull(events[i].substr(events[i].find('.') + 1)) + MD_RECORD_EVENTS)
          << out;
      if (meta == RAID_META_090) {
        const std::string n = std::to_string(c.n - 1);
        EXPECT_EQ(md_examined(out, "Failed Devices"), "1") << out;
        EXPECT_EQ(md_examined(out, "Active Devices"), n) << out;
        EXPECT_EQ(md_examined(out, "Working Devices"), n) << out;
        EXPECT_EQ(md_examined(out, "Total Devices"), n) << out;
      } else {
        EXPECT_EQ(md_examined(out, "Array State")[static_cast<size_t>(failed_role)], '.') << out;
      }
      const std::string after =
          qv_test::read_file(m[i]).substr(static_cast<size_t>(sb_at[i]), MD_SB_SIZE);
      for (size_t at = 0; at < MD_SB_SIZE; at++) {
        if (after[at] != before[i][at]) {
          EXPECT_TRUE(may_change(meta, at, failed_number)) << "superblock byte " << at;
        }
      }
    }
    EXPECT_EQ(qv_test::read_file(m[c.fail]).substr(static_cast<size_t>(sb_at[c.fail]), MD_SB_SIZE),
              before[c.fail]);
    raid_failed_forget_all();
    opt_holder h(m, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
    set_ptr r = h.open();
    ASSERT_TRUE(r) << h.msg();
    EXPECT_EQ(r->map[failed_role], -1);
    EXPECT_TRUE(read_all(r.get()) == data);
    // The fresh members through the independent assembler.
    for (int i = 0; i < c.n; i++) {
      if (i == c.fail) continue;
      specs[i] = m[i] + ":" + std::to_string(r->data_offset[i] * 512) + ":" +
                 std::to_string(r->disk_blocks[i] * 512);
    }
    std::vector<std::string> args{
        qv_test::python3(),        tool("md_assemble.py"),         std::to_string(r->level),
        std::to_string(r->layout), std::to_string(r->chunk * 512), t.sub("fresh.bin")};
    // The assembler takes the members in role order.
    for (int role = 0; role < c.n; role++) {
      for (int i = 0; i < c.n; i++) {
        if ((i == c.fail && role == failed_role) || (i != c.fail && r->map[role] == i)) {
          args.push_back(specs[i]);
        }
      }
    }
    int st = -1;
    const std::string out = run_capture(args, &st);
    ASSERT_EQ(st, 0) << out;
    const std::string fresh = qv_test::read_file(t.sub("fresh.bin"));
    EXPECT_TRUE(fresh.size() >= data.size() && memcmp(fresh.data(), data.data(), data.size()) == 0);
  }
  raid_failed_forget_all();
}

// When the record cannot be written either (the superblock of the member that remains refuses
// it), the write answers that failure instead of success, and a parity stripe is put back: a
// raid1 answers -1 with the superblock's error; a raid5 whose write begins on member 1 (chunk 1
// of stripe 0, parity on member 2) answers -1 with every member as it was. While the record
// cannot be written, a later write elsewhere, the flush and the close answer its failure too;
// once the superblocks take it, the next write of the set records it first and lands.
TEST(MdRecord, AFailureThatCannotBeRecordedIsTheWritesAnswer) {
  block_layer();
  for (const char* layout : {"raid1", "raid5_ls"}) {
    SCOPED_TRACE(layout);
    raid_failed_forget_all();
    temp_dir t;
    const int n = layout[4] == '1' ? 2 : 3;
    auto m = members(t, n, 4 << 20);
    std::string err;
    ASSERT_TRUE(md_create(m, layout, 65536, &err)) << err;
    std::vector<std::string> kept;
    for (const std::string& f : m) kept.push_back(qv_test::read_file(f));
    opt_holder h(m, RAID_TYPE_MDADM);
    h.opt.ops = kFaultOps;
    set_ptr r = h.open();
    ASSERT_TRUE(r) << h.msg();
    // Member 1's data and member 0's superblock refuse writes.
    set_faults({{m[1], MD_SB12_DATA_OFFSET * 512, INT64_MAX},
                {m[0], MD_SB12_OFFSET, MD_SB12_OFFSET + 4096}});
    const auto data = random_bytes(64 << 10, 71);
    EXPECT_EQ(raid_pwrite(r.get(), data.data(), data.size(), n == 2 ? 0 : 64 << 10), -1);
    EXPECT_EQ(h.err.code, VERR_DISK_FULL);
    EXPECT_NE(h.msg().find("superblock write failed"), std::string::npos) << h.msg();
    const auto answers_the_record = [&](const char* what, bool failed) {
      EXPECT_TRUE(failed) << what;
      EXPECT_NE(h.msg().find("superblock write failed"), std::string::npos) << what << h.msg();
      h.err = pl_errp{};
    };
    h.err = pl_errp{};
    answers_the_record("a later write",
                       raid_pwrite(r.get(), data.data(), data.size(), 512 << 10) == -1);
    answers_the_record("the flush", raid_sync(r.get()) == -1);
    answers_the_record("the close", raid_close(r.release()) == -1);
    set_faults({});
    for (int i = 0; i < n; i++) {
      const std::string out = run_capture({"mdadm", "--examine", m[i]});
      EXPECT_EQ(md_examined(out, "Events"), "1") << i;
    }
    if (n == 3) {
      for (int i = 0; i < n; i++) EXPECT_TRUE(qv_test::read_file(m[i]) == kept[i]) << i;
    }
    opt_holder again(m, RAID_TYPE_MDADM);
    set_ptr s = again.open();
    ASSERT_TRUE(s) << again.msg();
    EXPECT_EQ(raid_pwrite(s.get(), data.data(), data.size(), 0), 64 << 10) << again.msg();
    s.reset();
    for (int i = 0; i < n; i++) {
      const std::string out = run_capture({"mdadm", "--examine", m[i]});
      if (i == 1) {
        EXPECT_EQ(md_examined(out, "Events"), "1") << out;
      } else {
        EXPECT_NE(md_examined(out, "Events"), "1") << out;
      }
    }
  }
  raid_failed_forget_all();
}

// Two handles fail two members of one raid1 of three at once. Handle a fails member 0 and its
// record waits for the superblocks, which the test holds (member 1's); meanwhile handle b writes,
// and member 1 fails its write. The records take turns in the set's record: whichever comes
// second decides from what the first entered, so member 0 is recorded on members 1 and 2 once,
// then member 1 on member 2 alone, and every failed member keeps its older events count: a
// restart assembles member 2 alone, with both writes.
TEST(MdRecord, RecordsOfTwoHandlesLeaveEveryFailedMemberStale) {
  block_layer();
  raid_failed_forget_all();
  temp_dir t;
  auto m = members(t, 3, 4 << 20);
  std::string err;
  ASSERT_TRUE(md_create(m, "raid1", 65536, &err)) << err;
  opt_holder ha(m, RAID_TYPE_MDADM), hb(m, RAID_TYPE_MDADM);
  ha.opt.ops = hb.opt.ops = kFaultOps;
  set_ptr a = ha.open(), b = hb.open();
  ASSERT_TRUE(a && b) << ha.msg() << hb.msg();
  const int64_t data_at = b->data_offset[0] * 512;
  const int64_t sb_at = b->ident_base[1] + b->sb_offset[1];
  const bd_order_range sb1{b->ident[1], sb_at, sb_at + static_cast<int64_t>(MD_SB_SIZE)};
  auto held = std::make_unique<qv::order_hold>(&sb1, 1);
  const auto first = random_bytes(4096, 74), second = random_bytes(4096, 75);
  int64_t a_wrote = 0, b_wrote = 0;
  set_faults({{m[0], data_at, INT64_MAX}});
  std::thread ta([&] { a_wrote = raid_pwrite(a.get(), first.data(), first.size(), 0); });
  // Until a has failed member 0 (its member closed): its record comes next, and waits for the
  // superblocks.
  const auto opened = [&](const std::string& path) {
    const qv::lock l(g_fault_mu);
    return std::count_if(g_fault_paths.begin(), g_fault_paths.end(),
                         [&](const auto& e) { return e.second == path; });
  };
  QV_ASSERT_EVENTUALLY(opened(m[0]) == 1);
  set_faults({{m[1], data_at, INT64_MAX}});
  std::thread tb([&] { b_wrote = raid_pwrite(b.get(), second.data(), second.size(), 65536); });
  held.reset();
  ta.join();
  tb.join();
  EXPECT_EQ(a_wrote, 4096) << ha.msg();
  EXPECT_EQ(b_wrote, 4096) << hb.msg();
  set_faults({});
  a.reset();
  b.reset();
  const char* events[] = {"1", "3", "5"};
  for (int i = 0; i < 3; i++) {
    const std::string out = run_capture({"mdadm", "--examine", m[i]});
    EXPECT_EQ(md_examined(out, "Events"), events[i]) << out;
  }
  raid_failed_forget_all();
  opt_holder h(m, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
  set_ptr r = h.open();
  ASSERT_TRUE(r) << h.msg();
  EXPECT_EQ(r->map[0], -1);  // role i is member i's
  EXPECT_EQ(r->map[1], -1);
  EXPECT_EQ(r->map[2], 2);
  std::vector<uint8_t> back(4096);
  ASSERT_EQ(raid_pread(r.get(), back.data(), back.size(), 0), 4096) << h.msg();
  EXPECT_EQ(back, first);
  ASSERT_EQ(raid_pread(r.get(), back.data(), back.size(), 65536), 4096) << h.msg();
  EXPECT_EQ(back, second);
  raid_failed_forget_all();
}

// A member the process failed for every handle is not brought back by disk_array_recover_disk:
// another handle may have written its copies without it since.
TEST(MdRecord, AMemberFailedForEveryHandleIsNotRecovered) {
  block_layer();
  raid_failed_forget_all();
  temp_dir t;
  auto m = members(t, 2, 4 << 20);
  std::string err;
  ASSERT_TRUE(md_create(m, "raid1", 65536, &err)) << err;
  opt_holder h(m, RAID_TYPE_MDADM);
  h.opt.ops = kFaultOps;
  set_ptr r = h.open();
  ASSERT_TRUE(r) << h.msg();
  set_faults({{m[1], r->data_offset[1] * 512, INT64_MAX}});
  const auto data = random_bytes(4096, 77);
  EXPECT_EQ(raid_pwrite(r.get(), data.data(), data.size(), 0), 4096) << h.msg();
  set_faults({});
  ASSERT_TRUE(raid_failed_has(r.get(), 1));
  EXPECT_EQ(disk_array_recover_disk(r.get(), 1), -1);
  EXPECT_NE(h.msg().find("failed for every handle"), std::string::npos) << h.msg();
  EXPECT_EQ(r->fail[r->role_of[1]], -1);
  EXPECT_EQ(r->disks[1], nullptr);
  raid_failed_forget_all();
}

// A superblock whose role table has no place for the failed member's number (1.x: a max_dev at
// or below it) cannot take the record. That is no fault of its member, which stays in the set:
// nothing is written, and the write answers the failure.
TEST(MdRecord, ASuperblockWithNoPlaceForTheRecordBlamesNoMember) {
  block_layer();
  raid_failed_forget_all();
  temp_dir t;
  auto m = members(t, 3, 4 << 20);
  std::string err;
  ASSERT_TRUE(md_create(m, "raid1", 65536, &err)) << err;
  // Member 0's table holds the roles of members 0 and 1 only.
  std::string img = qv_test::read_file(m[0]);
  auto* sb = reinterpret_cast<uint8_t*>(img.data()) + MD_SB12_OFFSET;
  pl_store_le32(sb + MD_SB1_OFF_MAX_DEV, 2);
  pl_store_le32(sb + MD_SB1_OFF_CSUM, mdadm_sb1_csum(sb));
  ASSERT_TRUE(qv_test::write_file(m[0], img));
  opt_holder h(m, RAID_TYPE_MDADM);
  h.opt.ops = kFaultOps;
  set_ptr r = h.open();
  ASSERT_TRUE(r) << h.msg();
  ASSERT_EQ(r->dev_number[2], 2u);
  set_faults({{m[2], r->data_offset[2] * 512, INT64_MAX}});
  const auto data = random_bytes(4096, 76);
  EXPECT_EQ(raid_pwrite(r.get(), data.data(), data.size(), 0), -1);
  EXPECT_NE(h.msg().find("has no place for a failed member's role"), std::string::npos)
      << h.msg();
  EXPECT_NE(r->fail[r->role_of[0]], -1);
  EXPECT_NE(r->fail[r->role_of[1]], -1);
  set_faults({});
  r.reset();
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(md_examined(run_capture({"mdadm", "--examine", m[i]}), "Events"), "1") << i;
  }
  raid_failed_forget_all();
}

}  // namespace
