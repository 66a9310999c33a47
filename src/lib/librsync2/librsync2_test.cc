// The delta-transfer jobs checked against the rdiff tool both ways: our signature equals rdiff's
// byte for byte, our delta of an rdiff signature rebuilds the new file under rdiff's patch, and
// rdiff's delta applied by our patch rebuilds it with the times and mode given. A patch closed
// before its delta ended, and a bundle freed in the middle of every job, leave the target as it
// was, no temporary file and no descriptor.
#include "librsync2/librsync2.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <librsync.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/memory/qbuf.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_flags.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_stat.h"
#include "support/fs_fixture.h"
#include "support/heap_bytes.h"
#include "support/mem_budget_scope.h"
#include "support/wait_until.h"

namespace {

using qv_test::read_file;
using qv_test::run_capture;
using qv_test::temp_dir;
using qv_test::write_file;

constexpr uint32_t kBs = 64 * 1024;

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The old file with scattered changes, a cut and a tail appended.
std::string changed(const std::string& old) {
  std::string s = old;
  for (size_t off = 1000; off + 100 < s.size(); off += 97 * 1024) s.replace(off, 100, 100, 'x');
  s.erase(s.size() / 2, 5000);
  s += random_bytes(30000, 99);
  return s;
}

int fd_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

size_t entries(const std::string& dir) {
  size_t n = 0;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

os_file* open_ro(const std::string& path) {
  return os_file_open(path.c_str(), OS_PF_RO | OS_PF_POPEN | OS_PF_SEQUENTIAL);
}

class rsync2 : public ::testing::Test {
 protected:
  void SetUp() override {
    rsync2_param p{};
    p.strong_len = 32;
    p.bs = kBs;
    p.errp = &err_;
    ctx_ = rsync2_init(&p);
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override { rsync2_exit(ctx_); }

  // Reads a job's output to its end (0); a failed job fails the test.
  template <class F>
  std::string drain(F read) {
    std::string out;
    std::vector<char> buf(kBs);
    const bool ended = qv_test::wait_until([&] {
      const int64_t n = read(buf.data(), buf.size());
      if (n == -52) return false;  // nothing yet
      EXPECT_GE(n, 0) << err_.msg;
      if (n > 0) out.append(buf.data(), static_cast<size_t>(n));
      return n <= 0;
    });
    if (!ended) ADD_FAILURE() << "the job never ended";
    return out;
  }

  // Reads the delta job to its end and closes it, then applies the delta to old_path with rdiff:
  // the rebuilt file must be want. The delta's size.
  size_t delta_rebuilds(const std::string& old_path, const std::string& want) {
    const std::string delta =
        drain([&](char* b, size_t n) { return rsync_delta_read(ctx_->delta, b, n); });
    EXPECT_EQ(rsync_delta_close(ctx_->delta), 0);
    EXPECT_TRUE(write_file(dir_.sub("delta"), delta));
    int st = -1;
    run_capture({"rdiff", "-f", "patch", old_path, dir_.sub("delta"), dir_.sub("out")}, &st);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(read_file(dir_.sub("out")) == want);
    return delta.size();
  }

  // rdiff's delta from the file target to the bytes neu (written to dir_/new).
  std::string rdiff_delta(const std::string& target, const std::string& neu) {
    EXPECT_TRUE(write_file(dir_.sub("new"), neu));
    EXPECT_EQ(system(("rdiff signature " + target + " " + dir_.sub("sig") + " && rdiff delta " +
                      dir_.sub("sig") + " " + dir_.sub("new") + " " + dir_.sub("delta"))
                         .c_str()),
              0);
    return read_file(dir_.sub("delta"));
  }

  std::string patch_path_temp(const std::string& target, os_file** temp) {
    char name[4096];
    *temp = os_file_open_temp(target.c_str(), name, sizeof name);
    return name;
  }

  pl_errp err_{};
  rsync2_ctx* ctx_ = nullptr;
  temp_dir dir_;
};

TEST_F(rsync2, SignatureEqualsRdiffForEverySizeAndBlockLength) {
  struct {
    size_t size;
    int32_t block;
    int32_t strong;
  } cases[] = {
      {0, 700, 32}, {1, 700, 32}, {300000, 2048, 32}, {1 << 20, 1024, 8}, {777777, 4096, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    rsync2_param p{};
    p.strong_len = c.strong;
    p.bs = kBs;
    p.errp = &err_;
    rsync2_ctx* ctx = rsync2_init(&p);
    ASSERT_NE(ctx, nullptr);
    const std::string f = dir_.sub("f");
    ASSERT_TRUE(write_file(f, random_bytes(c.size, 7)));
    ASSERT_EQ(rsync_sig_open(ctx->sig, open_ro(f), c.block), 0);
    const std::string ours =
        drain([&](char* b, size_t n) { return rsync_sig_read(ctx->sig, b, n); });
    EXPECT_EQ(rsync_sig_close(ctx->sig), 0);
    rsync2_exit(ctx);
    int st = -1;
    const std::string theirs = run_capture({"rdiff", "-b", std::to_string(c.block), "-S",
                                            std::to_string(c.strong), "signature", f, "-"},
                                           &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(ours, theirs);
  }
}

TEST_F(rsync2, SignatureRefusesBadBlockLengthAndShortReads) {
  const std::string f = dir_.sub("f");
  ASSERT_TRUE(write_file(f, random_bytes(100000, 3)));
  const int before = fd_count();
  EXPECT_EQ(rsync_sig_open(ctx_->sig, open_ro(f), 0), -2);
  EXPECT_EQ(fd_count(), before);  // the file handed over is closed
  ASSERT_EQ(rsync_sig_open(ctx_->sig, open_ro(f), 700), 0);
  // A buffer smaller than a chunk is refused, not handed a truncated signature.
  std::vector<char> small(kBs - 1);
  EXPECT_EQ(rsync_sig_read(ctx_->sig, small.data(), small.size()), -2);
  const std::string sig = drain([&](char* b, size_t n) { return rsync_sig_read(ctx_->sig, b, n); });
  EXPECT_EQ(rsync_sig_close(ctx_->sig), 0);
  EXPECT_EQ(sig, run_capture({"rdiff", "-b", "700", "-S", "32", "signature", f, "-"}));
  EXPECT_EQ(fd_count(), before);
}

TEST_F(rsync2, DeltaOfRdiffSignatureRebuildsTheFileUnderRdiffPatch) {
  const std::string old = random_bytes(900000, 1);
  const std::string neu = changed(old);
  ASSERT_TRUE(write_file(dir_.sub("old"), old));
  ASSERT_TRUE(write_file(dir_.sub("new"), neu));
  ASSERT_EQ(system(("rdiff signature " + dir_.sub("old") + " " + dir_.sub("sig")).c_str()), 0);
  const std::string sig = read_file(dir_.sub("sig"));
  for (int round = 0; round < 2; round++) {  // the job opens again after a close
    ASSERT_EQ(rsync_delta_open(ctx_->delta, open_ro(dir_.sub("new"))), 0);
    // The signature in uneven pieces, some larger than a queue chunk.
    for (size_t off = 0; off < sig.size(); off += 100001) {
      size_t n = std::min<size_t>(100001, sig.size() - off);
      ASSERT_EQ(rsync_delta_write(ctx_->delta, sig.data() + off, n), static_cast<int64_t>(n));
    }
    ASSERT_EQ(rsync_delta_write(ctx_->delta, nullptr, 0), 0);
    EXPECT_LT(delta_rebuilds(dir_.sub("old"), neu), neu.size() / 2);
  }
}

TEST_F(rsync2, RdiffDeltaAppliedByPatchReplacesTargetWithAttributes) {
  const std::string old = random_bytes(700000, 2);
  const std::string neu = changed(old);
  const std::string target = dir_.sub("target");
  ASSERT_TRUE(write_file(target, old));
  const std::string delta = rdiff_delta(target, neu);
  os_file* temp = nullptr;
  const std::string temp_path = patch_path_temp(target, &temp);
  ASSERT_NE(temp, nullptr);
  ASSERT_EQ(rsync_patch_open(ctx_->patch, open_ro(target), temp, target.c_str(), temp_path.c_str()),
            0);
  for (size_t off = 0; off < delta.size(); off += 5000)
    ASSERT_EQ(rsync_patch_write(ctx_->patch, delta.data() + off,
                                std::min<size_t>(5000, delta.size() - off)),
              0);
  ASSERT_EQ(rsync_patch_write(ctx_->patch, nullptr, 0), 0);
  os_file_attr attr{};
  attr.type = 2;
  attr.mode = 0100640;
  attr.uid = getuid();
  attr.gid = getgid();
  attr.atime = 1500000000;
  attr.mtime = 1600000000;
  ASSERT_EQ(rsync_patch_close(ctx_->patch, &attr), 0) << err_.msg;
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);  // before the read below moves the access time
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1600000000);
  EXPECT_EQ(st.st_atime, 1500000000);
  EXPECT_TRUE(read_file(target) == neu);
  EXPECT_EQ(entries(dir_.path()), 4u);  // target, new, sig, delta: no temporary file
}

TEST_F(rsync2, PatchClosedBeforeDeltaEndedFailsAndLeavesTargetAsItWas) {
  const std::string old = random_bytes(300000, 4);
  const std::string target = dir_.sub("target");
  ASSERT_TRUE(write_file(target, old));
  const std::string delta = rdiff_delta(target, changed(old));
  const int before = fd_count();
  os_file* temp = nullptr;
  const std::string temp_path = patch_path_temp(target, &temp);
  ASSERT_EQ(rsync_patch_open(ctx_->patch, open_ro(target), temp, target.c_str(), temp_path.c_str()),
            0);
  ASSERT_EQ(rsync_patch_write(ctx_->patch, delta.data(), delta.size() / 2), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(rsync_patch_close(ctx_->patch, nullptr), 0);
  EXPECT_TRUE(read_file(target) == old);
  EXPECT_FALSE(qv_test::exists_nofollow(temp_path));
  EXPECT_EQ(fd_count(), before);
}

TEST_F(rsync2, FreeingTheBundleMidwayClosesFilesAndRemovesTheTemporaryFile) {
  const std::string old = random_bytes(2 << 20, 5);
  const std::string target = dir_.sub("target");
  ASSERT_TRUE(write_file(target, old));
  ASSERT_TRUE(write_file(dir_.sub("new"), changed(old)));
  ASSERT_EQ(system(("rdiff signature " + target + " " + dir_.sub("sig") + " && rdiff delta " +
                    dir_.sub("sig") + " " + dir_.sub("new") + " " + dir_.sub("delta"))
                       .c_str()),
            0);
  const std::string sig = read_file(dir_.sub("sig"));
  const std::string delta = read_file(dir_.sub("delta"));
  const size_t files = entries(dir_.path());
  const int before = fd_count();
  for (int round = 0; round < 3; round++) {
    rsync2_param p{};
    p.strong_len = 32;
    p.bs = kBs;
    p.errp = &err_;
    rsync2_ctx* ctx = rsync2_init(&p);
    ASSERT_NE(ctx, nullptr);
    // Every job is left in the middle: the signature unread, the delta's input unended, the
    // patch's delta cut in half.
    ASSERT_EQ(rsync_sig_open(ctx->sig, open_ro(target), 700), 0);
    ASSERT_EQ(rsync_delta_open(ctx->delta, open_ro(dir_.sub("new"))), 0);
    ASSERT_EQ(rsync_delta_write(ctx->delta, sig.data(), sig.size() / 2),
              static_cast<int64_t>(sig.size() / 2));
    os_file* temp = nullptr;
    const std::string temp_path = patch_path_temp(target, &temp);
    ASSERT_EQ(
        rsync_patch_open(ctx->patch, open_ro(target), temp, target.c_str(), temp_path.c_str()), 0);
    ASSERT_EQ(rsync_patch_write(ctx->patch, delta.data(), delta.size() / 2), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
    rsync2_exit(ctx);
    EXPECT_EQ(fd_count(), before);
    EXPECT_EQ(entries(dir_.path()), files);
    EXPECT_TRUE(read_file(target) == old);
  }
}

TEST_F(rsync2, CorruptInputFailsTheJobAndLeavesNothingBehind) {
  const std::string old = random_bytes(200000, 6);
  const std::string target = dir_.sub("target");
  ASSERT_TRUE(write_file(target, old));
  const std::string junk = "not a signature or a delta" + random_bytes(5000, 8);
  const int before = fd_count();

  // A signature that is not one: the delta's read reports the failure, not an empty delta.
  ASSERT_EQ(rsync_delta_open(ctx_->delta, open_ro(target)), 0);
  ASSERT_EQ(rsync_delta_write(ctx_->delta, junk.data(), junk.size()),
            static_cast<int64_t>(junk.size()));
  ASSERT_EQ(rsync_delta_write(ctx_->delta, nullptr, 0), 0);
  std::vector<char> buf(kBs);
  int64_t n = -52;
  (void)qv_test::wait_until(
      [&] { return (n = rsync_delta_read(ctx_->delta, buf.data(), buf.size())) != -52; });
  EXPECT_LT(n, 0);
  EXPECT_NE(n, -52);
  EXPECT_EQ(rsync_delta_close(ctx_->delta), 0);

  // A delta that is not one: the close fails, the target stays, the temporary file goes.
  os_file* temp = nullptr;
  const std::string temp_path = patch_path_temp(target, &temp);
  ASSERT_EQ(rsync_patch_open(ctx_->patch, open_ro(target), temp, target.c_str(), temp_path.c_str()),
            0);
  ASSERT_EQ(rsync_patch_write(ctx_->patch, junk.data(), junk.size()), 0);
  ASSERT_EQ(rsync_patch_write(ctx_->patch, nullptr, 0), 0);
  EXPECT_NE(rsync_patch_close(ctx_->patch, nullptr), 0);
  EXPECT_TRUE(read_file(target) == old);
  EXPECT_EQ(entries(dir_.path()), 1u);
  EXPECT_EQ(fd_count(), before);
}

// A job whose output nobody reads fills its queue to the bound and waits there, the signature
// job and the delta job alike; read to its end afterwards the output is whole (rdiff rebuilds
// the file from the delta).
TEST_F(rsync2, OutputNobodyReadsStaysWithinItsQueue) {
  const uint64_t cap = rsync2_queue_cap(kBs);
  ASSERT_EQ(cap, 8u << 20);
  // The signature of a 32 MiB sparse file in blocks of 64 bytes: 18 MiB of signature.
  const std::string big = dir_.sub("big");
  ASSERT_TRUE(write_file(big, ""));
  ASSERT_EQ(truncate(big.c_str(), 32 << 20), 0);
  ASSERT_EQ(rsync_sig_open(ctx_->sig, open_ro(big), 64), 0);
  QV_ASSERT_EVENTUALLY(rsync2_held(ctx_) > cap - qbuf_chunk_cost(kBs));
  EXPECT_LE(rsync2_held(ctx_), cap);
  const std::string sig = drain([&](char* b, size_t n) { return rsync_sig_read(ctx_->sig, b, n); });
  EXPECT_EQ(rsync_sig_close(ctx_->sig), 0);
  EXPECT_EQ(sig.size(), 12u + (32u << 20) / 64 * 36);

  // A delta that is all literal bytes: 24 MiB of new bytes against the signature of a small file.
  const std::string neu = random_bytes(24 << 20, 11);
  ASSERT_TRUE(write_file(dir_.sub("old"), random_bytes(5000, 12)));
  ASSERT_TRUE(write_file(dir_.sub("new"), neu));
  ASSERT_EQ(system(("rdiff signature " + dir_.sub("old") + " " + dir_.sub("sig")).c_str()), 0);
  const std::string small_sig = read_file(dir_.sub("sig"));
  ASSERT_EQ(rsync_delta_open(ctx_->delta, open_ro(dir_.sub("new"))), 0);
  ASSERT_EQ(rsync_delta_write(ctx_->delta, small_sig.data(), small_sig.size()),
            static_cast<int64_t>(small_sig.size()));
  ASSERT_EQ(rsync_delta_write(ctx_->delta, nullptr, 0), 0);
  QV_ASSERT_EVENTUALLY(rsync2_held(ctx_) > cap - qbuf_chunk_cost(kBs));
  EXPECT_LE(rsync2_held(ctx_), cap);
  EXPECT_GT(delta_rebuilds(dir_.sub("old"), neu), neu.size());
}

// A patch job that cannot keep up (its writes to the temporary file held back): the caller's
// writes wait while the job's input holds its bound, and go on once the job takes input again;
// the patched file is whole.
TEST_F(rsync2, PatchInputWaitsForItsJob) {
  static std::atomic<bool> held{true};
  held = true;
  rsync2_param p{};
  p.strong_len = 32;
  p.bs = kBs;
  p.errp = &err_;
  p.read = [](os_file* f, void* b, uint64_t n) { return os_file_read(f, b, n); };
  p.pread = [](os_file* f, void* b, uint64_t n, int64_t off) { return os_file_pread(f, b, n, off); };
  p.pwrite = [](os_file* f, const void* b, uint64_t n, int64_t off) {
    (void)qv_test::wait_until([] { return !held.load(); });
    return os_file_pwrit(f, b, n, off);
  };
  p.close = [](os_file* f) { return os_file_close(f); };
  p.vperror = [](os_file*, pl_errp* e) { ERRP_SET(e, VERR_GENERAL_FAILURE, "write failed"); };
  rsync2_ctx* ctx = rsync2_init(&p);
  ASSERT_NE(ctx, nullptr);
  const std::string target = dir_.sub("target");
  ASSERT_TRUE(write_file(target, random_bytes(5000, 13)));
  const std::string neu = random_bytes(24 << 20, 14);
  const std::string delta = rdiff_delta(target, neu);
  os_file* temp = nullptr;
  const std::string temp_path = patch_path_temp(target, &temp);
  ASSERT_EQ(rsync_patch_open(ctx->patch, open_ro(target), temp, target.c_str(), temp_path.c_str()),
            0);
  auto writer = std::async(std::launch::async, [&] {
    return rsync_patch_write(ctx->patch, delta.data(), delta.size());
  });
  const uint64_t cap = rsync2_queue_cap(kBs);
  QV_ASSERT_EVENTUALLY(rsync2_held(ctx) > cap - qbuf_chunk_cost(kBs));
  EXPECT_LE(rsync2_held(ctx), cap);
  EXPECT_EQ(std::future_status::timeout, writer.wait_for(std::chrono::seconds(0)))
      << "the writer waits for the job";
  held = false;
  EXPECT_EQ(0, writer.get());
  ASSERT_EQ(rsync_patch_write(ctx->patch, nullptr, 0), 0);
  EXPECT_EQ(rsync_patch_close(ctx->patch, nullptr), 0) << err_.msg;
  EXPECT_TRUE(read_file(target) == neu);
  rsync2_exit(ctx);
}

// A delta job takes a signature of at most the size of its file (64 KiB at least) and at most
// the bundle's sig_max: one that grows past the limit is refused, with a clear error, at the
// write that passes it, and the job fails; a signature within it is taken.
TEST_F(rsync2, SignatureLongerThanItsFileNeedsIsRefused) {
  EXPECT_EQ(rsync2_sig_limit(4096, 0), RSYNC2_SIG_FLOOR);
  EXPECT_EQ(rsync2_sig_limit(1 << 20, 0), 1u << 20);
  EXPECT_EQ(rsync2_sig_limit(int64_t{1} << 40, 0), RSYNC2_SIG_MAX);
  EXPECT_EQ(rsync2_sig_limit(-1, 0), RSYNC2_SIG_MAX);
  EXPECT_EQ(rsync2_sig_limit(1 << 20, 5000), 5000u);
  ASSERT_TRUE(write_file(dir_.sub("small"), random_bytes(4096, 15)));
  ASSERT_TRUE(write_file(dir_.sub("copy"), random_bytes(8 << 20, 16)));
  // The signature of an 8 MiB copy in blocks of 700 bytes: about 420 KB.
  ASSERT_EQ(system(("rdiff -b 700 signature " + dir_.sub("copy") + " " + dir_.sub("sig")).c_str()),
            0);
  const std::string sig = read_file(dir_.sub("sig"));
  ASSERT_GT(sig.size(), RSYNC2_SIG_FLOOR);
  struct row {
    const char* name;
    std::string file;
    uint64_t sig_max;
    int64_t refused_at;  // the offset of the piece that is refused; -1: none
  } rows[] = {
      {"a 4 KiB file", dir_.sub("small"), 0, static_cast<int64_t>(RSYNC2_SIG_FLOOR / 10000 * 10000)},
      {"the 8 MiB file itself", dir_.sub("copy"), 0, -1},
      {"a set limit", dir_.sub("copy"), 100000, 100000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    rsync2_param p{};
    p.strong_len = 32;
    p.bs = kBs;
    p.errp = &err_;
    p.sig_max = r.sig_max;
    rsync2_ctx* ctx = rsync2_init(&p);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(rsync_delta_open(ctx->delta, open_ro(r.file)), 0);
    int64_t refused = -1;
    for (size_t off = 0; off < sig.size() && refused < 0; off += 10000) {
      const size_t n = std::min<size_t>(10000, sig.size() - off);
      const int64_t w = rsync_delta_write(ctx->delta, sig.data() + off, n);
      if (w == -2) {
        refused = static_cast<int64_t>(off);
        EXPECT_NE(nullptr, strstr(err_.msg, "the signature is longer than one for this file needs"))
            << err_.msg;
      } else {
        ASSERT_EQ(w, static_cast<int64_t>(n));
      }
    }
    EXPECT_EQ(r.refused_at, refused);
    if (refused >= 0) {
      std::vector<char> buf(kBs);
      int64_t n = -52;
      (void)qv_test::wait_until(
          [&] { return (n = rsync_delta_read(ctx->delta, buf.data(), buf.size())) != -52; });
      EXPECT_EQ(-2, n) << "the job failed";
    } else {
      ASSERT_EQ(rsync_delta_write(ctx->delta, nullptr, 0), 0);
      EXPECT_FALSE(drain([&](char* b, size_t n) { return rsync_delta_read(ctx->delta, b, n); })
                       .empty());
    }
    EXPECT_EQ(rsync_delta_close(ctx->delta), 0);
    rsync2_exit(ctx);
  }
}

TEST(rsync2_block_len, SquareRootWithFloorOf700) {
  EXPECT_EQ(rsync_sig_block_len(0), 700);
  EXPECT_EQ(rsync_sig_block_len(700ull * 700), 700);
  EXPECT_EQ(rsync_sig_block_len(700ull * 700 + 1), 701);
  EXPECT_EQ(rsync_sig_block_len(1000000), 1000);
}

// What the library holds of a loaded signature, measured as the heap's count grows, stays under
// the estimate the delta job charges for it, for strong sums of every length and block counts on
// both sides of the table's doublings.
TEST(Rsync2Cost, SignatureEstimateCoversWhatTheLibraryHolds) {
  for (const uint32_t strong : {1u, 8u, 32u}) {
    for (const int blocks : {1, 3000, 70000}) {
      SCOPED_TRACE(std::to_string(strong) + " " + std::to_string(blocks));
      std::string sig(12, '\0');
      const uint32_t head[] = {0x72730137, 700, strong};
      for (int i = 0; i < 3; i++) {
        for (int b = 0; b < 4; b++) sig[i * 4 + b] = static_cast<char>(head[i] >> (24 - 8 * b));
      }
      sig += random_bytes(static_cast<size_t>(blocks) * (4 + strong), 17);
      rs_signature_t* set = nullptr;
      const size_t before = qv_test::heap_in_use();
      rs_job_t* job = rs_loadsig_begin(&set);
      rs_buffers_t b{};
      b.next_in = sig.data();
      b.avail_in = sig.size();
      b.eof_in = 1;
      rs_result r;
      do {
        r = rs_job_iter(job, &b);
      } while (r == RS_RUNNING || (r == RS_BLOCKED && b.avail_in > 0));
      ASSERT_EQ(RS_DONE, r);
      rs_job_free(job);
      ASSERT_EQ(RS_DONE, rs_build_hash_table(set));
      const size_t held = qv_test::heap_in_use() - before;
      rs_free_sumset(set);
      EXPECT_GE(held, static_cast<size_t>(blocks) * (4 + strong)) << "the sums at least";
      EXPECT_LT(held, rsync2_sig_cost(sig.size(), strong, 0, -1));
    }
  }
}

// A bundle draws on its user's account: making it charges its buffers (refused whole, with the
// account's status and text, when they do not fit); a delta job's signature charges what the
// library will hold of it and its queue's chunks, a patch's delta its chunks, each before
// anything is queued: a write the account refuses queues nothing and leaves the job going, and
// the same write takes once the account has room again, the delta and the patch still whole.
// Closed, the bundle gives everything back.
TEST_F(rsync2, BundleDrawsOnItsUsersBudget) {
  rsync2_param p{};
  p.strong_len = 32;
  p.bs = kBs;
  p.errp = &err_;
  {
    qv_test::budget_scope tight(mem_ledger_jobs(), rsync2_bundle_cost(kBs) - 1);
    p.mem = tight.account;
    pl_errp e{};
    EXPECT_EQ(nullptr, rsync2_init(&p, &e));
    EXPECT_EQ(-8, e.code);
    EXPECT_NE(std::string::npos, std::string(e.msg).find("(max_user_job_mem)")) << e.msg;
    EXPECT_EQ(0u, tight.held());
  }
  constexpr uint64_t kRoom = 4 << 20;
  qv_test::budget_scope b(mem_ledger_jobs(), rsync2_bundle_cost(kBs) + kRoom);
  p.mem = b.account;
  rsync2_exit(ctx_);
  ctx_ = rsync2_init(&p);
  ASSERT_NE(ctx_, nullptr);
  EXPECT_EQ(rsync2_bundle_cost(kBs), b.held());

  // The signature of an 8 MiB file in blocks of 700 bytes (about 420 KB) for a 2 MiB file.
  const std::string old = dir_.sub("old");
  ASSERT_TRUE(write_file(old, random_bytes(8 << 20, 21)));
  const std::string neu = random_bytes(2 << 20, 22);
  ASSERT_TRUE(write_file(dir_.sub("neu"), neu));
  ASSERT_EQ(system(("rdiff -b 700 signature " + old + " " + dir_.sub("old.sig")).c_str()), 0);
  const std::string sig = read_file(dir_.sub("old.sig"));
  // Another job of the user holds most of the room.
  constexpr uint64_t kOther = 3 << 20;
  ASSERT_EQ(0, mem_charge(b.account, kOther, nullptr));
  ASSERT_EQ(rsync_delta_open(ctx_->delta, open_ro(dir_.sub("neu"))), 0);
  EXPECT_EQ(-8, rsync_delta_write(ctx_->delta, sig.data(), sig.size()));
  EXPECT_EQ(-8, rsync_delta_err(ctx_->delta)->code);
  EXPECT_NE(std::string::npos,
            std::string(rsync_delta_err(ctx_->delta)->msg).find("job buffers of user [" + b.name()))
      << rsync_delta_err(ctx_->delta)->msg;
  EXPECT_EQ(0u, rsync2_held(ctx_)) << "nothing queued";
  EXPECT_EQ(rsync2_bundle_cost(kBs) + kOther, b.held());
  mem_release(b.account, kOther);
  ASSERT_EQ(rsync_delta_write(ctx_->delta, sig.data(), sig.size()),
            static_cast<int64_t>(sig.size()));
  ASSERT_EQ(rsync_delta_write(ctx_->delta, nullptr, 0), 0);
  EXPECT_GT(delta_rebuilds(old, neu), 0u);
  EXPECT_EQ(rsync2_bundle_cost(kBs), b.held()) << "the signature's memory went with the close";

  const std::string target = dir_.sub("target");
  ASSERT_TRUE(write_file(target, random_bytes(5000, 23)));
  (void)unlink(dir_.sub("delta").c_str());  // rdiff writes no file that is there
  const std::string delta = rdiff_delta(target, neu);
  ASSERT_EQ(0, mem_charge(b.account, kRoom - delta.size() / 2, nullptr));
  os_file* temp = nullptr;
  const std::string temp_path = patch_path_temp(target, &temp);
  ASSERT_EQ(rsync_patch_open(ctx_->patch, open_ro(target), temp, target.c_str(),
                             temp_path.c_str()),
            0);
  EXPECT_EQ(-8, rsync_patch_write(ctx_->patch, delta.data(), delta.size()));
  EXPECT_EQ(0u, rsync2_held(ctx_)) << "nothing queued";
  mem_release(b.account, kRoom - delta.size() / 2);
  ASSERT_EQ(0, rsync_patch_write(ctx_->patch, delta.data(), delta.size()));
  ASSERT_EQ(0, rsync_patch_write(ctx_->patch, nullptr, 0));
  EXPECT_EQ(0, rsync_patch_close(ctx_->patch, nullptr)) << err_.msg;
  EXPECT_TRUE(read_file(target) == neu);
  EXPECT_LE(mem_account_peak(b.account), rsync2_bundle_cost(kBs) + kRoom);
  rsync2_exit(ctx_);
  ctx_ = nullptr;
  EXPECT_EQ(0u, b.held());
}

}  // namespace
