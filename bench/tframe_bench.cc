// The task frame's threads against a plain std::mutex + std::condition_variable queue with the
// same number of threads, taking turns over rounds (bench_rounds.h): a pool running one million
// empty tasks, the round trip of a synchronous command on a command thread, and the stop of 64
// busy workers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "libpal/libpal.h"
#include "libpal/tframe/cmder.h"
#include "libpal/tframe/thread_pool.h"

namespace {

constexpr int kTasks = 1000000;

using task_fn = void (*)(void*);

void empty_task(void*) {}

// The reference pool: one deque under one mutex, workers waiting on one condition variable, a
// pending count with its own condition for the wait for idleness.
class std_pool {
 public:
  explicit std_pool(int n) {
    for (int i = 0; i < n; ++i) workers_.emplace_back([this] { run(); });
  }
  ~std_pool() { stop(); }
  void post(task_fn fn, void* arg) {
    {
      std::scoped_lock g(mu_);
      q_.push_back({fn, arg});
      ++pending_;
    }
    has_work_.notify_one();
  }
  void wait_idle() {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [this] { return pending_ == 0; });
  }
  // Ends every worker after its current task; queued tasks are dropped.
  void stop() {
    {
      std::scoped_lock g(mu_);
      stopping_ = true;
      q_.clear();
    }
    has_work_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

 private:
  struct item {
    task_fn fn;
    void* arg;
  };
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      has_work_.wait(lk, [this] { return stopping_ || !q_.empty(); });
      if (stopping_) return;
      item it = q_.front();
      q_.pop_front();
      lk.unlock();
      it.fn(it.arg);
      lk.lock();
      if (--pending_ == 0) idle_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable has_work_, idle_;
  std::deque<item> q_;
  long pending_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Argument: worker threads of both pools. kTasks empty tasks a round, then the wait for idleness.
void BM_PoolEmptyTasks(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  thread_pool_param prm{workers, "bench_pool", nullptr};
  thread_pool* pool = thread_pool_init(&prm);
  if (pool == nullptr) qv_bench::die("thread_pool_init failed");
  std_pool ref(workers);
  const std::string what = "one million empty tasks on " + std::to_string(workers) +
                           " workers, thread pool vs std pool";
  qv_bench::compare(state, {.what = what.c_str(), .rounds = 7},
                    qv_bench::timed_side("pool",
                                         [&] {
                                           for (int i = 0; i < kTasks; ++i) {
                                             if (thead_ctx_create(pool, empty_task, nullptr) != 0)
                                               std::abort();
                                           }
                                           if (thread_pool_wait_idle(pool, -1) != 0) std::abort();
                                         }),
                    qv_bench::timed_side("std", [&] {
                      for (int i = 0; i < kTasks; ++i) ref.post(empty_task, nullptr);
                      ref.wait_idle();
                    }));
  (void)thread_ctx_exit(pool);
}

// The reference command thread: one server thread on a std deque; each request carries its own
// mutex and condition for the answer.
class std_server {
 public:
  std_server() : th_([this] { run(); }) {}
  ~std_server() {
    {
      std::scoped_lock g(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    th_.join();
  }
  int call(int arg) {
    request r;
    r.arg = arg;
    {
      std::scoped_lock g(mu_);
      q_.push_back(&r);
    }
    cv_.notify_one();
    std::unique_lock lk(r.mu);
    r.cv.wait(lk, [&r] { return r.done; });
    return r.result;
  }

 private:
  struct request {
    int arg = 0;
    int result = 0;
    bool done = false;
    std::mutex mu;
    std::condition_variable cv;
  };
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return stopping_ || !q_.empty(); });
      if (stopping_) return;
      request* r = q_.front();
      q_.pop_front();
      lk.unlock();
      {
        std::scoped_lock g(r->mu);
        r->result = r->arg + 1;
        r->done = true;
        r->cv.notify_one();
      }
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<request*> q_;
  bool stopping_ = false;
  std::thread th_;
};

int32_t plus_one(const char*, void*, cmder_arg* a) { return static_cast<int32_t>(a->arg) + 1; }

// The round trip of a synchronous command against the reference command thread.
void BM_ExecWait(benchmark::State& state) {
  cmder_param prm{};
  prm.name = "bench_cmd";
  prm.cmd_proc = plus_one;
  cmder* c = cmder_init(&prm);
  if (c == nullptr || cmder_wait_ready(&c->status, 1000) != 0) qv_bench::die("cmder_init failed");
  std_server srv;
  int v = 0, w = 0;
  qv_bench::compare(
      state, {.what = "synchronous command round trip, command thread vs std server", .rounds = 7},
      qv_bench::per_call("cmder",
                         [&] { v = cmder_exec_wait2(c, "inc", nullptr, 1000, static_cast<uint64_t>(v)); }),
      qv_bench::per_call("std", [&] { w = srv.call(w); }));
  benchmark::DoNotOptimize(v + w);
  (void)cmder_exit(c);
}

// Stop of 64 workers that are all inside a task, with more tasks queued behind each: every
// busy task spins in 50 us steps until told to end, so the stop's own cost is what is timed.
constexpr int kStopWorkers = 64;

struct busy_state {
  std::atomic<int> started{0};
  std::atomic<bool> end{false};
};

void busy_task(void* p) {
  auto* s = static_cast<busy_state*>(p);
  s->started.fetch_add(1);
  while (!s->end.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

template <class Post, class Stop>
double time_stop(busy_state& s, Post post, Stop stop) {
  for (int i = 0; i < kStopWorkers * 4; ++i) post();
  while (s.started.load() < kStopWorkers) std::this_thread::sleep_for(std::chrono::microseconds(50));
  const auto t0 = std::chrono::steady_clock::now();
  s.end = true;
  stop();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Five stops a round on each side: the seconds of one stop.
void BM_Stop64Busy(benchmark::State& state) {
  constexpr int kStops = 5;
  qv_bench::compare(
      state, {.what = "stop of 64 busy workers, thread pool vs std pool", .rounds = 5},
      qv_bench::side{"pool",
                     [] {
                       double t = 0;
                       for (int i = 0; i < kStops; ++i) {
                         busy_state s;
                         thread_pool_param prm{kStopWorkers, "bench_stop", nullptr};
                         thread_pool* pool = thread_pool_init(&prm);
                         if (pool == nullptr) qv_bench::die("thread_pool_init failed");
                         t += time_stop(
                             s,
                             [&] {
                               if (thead_ctx_create(pool, busy_task, &s) != 0) std::abort();
                             },
                             [&] { (void)thread_ctx_exit(pool); });
                       }
                       return t / kStops;
                     }},
      qv_bench::side{"std", [] {
                       double t = 0;
                       for (int i = 0; i < kStops; ++i) {
                         busy_state s;
                         std_pool pool(kStopWorkers);
                         t += time_stop(s, [&] { pool.post(busy_task, &s); }, [&] { pool.stop(); });
                       }
                       return t / kStops;
                     }});
}

}  // namespace

// Argument: worker threads.
BENCHMARK(BM_PoolEmptyTasks)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecWait)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stop64Busy)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return qv_bench::main_with_pal(argc, argv); }
