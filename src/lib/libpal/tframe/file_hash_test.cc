// Hashing jobs against outside tools: running digests over files of awkward sizes fed in chunks
// (both modes), a job stopped half-way and finished in a child process from its saved lines,
// per-block records against python3's hashlib, and the failures that must fail the job.
#include "libpal/tframe/file_hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/comm/verror.h"
#include "libpal/env/pl_owner.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/xxh3.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_owner.h"
#include "libpal/os/os_flags.h"
#include "libpal/string/str_vec.h"
#include "libpal/tframe/file_hash2.h"
#include "libpal/tframe/file_reader.h"
#include "libpal/tframe/thread_pool.h"
#include "support/digest_tool.h"
#include "support/emulator.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

using qv_test::hex;
using qv_test::tool_digest;

std::vector<uint8_t> random_data(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> d(n);
  for (auto& b : d) b = static_cast<uint8_t>(rng());
  return d;
}

using file_ptr = qv::os_file_ptr;

struct job_closer {
  void operator()(file_hash* h) const { file_hash_close(h); }
};
using job_ptr = std::unique_ptr<file_hash, job_closer>;

// Result of bit as hex, or "-" when file_hash_final refuses; the length file_hash_result
// reports is the algorithm's.
std::string final_hex(file_hash* h, uint32_t bit) {
  uint8_t out[64];
  if (file_hash_final(h, bit, out, sizeof(out)) != 0) return "-";
  static const std::pair<uint32_t, size_t> lens[] = {
      {FILE_HASH_CRC32C, 4}, {FILE_HASH_MD5, 16},    {FILE_HASH_SHA1, 20}, {FILE_HASH_SHA256, 32},
      {FILE_HASH_SHA512, 64}, {FILE_HASH_SM3, 32},   {FILE_HASH_XXH3, 16}};
  uint8_t again[64];
  const int64_t len = file_hash_result(h, bit, again, sizeof(again));
  for (auto [b, n] : lens) {
    if (b == bit) {
      EXPECT_EQ(len, static_cast<int64_t>(n)) << file_hash_flag_str(bit);
      EXPECT_EQ(0, memcmp(out, again, n));
      if (bit == FILE_HASH_CRC32C) {
        uint32_t v;
        memcpy(&v, out, 4);
        char t[9];
        snprintf(t, sizeof(t), "%08x", v);
        return t;
      }
      return hex(out, n);
    }
  }
  return hex(out, 16);
}

// Feeds [0, size) in chunks of chunk bytes; -1 at the first failing chunk.
int feed(file_hash* h, int64_t from, int64_t size, uint32_t chunk) {
  for (int64_t off = from; off < size; off += chunk) {
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(chunk, size - off));
    if (file_hash_cal(h, off, n) != 0) return -1;
  }
  return 0;
}

class FileHash : public ::testing::Test {
 protected:
  std::string make(const std::string& name, const std::vector<uint8_t>& d) {
    const std::string p = dir.sub(name);
    EXPECT_TRUE(qv_test::write_file(p, std::string(d.begin(), d.end())));
    return p;
  }
  qv_test::temp_dir dir;
  pl_errp err{};
};

constexpr uint32_t kRunning = FILE_HASH_CRC32C | FILE_HASH_MD5 | FILE_HASH_SHA1 |
                              FILE_HASH_SHA256 | FILE_HASH_SHA512 | FILE_HASH_SM3 |
                              FILE_HASH_XXH3;

TEST_F(FileHash, RunningDigestsMatchOutsideTools) {
  struct tool {
    uint32_t bit;
    std::vector<std::string> args;
  };
  const tool tools[] = {
      {FILE_HASH_MD5, {"md5sum"}},          {FILE_HASH_SHA1, {"sha1sum"}},
      {FILE_HASH_SHA256, {"sha256sum"}},    {FILE_HASH_SHA512, {"sha512sum"}},
      {FILE_HASH_XXH3, {"xxhsum", "-H2"}},  {FILE_HASH_CRC32C, {"rhash", "--crc32c"}},
  };
  // Around block (4096), reader (8192 here) and chunk (4 blocks) edges.
  const size_t sizes[] = {1, 511, 4095, 4097, 8191, 16384, 16385, 3 * 16384 + 1000};
  for (size_t size : sizes) {
    const auto d = random_data(size, static_cast<uint32_t>(size));
    const std::string path = make("f" + std::to_string(size), d);
    for (uint32_t count : {4u, 0u}) {
      SCOPED_TRACE("size " + std::to_string(size) + " block_count " + std::to_string(count));
      file_ptr f(os_file_open(path.c_str(), OS_PF_RO));
      ASSERT_NE(nullptr, f);
      file_hash_param p{};
      p.flags = kRunning;
      p.user = f.get();
      p.reader_size = 8192;
      p.block_size = 4096;
      p.block_count = count;
      p.obj_size = static_cast<int64_t>(size);
      job_ptr h(file_hash_open(&p, &err));
      ASSERT_NE(nullptr, h) << err.msg;
      ASSERT_EQ(0, feed(h.get(), 0, static_cast<int64_t>(size), 4 * 4096)) << err.msg;
      for (const auto& t : tools) {
        auto args = t.args;
        args.push_back(path);
        EXPECT_EQ(tool_digest(args), final_hex(h.get(), t.bit)) << args[0];
      }
      // SM3 has no outside tool here: python3's hashlib.
      EXPECT_EQ(tool_digest({qv_test::python3(), "-c",
                             "import hashlib,sys;print(hashlib.new('sm3',open(sys.argv[1],'rb')"
                             ".read()).hexdigest())",
                             path}),
                final_hex(h.get(), FILE_HASH_SM3));
    }
  }
}

