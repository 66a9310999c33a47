// Hand-off of items from one producer thread to one consumer thread: the platform's blocking
// queue (allocating and non-allocating nodes, unbounded and bounded) against a std::mutex +
// std::condition_variable + std::deque queue doing the same work, taking turns over rounds
// (bench_rounds.h).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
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

// One batch handed from a producer thread to this thread: seconds per item.
template <typename Push, typename Pop>
double handoff(Push push, Pop pop) {
  const auto t0 = qv_bench::clk::now();
  std::thread producer([&] {
    for (uintptr_t i = 1; i <= kBatch; ++i) push(i);
  });
  uintptr_t sum = 0;
  for (int i = 0; i < kBatch; ++i) sum += pop();
  producer.join();
  benchmark::DoNotOptimize(sum);
  return qv_bench::seconds_since(t0) / kBatch;
}

struct link_item {
  void* link;
  uintptr_t v;
};

// Arguments: bound (0 = unbounded), non-allocating nodes.
void BM_Handoff(benchmark::State& state) {
  const auto max = static_cast<int32_t>(state.range(0));
  const auto not_alloc = static_cast<uint8_t>(state.range(1));
  queue_param p{nullptr, max, not_alloc, nullptr};
  queue* q = queue_create(&p);
  std::vector<link_item> items(kBatch);
  std_queue ref(static_cast<size_t>(max));
  const std::string what = std::string("queue hand-off, ") +
                           (max == 0 ? "unbounded" : "bound 64") +
                           (not_alloc ? ", own nodes" : "") + ", vs std deque + condition";
  qv_bench::compare(
      state, {.what = what.c_str(), .rounds = 9},
      qv_bench::side{"queue",
                     [&] {
                       return handoff(
                           [&](uintptr_t i) {
                             void* it = not_alloc ? static_cast<void*>(&items[i - 1])
                                                  : reinterpret_cast<void*>(i);
                             if (queue_push_wait(q, it, -1) != 0) std::abort();
                           },
                           [&] { return reinterpret_cast<uintptr_t>(queue_pop_wait(q, -1)); });
                     }},
      qv_bench::side{"std", [&] {
                       return handoff([&](uintptr_t i) { ref.push(reinterpret_cast<void*>(i)); },
                                      [&] { return reinterpret_cast<uintptr_t>(ref.pop()); });
                     }});
  (void)queue_close(q);
}

}  // namespace

BENCHMARK(BM_Handoff)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({64, 0})
    ->Args({64, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return qv_bench::main_with_pal(argc, argv); }
