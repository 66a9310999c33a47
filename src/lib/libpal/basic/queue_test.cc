// Tests of the blocking queue: order across the producers' and consumer's lists, bounds,
// time-outs, removal and clearing in both node modes, and a many-producer hand-off.
#include "libpal/basic/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <thread>
#include <vector>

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
  EXPECT_LT(waited, std::chrono::milliseconds(2000));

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
  EXPECT_EQ(queue_pop_wait(o.q, 1000), item(2));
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

TEST(Queue, ManyProducersOneConsumerLoseNothing) {
  QueueOwner o({nullptr, 16, 0, nullptr});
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
    void* it = queue_pop_wait(o.q, 5000);
    ASSERT_NE(it, nullptr);
    auto v = reinterpret_cast<uintptr_t>(it);
    int p = static_cast<int>(v >> 20), i = static_cast<int>(v & 0xfffff);
    ASSERT_EQ(i, last[p] + 1);  // each producer's items arrive in its order
    last[p] = i;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(queue_size(o.q), 0);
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
