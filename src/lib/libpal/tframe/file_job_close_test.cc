// The close of the hashing and byte-counting jobs while their worker (or a pool task) is held
// inside a block past the close's wait: the close returns, and the worker, let go, finishes its
// block and ends without touching freed memory (the dev build's address checker watches).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/tframe/file_job_test_util.h"
#include "libpal/tframe/internal/file_job_hook.h"
#include "support/thread_names.h"
#include "support/time_bound.h"
#include "support/wait_until.h"

namespace {

using qv_test::thread_alive;

using namespace std::chrono_literals;

// Holds every block in the hook while shut. Process-wide: a worker let go by a close passes
// through it after its test has moved on.
struct block_gate {
  std::mutex mu;
  std::condition_variable cv;
  bool shut = false;
  int entered = 0;
};
block_gate g_gate;

void gate_hook() {
  std::unique_lock lk(g_gate.mu);
  ++g_gate.entered;
  g_gate.cv.notify_all();
  g_gate.cv.wait(lk, [] { return !g_gate.shut; });
}

// Shuts the gate and installs the hook; opens it and takes the hook out at the end.
struct held_blocks {
  held_blocks() {
    {
      std::lock_guard lk(g_gate.mu);
      g_gate.shut = true;
      g_gate.entered = 0;
    }
    file_job_block_hook.store(gate_hook);
  }
  ~held_blocks() {
    open();
    file_job_block_hook.store(nullptr);
  }
  bool wait_entered() {
    std::unique_lock lk(g_gate.mu);
    return g_gate.cv.wait_for(lk, 10s, [] { return g_gate.entered > 0; });
  }
  void open() {
    {
      std::lock_guard lk(g_gate.mu);
      g_gate.shut = false;
    }
    g_gate.cv.notify_all();
  }
};

// Closes a job whose block is held: the gate opens 1200 ms after the close began, past its
// 1000 ms wait for the worker. Then waits for the worker thread (named worker, NULL for pool
// tasks, which the close waits for itself) to end, so that whatever it does after its block
// happens inside the test.
template <typename Close>
void close_while_held(held_blocks& held, Close close, const char* worker) {
  if (worker != nullptr) {
    ASSERT_TRUE(thread_alive(worker));
  }
  std::thread opener([&] {
    std::this_thread::sleep_for(1200ms);
    held.open();
  });
  close();
  opener.join();
  if (worker == nullptr) return;
  EXPECT_TRUE(
      qv_test::wait_until([&] { return !thread_alive(worker); }, qv_test::kWaitLimit, 10ms));
}

std::vector<uint8_t> g_data(64 << 10, 0x3c);

TEST(FileJobClose, HashingWorkerOutlivesTheWait) {
  struct row {
    const char* name;
    uint8_t pool_mode;
    uint32_t flags;
    const char* thread;
  };
  const row rows[] = {
      {"ring", 0, FILE_HASH_MD5 | FILE_HASH_XXH3 | FILE_HASH_PSHA1, "hash_cal"},
      {"pool", 1, FILE_HASH_PMD5 | FILE_HASH_PSHA1, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    held_blocks held;
    pl_errp err{};
    file_hash_param p{};
    p.flags = r.flags;
    p.user = &g_data;
    p.pread = job_test_pread;
    p.vperror = job_test_vperror;
    p.block_size = 4096;
    p.block_count = 16;
    p.pool_mode = r.pool_mode;
    p.timeout_ms = 50;
    file_hash* h = file_hash_open(&p, &err);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(-1, file_hash_cal(h, 0, 16 * 4096));
    EXPECT_EQ(VERR_TIMEOUT, err.code);
    ASSERT_TRUE(held.wait_entered());
    close_while_held(
        held, [&] { EXPECT_EQ(0, file_hash_close(h)); }, r.thread);
  }
}

// A hashing job failed by a time-out while its worker (or a pool task) is held in a block: its
// state is neither restored nor its block records forgotten while the block is held (VERR_TIMEOUT
// after the job's time-out), since the held block would be hashed into them. Once the block is
// let go the restore waits for the rest of the chunk, and the job then hashes as a fresh one.
// The job's time-out is the bound from a fresh job's whole hashing (which has none to speak of),
// so that only a held block runs into it, however busy the machine.
TEST(FileJobClose, FailedJobStateWaitsForItsWorker) {
  struct row {
    const char* name;
    uint8_t pool_mode;
    uint32_t flags;
  };
  const row rows[] = {
      {"ring", 0, FILE_HASH_MD5 | FILE_HASH_XXH3 | FILE_HASH_PSHA1},
      {"pool", 1, FILE_HASH_PMD5 | FILE_HASH_PSHA1},
  };
  constexpr uint32_t kLen = 16 * 4096;
  struct job_closer {
    void operator()(file_hash* h) const { (void)file_hash_close(h); }
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    pl_errp err{};
    file_hash_param p{};
    p.flags = r.flags;
    p.user = &g_data;
    p.pread = job_test_pread;
    p.vperror = job_test_vperror;
    p.block_size = 4096;
    p.block_count = 16;
    p.pool_mode = r.pool_mode;
    auto texts = [](file_hash* h, std::string* state, std::string* blocks) {
      char buf[16 << 10];
      ASSERT_EQ(0, file_hash_get_ctx(h, buf, sizeof(buf)));
      *state = buf;
      ASSERT_EQ(0, file_hash_get_blocks(h, buf, sizeof(buf)));
      *blocks = buf;
    };
    std::string want_state, want_blocks;
    {
      std::unique_ptr<file_hash, job_closer> fresh(file_hash_open(&p, &err));
      ASSERT_NE(nullptr, fresh);
      qv_test::stopwatch w;
      ASSERT_EQ(0, file_hash_cal(fresh.get(), 0, kLen));
      p.timeout_ms = static_cast<uint32_t>(qv_test::time_bound_ms(w.ms(), 500));
      texts(fresh.get(), &want_state, &want_blocks);
    }

    held_blocks held;
    std::unique_ptr<file_hash, job_closer> h(file_hash_open(&p, &err));
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(-1, file_hash_cal(h.get(), 0, kLen));
    EXPECT_EQ(VERR_TIMEOUT, err.code);
    ASSERT_TRUE(held.wait_entered());
    err = {};
    EXPECT_EQ(-1, file_hash_set_ctx(h.get(), ""));
    EXPECT_EQ(VERR_TIMEOUT, err.code);
    err = {};
    EXPECT_EQ(-1, file_hash_get_blocks(h.get(), nullptr, 0));
    EXPECT_EQ(VERR_TIMEOUT, err.code);
    EXPECT_EQ(-1, file_hash_cal(h.get(), 0, kLen));

    held.open();
    // Each try waits up to the job's time-out for the rest of the failed chunk.
    int rc = -1;
    for (int i = 0; i < 200 && rc != 0; ++i) rc = file_hash_set_ctx(h.get(), "");
    ASSERT_EQ(0, rc);
    EXPECT_EQ(0, file_hash_get_blocks(h.get(), nullptr, 0));
    ASSERT_EQ(0, file_hash_cal(h.get(), 0, kLen));
    std::string state, blocks;
    texts(h.get(), &state, &blocks);
    EXPECT_EQ(want_state, state);
    EXPECT_EQ(want_blocks, blocks);
  }
}

TEST(FileJobClose, CountingWorkerOutlivesTheWait) {
  const uint32_t wait_ms = file_bcount_wait_ms.exchange(50);
  for (uint8_t pool_mode : {0, 1}) {
    SCOPED_TRACE(pool_mode ? "pool" : "single");
    held_blocks held;
    pl_errp err{};
    file_bcount_param p{};
    p.user = &g_data;
    p.pread = job_test_pread;
    p.vperror = job_test_vperror;
    p.block_size = 4096;
    p.pool_mode = pool_mode;
    file_bcount* h = file_bcount_open(&p, &err);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(-1, file_bcount_cal(h, 0, 16 * 4096));
    EXPECT_EQ(VERR_TIMEOUT, err.code);
    ASSERT_TRUE(held.wait_entered());
    close_while_held(
        held, [&] { EXPECT_EQ(0, file_bcount_close(h)); }, pool_mode ? nullptr : "bcount_cal");
  }
  file_bcount_wait_ms.store(wait_ms);
}

}  // namespace
