// Tests of the blocking queue: order across the producers' and consumer's lists, bounds,
// time-outs, removal and clearing in both node modes, and a many-producer hand-off.
#include "libpal/basic/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "libpal/env/malloc.h"
#include "support/time_bound.h"
#include "support/wait_until.h"

namespace {

using clk = std::chrono::steady_clock;

struct QueueOwner {
  queue* q;
  explicit QueueOwner(queue_param p) : q(queue_create(&p)) {}
  ~QueueOwner() {
    if (q != nullptr) (void)queue_close(q);
  }
};

void* item(uintptr_t v) { return reinterpret_cast<void*>(v); }

// A record for a non-allocating queue: its first word belongs to the queue while it is queued.
struct link_item {
  void* link;
  int value;
};

std::vector<uintptr_t> g_freed;
void record_free(void* user, void* it) {
  ++*static_cast<int*>(user);
  g_freed.push_back(reinterpret_cast<uintptr_t>(it));
}

TEST(Queue, OrderAcrossBothListsAndMarkerItem) {
  for (uint8_t not_alloc : {0, 1}) {
    SCOPED_TRACE(not_alloc);
    QueueOwner o({nullptr, 0, not_alloc, nullptr});
    ASSERT_NE(o.q, nullptr);
    link_item a{}, b{}, c{};
    void* one = not_alloc ? static_cast<void*>(&a) : item(1);
    void* two = not_alloc ? static_cast<void*>(&b) : item(2);
    void* three = not_alloc ? static_cast<void*>(&c) : item(static_cast<uintptr_t>(-1));
    ASSERT_EQ(queue_push_nowait(o.q, one), 0);
    ASSERT_EQ(queue_push_nowait(o.q, two), 0);
    EXPECT_EQ(queue_pop_nowait(o.q), one);
    ASSERT_EQ(queue_push_nowait(o.q, three), 0);
    EXPECT_EQ(queue_size(o.q), 2);
    EXPECT_EQ(queue_pop_nowait(o.q), two);
    EXPECT_EQ(queue_pop_nowait(o.q), three);
    EXPECT_EQ(queue_pop_nowait(o.q), nullptr);
    EXPECT_EQ(queue_empty(o.q), 1);
    EXPECT_EQ(queue_isfull(o.q), 0);
  }
}

TEST(Queue, NonAllocatingItemCarriesTheLink) {
  QueueOwner o({nullptr, 0, 1, nullptr});
  link_item a{item(0x1234), 1}, b{item(0x5678), 2};
  ASSERT_EQ(queue_push_nowait(o.q, &a), 0);
  EXPECT_EQ(a.link, nullptr);
  ASSERT_EQ(queue_push_nowait(o.q, &b), 0);
  EXPECT_EQ(a.link, &b);
  EXPECT_EQ(b.link, nullptr);
  EXPECT_EQ(b.value, 2);
  // Clearing a non-allocating queue frees nothing and calls nothing.
  EXPECT_EQ(queue_clear(o.q), 0);
  EXPECT_EQ(queue_size(o.q), 0);
  EXPECT_EQ(queue_pop_nowait(o.q), nullptr);
}

TEST(Queue, PopTimeouts) {
  QueueOwner o({nullptr, 0, 0, nullptr});
  auto t0 = clk::now();
  EXPECT_EQ(queue_pop_wait(o.q, 0), nullptr);
  EXPECT_EQ(queue_pop_wait(o.q, 50), nullptr);
  auto waited = clk::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(45));
  const double waited_ms = std::chrono::duration<double, std::milli>(waited).count();
  QV_EXPECT_TIME_WITHIN(waited_ms, qv_test::measured_sleep_ms(50));

  // -1 waits until an item arrives.
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(queue_push_nowait(o.q, item(7)), 0);
  });
  EXPECT_EQ(queue_pop_wait(o.q, -1), item(7));
  producer.join();
}