// A job stopped half-way, its saved lines carried to a child process that opens a fresh job,
// finishes the range there and sends its results back: the same as one job over the whole range.
TEST_F(FileHash, SavedStateFinishesInAnotherProcess) {
  QV_SKIP_FORK_THEN_THREAD_UNDER_EMULATOR();
  const size_t size = 5 * 4096 + 123;
  const auto d = random_data(size, 7);
  const std::string path = make("resume", d);
  const uint32_t flags = kRunning | FILE_HASH_PMD5 | FILE_HASH_PSHA256 | FILE_HASH_PXXH3;
  auto open_job = [&](os_file* f, const char* saved) {
    file_hash_param p{};
    p.flags = flags;
    p.user = f;
    p.block_size = 4096;
    p.block_count = 2;
    p.saved = saved;
    return job_ptr(file_hash_open(&p, &err));
  };
  auto results = [&](file_hash* h) {
    std::string r;
    for (uint32_t bit : {FILE_HASH_CRC32C, FILE_HASH_MD5, FILE_HASH_SHA1, FILE_HASH_SHA256,
                         FILE_HASH_SHA512, FILE_HASH_SM3, FILE_HASH_XXH3, FILE_HASH_PMD5,
                         FILE_HASH_PSHA256, FILE_HASH_PXXH3}) {
      r += final_hex(h, bit) + "\n";
    }
    return r;
  };
  file_ptr f(os_file_open(path.c_str(), OS_PF_RO));
  ASSERT_NE(nullptr, f);
  std::string whole;
  {
    job_ptr h = open_job(f.get(), nullptr);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0, feed(h.get(), 0, size, 8192));
    whole = results(h.get());
  }
  std::vector<char> saved(64 << 10);
  {
    job_ptr h = open_job(f.get(), nullptr);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0, feed(h.get(), 0, 3 * 4096, 8192));  // one full and one half chunk
    ASSERT_EQ(0, file_hash_get_ctx(h.get(), saved.data(), saved.size()));
  }
  EXPECT_EQ(std::string::npos, std::string(saved.data()).find("\n\n"));
  int pfd[2];
  ASSERT_EQ(0, pipe(pfd));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pfd[0]);
    pl_errp e{};
    file_ptr cf(os_file_open(path.c_str(), OS_PF_RO));
    file_hash_param p{};
    p.flags = flags;
    p.user = cf.get();
    p.block_size = 4096;
    p.block_count = 2;
    p.saved = saved.data();
    file_hash* h = cf ? file_hash_open(&p, &e) : nullptr;
    std::string r = h != nullptr && feed(h, 3 * 4096, size, 8192) == 0 ? results(h) : "fail";
    (void)!write(pfd[1], r.data(), r.size());
    _exit(0);
  }
  close(pfd[1]);
  std::string got;
  ASSERT_TRUE(qv_test::read_to_end(pfd[0], &got));
  close(pfd[0]);
  int st = 0;
  ASSERT_EQ(pid, waitpid(pid, &st, 0));
  EXPECT_EQ(whole, got);
}

