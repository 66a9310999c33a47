// Tests of the allocation list (callbacks, walks that free, resizing, concurrent use), the
// allocator managers and the byte-stream queue.
#include "libpal/memory/lbuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libpal/memory/mem_alloc_mgr.h"
#include "libpal/memory/qbuf.h"
#include "support/log_capture.h"

namespace {

struct Counts {
  std::atomic<int> inits{0};
  std::atomic<int> exits{0};
};

void on_init(void*, void* user) { ++static_cast<Counts*>(user)->inits; }
void on_exit(void* item, void* user) {
  std::memset(item, 0xdd, 4);  // a destroyed item must no longer be visible to a walk
  ++static_cast<Counts*>(user)->exits;
}

struct LbufOwner {
  Counts counts;
  lbuf* b;
  explicit LbufOwner(uint64_t item_size = 0) {
    lbuf_param p{"test", on_init, on_exit, &counts, item_size};
    b = lbuf_init(&p);
  }
  ~LbufOwner() { lbuf_exit(b); }
};

TEST(Lbuf, WalkOldestFirstAndFreeDuringALockedWalk) {
  LbufOwner o;
  ASSERT_NE(o.b, nullptr);
  EXPECT_EQ(lbuf_count(o.b), 0u);
  lbuf_iter it;
  lbuf_iter_init(o.b, &it);
  EXPECT_EQ(lbuf_iter_next(&it), nullptr);
  lbuf_free_all(o.b);

  std::vector<void*> items;
  for (int i = 0; i < 3; ++i) items.push_back(lbuf_malloc0(o.b, 16));
  EXPECT_EQ(o.counts.inits.load(), 3);
  lbuf_lock(o.b);
  lbuf_iter_init(o.b, &it);
  std::vector<void*> seen;
  while (void* p = lbuf_iter_next(&it)) {
    seen.push_back(p);
    if (p == items[1]) lbuf_free(o.b, p);  // the holder frees the item it just received
  }
  lbuf_unlock(o.b);
  EXPECT_EQ(seen, items);
  EXPECT_EQ(lbuf_count(o.b), 2u);
  EXPECT_EQ(lbuf_contains(o.b, items[0]), 1);
  EXPECT_EQ(lbuf_contains(o.b, items[1]), 0);
  EXPECT_EQ(lbuf_contains(o.b, static_cast<char*>(items[0]) + 1), 0);
  lbuf_free(o.b, nullptr);
  lbuf_free_all(o.b);
  EXPECT_EQ(lbuf_count(o.b), 0u);
  EXPECT_EQ(o.counts.exits.load(), 3);
}

TEST(Lbuf, ReallocAndTextCopies) {
  LbufOwner o;
  auto* p = static_cast<char*>(lbuf_malloc(o.b, 8));
  std::memcpy(p, "abcdefg", 8);
  EXPECT_EQ(lbuf_realloc(o.b, p, 4), p);
  EXPECT_EQ(lbuf_realloc(o.b, p, 8), p);
  auto* q = static_cast<char*>(lbuf_realloc(o.b, p, 100));
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, p);
  EXPECT_STREQ(q, "abcdefg");
  EXPECT_EQ(o.counts.exits.load(), 1);  // the old item was released
  EXPECT_EQ(lbuf_count(o.b), 1u);
  EXPECT_EQ(lbuf_realloc(o.b, q, 0), nullptr);
  EXPECT_EQ(lbuf_count(o.b), 0u);
  EXPECT_NE(lbuf_realloc(o.b, nullptr, 5), nullptr);

  EXPECT_STREQ(lbuf_strndup(o.b, "abcdef", 3), "abc");
  EXPECT_STREQ(lbuf_strndup(o.b, "abcdef", 10), "abcdef");
  EXPECT_STREQ(lbuf_strdup(o.b, "xyz"), "xyz");
  EXPECT_STREQ(lbuf_asprintf(o.b, "%d-%s", 42, "x"), "42-x");
  EXPECT_EQ(lbuf_count(o.b), 5u);
  log_capture cap;
  EXPECT_EQ(lbuf_slab_malloc(o.b), nullptr);
  EXPECT_NE(cap.all().find("B->item_size != 0"), std::string::npos);
}