TEST(Queue, BoundedQueueRefusesAndWaitsForRoom) {
  QueueOwner o({nullptr, 2, 0, nullptr});
  ASSERT_EQ(queue_push_nowait(o.q, item(1)), 0);
  ASSERT_EQ(queue_push_nowait(o.q, item(2)), 0);
  EXPECT_EQ(queue_isfull(o.q), 1);
  EXPECT_LT(queue_push_nowait(o.q, item(3)), 0);
  EXPECT_EQ(queue_push_wait(o.q, item(3), 20), -2);
  EXPECT_EQ(queue_size(o.q), 2);
  EXPECT_EQ(queue_pop_nowait(o.q), item(1));
  EXPECT_EQ(queue_push_nowait(o.q, item(3)), 0);
  // A producer blocked on a full queue gets in when the consumer takes one.
  std::thread producer([&] { EXPECT_EQ(queue_push_wait(o.q, item(4), -1), 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(queue_pop_wait(o.q, qv_test::kWaitMs), item(2));
  producer.join();
  EXPECT_EQ(queue_pop_nowait(o.q), item(3));
  EXPECT_EQ(queue_pop_nowait(o.q), item(4));
}

TEST(Queue, DelAndClearCallTheFreeCallback) {
  int calls = 0;
  QueueOwner o({&calls, 0, 0, record_free});
  g_freed.clear();
  for (uintptr_t v = 1; v <= 3; ++v) ASSERT_EQ(queue_push_nowait(o.q, item(v)), 0);
  EXPECT_EQ(queue_del(o.q, item(9)), -1);
  EXPECT_EQ(queue_size(o.q), 3);
  // Removing the newest item moves the tail back: a later push still comes out last.
  EXPECT_EQ(queue_del(o.q, item(3)), 0);
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(queue_push_nowait(o.q, item(4)), 0);
  EXPECT_EQ(queue_pop_nowait(o.q), item(1));  // moves 2, 4 to the consumer's list
  ASSERT_EQ(queue_push_nowait(o.q, item(5)), 0);
  ASSERT_EQ(queue_push_nowait(o.q, item(6)), 0);
  EXPECT_EQ(queue_del(o.q, item(4)), 0);  // found on the consumer's list
  EXPECT_EQ(queue_size(o.q), 3);
  g_freed.clear();
  EXPECT_EQ(queue_clear(o.q), 0);
  EXPECT_EQ(g_freed, (std::vector<uintptr_t>{5, 6, 2}));  // producers' list first
  EXPECT_EQ(queue_size(o.q), 0);
  ASSERT_EQ(queue_push_nowait(o.q, item(8)), 0);
  EXPECT_EQ(queue_pop_nowait(o.q), item(8));
}

// Differential run against a std::deque shadow with random pushes, pops and removals.
TEST(Queue, RandomOperationsMatchADequeShadow) {
  QueueOwner o({nullptr, 0, 0, nullptr});
  std::deque<uintptr_t> shadow;
  std::mt19937 rng(7);
  uintptr_t next = 1;
  for (int i = 0; i < 5000; ++i) {
    int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      ASSERT_EQ(queue_push_nowait(o.q, item(next)), 0);
      shadow.push_back(next++);
    } else if (op < 9) {
      void* got = queue_pop_nowait(o.q);
      if (shadow.empty()) {
        ASSERT_EQ(got, nullptr);
      } else {
        ASSERT_EQ(got, item(shadow.front()));
        shadow.pop_front();
      }
    } else if (!shadow.empty()) {
      size_t at = rng() % shadow.size();
      ASSERT_EQ(queue_del(o.q, item(shadow[at])), 0);
      shadow.erase(shadow.begin() + static_cast<long>(at));
    }
    ASSERT_EQ(queue_size(o.q), static_cast<int>(shadow.size()));
  }
}

// Bounded, and unbounded so that producers race for new node slabs while the consumer lags.
TEST(Queue, ManyProducersOneConsumerLoseNothing) {
  for (int32_t max : {16, 0}) {
    SCOPED_TRACE(max);
    QueueOwner o({nullptr, max, 0, nullptr});
    constexpr int kProducers = 4, kPerProducer = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          uintptr_t v = (static_cast<uintptr_t>(p) << 20) | static_cast<uintptr_t>(i + 1);
          ASSERT_EQ(queue_push_wait(o.q, item(v), -1), 0);
        }
      });
    }
    std::vector<int> last(kProducers, 0);
    for (int got = 0; got < kProducers * kPerProducer; ++got) {
      void* it = queue_pop_wait(o.q, qv_test::kWaitMs);
      ASSERT_NE(it, nullptr);
      auto v = reinterpret_cast<uintptr_t>(it);
      int p = static_cast<int>(v >> 20), i = static_cast<int>(v & 0xfffff);
      ASSERT_EQ(i, last[p] + 1);  // each producer's items arrive in its order
      last[p] = i;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(queue_size(o.q), 0);
  }
}

// Heap hooks that count the blocks this thread takes and gives back while armed.
thread_local bool t_armed = false;
thread_local bool t_fail = false;
thread_local int t_allocs = 0, t_frees = 0;

void* count_malloc(size_t n) {
  if (!t_armed) return std::malloc(n);
  if (t_fail) return nullptr;
  t_allocs++;
  return std::malloc(n);
}
void* pass_realloc(void* p, size_t n) { return std::realloc(p, n); }
void count_free(void* p) {
  if (t_armed && p != nullptr) t_frees++;
  std::free(p);
}

class QueueHeap : public testing::Test {
 protected:
  static void SetUpTestSuite() { pl_malloc_init(count_malloc, pass_realloc, count_free); }
  void TearDown() override { t_armed = t_fail = false; }
  // Counts from here on (the queue record itself is made before).
  static void arm() {
    t_allocs = t_frees = 0;
    t_armed = true;
  }
};

