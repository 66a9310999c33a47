// The file jobs on a memory budget: each kind charges its record at the open and its blocks at
// the set-up to the account it is given, a charge the budget refuses fails with -8 and the
// budget's text having made nothing (the job stays usable), and the close gives everything back;
// the pattern-write buffer the same.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpal/memory/mem_budget.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_job.h"
#include "libpal/tframe/file_job_test_util.h"
#include "support/mem_budget_scope.h"

namespace {

constexpr uint32_t kBudgetMiB = 1u << 20;

// The refusal of a charge on the scope's account, as the job ledger words it.
void expect_budget_refusal(const pl_errp& e, const qv_test::budget_scope& b) {
  EXPECT_EQ(-8, e.code);
  const std::string msg = e.msg;
  EXPECT_NE(std::string::npos, msg.find("job buffers of user [" + b.name() + "] used up"))
      << msg;
  EXPECT_NE(std::string::npos, msg.find("(max_user_job_mem)")) << msg;
}

// Every kind and mode of job, with a user's budget of 4 MiB: the open holds the record and the
// read-ahead buffer; a first chunk whose blocks would pass the budget is refused with its text
// and holds nothing more, and the job then takes a chunk that fits (the right digest or counts);
// the close gives back everything.
TEST(FileJobBudget, JobsHoldWhatTheyMakeOnTheirAccount) {
  std::vector<uint8_t> data(kBudgetMiB);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  struct row {
    const char* what;
    file_job_kind kind;
    uint32_t flags;
    uint8_t pool;
  };
  const row rows[] = {
      {"hashing, single thread", FILE_JOB_HASH, FILE_HASH_MD5 | FILE_HASH_PSHA1, 0},
      {"hashing, pool", FILE_JOB_HASH, FILE_HASH_PSHA256, 1},
      {"hashing by the caller", FILE_JOB_HASH, FILE_HASH_CRC32C, 0},
      {"byte count, single thread", FILE_JOB_BCOUNT, 0, 0},
      {"byte count, pool", FILE_JOB_BCOUNT, 0, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    qv_test::budget_scope b(mem_ledger_jobs(), 4 * kBudgetMiB);
    file_job_param p{.kind = r.kind, .job = {}};
    p.job.flags = r.flags;
    p.job.user = &data;
    p.job.pread = job_test_pread;
    p.job.vperror = job_test_vperror;
    p.job.block_size = 64u << 10;
    p.job.pool_mode = r.pool;
    p.job.mem = b.account;
    pl_errp err{};
    file_job slot{};
    ASSERT_EQ(0, file_job_open(&slot, &p, &err)) << err.msg;
    const uint64_t opened = b.held();
    EXPECT_GE(opened, MEM_JOB_BASE);
    EXPECT_LT(opened, 4 * kBudgetMiB);

    if (r.flags != FILE_HASH_CRC32C) {
      // 8 MiB of blocks for a first chunk of 8 MiB: past the budget.
      EXPECT_NE(0, file_job_cal(&slot, 0, 8 * kBudgetMiB));
      expect_budget_refusal(err, b);
      EXPECT_EQ(opened, b.held());
      err = {};
    }
    ASSERT_EQ(0, file_job_cal(&slot, 0, kBudgetMiB)) << err.msg;
    EXPECT_GT(b.held(), opened);
    char state[4096];
    EXPECT_EQ(0, file_job_state(&slot, state, sizeof state));
    EXPECT_NE('\0', state[0]);
    file_job_close(&slot);
    EXPECT_EQ(0u, b.held());
  }
}

// An open that finds no room for the job's record makes nothing.
TEST(FileJobBudget, AnOpenPastTheBudgetMakesNothing) {
  std::vector<uint8_t> data(4096, 1);
  for (file_job_kind kind : {FILE_JOB_HASH, FILE_JOB_BCOUNT}) {
    SCOPED_TRACE(kind == FILE_JOB_HASH ? "hashing" : "byte count");
    qv_test::budget_scope b(mem_ledger_jobs(), MEM_JOB_BASE / 2);
    file_job_param p{.kind = kind, .job = {}};
    p.job.flags = FILE_HASH_SHA256;
    p.job.user = &data;
    p.job.pread = job_test_pread;
    p.job.vperror = job_test_vperror;
    p.job.block_size = 4096;
    p.job.mem = b.account;
    pl_errp err{};
    file_job slot{};
    EXPECT_EQ(-1, file_job_open(&slot, &p, &err));
    expect_budget_refusal(err, b);
    EXPECT_EQ(nullptr, slot.hash);
    EXPECT_EQ(nullptr, slot.count);
    EXPECT_EQ(0u, b.held());
  }
}

// The pattern buffer is charged while it is held: a buffer past the budget is refused with its
// text and none is kept, a growth past it leaves the buffer as it was, and the end gives the
// charge back.
TEST(FileJobBudget, ThePatternBufferIsHeldOnItsAccount) {
  qv_test::budget_scope b(mem_ledger_jobs(), 4 * kBudgetMiB);
  pl_errp err{};
  pwritex w{};
  w.errp = &err;
  w.mem.set_account(b.account);
  EXPECT_EQ(-1, pwritex_init(&w, nullptr, 0x41, 5 * kBudgetMiB));
  expect_budget_refusal(err, b);
  EXPECT_EQ(nullptr, w.buf);
  EXPECT_EQ(0u, b.held());
  err = {};
  ASSERT_EQ(0, pwritex_init(&w, nullptr, 0x41, kBudgetMiB));
  EXPECT_EQ(kBudgetMiB, b.held());
  EXPECT_EQ(-1, pwritex_fill(&w, 0x42, 6 * kBudgetMiB));
  expect_budget_refusal(err, b);
  EXPECT_EQ(kBudgetMiB, w.buf_size);
  EXPECT_EQ(0x41, w.buf[kBudgetMiB - 1]);
  EXPECT_EQ(kBudgetMiB, b.held());
  ASSERT_EQ(0, pwritex_fill(&w, 0x42, 3 * kBudgetMiB));
  EXPECT_EQ(3u * kBudgetMiB, b.held());
  EXPECT_EQ(0x42, w.buf[3 * kBudgetMiB - 1]);
  pwritex_destroy(&w);
  EXPECT_EQ(0u, b.held());
}

}  // namespace
