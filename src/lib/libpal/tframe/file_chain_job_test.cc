// The chained copy-and-compare job over real files: a table of extent lists copied from a source
// file to a target and read back, checked against a std::vector shadow of the target; batches
// whose results come from a peer and must be checked; hooks, list building and the compare.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/basic/vec_typed.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_owner.h"
#include "libpal/os/os_flags.h"
#include "libpal/tframe/file_chain.h"
#include "support/alloc_fail.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

using file_ptr = qv::os_file_ptr;

struct job_owner {
  file_chain_ctx job{};
  ~job_owner() { file_chain_exit(&job); }
};

struct ext {
  int32_t off;
  int32_t len;
};

TEST(FileChainJob, CopiesAndComparesExtentTables) {
  qv_test::temp_dir dir;
  constexpr size_t kSrc = 150000;
  constexpr size_t kDst = 200000;
  const std::string src = random_bytes(kSrc, 1);
  const std::string dst0 = random_bytes(kDst, 2);
  std::vector<ext> scattered;
  std::mt19937 rng(3);
  for (int i = 0; i < 60; ++i) {
    scattered.push_back(
        {static_cast<int32_t>(rng() % 100000), static_cast<int32_t>(1 + rng() % 300)});
  }
  struct row {
    const char* name;
    int32_t io_size;
    uint8_t chain;  // chained read and write
    int64_t base;
    std::vector<ext> extents;
    bool differs;  // extents read short leave zeros that the target does not hold
  };
  const row rows[] = {
      {"scattered small, batched", 4096, 1, 0, scattered, false},
      {"scattered small, one call each", 4096, 0, 0, scattered, false},
      {"adjacent extents merge", 4096, 1, 1000, {{0, 10}, {10, 20}, {30, 5000}, {9000, 3}}, false},
      {"large extents in pieces", 4096, 1, 0, {{100, 10000}, {50000, 4095}, {70000, 3}}, false},
      {"records near the I/O size",
       64,
       1,
       0,
       {{0, 47}, {100, 48}, {200, 49}, {300, 50}, {400, 59}, {500, 60}, {600, 61}},
       false},
      {"offsets below the base", 4096, 1, 60000, {{-50000, 700}, {-100, 200}, {5, 5}}, false},
      // Past the end of the source: the direct reads stop short.
      {"past the source's end", 4096, 0, 140000, {{0, 5000}, {9990, 20}, {12000, 10}}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(qv_test::write_file(dir.sub("src"), src));
    ASSERT_TRUE(qv_test::write_file(dir.sub("dst"), dst0));
    file_ptr in(os_file_open(dir.sub("src").c_str(), OS_PF_RO));
    file_ptr out(os_file_open(dir.sub("dst").c_str(), OS_PF_RW));
    ASSERT_TRUE(in && out);
    job_owner o;
    o.job.compare = 1;
    o.job.chain_read = o.job.chain_write = r.chain;
    o.job.io_size = r.io_size;
    ASSERT_EQ(0, file_chain_init(&o.job));
    for (const ext& e : r.extents) ASSERT_EQ(0, file_chain_add(&o.job, e.off, e.len));
    ASSERT_EQ(0, file_chain_add(&o.job, 0, 0));
    const vec_ptr* list = o.job.side[0]->extents;
    for (uint64_t i = 1; i < list->count; ++i) {
      EXPECT_LE(static_cast<file_chain_extent*>(list->items[i - 1])->length,
                static_cast<file_chain_extent*>(list->items[i])->length);
    }

    // Read twice: the second read fills the extents afresh.
    int64_t got = -1;
    ASSERT_EQ(0, file_chain_pread(in.get(), &o.job, r.base, &got));
    ASSERT_EQ(0, file_chain_pread(in.get(), &o.job, r.base, &got));
    std::vector<uint8_t> shadow(dst0.begin(), dst0.end());
    int64_t want_read = 0;
    for (uint64_t i = 0; i < list->count; ++i) {
      const auto* e = static_cast<file_chain_extent*>(list->items[i]);
      const int64_t pos = r.base + e->offset;
      const int64_t avail = std::max<int64_t>(0, static_cast<int64_t>(kSrc) - pos);
      ASSERT_EQ(std::min<int64_t>(e->length, avail), e->rlen) << "extent at " << pos;
      ASSERT_EQ(0, memcmp(e->data, src.data() + pos, static_cast<size_t>(e->rlen)));
      memcpy(shadow.data() + pos, src.data() + pos, static_cast<size_t>(e->rlen));
      want_read += e->rlen;
    }
    EXPECT_EQ(want_read, got);

    ASSERT_EQ(0, file_chain_pwrite(out.get(), &o.job, r.base, &got));
    EXPECT_EQ(want_read, got);
    const std::string now = qv_test::read_file(dir.sub("dst"));
    ASSERT_EQ(shadow.size(), now.size());
    EXPECT_EQ(0, memcmp(shadow.data(), now.data(), shadow.size()));

    // Side 0 holds each extent's length: what it read, then zeros.
    uint64_t want_diffs = 0;
    for (uint64_t i = 0; i < list->count; ++i) {
      const auto* e = static_cast<file_chain_extent*>(list->items[i]);
      for (int32_t k = 0; k < e->length; ++k) {
        want_diffs +=
            e->data[k] != static_cast<uint8_t>(now[static_cast<size_t>(r.base + e->offset + k)]);
      }
    }
    EXPECT_EQ(r.differs, want_diffs > 0);
    ASSERT_EQ(0, file_chain_pread2(out.get(), &o.job, r.base, &got));
    mem_diff* d = mem_diff_new(0, 0);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(0, file_chain_compare(&o.job, d));
    EXPECT_EQ(want_diffs, mem_diff_count(d));
    (void)mem_diff_free(d);
    // Both sides end sorted by offset.
    for (uint64_t i = 1; i < list->count; ++i) {
      EXPECT_LE(static_cast<file_chain_extent*>(list->items[i - 1])->offset,
                static_cast<file_chain_extent*>(list->items[i])->offset);
    }
  }
}

// A memory object that ends every read at cut (a device that returns a short read there).
struct cut_obj {
  std::string data;
  int64_t cut = -1;
};
int64_t cut_pread(void* h, void* buf, size_t len, int64_t off) {
  const auto* o = static_cast<const cut_obj*>(h);
  int64_t end =
      std::min<int64_t>(off + static_cast<int64_t>(len), static_cast<int64_t>(o->data.size()));
  if (o->cut > off && o->cut < end) end = o->cut;
  if (end <= off) return 0;
  memcpy(buf, o->data.data() + off, static_cast<size_t>(end - off));
  return end - off;
}

TEST(FileChainJob, CompareFindsDifferencesAndKeepsTheFirstFailure) {
  cut_obj a{random_bytes(8192, 4)};
  cut_obj b{a.data, 3000};
  b.data[5000] = static_cast<char>(b.data[5000] ^ 0x40);
  job_owner o;
  o.job.compare = 1;
  o.job.io_size = 4096;
  o.job.pread = cut_pread;
  ASSERT_EQ(0, file_chain_init(&o.job));
  // By offset: {2990, 20} is read short on side 1 (lengths differ), {4990, 20} differs in one
  // byte, {6000, 8} is equal and must not hide the first failure.
  for (const ext& e : {ext{6000, 8}, ext{4990, 20}, ext{2990, 20}}) {
    ASSERT_EQ(0, file_chain_add(&o.job, e.off, e.len));
  }
  ASSERT_EQ(0, file_chain_add(&o.job, 0, 0));
  int64_t got;
  ASSERT_EQ(0, file_chain_pread(&a, &o.job, 0, &got));
  ASSERT_EQ(0, file_chain_pread2(&b, &o.job, 0, &got));
  EXPECT_EQ(38, got);
  mem_diff* d = mem_diff_new(0, 0);
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(MDIFF_LEN_DIFFER, file_chain_compare(&o.job, d));
  ASSERT_EQ(1u, mem_diff_count(d));
  (void)mem_diff_free(d);

  // Without side 1 there is nothing to read back or compare.
  job_owner one;
  ASSERT_EQ(0, file_chain_init(&one.job));
  log_capture logs;
  EXPECT_EQ(-1, file_chain_pread2(&b, &one.job, 0, &got));
  EXPECT_TRUE(logs.has("expr[fctx!=NULL]: chk_assert failed"));
}

// A peer's batch result, served as the answer to every packed read or write.
std::vector<uint8_t> g_answer;
int g_calls;
int64_t canned(void*, const void*, int64_t, void* result, int64_t size) {
  ++g_calls;
  if (static_cast<int64_t>(g_answer.size()) > size) return static_cast<int64_t>(g_answer.size());
  memcpy(result, g_answer.data(), g_answer.size());
  return static_cast<int64_t>(g_answer.size());
}
std::vector<uint8_t> answer(std::initializer_list<int32_t> lens) {
  std::vector<uint8_t> v;
  for (int32_t l : lens) {
    for (int i = 0; i < 4; ++i)
      v.push_back(static_cast<uint8_t>(static_cast<uint32_t>(l) >> (8 * i)));
    if (l > 0) v.insert(v.end(), static_cast<size_t>(l), 0xAB);
  }
  return v;
}

TEST(FileChainJob, PeerBatchResultsAreChecked) {
  struct row {
    const char* name;
    std::vector<uint8_t> result;
    int rc;
    const char* log;
  };
  std::vector<uint8_t> tail = answer({4, 6});
  tail.insert(tail.end(), {1, 2});
  std::vector<uint8_t> cut = answer({4, 6});
  cut.pop_back();
  const row rows[] = {
      {"whole", answer({4, 6}), 0, nullptr},
      {"short read ends the batch", answer({4, 2}), 0, nullptr},
      {"longer than the extent", answer({4, 7}), -1,
       "len=7 error: Data may be incorrect or incomplete"},
      {"negative length", answer({-1}), -1, "len=-1 error: Data may be incorrect or incomplete"},
      {"past the result", cut, -1, "len=6 error: Data may be incorrect or incomplete"},
      {"more entries than the batch", answer({4, 6, 0}), -1, "idx=2 error: Too much Data"},
      {"stray tail", tail, -1, "blen=2 error: Not Enough Data"},
      {"beyond the buffer", std::vector<uint8_t>(5000), -1, "blen=5000 error: Too much Data"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    job_owner o;
    o.job.chain_read = 1;
    o.job.io_size = 4096;
    o.job.cpread = canned;
    ASSERT_EQ(0, file_chain_init(&o.job));
    ASSERT_EQ(0, file_chain_add(&o.job, 0, 4));
    ASSERT_EQ(0, file_chain_add(&o.job, 100, 6));
    ASSERT_EQ(0, file_chain_add(&o.job, 0, 0));
    g_answer = r.result;
    g_calls = 0;
    log_capture logs;
    int64_t got = -1;
    EXPECT_EQ(r.rc, file_chain_pread(nullptr, &o.job, 0, &got));
    EXPECT_EQ(1, g_calls);
    if (r.log != nullptr) {
      EXPECT_TRUE(logs.has(r.log)) << logs.all();
    }
  }

  // Write batches: one count per record, never more than the record carried.
  const row wrows[] = {
      {"whole", {4, 0, 0, 0, 6, 0, 0, 0}, 0, nullptr},
      {"more than the record",
       {4, 0, 0, 0, 9, 0, 0, 0},
       -1,
       "len=9 error: Data may be incorrect or incomplete"},
      {"extra record", {4, 0, 0, 0, 6, 0, 0, 0, 1, 0, 0, 0}, -1, "idx=2 error: Too much Data"},
      {"stray tail", {4, 0, 0, 0, 6, 0}, -1, "blen=2 error: Not Enough Data"},
  };
  for (const row& r : wrows) {
    SCOPED_TRACE(r.name);
    job_owner o;
    o.job.chain_read = o.job.chain_write = 1;
    o.job.io_size = 4096;
    o.job.cpread = canned;
    o.job.cpwrite = canned;
    ASSERT_EQ(0, file_chain_init(&o.job));
    ASSERT_EQ(0, file_chain_add(&o.job, 0, 4));
    ASSERT_EQ(0, file_chain_add(&o.job, 100, 6));
    ASSERT_EQ(0, file_chain_add(&o.job, 0, 0));
    g_answer = answer({4, 6});
    int64_t got = -1;
    ASSERT_EQ(0, file_chain_pread(nullptr, &o.job, 0, &got));
    g_answer = r.result;
    log_capture logs;
    EXPECT_EQ(r.rc, file_chain_pwrite(nullptr, &o.job, 0, &got));
    if (r.rc == 0) {
      EXPECT_EQ(10, got);
    }
    if (r.log != nullptr) {
      EXPECT_TRUE(logs.has(r.log)) << logs.all();
    }
  }
}

// A memory object whose calls can fail from a chosen call on.
struct obj {
  std::vector<uint8_t> data = std::vector<uint8_t>(100000, 7);
  int calls = 0;
  int fail_from = 0;  // 0: never
};
int64_t obj_pread(void* h, void* buf, size_t len, int64_t off) {
  auto* o = static_cast<obj*>(h);
  if (o->fail_from != 0 && ++o->calls >= o->fail_from) return -1;
  const size_t n = std::min(len, o->data.size() - static_cast<size_t>(off));
  memcpy(buf, o->data.data() + off, n);
  return static_cast<int64_t>(n);
}
int64_t obj_pwrite(void* h, const void* buf, size_t len, int64_t off) {
  auto* o = static_cast<obj*>(h);
  if (o->fail_from != 0 && ++o->calls >= o->fail_from) return -1;
  memcpy(o->data.data() + off, buf, len);
  return static_cast<int64_t>(len);
}
struct seen {
  std::vector<std::string> errors;
  int progress_calls = 0;
  int stop_at = 0;
};
seen g_seen;
void on_error(file_chain_ctx* job, int side) {
  const file_chain_side* s = job->side[side];
  g_seen.errors.push_back(std::string(s->err_name) + " dir=" + std::to_string(s->err_dir) +
                          " off=" + std::to_string(s->err_off));
  job->err_result = -77;
}
int on_progress(file_chain_ctx*, int) {
  ++g_seen.progress_calls;
  return g_seen.progress_calls == g_seen.stop_at ? 5 : 0;
}

TEST(FileChainJob, HooksSeeFailuresAndStops) {
  struct row {
    const char* name;
    uint8_t chain;
    bool write;
    int fail_from;
    int stop_at;
    int rc;
    const char* error;
    int64_t total;
  };
  // Extents, shortest first: {10, 10} batched, {20000, 9000} in three 4096-byte pieces.
  const row rows[] = {
      {"batch read fails", 1, false, 1, 0, -77, "cpread dir=1 off=1000", 0},
      {"direct read fails", 0, false, 2, 0, -77, "pread dir=1 off=21000", 10},
      {"direct write fails", 0, true, 3, 0, -77, "pwrite dir=0 off=29192", 4106},
      {"batch write fails", 1, true, 1, 0, -77, "cpwrite dir=0 off=1000", 0},
      {"stop after the first extent", 1, false, 0, 1, 0, nullptr, 0},
      {"stop between pieces", 0, false, 0, 2, 0, nullptr, 4106},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    obj src;
    obj dst;
    job_owner o;
    o.job.chain_read = o.job.chain_write = r.chain;
    o.job.io_size = 4096;
    o.job.pread = obj_pread;
    o.job.pwrite = obj_pwrite;
    o.job.on_error = on_error;
    o.job.progress = on_progress;
    ASSERT_EQ(0, file_chain_init(&o.job));
    ASSERT_EQ(0, file_chain_add(&o.job, 20000, 9000));
    ASSERT_EQ(0, file_chain_add(&o.job, 10, 10));
    ASSERT_EQ(0, file_chain_add(&o.job, 0, 0));
    g_seen = {};
    int64_t got = -1;
    if (r.write) {
      ASSERT_EQ(0, file_chain_pread(&src, &o.job, 1000, &got));
      g_seen = {};
      dst.fail_from = r.fail_from;
      EXPECT_EQ(r.rc, file_chain_pwrite(&dst, &o.job, 1000, &got));
    } else {
      // A whole read first: the failed or stopped one must not keep its extents' old counts.
      ASSERT_EQ(0, file_chain_pread(&src, &o.job, 1000, &got));
      g_seen = {};
      src.fail_from = r.fail_from;
      g_seen.stop_at = r.stop_at;
      EXPECT_EQ(r.rc, file_chain_pread(&src, &o.job, 1000, &got));
      int64_t sum = 0;
      for (uint64_t i = 0; i < o.job.side[0]->extents->count; ++i) {
        sum += static_cast<file_chain_extent*>(o.job.side[0]->extents->items[i])->rlen;
      }
      EXPECT_EQ(got, sum);
      if (r.stop_at != 0) {
        EXPECT_EQ(5, o.job.progress_result);
      }
    }
    EXPECT_EQ(r.total, got);
    if (r.error != nullptr) {
      ASSERT_EQ(1u, g_seen.errors.size());
      EXPECT_EQ(r.error, g_seen.errors[0]);
    } else {
      EXPECT_TRUE(g_seen.errors.empty());
    }
  }
}

TEST(FileChainJob, DryRunMovesNothing) {
  obj src;
  src.fail_from = 1;  // any call would fail
  job_owner o;
  o.job.dry_run = 1;
  o.job.chain_read = o.job.chain_write = 1;
  o.job.io_size = 4096;
  o.job.pread = obj_pread;
  o.job.pwrite = obj_pwrite;
  ASSERT_EQ(0, file_chain_init(&o.job));
  ASSERT_EQ(0, file_chain_add(&o.job, 0, 100));
  ASSERT_EQ(0, file_chain_add(&o.job, 500, 10000));
  ASSERT_EQ(0, file_chain_add(&o.job, 0, 0));
  int64_t got = 0;
  ASSERT_EQ(0, file_chain_pread(&src, &o.job, 0, &got));
  EXPECT_EQ(10100, got);
  ASSERT_EQ(0, file_chain_pwrite(&src, &o.job, 0, &got));
  EXPECT_EQ(10100, got);
  EXPECT_EQ(0, src.calls);
}

TEST(FileChainJob, ListBuildingResetAndDump) {
  job_owner o;
  o.job.compare = 1;
  EXPECT_EQ(-1, [] {
    file_chain_ctx tiny{};
    tiny.io_size = 15;
    return file_chain_init(&tiny);
  }());
  ASSERT_EQ(0, file_chain_init(&o.job));
  EXPECT_EQ(1 << 20, o.job.io_size);
  EXPECT_EQ(1 << 20, o.job.buf_size);
  EXPECT_EQ(-1, file_chain_add(&o.job, 0, -1));
  for (const ext& e : {ext{0, 10}, ext{10, 20}, ext{40, 5}, ext{45, 1}, ext{100, 2}}) {
    ASSERT_EQ(0, file_chain_add(&o.job, e.off, e.len));
  }
  ASSERT_EQ(0, file_chain_add(&o.job, 0, 0));
  log_capture logs;
  file_chain_buf_dump(&o.job, 1);
  // Merged where one extent continues another, sorted by length.
  const std::string all = logs.all();
  size_t at = 0;
  for (const char* want : {"[1]===========================", "off=100 len=2 rlen=0 wlen=0",
                           "off=40 len=6 rlen=0 wlen=0", "off=0 len=30 rlen=0 wlen=0",
                           "==========================="}) {
    SCOPED_TRACE(want);
    const size_t p = all.find(want, at);
    ASSERT_NE(std::string::npos, p) << all;
    at = p + strlen(want);
  }
  // Reset starts an empty list on both sides; clear frees it, and then nothing can be added.
  ASSERT_EQ(0, file_chain_reset(&o.job));
  EXPECT_EQ(0u, o.job.side[0]->extents->count);
  EXPECT_EQ(0u, o.job.side[1]->extents->count);
  file_chain_clear(&o.job);
  EXPECT_EQ(-1, file_chain_add(&o.job, 0, 1));
  ASSERT_EQ(0, file_chain_reset(&o.job));
  EXPECT_EQ(0, file_chain_add(&o.job, 0, 1));

  // Every allocation of set-up and list building may fail without a leak.
  EXPECT_GT(alloc_fail_walk([] {
              file_chain_ctx j{};
              j.compare = 1;
              j.io_size = 4096;
              bool ok = file_chain_init(&j) == 0;
              for (int i = 0; ok && i < 12; ++i) ok = file_chain_add(&j, i * 100, 10 + i) == 0;
              ok = ok && file_chain_add(&j, 0, 0) == 0;
              file_chain_exit(&j);
              return ok;
            }),
            0u);
}

}  // namespace