// An allocating queue takes its nodes from slabs of 63 and reuses the nodes of popped items: a
// steady flow takes one block from the heap in all; a burst takes about one block per 63 items and
// gives nearly all of them back as it drains; closing returns everything.
TEST_F(QueueHeap, AllocatingQueueRecyclesNodesWithinABound) {
  queue_param p{nullptr, 0, 0, nullptr};
  queue* q = queue_create(&p);
  ASSERT_NE(q, nullptr);
  arm();
  bool order_ok = true;
  for (uintptr_t v = 1; v <= 1000; ++v) {
    order_ok &= queue_push_nowait(q, item(v)) == 0;
    order_ok &= queue_pop_nowait(q) == item(v);
  }
  const int steady_allocs = t_allocs, steady_frees = t_frees;
  constexpr int kBurst = 5000;
  for (int v = 1; v <= kBurst; ++v) order_ok &= queue_push_nowait(q, item(v)) == 0;
  const int burst_allocs = t_allocs - steady_allocs;
  for (int v = 1; v <= kBurst; ++v) order_ok &= queue_pop_nowait(q) == item(v);
  const int live_after_burst = t_allocs - t_frees;
  (void)queue_close(q);
  const int live = t_allocs - t_frees;
  t_armed = false;

  EXPECT_TRUE(order_ok);
  EXPECT_EQ(steady_allocs, 1);
  EXPECT_EQ(steady_frees, 0);
  EXPECT_LE(burst_allocs, kBurst / 63 + 1);
  EXPECT_LE(live_after_burst, 3);
  EXPECT_EQ(live, -1);  // the queue record too
}

// With no spare node and no heap a push is refused and leaves the queue as it was; random pushes,
// pops, removals and clears against a shadow keep the order and return every block at the end.
TEST_F(QueueHeap, RefusedPushAndRandomUseAgainstAShadow) {
  int calls = 0;
  queue_param p{&calls, 0, 0, [](void* user, void*) { ++*static_cast<int*>(user); }};
  queue* q = queue_create(&p);
  ASSERT_NE(q, nullptr);
  arm();
  // Only the queue's own calls are counted, not the shadow's.
  auto counted = [](auto call) {
    t_armed = true;
    auto r = call();
    t_armed = false;
    return r;
  };
  t_fail = true;
  const int refused = counted([&] { return queue_push_nowait(q, item(1)); });
  t_fail = false;
  const int size_after_refusal = queue_size(q);
  std::deque<uintptr_t> shadow;
  std::mt19937 rng(3);
  uintptr_t next = 1;
  bool same = true;
  for (int i = 0; i < 20000 && same; ++i) {
    const unsigned op = rng() % 100;
    if (op < 50) {
      for (unsigned k = rng() % 200; k > 0; --k) {
        same &= counted([&] { return queue_push_nowait(q, item(next)); }) == 0;
        shadow.push_back(next++);
      }
    } else if (op < 97) {
      for (unsigned k = rng() % 200; k > 0; --k) {
        void* got = counted([&] { return queue_pop_nowait(q); });
        same &= got == (shadow.empty() ? nullptr : item(shadow.front()));
        if (!shadow.empty()) shadow.pop_front();
      }
    } else if (op < 99) {
      if (!shadow.empty()) {
        const size_t at = rng() % shadow.size();
        same &= counted([&] { return queue_del(q, item(shadow[at])); }) == 0;
        shadow.erase(shadow.begin() + static_cast<long>(at));
      }
    } else {
      const int before = calls;
      same &= counted([&] { return queue_clear(q); }) == 0;
      same &= calls - before == static_cast<int>(shadow.size());
      shadow.clear();
    }
    same &= queue_size(q) == static_cast<int>(shadow.size());
  }
  (void)counted([&] { return queue_close(q); });
  const int live = t_allocs - t_frees;
  EXPECT_EQ(refused, -1);
  EXPECT_EQ(size_after_refusal, 0);
  EXPECT_TRUE(same);
  EXPECT_EQ(live, -1);  // the queue record too
}

// A bounded push that times out keeps its node for the next push; nothing is lost or leaked.
TEST_F(QueueHeap, TimedOutPushKeepsItsNode) {
  queue_param p{nullptr, 1, 0, nullptr};
  queue* q = queue_create(&p);
  ASSERT_NE(q, nullptr);
  arm();
  const int first = queue_push_nowait(q, item(1));
  const int full = queue_push_wait(q, item(2), 5);
  void* a = queue_pop_nowait(q);
  const int again = queue_push_nowait(q, item(3));
  void* b = queue_pop_nowait(q);
  const int allocs = t_allocs;
  (void)queue_close(q);
  const int live = t_allocs - t_frees;
  t_armed = false;
  EXPECT_EQ(first, 0);
  EXPECT_EQ(full, -2);
  EXPECT_EQ(a, item(1));
  EXPECT_EQ(again, 0);
  EXPECT_EQ(b, item(3));
  EXPECT_EQ(allocs, 1);
  EXPECT_EQ(live, -1);  // the queue record too
}

TEST(QueueDeath, NullQueueAndNullItemStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  QueueOwner o({nullptr, 0, 0, nullptr});
  EXPECT_DEATH((void)queue_push_nowait(o.q, nullptr), "node!=NULL");
  EXPECT_DEATH((void)queue_pop_nowait(nullptr), "hq!=NULL");
  QueueOwner n({nullptr, 0, 1, nullptr});
  EXPECT_DEATH((void)queue_del(n.q, item(1)), "not_alloc_node == FALSE");
}

}  // namespace
