// The file jobs as one family: every kind, in both modes, opened in a caller's slot and fed
// through the family's calls gives the state texts that a job of that kind driven by its own
// calls gives; a slot holds one job at a time, answers for its own kind only, and an empty or
// closed slot reports nothing.
#include "libpal/tframe/file_job.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "libpal/comm/verrmsg.h"
#include "libpal/tframe/file_job_test_util.h"

namespace {

// The object every job of this file reads: random bytes in memory.
std::vector<uint8_t> family_data() {
  std::mt19937 rng(59);
  std::vector<uint8_t> d(40000);
  for (auto& b : d) b = static_cast<uint8_t>(rng());
  return d;
}
std::vector<uint8_t> g_family_data = family_data();

constexpr uint32_t kFamilyChunk = 16384;
constexpr size_t kFamilyText = 64 << 10;

file_job_param family_param(file_job_kind kind, uint32_t flags, uint8_t pool_mode) {
  return {.kind = kind,
          .job = {.flags = flags,
                  .user = &g_family_data,
                  .pread = job_test_pread,
                  .vperror = job_test_vperror,
                  .timeout_ms = 0,
                  .obj_size = 0,
                  .reader_size = 0,
                  .block_size = 4096,
                  .block_count = 0,
                  .pool_mode = pool_mode,
                  .saved = nullptr,
                  .pool = nullptr,
                  .thread_opts = nullptr}};
}

// The state text after each chunk over the whole object, "-" for a failed step, joined by "/".
template <typename Cal, typename State>
std::string state_texts(Cal cal, State state) {
  std::string all;
  std::vector<char> text(kFamilyText);
  for (size_t off = 0; off < g_family_data.size(); off += kFamilyChunk) {
    const auto n =
        static_cast<uint32_t>(std::min<size_t>(kFamilyChunk, g_family_data.size() - off));
    if (cal(static_cast<int64_t>(off), n) != 0 || state(text.data(), text.size()) != 0) {
      all += "-/";
      continue;
    }
    all += text.data();
    all += '/';
  }
  return all;
}

// The same chunks through the kind's own calls.
std::string own_state_texts(const file_job_param& p) {
  pl_errp err{};
  if (p.kind == FILE_JOB_HASH) {
    file_hash* h = file_hash_open(&p.job, &err);
    EXPECT_NE(h, nullptr) << err.msg;
    const std::string t =
        state_texts([&](int64_t off, uint32_t n) { return file_hash_cal(h, off, n); },
                    [&](char* s, size_t z) { return file_hash_get_ctx(h, s, z); });
    file_hash_close(h);
    return t;
  }
  const file_bcount_param cp{.user = p.job.user,
                             .pread = p.job.pread,
                             .vperror = p.job.vperror,
                             .block_size = p.job.block_size,
                             .pool_mode = p.job.pool_mode,
                             .saved = nullptr,
                             .thread_opts = nullptr};
  file_bcount* c = file_bcount_open(&cp, &err);
  EXPECT_NE(c, nullptr) << err.msg;
  const std::string t =
      state_texts([&](int64_t off, uint32_t n) { return file_bcount_cal(c, off, n); },
                  [&](char* s, size_t z) { return file_bcount_get_ctx(c, s, z); });
  file_bcount_close(c);
  return t;
}

bool slot_empty(const file_job& s) { return s.hash == nullptr && s.count == nullptr; }

// An empty slot's steps fail and its state text is empty.
void expect_reports_nothing(file_job* slot) {
  EXPECT_EQ(-1, file_job_cal(slot, 0, kFamilyChunk));
  char text[16] = "stale";
  EXPECT_EQ(-1, file_job_state(slot, text, sizeof(text)));
  EXPECT_STREQ("", text);
  for (file_job_kind k : {FILE_JOB_HASH, FILE_JOB_BCOUNT}) {
    pl_errp err{};
    EXPECT_FALSE(file_job_ready(slot, k, &err));
    EXPECT_EQ(VERR_INVALID_PARAMETER, err.code);
  }
}

TEST(FileJob, EachKindThroughItsSlotAsThroughItsOwnCalls) {
  struct row {
    const char* name;
    file_job_kind kind;
    uint32_t flags;
    uint8_t pool_mode;
  };
  const row rows[] = {
      {"hash, running and per-block, single thread", FILE_JOB_HASH,
       FILE_HASH_CRC32C | FILE_HASH_MD5 | FILE_HASH_SHA256 | FILE_HASH_PMD5, 0},
      {"hash, only caller-hashed digests", FILE_JOB_HASH, FILE_HASH_CRC32C | FILE_HASH_XXH3, 0},
      {"hash, per-block in pool mode", FILE_JOB_HASH, FILE_HASH_PSHA1 | FILE_HASH_PXXH3, 1},
      {"byte count, single thread", FILE_JOB_BCOUNT, 0, 0},
      {"byte count, pool mode", FILE_JOB_BCOUNT, 0, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const file_job_param p = family_param(r.kind, r.flags, r.pool_mode);
    const std::string own = own_state_texts(p);
    ASSERT_EQ(std::string::npos, own.find('-')) << own;

    file_job slot{};
    pl_errp err{};
    ASSERT_EQ(0, file_job_open(&slot, &p, &err)) << err.msg;
    EXPECT_EQ(r.kind == FILE_JOB_HASH, slot.hash != nullptr);
    EXPECT_EQ(r.kind == FILE_JOB_BCOUNT, slot.count != nullptr);
    EXPECT_TRUE(file_job_ready(&slot, r.kind, &err));
    const file_job_kind other = r.kind == FILE_JOB_HASH ? FILE_JOB_BCOUNT : FILE_JOB_HASH;
    pl_errp other_err{};
    EXPECT_FALSE(file_job_ready(&slot, other, &other_err));
    EXPECT_EQ(VERR_INVALID_PARAMETER, other_err.code);
    EXPECT_STREQ(other == FILE_JOB_HASH ? "no hashing job" : "no byte-count job", other_err.msg);

    EXPECT_EQ(own, state_texts([&](int64_t off, uint32_t n) { return file_job_cal(&slot, off, n); },
                               [&](char* s, size_t z) { return file_job_state(&slot, s, z); }));
    file_job_close(&slot);
    EXPECT_TRUE(slot_empty(slot));
    expect_reports_nothing(&slot);
  }
}

TEST(FileJob, ASlotHoldsOneJobAtATime) {
  file_job slot{};
  pl_errp err{};
  expect_reports_nothing(&slot);
  file_job_close(&slot);  // an empty slot closes as nothing
  file_job_close(nullptr);

  // Opening either kind closes what the slot held.
  const file_job_param hash = family_param(FILE_JOB_HASH, FILE_HASH_MD5, 0);
  const file_job_param count = family_param(FILE_JOB_BCOUNT, 0, 0);
  ASSERT_EQ(0, file_job_open(&slot, &hash, &err)) << err.msg;
  ASSERT_EQ(0, file_job_open(&slot, &count, &err)) << err.msg;
  EXPECT_EQ(nullptr, slot.hash);
  EXPECT_NE(nullptr, slot.count);
  ASSERT_EQ(0, file_job_open(&slot, &hash, &err)) << err.msg;
  EXPECT_NE(nullptr, slot.hash);
  EXPECT_EQ(nullptr, slot.count);

  // A failed opening of either kind leaves the slot empty, with the kind's own refusal.
  file_job_param no_flags = hash;
  no_flags.job.flags = 0;
  file_job_param bad_counters = count;
  bad_counters.job.saved = "1,2,3";
  for (const file_job_param* p : {&no_flags, &bad_counters}) {
    SCOPED_TRACE(p->kind == FILE_JOB_HASH ? "hash" : "byte count");
    ASSERT_EQ(0, file_job_open(&slot, &hash, &err)) << err.msg;
    pl_errp refused{};
    EXPECT_EQ(-1, file_job_open(&slot, p, &refused));
    EXPECT_EQ(VERR_INVALID_PARAMETER, refused.code);
    EXPECT_TRUE(slot_empty(slot));
    expect_reports_nothing(&slot);
  }
}

}  // namespace
