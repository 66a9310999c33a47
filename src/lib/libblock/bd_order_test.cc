// The process-wide order by identity: holders of overlapping ranges take turns (counted updates
// that a second writer in between would lose), also when each holds two storages named in
// opposite orders; holders of other ranges or other storages go on while one holds; a thread
// never waits for what it holds itself; and identities follow the storage, not the handle or
// the path (a link, a window, a loop device's number), while a memory disk orders nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libblock/bd_order.h"
#include "libblock/internal/bd_test_util.h"
#include "libpal/os/os_flags.h"
#include "support/fs_fixture.h"
#include "support/wait_until.h"

namespace {

const bd_ident kStoreA = bd_ident_of_name("test", "store A");
const bd_ident kStoreB = bd_ident_of_name("test", "store B");

// Each thread's ranges, by its number.
struct turn_case {
  const char* what;
  std::vector<bd_order_range> (*ranges)(int t);
};

// Threads hold their ranges and add one to a counter in two steps with a yield between, which
// loses updates unless no two of them are in between at once.
TEST(BdOrder, OverlappingHoldersTakeTurns) {
  const turn_case cases[] = {
      {"one storage, ranges of different lengths that share their first byte",
       [](int t) { return std::vector<bd_order_range>{{kStoreA, 0, 1 + 512 * t}}; }},
      {"ranges that meet only in the middle of one sector",
       [](int t) { return std::vector<bd_order_range>{{kStoreA, 4000 - t, 4097 + t}}; }},
      {"two storages held at once, named in opposite orders",
       [](int t) {
         return t % 2 == 0 ? std::vector<bd_order_range>{{kStoreA, 0, 512}, {kStoreB, 0, 512}}
                           : std::vector<bd_order_range>{{kStoreB, 0, 512}, {kStoreA, 0, 512}};
       }},
  };
  constexpr int kThreads = 4;
  constexpr int kRounds = 400;
  for (const turn_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> count{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        const std::vector<bd_order_range> r = c.ranges(t);
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; i++) {
          const qv::order_hold hold(r.data(), r.size());
          const int v = count.load(std::memory_order_relaxed);
          std::this_thread::yield();
          count.store(v + 1, std::memory_order_relaxed);
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(count.load(), kThreads * kRounds);
  }
}

// While one thread holds a range, and has held part of it again (as a layer below it does),
// other threads hold the bytes right after it, the same bytes of another storage, and the same
// bytes in a hold of no length or no identity. Each runs on a thread of its own that is left
// behind (detached, its ranges on the heap) should it wait.
TEST(BdOrder, OnlyAnotherThreadsOverlapWaits) {
  const bd_order_range mine{kStoreA, 0, 4096};
  struct probe {
    const char* what;
    std::vector<bd_order_range> ranges;
  };
  const probe others[] = {
      {"the next bytes", {{kStoreA, 4096, 8192}}},
      {"another storage", {{kStoreB, 0, 4096}}},
      {"no length", {{kStoreA, 100, 100}}},
      {"no identity", {{bd_ident{BD_IDENT_NONE, 0, 0}, 0, 4096}}},
  };
  std::atomic<bool> ready{false};
  std::atomic<bool> stop{false};
  std::atomic<int> nested{0};
  // The holder: holds mine, then part of it again, then waits to be told to stop.
  std::thread holder([&] {
    const qv::order_hold h(&mine, 1);
    ready = true;
    const bd_order_range again{kStoreA, 1024, 3072};
    const qv::order_hold h2(&again, 1);
    nested = 1;
    while (!stop) std::this_thread::yield();
  });
  QV_ASSERT_EVENTUALLY(ready.load());
  QV_EXPECT_EVENTUALLY(nested.load() == 1);
  for (const probe& p : others) {
    SCOPED_TRACE(p.what);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto ranges = std::make_shared<std::vector<bd_order_range>>(p.ranges);
    std::thread t([done, ranges] {
      const qv::order_hold h(ranges->data(), ranges->size());
      *done = true;
    });
    if (qv_test::wait_until([&] { return done->load(); })) {
      t.join();
    } else {
      ADD_FAILURE() << "waited for another thread's range";
      t.detach();
    }
  }
  stop = true;
  holder.join();
}

// A device's identity is its storage's: the same file through a link and through a window
// (which only moves the base), another file another; a memory disk orders nothing; a loop device
// is known by its device number, apart from the file behind it.
TEST(BdOrder, IdentityFollowsTheStorage) {
  bd_test::init();
  qv_test::temp_dir dir;
  ASSERT_TRUE(qv_test::write_file(dir.sub("a.img"), std::string(1 << 20, 'a')));
  ASSERT_TRUE(qv_test::write_file(dir.sub("b.img"), std::string(1 << 20, 'b')));
  ASSERT_EQ(symlink(dir.sub("a.img").c_str(), dir.sub("link.img").c_str()), 0);
  struct opened {
    bd_ident id{};
    int64_t base = -1;
  };
  const auto open = [](const std::string& path) {
    opened o;
    pl_errp e{};
    bd_dev* d = bd_open2(path.c_str(), OS_PF_RW | OS_PF_BDEV, &e);
    EXPECT_NE(d, nullptr) << path << ": " << e.msg;
    if (d != nullptr) {
      bd_order_ident(d, &o.id, &o.base);
      (void)bd_close(d);
    }
    return o;
  };
  const opened a = open(dir.sub("a.img"));
  EXPECT_EQ(a.id.kind, BD_IDENT_FILE);
  EXPECT_EQ(a.base, 0);
  const opened link = open(dir.sub("link.img"));
  EXPECT_TRUE(link.id == a.id);
  const opened window = open(dir.sub("a.img") + "?sector_offset=2");
  EXPECT_TRUE(window.id == a.id);
  EXPECT_EQ(window.base, 1024);
  EXPECT_FALSE(open(dir.sub("b.img")).id == a.id);
  EXPECT_EQ(open("dev://umem_disk/?size=1M").id.kind, BD_IDENT_NONE);
  EXPECT_FALSE(bd_ident_of_name("file", "x") == bd_ident_of_name("qvi", "x"));
  EXPECT_TRUE(bd_ident_of_name("file", "x") == bd_ident_of_name("file", "x"));

  bd_test::loop_dev loop(dir.sub("a.img"), 4096);
  if (!loop.ok()) GTEST_SKIP() << loop.reason();
  const opened l1 = open(loop.path());
  EXPECT_EQ(l1.id.kind, BD_IDENT_BDEV);
  EXPECT_TRUE(open(loop.path()).id == l1.id);
  EXPECT_FALSE(l1.id == a.id);
}

}  // namespace