TEST(Lbuf, ConcurrentAllocFreeAgainstALockedSweep) {
  LbufOwner o(32);
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&] {
      while (!stop.load()) {
        void* p = lbuf_slab_malloc0(o.b);
        ASSERT_NE(p, nullptr);
        lbuf_free(o.b, p);
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    lbuf_lock(o.b);
    lbuf_iter it;
    lbuf_iter_init(o.b, &it);
    while (void* p = lbuf_iter_next(&it)) {
      uint32_t word;
      std::memcpy(&word, p, 4);
      ASSERT_NE(word, 0xddddddddu);  // never an item whose exit callback already ran
    }
    lbuf_unlock(o.b);
  }
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_EQ(lbuf_count(o.b), 0u);
  EXPECT_EQ(o.counts.inits.load(), o.counts.exits.load());
}

TEST(MemAllocMgr, SlabAndPoolManagers) {
  mem_alloc_mgr* slab = mem_slab_mgr_init(0, nullptr, 24);
  ASSERT_NE(slab, nullptr);
  auto* a = static_cast<uint8_t*>(mem_slab_mgr_alloc(slab));
  ASSERT_NE(a, nullptr);
  std::memset(a, 0xff, 24);
  mem_slab_mgr_free(slab, a);
  auto* z = static_cast<uint8_t*>(mem_slab_mgr_alloc0(slab));
  for (int i = 0; i < 24; ++i) ASSERT_EQ(z[i], 0);
  (void)mem_slab_mgr_alloc(slab);
  EXPECT_EQ(lbuf_count(slab->lb), 2u);
  mem_slab_mgr_clear(slab);
  EXPECT_EQ(lbuf_count(slab->lb), 0u);
  (void)mem_slab_mgr_alloc(slab);  // still allocated at exit: freed with the manager
  mem_slab_mgr_exit(slab);

  mem_alloc_mgr* pool = mem_pool_mgr_init(0, nullptr);
  ASSERT_NE(pool, nullptr);
  char* s = mem_pool_mgr_strdup(pool, "key");
  EXPECT_STREQ(s, "key");
  void* blk = mem_pool_mgr_alloc(pool, 1000);
  ASSERT_NE(blk, nullptr);
  mem_pool_mgr_free(pool, blk);
  EXPECT_EQ(lbuf_count(pool->lb), 1u);
  mem_pool_mgr_clear(pool);
  mem_pool_mgr_exit(pool);
}

TEST(MemAllocMgrDeath, UnknownKindStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(mem_pool_mgr_init(1, nullptr), "expr\\[0\\]: assert failed");
}

struct QbufOwner {
  qbuf* q;
  explicit QbufOwner(uint64_t cap = 0) : q(qbuf_init(cap)) {}
  ~QbufOwner() { (void)qbuf_exit(q); }
};

TEST(Qbuf, ChunkLargerThanTheBufferStaysPending) {
  QbufOwner o;
  std::vector<uint8_t> chunk(100, 0x42);
  ASSERT_EQ(qbuf_write(o.q, chunk.data(), chunk.size()), 0);
  uint8_t buf[100];
  log_capture cap;
  EXPECT_EQ(qbuf_read_chunk(o.q, buf, 50), 0);
  EXPECT_NE(cap.all().find("len=50 blen=100 len must >= blen"), std::string::npos);
  EXPECT_EQ(qbuf_empty(o.q), 1);  // the pending chunk is not counted
  EXPECT_EQ(qbuf_read_chunk(o.q, buf, 100), 100);
  EXPECT_EQ(buf[99], 0x42);
  EXPECT_EQ(qbuf_read_chunk(o.q, buf, 100), 0);
}

