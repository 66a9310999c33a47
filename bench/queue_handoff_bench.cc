// Hand-off of items from one producer thread to one consumer thread: the platform's blocking
// queue (allocating and non-allocating nodes, unbounded and bounded) against a std::mutex +
// std::condition_variable + std::deque queue doing the same work in the same run.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "libpal/basic/queue.h"
#include "libpal/libpal.h"

namespace {

constexpr int kBatch = 20000;

// The reference: the usual standard-library blocking queue.
class std_queue {
 public:
  explicit std_queue(size_t max) : max_(max) {}
  void push(void* p) {
    std::unique_lock lk(mu_);
    if (max_ != 0) not_full_.wait(lk, [&] { return q_.size() < max_; });
    q_.push_back(p);
    lk.unlock();
    not_empty_.notify_one();
  }
  void* pop() {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return !q_.empty(); });
    void* p = q_.front();
    q_.pop_front();
    lk.unlock();
    if (max_ != 0) not_full_.notify_one();
    return p;
  }

 private:
  size_t max_;
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<void*> q_;
};

void BM_StdDequeHandoff(benchmark::State& state) {
  std_queue q(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::thread producer([&] {
      for (uintptr_t i = 1; i <= kBatch; ++i) q.push(reinterpret_cast<void*>(i));
    });
    uintptr_t sum = 0;
    for (int i = 0; i < kBatch; ++i) sum += reinterpret_cast<uintptr_t>(q.pop());
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

struct link_item {
  void* link;
  uintptr_t v;
};

void BM_QueueHandoff(benchmark::State& state) {
  (void)pl_init();
  const auto max = static_cast<int32_t>(state.range(0));
  const auto not_alloc = static_cast<uint8_t>(state.range(1));
  queue_param p{nullptr, max, not_alloc, nullptr};
  queue* q = queue_create(&p);
  std::vector<link_item> items(kBatch);
  for (auto _ : state) {
    std::thread producer([&] {
      for (uintptr_t i = 1; i <= kBatch; ++i) {
        void* it = not_alloc ? static_cast<void*>(&items[i - 1]) : reinterpret_cast<void*>(i);
        if (queue_push_wait(q, it, -1) != 0) std::abort();
      }
    });
    uintptr_t sum = 0;
    for (int i = 0; i < kBatch; ++i) sum += reinterpret_cast<uintptr_t>(queue_pop_wait(q, -1));
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  (void)queue_close(q);
}

}  // namespace

// Argument: bound (0 = unbounded).
BENCHMARK(BM_StdDequeHandoff)->Arg(0)->Arg(64)->UseRealTime();
// Arguments: bound, non-allocating flag.
BENCHMARK(BM_QueueHandoff)->Args({0, 0})->Args({0, 1})->Args({64, 0})->Args({64, 1})->UseRealTime();

BENCHMARK_MAIN();
