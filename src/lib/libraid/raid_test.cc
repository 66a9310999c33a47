// RAID sets on member image files: the layout table, the placement of every level and layout as
// one table of cases, the GF(2^8) and XOR kernels against their reference forms, the open's
// limits, the member I/O in whole member sectors, vanished and failed members, and a differential
// run of every level against a shadow copy with degraded reads after.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "libconf/conf.h"
#include "libpal/comm/verrmsg.h"
#include "libraid/raid_test_bed.h"

namespace {

using namespace raid_test;
using qv_test::temp_dir;

TEST(RaidLayouts, NamesDescriptionsAndOptions) {
  pl_errp e{};
  raid_opt o{};
  o.errp = &e;
  ASSERT_EQ(raid_init_option("RAID5_LS", &o), 0);
  EXPECT_EQ(o.level, 5);
  EXPECT_EQ(o.layout, 2);
  EXPECT_STREQ(o.level_desc, "raid5_left-symmetric (default)");
  EXPECT_EQ(raid_init_option("raid5", &o), -1);
  EXPECT_STREQ(e.msg, "invalid raid option: [raid5]");
  EXPECT_EQ(o.level, -1);
  EXPECT_EQ(o.layout, 2);
  EXPECT_STREQ(raid_level_names(),
               "jbod|raid0|raid1|raid10|raid4|raid5_ls|raid5_la|raid5_ra|raid5_rs|raid6_ls|"
               "raid6_la|raid6_ra|raid6_rs");
  EXPECT_STREQ(raid_level_name("RAID6_right-asymmetric"), "raid6_ra");
  EXPECT_STREQ(raid_level_name("nothing"), "nothing");
  EXPECT_STREQ(raid_mdadm_meta_list(), "1.2");
}

// A set record with geometry only, for the placement functions.
raid_ctx geometry(int type, int level, int layout, int chunk, int n) {
  raid_ctx r;
  r.type = type;
  r.level = level;
  r.layout = layout;
  r.chunk = chunk;
  r.ndisks = n;
  for (int i = 0; i < RAID_MAX_DISKS; i++) r.map[i] = i < n ? i : -1;
  for (int i = 0; i < n; i++) r.disk_blocks[i] = INT64_C(1) << 40;
  return r;
}

TEST(RaidPlacement, EveryLevelAndLayout) {
  struct row {
    const char* what;
    int type, level, layout, chunk, n;
    int64_t x;
    int data, p, q, slot;
    int64_t block;
  };
  const int64_t big = (INT64_C(1) << 33) + 5;  // member blocks past 2^31
  const row rows[] = {
      {"L0 n3 c8: block 25 on member 0 row 1", 0, 0, 0, 8, 3, 25, 0, -1, -1, -1, 9},
      {"L10 raw: block 1 on pair 1", 0, 10, 0, 64, 4, 1, 2, 3, -1, -1, 0},
      {"L10 raw: block 3 on pair 1 row 1", 0, 10, 0, 64, 4, 3, 2, 3, -1, -1, 1},
      {"L10 md: block 3 in chunk 0", 1, 10, 0x102, 4, 4, 3, 0, 1, -1, -1, 3},
      {"L10 md: block 4 is chunk 1 on pair 1", 1, 10, 0x102, 4, 4, 4, 2, 3, -1, -1, 0},
      {"L10 md: block 13 is chunk 3 on pair 1 row 1", 1, 10, 0x102, 4, 4, 13, 2, 3, -1, -1, 5},
      {"L5 ls: blocks 0-1 on 0, P on 3", 0, 5, 2, 2, 4, 1, 0, 3, -1, -1, 1},
      {"L5 ls: blocks 6-7 on 3, P on 2", 0, 5, 2, 2, 4, 6, 3, 2, -1, -1, 2},
      {"L5 la: stripe 1 data 0", 0, 5, 0, 2, 4, 6, 0, 2, -1, -1, 2},
      {"L5 la: stripe 1 data 2 skips P", 0, 5, 0, 2, 4, 10, 3, 2, -1, -1, 2},
      {"L5 ra: stripe 1 P on 1", 0, 5, 1, 2, 4, 6, 0, 1, -1, -1, 2},
      {"L5 rs: stripe 1 data 0 after P", 0, 5, 3, 2, 4, 6, 2, 1, -1, -1, 2},
      {"L4: parity last", 0, 4, 0, 2, 4, 6, 0, 3, -1, -1, 2},
      {"L6 ls n5: stripe 0 data 0 on 1, P 4, Q 0", 0, 6, 2, 2, 5, 0, 1, 4, 0, 0, 0},
      {"L6 ls n5: stripe 0 data 2 on 3", 0, 6, 2, 2, 5, 4, 3, 4, 0, 2, 0},
      {"L6 Q-last ra n5: stripe 1 P 1, data 0", 0, 6, 17, 2, 5, 6, 0, 1, 4, 0, 2},
      {"L6 Q-last ra n5: stripe 1 data 1 on 2", 0, 6, 17, 2, 5, 8, 2, 1, 4, 1, 2},
      {"L6 la n5: stripe 2 data 0 is md slot 1", 0, 6, 0, 2, 5, 12, 0, 2, 3, 1, 4},
      {"L6 la n5: stripe 2 data 2 on 4 is md slot 0", 0, 6, 0, 2, 5, 16, 4, 2, 3, 0, 4},
      {"L6 Q-last ls n5: stripe 1 data 0 on 3 is md slot 2", 0, 6, 18, 2, 5, 6, 3, 2, 4, 2, 2},
      {"L6 Q-last ls n5: stripe 1 data 1 on 0 is md slot 0", 0, 6, 18, 2, 5, 8, 0, 2, 4, 0, 2},
      {"L5 la large", 0, 5, 0, 128, 4, big * 3, static_cast<int>((big * 3 / 128) % 3), -1, -1, -1,
       big * 3 / (128 * 3) * 128 + (big * 3) % 128},
      {"L6 rs large", 0, 6, 3, 128, 6, big * 4, -2, -1, -1, -1,
       big * 4 / (128 * 4) * 128 + (big * 4) % 128},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    raid_ctx r = geometry(c.type, c.level, c.layout, c.chunk, c.n);
    uint8_t buf[512];
    if (c.level == 0 || c.level == 10) {
      ASSERT_EQ(c.level == 0 ? raid0_map(&r, c.x, buf, 1) : raid10_map(&r, c.x, buf, 1), 1);
      EXPECT_EQ(r.plan[0].idx, c.data);
      EXPECT_EQ(r.plan[0].idx2, c.p);
      EXPECT_EQ(r.plan[0].block, c.block);
      continue;
    }
    raid_place pl{};
    ASSERT_EQ(c.level == 6 ? raid6_place(&r, c.x, &pl) : raid45_place(&r, c.x, c.level, &pl), 0);
    EXPECT_EQ(pl.block, c.block);
    if (c.data == -2) continue;  // large cases check the block only
    if (c.data >= 0 && c.p >= 0) {
      EXPECT_EQ(pl.data, c.data);
      EXPECT_EQ(pl.p, c.p);
    }
    if (c.level == 6) {
      EXPECT_EQ(pl.q, c.q);
      EXPECT_EQ(pl.slot, c.slot);
    }
  }
  // Whole requests: four single-block entries on raw level 10, two on a concatenation.
  raid_ctx r10 = geometry(0, 10, 0, 64, 4);
  std::vector<uint8_t> buf(64 * 512);
  ASSERT_EQ(raid10_map(&r10, 0, buf.data(), 4), 4);
  raid_ctx jb = geometry(0, 100, 0, 64, 2);
  jb.disk_blocks[0] = 100;
  jb.disk_blocks[1] = 50;
  ASSERT_EQ(jbod_map(&jb, 90, buf.data(), 20), 2);
  EXPECT_EQ(jb.plan[1].idx, 1);
  EXPECT_EQ(jb.plan[1].block, 0);
  EXPECT_EQ(jb.plan[1].count, 10);
  EXPECT_EQ(jb.plan[1].data, buf.data() + 10 * 512);
  pl_errp e{};
  jb.errp = &e;
  EXPECT_EQ(jbod_map(&jb, 140, buf.data(), 11), -1);
  // Level 6 layouts md places otherwise are refused, not guessed.
  for (int layout : {4, 5, 8, 9, 10, 20, 21}) EXPECT_FALSE(raid_layout_supported(6, layout));
  EXPECT_FALSE(raid_layout_supported(10, 0));
  EXPECT_FALSE(raid_layout_supported(10, 0x201));
}

TEST(RaidGf, FieldAndKernels) {
  EXPECT_EQ(gf256_mul(0x80, 2), 0x1d);
  EXPECT_EQ(gf256_mul(2, 2), 4);
  EXPECT_EQ(gf256_pow2(8), 0x1d);
  EXPECT_EQ(gf256_pow2(255), 1);
  for (size_t len : {0ul, 1ul, 7ul, 31ul, 32ul, 33ul, 512ul, 4099ul}) {
    SCOPED_TRACE(len);
    const auto src = random_bytes(len, 1);
    auto a = random_bytes(len, 2);
    auto b = a;
    raid_xor(a.data(), src.data(), len);
    raid_xor_bytes(b.data(), src.data(), len);
    EXPECT_EQ(a, b);
    for (int g : {0, 1, 2, 0x1d, 0x8e, 0xff}) {
      raid_gf_mul_xor(a.data(), src.data(), static_cast<uint8_t>(g), len);
      raid_gf_mul_xor_bytes(b.data(), src.data(), static_cast<uint8_t>(g), len);
      EXPECT_EQ(a, b) << g;
    }
  }
}

TEST(RaidOpen, LimitsAndDescriptions) {
  temp_dir t;
  auto m = members(t, 4, 1 << 20);
  {
    opt_holder h(m);
    ASSERT_EQ(raid_init_option("raid0", &h.opt), 0);
    h.opt.chunk = 100;
    set_ptr r = h.open();
    ASSERT_TRUE(r) << h.msg();
    EXPECT_EQ(r->chunk, 64);
    EXPECT_EQ(raid_size(r.get()), 4 << 20);
    char text[256];
    ASSERT_EQ(raid_info_text(r.get(), text, sizeof(text)), 0);
    EXPECT_STREQ(text, "raw raid0 chunk=32K disks=4");
  }
  struct row {
    const char* what;
    const char* layout;
    std::vector<int> missing;
    const char* err;  // nullptr: opens
  };
  const row rows[] = {
      {"level 1, all missing", "raid1", {0, 1, 2, 3}, "missing disks=4 exceeds limit=3 for raid1"},
      {"level 1, one left", "raid1", {0, 1, 2}, nullptr},
      {"level 10, pair 0 lost",
       "raid10",
       {0, 1},
       "raid10 degraded invalid, mirror pair 0 lost 2 disks"},
      {"level 10, one of each pair", "raid10", {0, 2}, nullptr},
      {"level 5, two missing", "raid5_ls", {1, 2}, "missing disks=2 exceeds limit=1 for raid5"},
      {"level 0, one missing", "raid0", {3}, "missing disks=1 exceeds limit=0 for raid0"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> list = m;
    for (int i : c.missing) list[i] = RAID_MISSING_SLOT;
    opt_holder h(list);
    ASSERT_EQ(raid_init_option(c.layout, &h.opt), 0);
    set_ptr r = h.open();
    if (c.err == nullptr) {
      EXPECT_TRUE(r) << h.msg();
    } else {
      EXPECT_FALSE(r);
      EXPECT_EQ(h.msg(), c.err);
    }
  }
  {
    opt_holder h({RAID_MISSING_SLOT});
    ASSERT_EQ(raid_init_option("raid1", &h.opt), 0);
    EXPECT_FALSE(h.open());
    EXPECT_EQ(h.msg(), "missing disks=1 exceeds limit=0 for raid1");
  }
  {
    opt_holder h({});
    EXPECT_FALSE(h.open());
    EXPECT_EQ(h.msg(), "no disk list");
  }
  {
    opt_holder h({m[0], m[1], m[2]});
    ASSERT_EQ(raid_init_option("raid10", &h.opt), 0);
    EXPECT_FALSE(h.open());
    EXPECT_EQ(h.msg(), "RAID10 requires even disks");
  }
  raid_ctx r = geometry(0, 10, 7, 64, 4);
  raid_info info{};
  ASSERT_EQ(raid_get_info(&r, &info), 0);
  EXPECT_STREQ(info.level, "raid10");
  r.level = 7;
  ASSERT_EQ(raid_get_info(&r, &info), 0);
  EXPECT_STREQ(info.level, "raidX");
}

TEST(RaidOpen, ProjectKeysAndRelativeMembers) {
  block_layer();
  temp_dir t;
  auto m = members(t, 3, 1 << 20);
  const std::string proj = t.sub("set.ini");
  pl_errp e{};
  char* disks[] = {const_cast<char*>(m[0].c_str()), const_cast<char*>(m[1].c_str()),
                   const_cast<char*>(m[2].c_str()), nullptr};
  ASSERT_EQ(raid_save_raw_conf(proj.c_str(), "raid5_la", "64K", disks, &e), 0) << e.msg;
  EXPECT_NE(qv_test::read_file(proj).find("0=m0.img"), std::string::npos)
      << qv_test::read_file(proj);
  conf_ptr conf(conf_load(proj.c_str()));
  ASSERT_TRUE(conf);
  set_ptr r(
      raid_project_open("raid_raw", conf.get(), proj.c_str(), OS_PF_BDEV | OS_PF_RO, nullptr, &e));
  ASSERT_TRUE(r) << e.msg;
  EXPECT_EQ(r->level, 5);
  EXPECT_EQ(r->layout, 0);
  EXPECT_EQ(r->chunk, 128);
  raid_opt o{};
  o.errp = &e;
  EXPECT_EQ(raid_load_conf(proj.c_str(), "raid_mdadm", &o), -1);
  EXPECT_EQ(e.code, -2);
  EXPECT_STREQ(e.msg, "Unsupported type=[raid_raw]");
  raid_opt_free(&o);
  set_ptr bad(raid_project_open("cache_wfile", conf.get(), proj.c_str(), OS_PF_BDEV, nullptr, &e));
  EXPECT_FALSE(bad);
  EXPECT_STREQ(e.msg, "unknown raid type [cache_wfile]");
}

// A member's key in a project's list is its slot: repeated placeholders stay where they stand,
// so a degraded set keeps its geometry and every member its place. Each set reads back what an
// independent placement of its level puts there (mirror halves hold the same bytes).
TEST(RaidOpen, ProjectListKeepsEverySlot) {
  block_layer();
  struct row {
    const char* what;
    const char* layout;
    int n;
    std::vector<int> missing;
    int64_t member;  // bytes
    const char* info;
  };
  const row rows[] = {
      {"raid10 of 4, slots 0 and 2 missing", "raid10", 4, {0, 2}, 128 << 10,
       "raw raid10 chunk=512K disks=4"},
      {"raid10 of 8, slots 0, 2 and 4 missing", "raid10", 8, {0, 2, 4}, 256 << 10,
       "raw raid10 chunk=512K disks=8"},
      {"raid1 of 3, slots 0 and 1 missing", "raid1", 3, {0, 1}, 64 << 10,
       "raw raid1 chunk=512K disks=3"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    temp_dir t;
    // Mirror pairs (raid10: 2k and 2k+1; raid1: all) carry the same bytes.
    std::vector<std::vector<uint8_t>> data;
    std::string list;
    for (int i = 0; i < c.n; i++) {
      const int copy = c.layout == std::string("raid1") ? 0 : i / 2;
      data.push_back(random_bytes(static_cast<size_t>(c.member), 40 + copy));
      const std::string name = "m" + std::to_string(i) + ".img";
      ASSERT_TRUE(qv_test::write_file(t.sub(name),
                                      std::string(data.back().begin(), data.back().end())));
      const bool gone = std::find(c.missing.begin(), c.missing.end(), i) != c.missing.end();
      list += std::to_string(i) + "=" + (gone ? RAID_MISSING_SLOT : name) + "\n";
    }
    const std::string proj = t.sub("set.qvi");
    ASSERT_TRUE(qv_test::write_file(proj, std::string("[base]\ntype=raid_raw\n\n[raid_conf]\ntype=") +
                                              c.layout + "\n\n[raid_dlist]\n" + list));
    conf_ptr conf(conf_load(proj.c_str()));
    ASSERT_TRUE(conf);
    pl_errp e{};
    set_ptr r(raid_project_open("raid_raw", conf.get(), proj.c_str(), OS_PF_BDEV | OS_PF_RO,
                                nullptr, &e));
    ASSERT_TRUE(r) << e.msg;
    char text[256];
    ASSERT_EQ(raid_info_text(r.get(), text, sizeof(text)), 0);
    EXPECT_STREQ(text, c.info);
    const int64_t blocks = c.member / 512;
    const bool mirror = c.layout == std::string("raid1");
    const int64_t size = mirror ? c.member : c.member * c.n / 2;
    ASSERT_EQ(raid_size(r.get()), size);
    std::vector<uint8_t> got(static_cast<size_t>(size)), want(static_cast<size_t>(size));
    for (int64_t x = 0; x < size / 512; x++) {
      // raid10 of raw sets: single blocks striped over the pairs.
      const int64_t p = c.n / 2;
      const int member = mirror ? c.n - 1 : static_cast<int>(2 * (x % p));
      const int64_t at = mirror ? x : x / p;
      ASSERT_LT(at, blocks);
      memcpy(want.data() + x * 512, data[member].data() + at * 512, 512);
    }
    ASSERT_EQ(raid_pread(r.get(), got.data(), got.size(), 0), size) << e.msg;
    EXPECT_TRUE(got == want);
  }
}

// A set with fewer members than its level needs, or one member path in two slots, is refused at
// the open with a text naming the level and the count, or the path; an md set is held to the
// same counts by its own creation.
TEST(RaidOpen, TooFewOrRepeatedMembersAreRefused) {
  temp_dir t;
  auto m = members(t, 4, 1 << 20);
  struct row {
    const char* what;
    const char* layout;
    std::vector<std::string> list;
    std::string err;
  };
  const std::string miss = RAID_MISSING_SLOT;
  const row rows[] = {
      {"raid6 of one", "raid6_ls", {m[0]}, "raid6 needs at least 4 disks, found 1"},
      {"raid6 of two", "raid6_ls", {m[0], m[1]}, "raid6 needs at least 4 disks, found 2"},
      {"raid6 of three", "raid6_ls", {m[0], m[1], m[2]}, "raid6 needs at least 4 disks, found 3"},
      {"raid5 of one", "raid5_ls", {m[0]}, "raid5 needs at least 2 disks, found 1"},
      {"raid4 of one", "raid4", {m[0]}, "raid4 needs at least 2 disks, found 1"},
      {"raid1 of placeholders only", "raid1", {miss, miss},
       "missing disks=2 exceeds limit=1 for raid1"},
      {"one path four times", "raid5_ls", {m[0], m[0], m[0], m[0]},
       "member [" + m[0] + "] is listed in slots 0 and 1"},
      {"one path twice, spelled apart", "raid0", {m[0], m[1], t.sub("./m1.img")},
       "member [" + m[1] + "] is listed in slots 1 and 2"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    opt_holder h(c.list);
    ASSERT_EQ(raid_init_option(c.layout, &h.opt), 0);
    set_ptr r = h.open();
    EXPECT_FALSE(r) << raid_size(r.get());
    EXPECT_EQ(h.msg(), c.err);
  }
  // The smallest sets each level takes still open.
  const struct {
    const char* layout;
    int n;
    int64_t size;
  } least[] = {{"raid5_ls", 2, 1 << 20}, {"raid6_ls", 4, 2 << 20}, {"raid1", 1, 1 << 20},
               {"jbod", 1, 1 << 20},     {"raid0", 1, 1 << 20}};
  for (const auto& c : least) {
    SCOPED_TRACE(c.layout);
    opt_holder h(std::vector<std::string>(m.begin(), m.begin() + c.n));
    ASSERT_EQ(raid_init_option(c.layout, &h.opt), 0);
    set_ptr r = h.open();
    ASSERT_TRUE(r) << h.msg();
    EXPECT_EQ(raid_size(r.get()), c.size);
  }
  // Creating superblocks twice on one member is refused before anything is written.
  std::string err;
  EXPECT_FALSE(md_create({m[0], m[1], m[0]}, "raid5_ls", 65536, &err));
  EXPECT_EQ(err, "member [" + m[0] + "] is listed in slots 0 and 2");
  EXPECT_EQ(qv_test::read_file(m[0]), std::string(1 << 20, '\0'));
}

// Member operations over memory with a chosen sector size, a log of the member calls and
// injected failures: the system's own seam for the member I/O.
struct mem_member {
  std::vector<uint8_t> data;
  uint32_t sector = 512;
  std::vector<std::pair<int64_t, size_t>> reads;
  int fail_read = 0;  // status the next reads fail with (0: none)
  int fail_write = 0;
  int fail_sync = 0;
  bool fail_close = false;
  std::function<void()> before_write;  // run once, at the next write, before it
  pl_errp err{};
};
std::map<std::string, mem_member*> g_mem;

const raid_ops kMemOps = {
    .open = [](const char* path, uint32_t, void*, pl_errp* errp) -> void* {
      auto it = g_mem.find(path);
      if (it == g_mem.end()) {
        ERRP_SET(errp, VERR_FILE_NOT_FOUND, "File not found.");
        return nullptr;
      }
      return it->second;
    },
    .close = [](void* d) { return static_cast<mem_member*>(d)->fail_close ? -1 : 0; },
    .last_error =
        [](void* d, pl_errp* errp) {
          errp_set_from(errp, &static_cast<mem_member*>(d)->err);
          return 0;
        },
    .get_info =
        [](void* d, os_file_info* info) {
          auto* m = static_cast<mem_member*>(d);
          info->size = static_cast<int64_t>(m->data.size());
          info->sector_size = m->sector;
          return 0;
        },
    .pwrite = [](void* d, const void* buf, size_t len, int64_t off) -> int64_t {
      auto* m = static_cast<mem_member*>(d);
      if (m->before_write) {
        const std::function<void()> run = std::move(m->before_write);
        m->before_write = nullptr;
        run();
      }
      if (m->fail_write != 0) {
        ERRP_SET(&m->err, m->fail_write, "write failed");
        return -1;
      }
      memcpy(m->data.data() + off, buf, len);
      return static_cast<int64_t>(len);
    },
    .pread = [](void* d, void* buf, size_t len, int64_t off) -> int64_t {
      auto* m = static_cast<mem_member*>(d);
      if (m->fail_read != 0) {
        ERRP_SET(&m->err, m->fail_read, "read failed");
        return -1;
      }
      m->reads.emplace_back(off, len);
      memcpy(buf, m->data.data() + off, len);
      return static_cast<int64_t>(len);
    },
    .fsync =
        [](void* d) {
          auto* m = static_cast<mem_member*>(d);
          if (m->fail_sync == 0) return 0;
          ERRP_SET(&m->err, m->fail_sync, "flush failed");
          return -1;
        },
};

struct mem_set {
  std::vector<mem_member> m;
  std::vector<std::string> names;
  mem_set(int n, size_t size, uint32_t sector = 512) : m(static_cast<size_t>(n)) {
    // Names of their own: a member this process failed stays failed by its name.
    static int sets = 0;
    const std::string dir = "/mem/" + std::to_string(sets++) + "/";
    for (int i = 0; i < n; i++) {
      m[i].data = random_bytes(size, 100 + i);
      m[i].sector = sector;
      names.push_back(dir + std::to_string(i));
      g_mem[names.back()] = &m[i];
    }
  }
  ~mem_set() {
    for (const auto& n : names) g_mem.erase(n);
  }
};

// The set of layout over memory members named in h (chunk in bytes, 0: the default); NULL with
// the reason in h's error record.
set_ptr open_mem(opt_holder& h, const char* layout, int32_t chunk = 0) {
  h.opt.ops = kMemOps;
  if (raid_init_option(layout, &h.opt) != 0) return nullptr;
  if (chunk != 0) h.opt.chunk = chunk;
  return h.open();
}

TEST(RaidMemberIo, WholeMemberSectors) {
  mem_set s(1, 1 << 16, 4096);
  opt_holder h(s.names);
  h.opt.ops = kMemOps;
  ASSERT_EQ(raid_init_option("jbod", &h.opt), 0);
  set_ptr r = h.open();
  ASSERT_TRUE(r) << h.msg();
  std::vector<uint8_t> buf(16 * 512);
  ASSERT_EQ(disk_array_read(r.get(), 0, 1, buf.data(), 2), 0);
  ASSERT_EQ(s.m[0].reads.size(), 1u);
  EXPECT_EQ(s.m[0].reads[0], (std::pair<int64_t, size_t>{0, 4096}));
  EXPECT_EQ(0, memcmp(buf.data(), s.m[0].data.data() + 512, 1024));
  s.m[0].reads.clear();
  ASSERT_EQ(disk_array_read(r.get(), 0, 4, buf.data(), 16), 0);
  ASSERT_EQ(s.m[0].reads.size(), 3u);  // head 4, middle 8, tail 4
  EXPECT_EQ(s.m[0].reads[0], (std::pair<int64_t, size_t>{0, 4096}));
  EXPECT_EQ(s.m[0].reads[1], (std::pair<int64_t, size_t>{4096, 4096}));
  EXPECT_EQ(s.m[0].reads[2], (std::pair<int64_t, size_t>{8192, 4096}));
  EXPECT_EQ(0, memcmp(buf.data(), s.m[0].data.data() + 2048, 16 * 512));
  const auto patch = random_bytes(3 * 512, 9);
  auto shadow = s.m[0].data;
  ASSERT_EQ(disk_array_write(r.get(), 0, 7, patch.data(), 3), 0);
  memcpy(shadow.data() + 7 * 512, patch.data(), patch.size());
  EXPECT_EQ(s.m[0].data, shadow);
}

TEST(RaidMemberIo, SectorSizesMustAgreeExceptForConcatenation) {
  mem_set s(2, 1 << 16);
  s.m[0].sector = 4096;
  for (const char* layout : {"jbod", "raid1"}) {
    SCOPED_TRACE(layout);
    opt_holder h(s.names);
    h.opt.ops = kMemOps;
    ASSERT_EQ(raid_init_option(layout, &h.opt), 0);
    set_ptr r = h.open();
    if (strcmp(layout, "jbod") == 0) {
      EXPECT_TRUE(r) << h.msg();
    } else {
      EXPECT_FALSE(r);
      EXPECT_EQ(h.msg(), "[" + s.names[1] + "] idx=1 sector_size mismatch: 4096 != 512");
    }
  }
}

TEST(RaidMemberIo, VanishedAndFailedMirrors) {
  mem_set s(2, 1 << 16);
  s.m[1].data = s.m[0].data;
  opt_holder h(s.names);
  set_ptr r = open_mem(h, "raid1");
  ASSERT_TRUE(r) << h.msg();
  // A member that reports "File not found." is closed and failed; the next member serves.
  s.m[0].fail_read = -102;
  std::vector<uint8_t> buf(4096);
  ASSERT_EQ(raid_pread(r.get(), buf.data(), buf.size(), 512), 4096);
  EXPECT_EQ(0, memcmp(buf.data(), s.m[1].data.data() + 512, 4096));
  EXPECT_EQ(r->fail[0], -1);
  EXPECT_EQ(r->disks[0], nullptr);
  ASSERT_EQ(disk_array_recover_disk(r.get(), 0), 0);
  EXPECT_EQ(r->fail[0], 0);
  s.m[0].fail_read = 0;
  // A write that reaches one mirror but not the other fails the other: its blocks are stale.
  s.m[0].fail_write = -100;
  const auto data = random_bytes(4096, 5);
  ASSERT_EQ(raid_pwrite(r.get(), data.data(), data.size(), 8192), 4096);
  EXPECT_EQ(r->fail[0], -1);
  ASSERT_EQ(raid_pread(r.get(), buf.data(), buf.size(), 8192), 4096);
  EXPECT_EQ(buf, data);
  // With every copy failing the write fails.
  s.m[1].fail_write = -100;
  EXPECT_EQ(raid_pwrite(r.get(), data.data(), data.size(), 0), -1);
}

TEST(RaidMemberIo, MirrorPairWriteFailureFailsTheMember) {
  mem_set s(4, 1 << 16);
  opt_holder h(s.names);
  set_ptr r = open_mem(h, "raid10");
  ASSERT_TRUE(r) << h.msg();
  s.m[2].fail_write = -100;
  const auto data = random_bytes(8192, 6);
  ASSERT_EQ(raid_pwrite(r.get(), data.data(), data.size(), 0), 8192);
  EXPECT_EQ(r->fail[2], -1);
  std::vector<uint8_t> buf(8192);
  ASSERT_EQ(raid_pread(r.get(), buf.data(), buf.size(), 0), 8192);
  EXPECT_EQ(buf, data);
}

// A member that fails a write is failed for every handle of the process: a second handle of the
// set, open before the write, reads the copy that took it from its next request on, and a third
// opened later never reads the member. Its failed flush fails it the same way; a failed close is
// the close's answer.
TEST(RaidFailure, AMemberFailedByOneHandleIsFailedForEvery) {
  raid_failed_forget_all();
  mem_set s(2, 1 << 16);
  s.m[1].data = s.m[0].data;
  opt_holder ha(s.names), hb(s.names);
  set_ptr a = open_mem(ha, "raid1"), b = open_mem(hb, "raid1");
  ASSERT_TRUE(a && b) << ha.msg() << hb.msg();
  s.m[0].fail_write = VERR_DISK_FULL;
  const auto data = random_bytes(4096, 21);
  ASSERT_EQ(raid_pwrite(a.get(), data.data(), data.size(), 0), 4096) << ha.msg();
  std::vector<uint8_t> buf(4096);
  ASSERT_EQ(raid_pread(b.get(), buf.data(), buf.size(), 0), 4096);
  EXPECT_EQ(buf, data);
  EXPECT_EQ(b->fail[0], -1);
  EXPECT_EQ(b->disks[0], nullptr);
  opt_holder hc(s.names);
  set_ptr c = open_mem(hc, "raid1");
  ASSERT_TRUE(c) << hc.msg();
  EXPECT_EQ(c->fail[0], -1);
  raid_failed_forget_all();

  mem_set f(3, 1 << 16);
  opt_holder hf(f.names);
  set_ptr r = open_mem(hf, "raid1");
  ASSERT_TRUE(r) << hf.msg();
  f.m[2].fail_sync = VERR_DEV_IO_ERROR;
  EXPECT_EQ(raid_sync(r.get()), -1);
  EXPECT_EQ(hf.err.code, VERR_DEV_IO_ERROR);
  EXPECT_EQ(r->fail[2], -1);
  // Every member failing its flush: none can be spared, the flush answers the failure.
  f.m[0].fail_sync = f.m[1].fail_sync = VERR_DEV_IO_ERROR;
  EXPECT_EQ(raid_sync(r.get()), -1);
  EXPECT_NE(r->fail[0], -1);
  EXPECT_NE(r->fail[1], -1);
  f.m[1].fail_close = true;
  EXPECT_EQ(raid_close(r.release()), -1);
  EXPECT_EQ(hf.msg(), "member [" + f.names[1] + "] idx=1: close failed");
  raid_failed_forget_all();
}

// A mirror write counts only copies that are still read. Handle b writes member 0, then member 1
// refuses it; meanwhile handle a's write failed member 0 for every handle. b cannot spare member
// 1 as well, and member 0 is no longer read: b's write landed nowhere that reads, and answers so;
// b reads what member 1 holds, as a does.
TEST(RaidFailure, AMirrorWriteCountsOnlyTheCopiesStillRead) {
  raid_failed_forget_all();
  mem_set s(2, 1 << 16);
  s.m[1].data = s.m[0].data;
  const std::vector<uint8_t> old = s.m[1].data;
  opt_holder ha(s.names), hb(s.names);
  set_ptr a = open_mem(ha, "raid1"), b = open_mem(hb, "raid1");
  ASSERT_TRUE(a && b) << ha.msg() << hb.msg();
  const auto theirs = random_bytes(4096, 23);
  int64_t a_wrote = 0;
  s.m[1].before_write = [&] {
    s.m[0].fail_write = VERR_DISK_FULL;
    a_wrote = raid_pwrite(a.get(), theirs.data(), theirs.size(), 32768);
    s.m[0].fail_write = 0;
    s.m[1].fail_write = VERR_DISK_FULL;
  };
  const auto mine = random_bytes(4096, 24);
  EXPECT_EQ(raid_pwrite(b.get(), mine.data(), mine.size(), 0), -1);
  EXPECT_EQ(hb.err.code, VERR_DISK_FULL) << hb.msg();
  EXPECT_EQ(a_wrote, 4096) << ha.msg();
  EXPECT_EQ(a->fail[0], -1);
  EXPECT_EQ(b->fail[0], -1);
  s.m[1].fail_write = 0;
  for (set_ptr* r : {&a, &b}) {
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(raid_pread(r->get(), back.data(), back.size(), 0), 4096);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), old.begin()));
    ASSERT_EQ(raid_pread(r->get(), back.data(), back.size(), 32768), 4096);
    EXPECT_EQ(back, theirs);
  }
  raid_failed_forget_all();
}

// A parity set spares one member: the write that it fails goes on degraded with the parity right.
// A second member failing in a later write cannot be spared: the write answers the blocks before
// the stripe where it failed and puts that stripe back, so every block, the failed member's
// included (rebuilt from parity), reads what the answers say was written.
TEST(RaidFailure, ParitySetSparesOneMemberAndStopsAtTheSecond) {
  for (const char* layout : {"raid5_ls", "raid6_ls"}) {
    SCOPED_TRACE(layout);
    raid_failed_forget_all();
    mem_set s(5, 64 << 10);
    for (mem_member& m : s.m) std::fill(m.data.begin(), m.data.end(), 0);
    opt_holder h(s.names);
    set_ptr r = open_mem(h, layout, 4096);
    ASSERT_TRUE(r) << h.msg();
    std::vector<uint8_t> shadow(static_cast<size_t>(raid_size(r.get())), 0);
    s.m[1].fail_write = VERR_DISK_FULL;
    const auto first = random_bytes(48 << 10, 31);
    ASSERT_EQ(raid_pwrite(r.get(), first.data(), first.size(), 0), 48 << 10) << h.msg();
    memcpy(shadow.data(), first.data(), first.size());
    EXPECT_EQ(r->fail[1], -1);
    s.m[3].fail_write = VERR_DISK_FULL;
    const auto second = random_bytes(96 << 10, 32);
    const int64_t got = raid_pwrite(r.get(), second.data(), second.size(), 4096);
    EXPECT_EQ(h.err.code, VERR_DISK_FULL);
    EXPECT_GT(got, 0);  // member 3's first chunk is not the write's first
    EXPECT_LT(got, static_cast<int64_t>(second.size()));
    EXPECT_NE(r->fail[3], -1);
    if (got > 0) memcpy(shadow.data() + 4096, second.data(), static_cast<size_t>(got));
    std::vector<uint8_t> back(shadow.size());
    ASSERT_EQ(raid_pread(r.get(), back.data(), back.size(), 0), static_cast<int64_t>(back.size()));
    EXPECT_TRUE(back == shadow) << "answered " << got;
  }
  raid_failed_forget_all();
}

// One level's differential run: random writes through the set against a shadow, the whole set
// read back, then the same reads with one member missing where the level allows it.
struct level_case {
  const char* layout;
  int n;
  int32_t chunk;
  int missing;  // member left out for the degraded reads; -1 none
};

void differential(const level_case& c, bool md) {
  SCOPED_TRACE(std::string(c.layout) + (md ? " md" : " raw"));
  temp_dir t;
  auto m = members(t, c.n, (2 << 20) + 3 * 4096);
  if (md) {
    std::string err;
    ASSERT_TRUE(md_create(m, c.layout, c.chunk, &err)) << err;
  }
  std::vector<uint8_t> shadow;
  {
    opt_holder h(m, md ? RAID_TYPE_MDADM : RAID_TYPE_RAW);
    if (!md) {
      ASSERT_EQ(raid_init_option(c.layout, &h.opt), 0);
      h.opt.chunk = c.chunk;
    }
    set_ptr r = h.open();
    ASSERT_TRUE(r) << h.msg();
    const int64_t size = raid_size(r.get());
    ASSERT_GT(size, 0);
    shadow.assign(static_cast<size_t>(size), 0);
    ASSERT_EQ(raid_pread(r.get(), shadow.data(), shadow.size(), 0), size) << h.msg();
    std::mt19937 rng(7);
    for (int i = 0; i < 24; i++) {
      const int64_t len = 1 + static_cast<int64_t>(rng() % 70000);
      const int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(size - len));
      const auto data = random_bytes(static_cast<size_t>(len), 1000 + i);
      ASSERT_EQ(raid_pwrite(r.get(), data.data(), data.size(), off), len) << h.msg();
      memcpy(shadow.data() + off, data.data(), data.size());
    }
    std::vector<uint8_t> back(shadow.size());
    ASSERT_EQ(raid_pread(r.get(), back.data(), back.size(), 0), size) << h.msg();
    ASSERT_TRUE(back == shadow);
    // Reads past the end are cut at it.
    EXPECT_EQ(raid_pread(r.get(), back.data(), 1024, size - 512), 512);
    EXPECT_EQ(raid_pread(r.get(), back.data(), 1024, size), 0);
    EXPECT_EQ(raid_sync(r.get()), 0);
  }
  if (c.missing < 0) return;
  std::vector<std::string> list = m;
  if (md) {
    list.erase(list.begin() + c.missing);
  } else {
    list[c.missing] = RAID_MISSING_SLOT;
  }
  opt_holder h(list, md ? RAID_TYPE_MDADM : RAID_TYPE_RAW, OS_PF_BDEV | OS_PF_RO);
  if (!md) {
    ASSERT_EQ(raid_init_option(c.layout, &h.opt), 0);
    h.opt.chunk = c.chunk;
  }
  set_ptr r = h.open();
  ASSERT_TRUE(r) << h.msg();
  std::vector<uint8_t> back(shadow.size());
  ASSERT_EQ(raid_pread(r.get(), back.data(), back.size(), 0), static_cast<int64_t>(back.size()))
      << h.msg();
  EXPECT_TRUE(back == shadow);
  if (c.layout[4] == '4' || c.layout[4] == '5' || c.layout[4] == '6') {
    EXPECT_EQ(raid_pwrite(r.get(), back.data(), 512, 0), -1);
    EXPECT_NE(h.msg().find("degraded write not supported, missing disks=1"), std::string::npos)
        << h.msg();
  }
}