TEST(Qbuf, FramesMultiReadsAndTheCheckCallback) {
  // Room for chunks of 3, 5 and 1 bytes, each with its overhead.
  QbufOwner o(qbuf_chunk_cost(3) + qbuf_chunk_cost(5) + qbuf_chunk_cost(1));
  ASSERT_EQ(qbuf_write(o.q, "abc", 3), 0);
  ASSERT_EQ(qbuf_write(o.q, "defgh", 5), 0);
  EXPECT_EQ(qbuf_write(o.q, "ijk", 3), -1);  // 3 bytes and an overhead would pass the cap
  uint8_t buf[64];
  ASSERT_EQ(qbuf_read_frames(o.q, buf, sizeof buf), 4 + 3 + 4 + 5);
  uint32_t n;
  std::memcpy(&n, buf, 4);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::memcmp(buf + 4, "abc", 3), 0);
  std::memcpy(&n, buf + 7, 4);
  EXPECT_EQ(n, 5u);
  // Both chunks left: there is room again.
  ASSERT_EQ(qbuf_write(o.q, "0123456789", 10), 0);
  ASSERT_EQ(qbuf_read_chunk(o.q, buf, 10), 10);

  for (const char* s : {"on", "STOP", "thr"}) ASSERT_EQ(qbuf_write(o.q, s, std::strlen(s)), 0);
  uint8_t stop = 0;
  auto check = [](const void* d, uint32_t len) { return (len == 4 && std::memcmp(d, "STOP", 4) == 0) ? 1 : 0; };
  EXPECT_EQ(qbuf_mread_wait3(o.q, buf, sizeof buf, check, &stop, 0), 6);
  EXPECT_EQ(stop, 1);
  EXPECT_EQ(std::memcmp(buf, "onSTOP", 6), 0);
  EXPECT_EQ(qbuf_mread(o.q, buf, sizeof buf), 3);
}

TEST(Qbuf, TimeoutEofAndReset) {
  QbufOwner o;
  uint8_t buf[16];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(qbuf_mread_wait2(o.q, buf, sizeof buf, 30), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(25));
  qbuf_set_eof(o.q);
  EXPECT_EQ(qbuf_is_eof(o.q), 1);
  ASSERT_EQ(qbuf_write(o.q, "0123456789", 10), 0);
  log_capture cap;
  EXPECT_EQ(qbuf_read_chunk(o.q, buf, 4), 0);  // left pending
  ASSERT_EQ(qbuf_write(o.q, "x", 1), 0);
  EXPECT_EQ(qbuf_reset(o.q), 0);
  EXPECT_EQ(qbuf_is_eof(o.q), 0);
  EXPECT_EQ(qbuf_read_chunk(o.q, buf, sizeof buf), 0);
  ASSERT_EQ(qbuf_write(o.q, "after", 5), 0);
  EXPECT_EQ(qbuf_read_chunk(o.q, buf, sizeof buf), 5);
}

TEST(Qbuf, WriterAndReaderThreadsCarryTheWholeStream) {
  QbufOwner o;
  std::string sent;
  std::thread writer([&] {
    for (int i = 0; i < 3000; ++i) {
      std::string s = std::to_string(i) + ",";
      sent += s;
      ASSERT_EQ(qbuf_write(o.q, s.data(), s.size()), 0);
    }
    qbuf_set_eof(o.q);
  });
  std::string got;
  uint8_t buf[256];
  for (;;) {
    int64_t n = qbuf_mread_wait2(o.q, buf, sizeof buf, 20);
    ASSERT_GE(n, 0);
    got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    if (n == 0 && qbuf_is_eof(o.q) && qbuf_empty(o.q)) break;
  }
  writer.join();
  EXPECT_EQ(got, sent);
}

}  // namespace