// Per-block lines in both modes against python3's hashlib over the same blocks of each chunk.
TEST_F(FileHash, PerBlockRecordsMatchHashlib) {
  const uint32_t bs = 4096;
  const size_t size = 7 * bs + 100;
  const auto d = random_data(size, 3);
  const std::string path = make("blocks", d);
  const uint32_t flags = FILE_HASH_PMD5 | FILE_HASH_PSHA1 | FILE_HASH_PSHA256 |
                         FILE_HASH_PSHA512 | FILE_HASH_PSM3 | FILE_HASH_PXXH3;
  // python3 prints one line per algorithm with the chunk's block digests joined by "|"
  // (xxh3 comes from xxhsum, which hashlib lacks).
  const char* script =
      "import hashlib,sys\n"
      "d=open(sys.argv[1],'rb').read()[int(sys.argv[2]):int(sys.argv[3])]\n"
      "bs=int(sys.argv[4])\n"
      "bl=[d[i:i+bs] for i in range(0,len(d),bs)]\n"
      "for n,a in (('pmd5','md5'),('psha1','sha1'),('psha256','sha256'),('psha512','sha512'),"
      "('psm3','sm3')):\n"
      "  print(n+' '+'|'.join(hashlib.new(a,b).hexdigest() for b in bl))\n";
  for (uint8_t pool_mode : {0, 1}) {
    SCOPED_TRACE(pool_mode ? "pool mode" : "single-thread mode");
    file_ptr f(os_file_open(path.c_str(), OS_PF_RO));
    file_hash_param p{};
    p.flags = flags;
    p.user = f.get();
    p.block_size = bs;
    p.block_count = 3;
    p.pool_mode = pool_mode;
    job_ptr h(file_hash_open(&p, &err));
    ASSERT_NE(nullptr, h) << err.msg;
    for (size_t off = 0; off < size; off += 3 * bs) {
      const size_t n = std::min<size_t>(3 * bs, size - off);
      ASSERT_EQ(0, file_hash_cal(h.get(), static_cast<int64_t>(off), static_cast<uint32_t>(n)));
      std::vector<char> text(8192);
      ASSERT_EQ(0, file_hash_get_blocks(h.get(), text.data(), text.size()));
      std::istringstream lines(text.data());
      std::string want =
          qv_test::run_capture({qv_test::python3(), "-c", script, path, std::to_string(off),
                                std::to_string(off + n), std::to_string(bs)});
      std::string got;
      std::string xxh_line;
      for (std::string l; std::getline(lines, l);) {
        if (l.rfind("pxxh3 ", 0) == 0) xxh_line = l;
        else got += l + "\n";
      }
      EXPECT_EQ(want, got);
      // The XXH3 records against xxhsum over each block written out alone.
      std::string want_x = "pxxh3 ";
      for (size_t b = off; b < off + n; b += bs) {
        const std::string bp = dir.sub("blk");
        const size_t bn = std::min<size_t>(bs, off + n - b);
        ASSERT_TRUE(qv_test::write_file(bp, std::string(d.begin() + b, d.begin() + b + bn)));
        want_x += (b == off ? "" : "|") + tool_digest({"xxhsum", "-H2", bp});
      }
      EXPECT_EQ(want_x, xxh_line);
      // Read once: the records are forgotten, the lines come back empty.
      ASSERT_EQ(0, file_hash_get_blocks(h.get(), text.data(), text.size()));
      EXPECT_EQ(0, strncmp(text.data(), "pmd5 \npsha1 \n", 13)) << text.data();
    }
  }
}

TEST_F(FileHash, OpeningChecks) {
  struct row {
    uint32_t flags;
    int64_t obj_size;
    uint32_t bs, count;
    const char* saved;
    int32_t code;
  };
  const row rows[] = {
      {0x2000, 0, 4096, 1, nullptr, -37},
      {0, 0, 4096, 1, nullptr, -2},
      {FILE_HASH_MD5, -1, 4096, 1, nullptr, -2},
      {FILE_HASH_MD5, 0, 511, 1, nullptr, -2},               // block too small
      {FILE_HASH_MD5, 0, 1 << 20, 129, nullptr, -2},         // chunk above 128 MiB
      {FILE_HASH_MD5, 0, 4096, 1, "md5 1,2,3", -2},          // md5 line that does not restore
      {FILE_HASH_CRC32C, 0, 4096, 1, "crc32c zz", -2},
      {FILE_HASH_SHA256, 0, 4096, 1, "sha256 0", -2},
      {FILE_HASH_XXH3, 0, 4096, 1, "xxh3 abcd", -2},
      {FILE_HASH_PMD5, 0, 4096, 1, "pmd5 1,2", -2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.flags) + " " + (r.saved ? r.saved : ""));
    file_hash_param p{};
    p.flags = r.flags;
    p.obj_size = r.obj_size;
    p.block_size = r.bs;
    p.block_count = r.count;
    p.saved = r.saved;
    err = {};
    job_ptr h(file_hash_open(&p, &err));
    EXPECT_EQ(nullptr, h);
    EXPECT_EQ(r.code, err.code);
  }
  // An md5 line of 69 items is logged by name.
  log_capture logs;
  std::string items;
  for (int i = 0; i < 69; ++i) items += i ? ",0" : "0";
  file_hash_param p{};
  p.flags = FILE_HASH_MD5;
  p.block_size = 4096;
  p.block_count = 1;
  const std::string saved = "md5 " + items;
  p.saved = saved.c_str();
  EXPECT_EQ(nullptr, file_hash_open(&p, &err));
  EXPECT_TRUE(logs.has("pl_md5_set_ctx [" + items + "] failed\n"));
}