const level_case kCases[] = {
    {"raid0", 3, 8192, -1},   {"raid1", 3, 65536, 0},   {"raid10", 4, 16384, 1},
    {"jbod", 3, 65536, -1},   {"raid4", 4, 8192, 2},    {"raid5_ls", 4, 8192, 1},
    {"raid5_la", 4, 8192, 0}, {"raid5_ra", 5, 4096, 3}, {"raid5_rs", 4, 16384, 2},
    {"raid6_ls", 5, 8192, 1}, {"raid6_la", 5, 8192, 4}, {"raid6_ra", 6, 4096, 2},
    {"raid6_rs", 5, 8192, 3},
};

// A request outside the set, or on a level no code serves, fails in either direction with the
// reason in the set's error record.
TEST(RaidIo, RefusedRequests) {
  raid_ctx r = geometry(0, 7, 0, 64, 2);
  pl_errp e{};
  r.errp = &e;
  r.raid_blocks = 100;
  uint8_t buf[1024] = {};
  EXPECT_EQ(raid_read(&r, 0, buf, 1), -1);
  EXPECT_STREQ(e.msg, "unknown raid level=7");
  e.msg[0] = 0;
  EXPECT_EQ(raid_write(&r, 0, 1, buf), -1);
  EXPECT_STREQ(e.msg, "unknown raid level=7");
  r.level = 0;
  EXPECT_EQ(raid_read(&r, 99, buf, 2), -1);
  EXPECT_STREQ(e.msg, "lba=99 count=2 beyond the set (100 blocks)");
  EXPECT_EQ(raid_write(&r, -1, 1, buf), -1);
  EXPECT_STREQ(e.msg, "lba=-1 count=1 beyond the set (100 blocks)");
}

TEST(RaidIo, DifferentialRaw) {
  for (const level_case& c : kCases) differential(c, false);
}

TEST(RaidIo, DifferentialMd) {
  for (const level_case& c : kCases) {
    // An md set's slot 0 gives the geometry: the degraded run leaves out another member.
    level_case k = c;
    if (k.missing == 0) k.missing = 1;
    differential(k, true);
  }
}

}  // namespace
