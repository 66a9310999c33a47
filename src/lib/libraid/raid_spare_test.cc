// A parity set spares a member whose reads fail as it spares one whose writes fail (as md fails a
// member whose reads it cannot correct, and goes on from the others): four handles writing while
// a member is lost under them refuse no write, close with 0, and leave the member recorded out.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libraid/raid_test_bed.h"
#include "libraid/raid_test_faults.h"

namespace raid_spare {

using namespace raid_test;
using qv_test::temp_dir;

// Four handles of every member of a parity set (raid5 and raid6; 1.2 superblocks made here, 0.90
// as md made them, its raid6 a raid5 of md's turned into one) each write 48 blocks of 4 KiB of
// their own, spread over the set. After the first handle's 12th write every read and write of
// member 1 fails, as those of a member whose server went away do (or, in a row of its own, every
// read of it, as a vanished device's do): the handle that meets it first,
// in a read of its old data or parity or in a write, fails it for every handle and records it,
// and the writes go on without it. No write is refused and every close answers 0; the other
// members' superblocks record member 1's role out, two events ahead of it; and the set opened
// afresh (the process's memory gone, as after a restart) leaves it out and reads every write.
TEST(RaidSpare, AParityMemberLostUnderFourWritersIsSparedAndRecorded) {
  block_layer();
  temp_dir t;
  ASSERT_TRUE(unpack_md_linux(t, {}));
  struct spare_case {
    const char* layout;  // made here with 1.2 superblocks; "" for the archive's 0.90 raid5
    int n;
    int as_level;   // the 0.90 raid5 turned into this level; 0 as it is
    bool vanished;  // member 1's reads fail as a vanished device's do, and only they
  };
  const spare_case cases[] = {{"raid5_ls", 4, 0, false},
                              {"raid6_ls", 5, 0, false},
                              {"", 4, 0, false},
                              {"", 4, 6, false},
                              {"raid5_ls", 4, 0, true}};
  constexpr int kWriters = 4;
  constexpr int kWrites = 48;
  constexpr int64_t kBlock = 4096;
  int row = 0;
  for (const spare_case& c : cases) {
    SCOPED_TRACE(std::string(c.layout[0] != '\0' ? c.layout : "r5_090") +
                 (c.as_level != 0 ? " as raid6" : "") + (c.vanished ? ", vanished" : ""));
    raid_failed_forget_all();
    const std::string tag = "s" + std::to_string(row++) + "_";
    std::vector<std::string> m;
    if (c.layout[0] != '\0') {
      m = members(t, c.n, 4 << 20, tag);
      std::string err;
      ASSERT_TRUE(md_create(m, c.layout, 65536, &err)) << err;
    } else {
      m = copy_md_linux(t, "r5_090", c.n, tag, t);
      if (c.as_level != 0) {
        for (const std::string& f : m) md090_as_level(f, c.as_level);
      }
    }
    std::vector<uint8_t> want;
    {
      opt_holder h(m, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
      set_ptr r = h.open();
      ASSERT_TRUE(r) << h.msg();
      want = read_all(r.get());
    }
    const int64_t stride = static_cast<int64_t>(want.size()) / (kWriters * kWrites) / kBlock * kBlock;
    ASSERT_GE(stride, kBlock);
    const uint64_t behind = probe_image(qv_test::read_file(m[1])).events;
    std::atomic<int> refused{0}, bad_closes{0};
    std::vector<std::vector<uint8_t>> wrote(kWriters * kWrites);
    // Every handle open before the member is lost.
    std::vector<std::unique_ptr<opt_holder>> opts;
    std::vector<set_ptr> sets;
    for (int w = 0; w < kWriters; w++) {
      opts.push_back(std::make_unique<opt_holder>(m, RAID_TYPE_MDADM));
      opts.back()->opt.ops = kFaultOps;
      sets.push_back(opts.back()->open());
      ASSERT_TRUE(sets.back()) << opts.back()->msg();
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) {
      writers.emplace_back([&, w] {
        set_ptr& r = sets[static_cast<size_t>(w)];
        for (int k = 0; k < kWrites; k++) {
          if (w == 0 && k == 12) {
            if (c.vanished) {
              set_read_faults({{m[1], 0, INT64_MAX}});
            } else {
              set_gone({m[1]});
            }
          }
          const int b = k * kWriters + w;
          const auto data = random_bytes(kBlock, 1000 * row + b);
          if (raid_pwrite(r.get(), data.data(), data.size(), b * stride) == kBlock) {
            wrote[b] = data;
          } else {
            refused++;
          }
        }
        if (raid_close(r.release()) != 0) bad_closes++;
      });
    }
    for (std::thread& x : writers) x.join();
    set_gone({});
    set_read_faults({});
    EXPECT_EQ(refused.load(), 0) << "writes refused after the member was lost";
    EXPECT_EQ(bad_closes.load(), 0);
    for (int i = 0; i < c.n; i++) {
      if (i == 1) continue;
      EXPECT_GE(probe_image(qv_test::read_file(m[i])).events, behind + MD_RECORD_EVENTS) << i;
    }
    for (size_t b = 0; b < wrote.size(); b++) {
      if (!wrote[b].empty()) std::copy(wrote[b].begin(), wrote[b].end(), want.begin() + b * stride);
    }
    raid_failed_forget_all();
    opt_holder h(m, RAID_TYPE_MDADM, OS_PF_BDEV | OS_PF_RO);
    set_ptr r = h.open();
    ASSERT_TRUE(r) << h.msg();
    EXPECT_EQ(r->map[1], -1) << "member 1 read again";
    EXPECT_TRUE(read_all(r.get()) == want) << "the acknowledged writes";
  }
  raid_failed_forget_all();
}

}  // namespace raid_spare