// Reads fail through the caller's read function; the time-out and the end of the object too.
struct fake_obj {
  std::vector<uint8_t> data;
  int64_t fail_at = -1;  // a read reaching this offset fails
  int delay_ms = 0;
};
int64_t fake_pread(void* u, void* buf, size_t len, int64_t off) {
  auto* o = static_cast<fake_obj*>(u);
  if (o->delay_ms) usleep(static_cast<useconds_t>(o->delay_ms) * 1000);
  if (o->fail_at >= 0 && off + static_cast<int64_t>(len) > o->fail_at) return -1;
  if (off >= static_cast<int64_t>(o->data.size())) return 0;
  const size_t n = std::min(len, o->data.size() - static_cast<size_t>(off));
  memcpy(buf, o->data.data() + off, n);
  return static_cast<int64_t>(n);
}
void fake_vperror(void*, pl_errp* e) {
  ERRP_SET(e, -5, "device said no");
}

TEST_F(FileHash, FailedChunkFailsTheJob) {
  struct row {
    const char* name;
    int64_t fail_at;
    size_t data;
    int32_t code;
  };
  const row rows[] = {
      {"read error", 9000, 1 << 16, -5},
      {"end inside the range", -1, 4096 * 2, -110},
  };
  // Pool mode, the worker "hash_cal", and a job that the caller hashes itself.
  struct mode {
    const char* name;
    uint8_t pool_mode;
    uint32_t flags;
    uint32_t result;
  };
  const mode modes[] = {{" pool", 1, FILE_HASH_PSHA1, FILE_HASH_PSHA1},
                        {" single", 0, FILE_HASH_SHA1 | FILE_HASH_PSHA1, FILE_HASH_PSHA1},
                        {" caller", 0, FILE_HASH_XXH3 | FILE_HASH_CRC32C, FILE_HASH_XXH3}};
  for (const mode& m : modes) {
    const uint8_t pool_mode = m.pool_mode;
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.name) + m.name);
      fake_obj o{std::vector<uint8_t>(r.data, 0x5a), r.fail_at};
      file_hash_param p{};
      p.flags = m.flags;
      p.user = &o;
      p.pread = fake_pread;
      p.vperror = fake_vperror;
      p.reader_size = 4096;
      p.block_size = 4096;
      p.block_count = 4;
      p.pool_mode = pool_mode;
      job_ptr h(file_hash_open(&p, &err));
      ASSERT_NE(nullptr, h);
      ASSERT_EQ(0, file_hash_cal(h.get(), 0, 8192));
      EXPECT_EQ(-1, file_hash_cal(h.get(), 8192, 8192));
      EXPECT_EQ(r.code, err.code);
      // Nothing more from this job: no chunk, no saved state, no blocks, no result.
      char text[4096];
      o.fail_at = -1;
      o.data.resize(1 << 16);
      EXPECT_EQ(-1, file_hash_cal(h.get(), 16384, 4096));
      EXPECT_EQ(-1, file_hash_get_ctx(h.get(), text, sizeof(text)));
      EXPECT_EQ('\0', text[0]);
      EXPECT_EQ(-1, file_hash_get_blocks(h.get(), text, sizeof(text)));
      EXPECT_EQ("-", final_hex(h.get(), m.result));
    }
  }
  // A chunk that is not hashed in time fails the job with -40: 16 MiB of SHA-512 take far
  // longer than 1 ms.
  for (uint8_t pool_mode : {0, 1}) {
    SCOPED_TRACE(pool_mode ? "time-out, pool" : "time-out, single");
    fake_obj o{std::vector<uint8_t>(16 << 20, 1)};
    file_hash_param p{};
    p.flags = pool_mode ? FILE_HASH_PSHA512 : FILE_HASH_SHA512;
    p.user = &o;
    p.pread = fake_pread;
    p.vperror = fake_vperror;
    p.block_size = 8 << 20;
    p.block_count = 2;
    p.pool_mode = pool_mode;
    p.timeout_ms = 1;
    job_ptr h(file_hash_open(&p, &err));
    ASSERT_NE(nullptr, h);
    err = {};
    EXPECT_EQ(-1, file_hash_cal(h.get(), 0, 16 << 20));
    EXPECT_EQ(-40, err.code);
    EXPECT_EQ(-1, file_hash_cal(h.get(), 0, 4096));
    EXPECT_EQ("-", final_hex(h.get(), p.flags));
  }
}

TEST_F(FileHash, ResultsLinesAndNames) {
  fake_obj o{random_data(3 * 4096, 9)};
  file_hash_param p{};
  p.flags = FILE_HASH_PMD5;
  p.user = &o;
  p.pread = fake_pread;
  p.vperror = fake_vperror;
  p.block_size = 4096;
  p.block_count = 3;
  p.pool_mode = 1;
  job_ptr h(file_hash_open(&p, &err));
  ASSERT_NE(nullptr, h);
  // A length above the chunk capacity is refused and the job stays usable.
  log_capture logs;
  EXPECT_EQ(-1, file_hash_cal(h.get(), 0, 3 * 4096 + 1));
  EXPECT_TRUE(logs.has("len=12289 > max_len=12288\n"));
  ASSERT_EQ(0, file_hash_cal(h.get(), 0, 3 * 4096));
  // Lines that do not fit give an error and keep the records for a larger buffer.
  char small[40];
  EXPECT_EQ(-1, file_hash_get_blocks(h.get(), small, sizeof(small)));
  EXPECT_EQ('\0', small[0]);
  char text[512];
  ASSERT_EQ(0, file_hash_get_blocks(h.get(), text, sizeof(text)));
  str_vector v;
  str_vector_init(&v, STR_VEC_F_OWN);
  ASSERT_EQ(0, file_hash_line_items(text, &v));
  ASSERT_EQ(3, v.top);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(32u, strlen(v.items[i])) << v.items[i];
  str_vector_destroy(&v);
  EXPECT_EQ(0, strncmp(text, "pmd5 ", 5));
  EXPECT_EQ(-1, file_hash_line_items("nospace", &v));

  uint8_t out[64];
  EXPECT_EQ(0, file_hash_final(h.get(), FILE_HASH_PMD5, out, 16));
  EXPECT_EQ(16, file_hash_result(h.get(), FILE_HASH_PMD5, out, sizeof(out)));
  EXPECT_EQ(-1, file_hash_final(h.get(), FILE_HASH_PMD5, out, 15));
  EXPECT_EQ(-1, file_hash_result(h.get(), FILE_HASH_PMD5, out, 15));
  EXPECT_EQ(-1, file_hash_final(h.get(), FILE_HASH_SHA256, out, sizeof(out)));  // not in the job

  // A SHA-256 result needs 32 bytes; finals can be read twice.
  o.data = random_data(100, 1);
  p.flags = FILE_HASH_SHA256 | FILE_HASH_MD5;
  job_ptr s(file_hash_open(&p, &err));
  ASSERT_NE(nullptr, s);
  ASSERT_EQ(0, file_hash_cal(s.get(), 0, 100));
  EXPECT_EQ(-1, file_hash_final(s.get(), FILE_HASH_SHA256, out, 31));
  EXPECT_EQ(final_hex(s.get(), FILE_HASH_MD5), final_hex(s.get(), FILE_HASH_MD5));

  EXPECT_EQ(0x801, file_hash_flag_parse("md5,foo,pxxh3"));
  EXPECT_EQ(-1, file_hash_flag_parse("foo"));
  EXPECT_EQ(-1, file_hash_flag_parse(""));
  EXPECT_STREQ("crc32c|md5|xxh3|pmd5|pxxh3", file_hash_flag_str(0x1C05));
}

// Chunks of more blocks than the caller and the worker share at once: the slots are reused
// within a chunk and every block keeps its number within the chunk.
TEST_F(FileHash, ChunksLongerThanTheSharedBlocks) {
  constexpr uint32_t kBlock = 1u << 20;
  fake_obj o{random_data(20 * kBlock + 5, 12)};
  pl_errp err{};
  file_hash_param p{};
  p.flags = FILE_HASH_XXH3 | FILE_HASH_PXXH3 | FILE_HASH_CRC32C;  // running: single-thread mode
  p.user = &o;
  p.pread = fake_pread;
  p.vperror = fake_vperror;
  p.block_size = kBlock;
  p.block_count = 20;
  job_ptr h(file_hash_open(&p, &err));
  ASSERT_NE(nullptr, h);
  std::vector<char> text(20 * 40);
  for (int64_t off : {int64_t{0}, int64_t{20} * kBlock}) {
    const uint32_t len = static_cast<uint32_t>(std::min<int64_t>(20 * kBlock, o.data.size() - off));
    ASSERT_EQ(0, file_hash_cal(h.get(), off, len)) << err.msg;
    std::string want = "pxxh3 ";
    for (uint32_t at = 0; at < len; at += kBlock) {
      uint8_t d[16];
      pl_xxh3_128_sum(o.data.data() + off + at, std::min(kBlock, len - at), d);
      want += (at ? "|" : "") + hex(d, 16);
    }
    ASSERT_EQ(0, file_hash_get_blocks(h.get(), text.data(), text.size()));
    EXPECT_EQ(want, text.data());
  }
  uint8_t d[16];
  pl_xxh3_128_sum(o.data.data(), o.data.size(), d);
  EXPECT_EQ(hex(d, 16), final_hex(h.get(), FILE_HASH_XXH3));
}

// Empty chunks hash nothing, before, between and after the others, in both modes and whether the
// job is sized at its opening or by its first chunk: the digests and the per-block records are
// those of the bytes of the other chunks (none at all: the empty input's), and a job whose first
// chunks were empty is still sized by the first one that is not.
TEST_F(FileHash, EmptyChunksHashNothing) {
  const auto d = random_data(3 * 4096 + 100, 31);
  const std::string path = make("e", d);
  uint8_t none[16], all[16];
  pl_xxh3_128_sum(nullptr, 0, none);
  pl_xxh3_128_sum(d.data(), d.size(), all);
  const uint32_t n = static_cast<uint32_t>(d.size());
  struct row {
    const char* name;
    std::vector<std::pair<int64_t, uint32_t>> chunks;
    const uint8_t* want;
    const char* blocks;  // per-block lines after the last chunk
  };
  const row rows[] = {
      {"one empty chunk", {{0, 0}}, none, "pxxh3 "},
      {"an empty chunk inside", {{100, 0}}, none, "pxxh3 "},
      {"empty chunks, then the whole", {{0, 0}, {n, 0}, {0, n}}, all, nullptr},
      {"the whole, then an empty chunk", {{0, n}, {n, 0}}, all, "pxxh3 "},
  };
  for (const bool pool : {false, true}) {
    for (const uint32_t count : {0u, 4u}) {
      for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + (pool ? ", pool" : ", single") + " block_count " +
                     std::to_string(count));
        file_ptr f(os_file_open(path.c_str(), OS_PF_RO));
        ASSERT_NE(nullptr, f);
        file_hash_param p{};
        // Pool mode runs per-block digests only.
        p.flags = pool ? FILE_HASH_PXXH3 : FILE_HASH_XXH3 | FILE_HASH_PXXH3;
        p.user = f.get();
        p.block_size = 4096;
        p.block_count = count;
        p.pool_mode = pool ? 1 : 0;
        p.obj_size = static_cast<int64_t>(d.size());
        job_ptr h(file_hash_open(&p, &err));
        ASSERT_NE(nullptr, h) << err.msg;
        for (auto [off, len] : r.chunks) {
          ASSERT_EQ(0, file_hash_cal(h.get(), off, len)) << err.msg;
        }
        if (!pool) {
          EXPECT_EQ(hex(r.want, 16), final_hex(h.get(), FILE_HASH_XXH3));
        }
        char text[512];
        ASSERT_EQ(0, file_hash_get_blocks(h.get(), text, sizeof text));
        if (r.blocks != nullptr) {
          EXPECT_EQ(r.blocks, std::string(text));
        } else {
          std::string want = "pxxh3 ";
          for (uint32_t at = 0; at < n; at += 4096) {
            uint8_t b[16];
            pl_xxh3_128_sum(d.data() + at, std::min(4096u, n - at), b);
            want += (at ? "|" : "") + hex(b, 16);
          }
          EXPECT_EQ(want, text);
        }
        // A chunk of the whole still fits: empty chunks did not size the job.
        EXPECT_EQ(0, file_hash_cal(h.get(), 0, n)) << err.msg;
      }
    }
  }
}

// Jobs of only CRC-32C and XXH3-128 are hashed by the caller in pieces as they are read: over
// ranges around the piece (256 KiB) cut into chunks that do not line up with it, with the
// default read-ahead and a small one, and past the object's end, they answer every chunk as a
// job on the worker does (the same flags with MD5) and give the one-call digests of the bytes.
TEST_F(FileHash, CallerHashedJobsAgreeWithTheWorker) {
  constexpr size_t kPiece = 256 << 10;
  struct tcase {
    size_t size;      // the object
    uint32_t chunk;   // bytes per file_hash_cal
    int64_t range;    // bytes asked for in all (past size: the end inside the range)
    uint32_t reader;  // read-ahead buffer, 0 = default
  };
  const tcase cases[] = {
      {1, 4096, 1, 0},
      {kPiece - 1, 3 * 4096 + 7, kPiece - 1, 0},
      {kPiece, kPiece, kPiece, 0},
      {kPiece + 1, kPiece + 512, kPiece + 1, 8192},
      {3 * kPiece + 5, 1 << 20, 3 * kPiece + 5, 0},
      {3 * kPiece + 5, 100000, 4 * kPiece, 0},
      {2 * kPiece, 3 * 4096, 2 * kPiece + 4096, 8192},
      {2 * kPiece + 100, 3 * 4096, 2 * kPiece + 4096, 0},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " chunk " << c.chunk << " range "
                                    << c.range << " reader " << c.reader);
    fake_obj o{random_data(c.size, static_cast<uint32_t>(c.size))};
    auto run = [&](uint32_t flags, std::vector<int>* rcs, std::string* xxh, std::string* crc) {
      pl_errp e{};
      file_hash_param p{};
      p.flags = flags;
      p.user = &o;
      p.pread = fake_pread;
      p.vperror = fake_vperror;
      p.reader_size = c.reader;
      p.block_size = 4096;
      p.obj_size = static_cast<int64_t>(c.size);
      job_ptr h(file_hash_open(&p, &e));
      ASSERT_NE(nullptr, h) << e.msg;
      for (int64_t off = 0; off < c.range; off += c.chunk) {
        const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(c.chunk, c.range - off));
        rcs->push_back(file_hash_cal(h.get(), off, n) == 0 ? 0 : e.code);
      }
      *xxh = final_hex(h.get(), FILE_HASH_XXH3);
      *crc = final_hex(h.get(), FILE_HASH_CRC32C);
    };
    std::vector<int> rc_caller, rc_worker;
    std::string xxh_caller, crc_caller, xxh_worker, crc_worker;
    run(FILE_HASH_XXH3 | FILE_HASH_CRC32C, &rc_caller, &xxh_caller, &crc_caller);
    run(FILE_HASH_XXH3 | FILE_HASH_CRC32C | FILE_HASH_MD5, &rc_worker, &xxh_worker, &crc_worker);
    EXPECT_EQ(rc_worker, rc_caller);
    EXPECT_EQ(xxh_worker, xxh_caller);
    EXPECT_EQ(crc_worker, crc_caller);
    // The chunk holding the end: where the end falls on one of its 4096-byte blocks, that block
    // reads nothing and fails the job; inside a block the chunk ends with the object, and a
    // chunk after it reads nothing.
    const int64_t size = static_cast<int64_t>(c.size);
    const int64_t end_chunk = size / c.chunk * c.chunk;
    const bool fails =
        size < c.range && ((size - end_chunk) % 4096 == 0 || end_chunk + c.chunk < c.range);
    if (!fails) {
      uint8_t d[16];
      pl_xxh3_128_sum(o.data.data(), o.data.size(), d);
      EXPECT_EQ(hex(d, 16), xxh_caller);
      char t[9];
      snprintf(t, sizeof t, "%08x", hash_crc32c(o.data.data(), o.data.size(), 0));
      EXPECT_EQ(t, crc_caller);
    } else {
      EXPECT_EQ("-", xxh_caller);  // the chunk at the end failed the job
    }
  }
}

TEST(FileReader, MatchesDirectReads) {
  fake_obj o{random_data(10000, 4)};
  file_reader* r = file_reader_new(1000, 9000, &o, fake_pread);
  ASSERT_NE(nullptr, r);
  std::mt19937 rng(5);
  int64_t off = 0;
  for (int i = 0; i < 400; ++i) {
    if (rng() % 5 == 0) off = rng() % 9500;  // jumps drop the buffer
    const size_t len = rng() % 1500;
    std::vector<uint8_t> got(len + 1, 0xEE);
    const int64_t n = file_reader_read(r, got.data(), len, off);
    const int64_t want =
        std::max<int64_t>(0, std::min<int64_t>(static_cast<int64_t>(len), 9000 - off));
    ASSERT_EQ(want, n) << "off " << off << " len " << len;
    ASSERT_EQ(0, memcmp(got.data(), o.data.data() + off, static_cast<size_t>(n)));
    ASSERT_EQ(0xEE, got[static_cast<size_t>(n)]);
    off += n;
    if (off >= 9000) off = 0;
  }
  file_reader_free(r);

  // Half the buffer or more goes straight to the caller after what the buffer holds; less is
  // read ahead a whole buffer at a time.
  static std::vector<std::pair<int64_t, size_t>> calls;
  auto record = [](void* u, void* buf, size_t len, int64_t at) {
    calls.emplace_back(at, len);
    return fake_pread(u, buf, len, at);
  };
  r = file_reader_new(1000, 0, &o, record);
  ASSERT_NE(nullptr, r);
  std::vector<uint8_t> got(1300);
  const std::pair<int64_t, size_t> reads[] = {{0, 600}, {600, 100}, {700, 100}, {800, 1300}};
  for (const auto& [at, len] : reads) {
    ASSERT_EQ(static_cast<int64_t>(len), file_reader_read(r, got.data(), len, at));
  }
  EXPECT_EQ((std::vector<std::pair<int64_t, size_t>>{{0, 600}, {600, 1000}, {1600, 500}}), calls);
  EXPECT_EQ(0, memcmp(got.data(), o.data.data() + 800, 1300));
  file_reader_free(r);
}

TEST_F(FileHash, WholeFileDigestTexts) {
  const auto d = random_data((2u << 20) + 777, 11);  // more than one 2 MiB piece
  const std::string path = make("whole", d);
  char text[64];
  ASSERT_EQ(0, file_hash_path_str(path.c_str(), 2, text, sizeof(text)));
  EXPECT_EQ(tool_digest({"md5sum", path}), text);
  ASSERT_EQ(0, file_hash_path_str(path.c_str(), 3, text, sizeof(text)));
  EXPECT_EQ(tool_digest({"xxhsum", "-H2", path}), text);
  ASSERT_EQ(0, file_hash_path_str(path.c_str(), 0, text, sizeof(text)));
  EXPECT_EQ(tool_digest({"rhash", "--crc32c", path}), text);
  EXPECT_EQ(-1, file_hash_path_str(path.c_str(), 1, text, sizeof(text)));
  EXPECT_EQ(-1, file_hash_path_str(dir.sub("missing").c_str(), 2, text, sizeof(text)));

  for (const char* algo : {"crc32c", "crc32c_s", "md5", "xxh3"}) {
    SCOPED_TRACE(algo);
    mfile_hash* m = mfile_hash_init(algo, 4 << 20);
    ASSERT_NE(nullptr, m);
    strcpy(text, "keep");
    mfile_hash_file(m, path.c_str(), static_cast<int64_t>(d.size()), text, sizeof(text));
    const bool crc = algo[0] == 'c';
    EXPECT_EQ(tool_digest(crc ? std::vector<std::string>{"rhash", "--crc32c", path}
                              : strcmp(algo, "md5") == 0
                                    ? std::vector<std::string>{"md5sum", path}
                                    : std::vector<std::string>{"xxhsum", "-H2", path}),
              text);
    // Above the limit or empty: the text stays; a missing file: an error text.
    strcpy(text, "keep");
    mfile_hash_file(m, path.c_str(), 5 << 20, text, sizeof(text));
    EXPECT_STREQ("keep", text);
    mfile_hash_file(m, dir.sub("missing").c_str(), 10, text, sizeof(text));
    EXPECT_STREQ("E=-102", text);
    mfile_hash_free(m);
  }

  // A listing hashes a name under the directory's descriptor: whatever was put at the name since
  // it was seen as a regular file, a link there is refused and anything else gets no digest.
  const std::string listed = dir.sub("listed");
  ASSERT_EQ(0, mkdir(listed.c_str(), 0700));
  ASSERT_TRUE(qv_test::write_file(listed + "/a", "plain"));
  ASSERT_TRUE(qv_test::write_file(dir.sub("secret"), "secret"));
  ASSERT_EQ(0, symlink(dir.sub("secret").c_str(), (listed + "/b").c_str()));
  ASSERT_EQ(0, symlink("a", (listed + "/rel").c_str()));
  ASSERT_EQ(0, mkfifo((listed + "/fifo").c_str(), 0600));
  ASSERT_EQ(0, mkdir((listed + "/sub").c_str(), 0700));
  qv::unique_fd dfd(open(listed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dfd);
  mfile_hash* m = mfile_hash_init("md5", 1 << 20);
  ASSERT_NE(nullptr, m);
  struct row {
    const char* name;
    std::string want;
  };
  char eloop[16];
  snprintf(eloop, sizeof(eloop), "E=%d", os_verr_get(ELOOP));
  const row rows[] = {
      {"a", tool_digest({"md5sum", listed + "/a"})},
      {"b", eloop},  // the link to the outside file
      {"rel", eloop},
      {"fifo", "keep"},  // and the open does not wait for a writer
      {"sub", "keep"},
      {"gone", "E=-102"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    strcpy(text, "keep");
    mfile_hash_file_at(m, dfd.get(), r.name, 6, text, sizeof(text));
    EXPECT_EQ(r.want, text);
  }
  mfile_hash_free(m);

  log_capture logs;
  EXPECT_EQ(nullptr, mfile_hash_init("sha1", 10));
  EXPECT_TRUE(logs.has("invalid algo=[sha1]"));
  EXPECT_EQ(-1, mfile_hash_cmp("E=-102", "E=-102"));
  EXPECT_EQ(-1, mfile_hash_cmp("", "ab"));
  EXPECT_EQ(1, mfile_hash_cmp("ab", "ab"));
  EXPECT_EQ(0, mfile_hash_cmp("ab", "ac"));
}

}  // namespace
