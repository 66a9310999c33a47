// Image projects and the write cache through the block layer: seeded random writes against a
// std::vector shadow over a base that never changes, reopened from the project the "wcache"
// option wrote; the cache file read back by an independent Python reader written from the
// layout; a big-endian cache made by an independent generator; an encrypted base whose cache
// holds only ciphertext; default names and directories; read-only opens that write nothing;
// hostile cache files; and a caller with path rules kept inside its project's directory.
#include "libqvi/libqvi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libblock/bd.h"
#include "libblock/bd_test_layer.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/os/os_flags.h"
#include "libpal/os/os_thread.h"
#include "libqvi/fcache.h"
#include "support/emulator.h"
#include "support/fork_child.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/mem_budget_scope.h"

namespace {

using qv_test::read_file;
using qv_test::run_capture;
using qv_test::temp_dir;
using qv_test::write_file;

constexpr uint32_t kW = OS_PF_RW | OS_PF_BDEV;
constexpr uint32_t kR = OS_PF_RO | OS_PF_BDEV;
constexpr uint32_t kMiB = 0x100000;
constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct dev_closer {
  void operator()(bd_dev* d) const { (void)bd_close(d); }
};
using dev_ptr = std::unique_ptr<bd_dev, dev_closer>;

std::string pattern(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

class Qvi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pl_errp e{};
    ASSERT_EQ(bd_qvi_init(&e), 0) << e.msg;
    // Relative names of the "wcache" option land in the write-cache directory.
    static temp_dir cache_dir;
    ASSERT_EQ(setenv("QV_CACHE", cache_dir.path().c_str(), 1), 0);
  }

  dev_ptr open(const std::string& url, uint32_t flags, pl_errp* e,
               const bd_caller* caller = nullptr) {
    *e = pl_errp{};
    return dev_ptr(bd_open2s(url.c_str(), flags, caller, e));
  }

  static std::string read_all(bd_dev* d) {
    std::string s(static_cast<size_t>(bd_size(d)), '\0');
    const int64_t r = bd_pread(d, s.data(), s.size(), 0);
    EXPECT_EQ(r, static_cast<int64_t>(s.size())) << bd_last_error(d);
    return s;
  }

  static std::string tool(const std::string& name) {
    const char* src = std::getenv("QV_SOURCE_DIR");
    return std::string(src != nullptr ? src : ".") + "/tests/tools/" + name;
  }

  // The independent reader's rebuild of the device from the base and the cache.
  std::string rebuilt(const std::string& cache, const std::string& base) {
    const std::string out = t_.sub("rebuilt.img");
    int st = -1;
    const std::string msg =
        run_capture({qv_test::python3(), tool("qvi_cache.py"), "apply", cache, base, out}, &st);
    EXPECT_EQ(st, 0) << msg;
    return read_file(out);
  }
  std::string head(const std::string& cache) {
    int st = -1;
    std::string out = run_capture({qv_test::python3(), tool("qvi_cache.py"), "head", cache}, &st);
    EXPECT_EQ(st, 0) << out;
    return out;
  }

  temp_dir t_;
};

// Seeded writes of odd sizes at odd offsets (the layer's read-modify-write over the cache's
// whole sectors) against a shadow; the base stays byte for byte what it was, the project the
// option wrote reopens to the same bytes, and the Python reader rebuilds the same device.
TEST_F(Qvi, WriteCacheMatchesShadowAndReopens) {
  const std::string base = t_.sub("base.img");
  const size_t size = 4 * kMiB + 3 * 512;  // the last block is short
  const std::string orig = pattern(size, 7);
  ASSERT_TRUE(write_file(base, orig));
  const std::string sum = run_capture({"sha256sum", base});
  std::string shadow = orig;
  pl_errp e{};
  {
    dev_ptr d = open(base + "?wcache=c.cache&wcache_read=0", kW, &e);
    ASSERT_TRUE(d) << e.msg;
    EXPECT_STREQ(bd_drv_name(d.get()), "qvi");
    EXPECT_EQ(bd_size(d.get()), static_cast<int64_t>(size));
    std::mt19937 rng(42);
    for (int i = 0; i < 300; ++i) {
      const size_t len = 1 + rng() % 7000;
      const size_t off = rng() % (size - len);
      const std::string data = pattern(len, 1000 + i);
      ASSERT_EQ(bd_pwrite(d.get(), data.data(), len, static_cast<int64_t>(off)),
                static_cast<int64_t>(len))
          << bd_last_error(d.get());
      shadow.replace(off, len, data);
      if (i % 50 == 0) {
        EXPECT_EQ(read_all(d.get()), shadow) << "after write " << i;
      }
    }
    // The last byte of the short block.
    ASSERT_EQ(bd_pwrite(d.get(), "Z", 1, static_cast<int64_t>(size - 1)), 1);
    shadow[size - 1] = 'Z';
    EXPECT_EQ(read_all(d.get()), shadow);
    EXPECT_EQ(bd_sync(d.get()), 0);
  }
  EXPECT_EQ(run_capture({"sha256sum", base}), sum);
  // The cache's relative name went to the write-cache directory of the settings.
  const char* dir = std::getenv("QV_CACHE");
  ASSERT_NE(dir, nullptr);
  const std::string cache = std::string(dir) + "/c.cache";
  const std::string proj = std::string(dir) + "/c.qvi";
  // The base's path without the options of the stack's layers ("wcache_read" is the cache's).
  EXPECT_EQ(read_file(proj), "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" + base +
                                 "\ncache_file=c.cache\n");
  EXPECT_EQ(rebuilt(cache, base), shadow);
  const std::string h = head(cache);
  EXPECT_EQ(h.substr(0, h.find('\n')),
            "magic=QVI0 version=1.0 sector=512 block=1048576 size=" + std::to_string(size) +
                " count=5");
  for (uint32_t flags : {kR, kW}) {
    dev_ptr d = open(proj, flags, &e);
    ASSERT_TRUE(d) << e.msg;
    EXPECT_EQ(read_all(d.get()), shadow);
  }
}

// A write of 512 bytes at 0x100200 of a 4 MiB base copies block 1 into the cache and names it
// in table entry 1; block 0 still comes from the base.
TEST_F(Qvi, OneWriteCopiesOneBlock) {
  const std::string base = t_.sub("b.img");
  const std::string orig = pattern(4 * kMiB, 3);
  ASSERT_TRUE(write_file(base, orig));
  const std::string cache = t_.sub("x/one.cache");
  pl_errp e{};
  dev_ptr d = open(base + "?wcache=" + cache, kW, &e);
  ASSERT_TRUE(d) << e.msg;
  const std::string w(512, 'w');
  ASSERT_EQ(bd_pwrite(d.get(), w.data(), w.size(), 0x100200), 512);
  EXPECT_EQ(head(cache), "magic=QVI0 version=1.0 sector=512 block=1048576 size=4194304 count=4\n"
                         "1=56\n");
  struct stat st {};
  ASSERT_EQ(stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 56 + static_cast<off_t>(kMiB));
  std::string want = orig;
  want.replace(0x100200, 512, w);
  EXPECT_EQ(read_all(d.get()), want);
  EXPECT_EQ(rebuilt(cache, base), want);
}

// A big-endian cache made by the independent generator reads its blocks over the base, takes
// writes in its own byte order, and still reads back through the Python reader.
TEST_F(Qvi, BigEndianCacheFromTheGenerator) {
  const std::string base = t_.sub("be.img");
  std::string want = pattern(3 * kMiB, 5);
  ASSERT_TRUE(write_file(base, want));
  const std::string cache = t_.sub("be.cache");
  int st = -1;
  const std::string gen = run_capture(
      {qv_test::python3(), tool("qvi_gen_be.py"), cache, base, "1048576", "2=0xab", "0=0x11"}, &st);
  ASSERT_EQ(st, 0) << gen;
  want.replace(2 * kMiB, kMiB, std::string(kMiB, '\xab'));
  want.replace(0, kMiB, std::string(kMiB, '\x11'));
  pl_errp e{};
  dev_ptr d = open(base + "?wcache=" + cache, kW, &e);
  ASSERT_TRUE(d) << e.msg;
  EXPECT_EQ(read_all(d.get()), want);
  ASSERT_EQ(bd_pwrite(d.get(), "hello", 5, kMiB + 3), 5);
  want.replace(kMiB + 3, 5, "hello");
  EXPECT_EQ(read_all(d.get()), want);
  d.reset();
  EXPECT_NE(head(cache).find("magic=QVI1"), std::string::npos);
  EXPECT_EQ(rebuilt(cache, base), want);
}

// A layer's option stays on the device that names it and applies there once: not again on a
// project's base (the project's URL hands the rest of its query on), not on the base beneath a
// write cache over a project, and not in the raw_file of the project a "wcache" URL writes, so the
// project reopened with the option reads what was written. The layer is the suite's own, made by
// the recipe alone (libblock/bd_test_layer.h): XORed twice, the base would read unchanged.
TEST_F(Qvi, ALayersOptionAppliesOnceOverProjects) {
  bd_test::xor_layer_register();
  const std::string base = t_.sub("base.img");
  const std::string orig = pattern(2 * kMiB, 5);
  ASSERT_TRUE(write_file(base, orig));
  ASSERT_TRUE(write_file(t_.sub("p.qvi"), "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" +
                                               base + "\ncache_file=memory\n"));
  pl_errp e{};
  for (const std::string& url :
       {t_.sub("p.qvi?test_xor=90"), t_.sub("p.qvi?wcache=memory&test_xor=90")}) {
    SCOPED_TRACE(url);
    dev_ptr d = open(url, kR, &e);
    ASSERT_TRUE(d) << e.msg;
    EXPECT_TRUE(read_all(d.get()) == bd_test::xored(orig, 90));
  }
  const std::string cache = t_.sub("x.cache");
  const std::string w = pattern(4096, 6);
  {
    dev_ptr d = open(base + "?test_xor=90&wcache=" + cache, kW, &e);
    ASSERT_TRUE(d) << e.msg;
    ASSERT_EQ(bd_pwrite(d.get(), w.data(), w.size(), 8192), 4096) << bd_last_error(d.get());
  }
  const std::string ptext = read_file(t_.sub("x.qvi"));
  EXPECT_EQ(ptext.find("test_xor"), std::string::npos) << ptext;
  dev_ptr d = open(t_.sub("x.qvi?test_xor=90"), kR, &e);
  ASSERT_TRUE(d) << e.msg;
  std::string want = bd_test::xored(orig, 90);
  want.replace(8192, w.size(), w);
  EXPECT_TRUE(read_all(d.get()) == want);
}

// An encrypted base behind a write cache: the outer device deciphers once, the cache holds only
// ciphertext, and neither the project file nor the log holds the key.
TEST_F(Qvi, EncryptedBaseKeepsCiphertextInTheCache) {
  const std::string base = t_.sub("enc.img");
  ASSERT_TRUE(write_file(base, std::string(2 * kMiB, '\0')));
  const std::string plain = pattern(2 * kMiB, 9);
  pl_errp e{};
  {
    dev_ptr d = open(base + "?alg=aes&key=" + kKey, kW, &e);
    ASSERT_TRUE(d) << e.msg;
    ASSERT_EQ(bd_pwrite(d.get(), plain.data(), plain.size(), 0),
              static_cast<int64_t>(plain.size()));
  }
  ASSERT_NE(read_file(base).substr(0, 64), plain.substr(0, 64));
  log_capture log;
  const std::string cache = t_.sub("enc.cache");
  std::string want = plain;
  {
    dev_ptr d = open(base + "?alg=aes&key=" + std::string(kKey) + "&wcache=" + cache, kW, &e);
    ASSERT_TRUE(d) << e.msg;
    EXPECT_EQ(read_all(d.get()), plain);
    // Enciphered devices take whole 512-byte units.
    const std::string w = pattern(3072, 11);
    ASSERT_EQ(bd_pwrite(d.get(), w.data(), w.size(), 100352), 3072) << bd_last_error(d.get());
    want.replace(100352, 3072, w);
    EXPECT_EQ(read_all(d.get()), want);
  }
  const std::string c = read_file(cache);
  for (size_t off = 100352; off + 16 <= 100352 + 3072; off += 256) {
    EXPECT_EQ(c.find(want.substr(off, 16)), std::string::npos) << "plain text at " << off;
  }
  const std::string proj = t_.sub("enc.qvi");
  const std::string ptext = read_file(proj);
  EXPECT_EQ(ptext.find(kKey), std::string::npos) << ptext;
  EXPECT_EQ(ptext.find("alg"), std::string::npos) << ptext;
  EXPECT_FALSE(log.has(kKey));
  // Reopening the project needs the key on its own URL.
  dev_ptr d = open(proj + "?alg=aes&key=" + kKey, kR, &e);
  ASSERT_TRUE(d) << e.msg;
  EXPECT_EQ(read_all(d.get()), want);
}

// An option the stack refuses is refused before the write cache at its bottom opens: neither the
// cache nor its project is written.
TEST_F(Qvi, ARefusedOptionWritesNoCache) {
  const std::string base = t_.sub("r.img");
  ASSERT_TRUE(write_file(base, std::string(kMiB, '\0')));
  const std::string key_text =
      "invalid encryption key (absent, odd length, not hex or longer than 64 bytes)";
  struct row {
    const char* query;
    const char* text;
  };
  const row rows[] = {
      {"alg=aes&key=0g", key_text.c_str()},
      {"alg=des&key=00", "Unsupported encryption algorithm: des"},
      {"vol_idx=2", "vol_idx=2 valid values: 1-1"},
      {"vol_idx=2&alg=aes&key=0g", key_text.c_str()},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.query);
    const std::string cache = t_.sub("refused" + std::to_string(n++) + ".cache");
    pl_errp e{};
    EXPECT_FALSE(open(base + "?" + r.query + "&wcache=" + cache, kW, &e));
    EXPECT_STREQ(errp_get_msg(&e), r.text);
    EXPECT_FALSE(qv_test::exists_nofollow(cache));
    EXPECT_FALSE(qv_test::exists_nofollow(cache.substr(0, cache.size() - 6) + ".qvi"));
  }
}

// The default cache name is the CRC-32 of the path text as given; an empty QV_CACHE counts as
// unset; a read-only open writes neither cache nor project and refuses writes.
TEST_F(Qvi, DefaultNamesAndReadOnlyOpens) {
  const std::string base = t_.sub("d.img");
  const std::string orig = pattern(kMiB, 1);
  ASSERT_TRUE(write_file(base, orig));
  const std::string url = base + "?wcache=";
  char name[64];
  ASSERT_EQ(fcache_default_name(url.c_str(), name, sizeof name), 0);
  pl_errp e{};
  const char* dir = std::getenv("QV_CACHE");
  ASSERT_NE(dir, nullptr);
  const std::string keep = dir;
  {
    dev_ptr d = open(url, kR, &e);
    ASSERT_TRUE(d) << e.msg;
    EXPECT_EQ(read_all(d.get()), orig);
    EXPECT_EQ(bd_pwrite(d.get(), orig.data(), 512, 0), -1);
    EXPECT_EQ(bd_last_errno(d.get()), VERR_DISK_FULL);
  }
  const std::string cache = keep + "/" + name;
  std::string qvi = cache.substr(0, cache.size() - 6) + ".qvi";
  EXPECT_FALSE(qv_test::exists_nofollow(cache));
  EXPECT_FALSE(qv_test::exists_nofollow(qvi));
  {
    dev_ptr d = open(url, kW, &e);
    ASSERT_TRUE(d) << e.msg;
    ASSERT_EQ(bd_pwrite(d.get(), "abc", 3, 10), 3);
  }
  EXPECT_TRUE(qv_test::exists_nofollow(cache));
  EXPECT_TRUE(qv_test::exists_nofollow(qvi));
  // A read-only open of the project reads the cache and leaves both files as they are.
  const std::string before = read_file(qvi) + read_file(cache);
  {
    dev_ptr d = open(qvi, kR, &e);
    ASSERT_TRUE(d) << e.msg;
    char b[3];
    ASSERT_EQ(bd_pread(d.get(), b, 3, 10), 3);
    EXPECT_EQ(std::string(b, 3), "abc");
  }
  EXPECT_EQ(read_file(qvi) + read_file(cache), before);

  // An empty QV_CACHE: the executable's directory + "var/cache/", never "/".
  ASSERT_EQ(setenv("QV_CACHE", "", 1), 0);
  const std::string url2 = base + "?wcache=empty_env.cache";
  {
    dev_ptr d = open(url2, kW, &e);
    ASSERT_EQ(setenv("QV_CACHE", keep.c_str(), 1), 0);
    ASSERT_TRUE(d) << e.msg;
    ASSERT_EQ(bd_pwrite(d.get(), "x", 1, 0), 1);
  }
  EXPECT_FALSE(qv_test::exists_nofollow("/empty_env.cache"));
  char exe[4096];
  ASSERT_EQ(readlink("/proc/self/exe", exe, sizeof exe) > 0, true);
  std::string edir = exe;
  edir = edir.substr(0, edir.find_last_of('/')) + "/var/cache/";
  EXPECT_TRUE(qv_test::exists_nofollow(edir + "empty_env.cache"));
  (void)unlink((edir + "empty_env.cache").c_str());
  (void)unlink((edir + "empty_env.qvi").c_str());
}

// Memory caches keep writes until the close; reads with wcache_read fill a new cache up to the
// limit and no further.
TEST_F(Qvi, MemoryCacheAndReadPopulation) {
  const std::string base = t_.sub("m.img");
  const std::string orig = pattern(4 * kMiB, 2);
  ASSERT_TRUE(write_file(base, orig));
  pl_errp e{};
  {
    dev_ptr d = open(base + "?wcache=memory", kW, &e);
    ASSERT_TRUE(d) << e.msg;
    ASSERT_EQ(bd_pwrite(d.get(), "mem", 3, 5 * 512 + 1), 3);
    char b[3];
    ASSERT_EQ(bd_pread(d.get(), b, 3, 5 * 512 + 1), 3);
    EXPECT_EQ(std::string(b, 3), "mem");
    EXPECT_EQ(bd_sync(d.get()), 0);
  }
  EXPECT_EQ(read_file(base), orig);
  {
    dev_ptr d = open(base + "?wcache=memory", kR, &e);
    ASSERT_TRUE(d) << e.msg;
    EXPECT_EQ(read_all(d.get()), orig);
  }
  const std::string cache = t_.sub("pop.cache");
  {
    dev_ptr d = open(base + "?wcache=" + cache + "&wcache_read=1&wcache_max_size=1M", kW, &e);
    ASSERT_TRUE(d) << e.msg;
    EXPECT_EQ(read_all(d.get()), orig);
  }
  // The first block reached the limit; later blocks stayed in the base.
  EXPECT_EQ(head(cache), "magic=QVI0 version=1.0 sector=512 block=1048576 size=4194304 count=4\n"
                         "0=56\n");
}

// One writer per cache file: while it holds the cache, a second writable open by the option or
// by the project the option wrote is refused with its text and changes neither file; read-only
// opens read alongside it; once the writer closes, the cache takes a writer again and holds
// every block of the first (checked by the independent reader too).
TEST_F(Qvi, OneWriterPerCacheFile) {
  const std::string base = t_.sub("l.img");
  const std::string orig = pattern(2 * kMiB, 5);
  ASSERT_TRUE(write_file(base, orig));
  const std::string cache = t_.sub("l.cache");
  const std::string qvi = t_.sub("l.qvi");
  const std::string url = base + "?wcache=" + cache;
  std::string shadow = orig;
  pl_errp e{};
  dev_ptr w = open(url, kW, &e);
  ASSERT_TRUE(w) << e.msg;
  ASSERT_EQ(bd_pwrite(w.get(), "FIRST", 5, 0), 5);
  shadow.replace(0, 5, "FIRST");
  const std::string before = read_file(cache) + read_file(qvi);
  for (const std::string& second : {url, qvi}) {
    SCOPED_TRACE(second);
    pl_errp e2{};
    EXPECT_FALSE(open(second, kW, &e2));
    EXPECT_EQ(e2.code, VERR_SHARING_VIOLATION);
    EXPECT_EQ(std::string(e2.msg),
              "the cache file [" + cache + "] is open for writing by another handle");
  }
  EXPECT_EQ(read_file(cache) + read_file(qvi), before);
  {
    pl_errp e2{};
    dev_ptr r1 = open(url, kR, &e);
    dev_ptr r2 = open(qvi, kR, &e2);
    ASSERT_TRUE(r1) << e.msg;
    ASSERT_TRUE(r2) << e2.msg;
    EXPECT_EQ(read_all(r1.get()), shadow);
    EXPECT_EQ(read_all(r2.get()), shadow);
  }
  ASSERT_EQ(bd_pwrite(w.get(), "SECOND", 6, kMiB), 6);
  shadow.replace(kMiB, 6, "SECOND");
  w.reset();
  dev_ptr again = open(qvi, kW, &e);
  ASSERT_TRUE(again) << e.msg;
  EXPECT_EQ(read_all(again.get()), shadow);
  again.reset();
  EXPECT_EQ(rebuilt(cache, base), shadow);
}

// Every cache has a bound on the bytes its blocks take ("wcache_max_size", whole 1 MiB blocks):
// a write that needs a block past it fails with -152 and its text and changes nothing (not
// the first of two new blocks either), writes to cached blocks go on, reads with wcache_read
// stop adding blocks at the bound, and a cache file reopened with a smaller bound keeps what it
// holds and takes no new block. The same for a memory cache and a cache file.
TEST_F(Qvi, EveryCacheIsBounded) {
  const std::string base = t_.sub("bound.img");
  const std::string orig = pattern(4 * kMiB, 6);
  ASSERT_TRUE(write_file(base, orig));
  for (const bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "memory" : "file");
    const std::string cache = memory ? "memory" : t_.sub("bound.cache");
    const std::string full = "write cache [" + cache +
                             "] full: a new block would pass its bound of 2097152 bytes";
    std::string shadow = orig;
    pl_errp e{};
    dev_ptr d = open(base + "?wcache=" + cache + "&wcache_max_size=2M", kW, &e);
    ASSERT_TRUE(d) << e.msg;
    ASSERT_EQ(bd_pwrite(d.get(), "A", 1, 0), 1);
    shadow[0] = 'A';
    const std::string kept = memory ? "" : read_file(cache);
    // Blocks 1 and 2 would both be new: refused whole.
    const std::string two(1024, 'T');
    EXPECT_EQ(bd_pwrite(d.get(), two.data(), two.size(), 2 * kMiB - 512), -1);
    EXPECT_EQ(bd_last_errno(d.get()), VERR_DISK_FULL);
    EXPECT_EQ(std::string(bd_last_error(d.get())), full);
    EXPECT_EQ(read_all(d.get()), shadow);
    if (!memory) {
      EXPECT_EQ(read_file(cache), kept);
    }
    // Block 1 alone fits; then nothing new does, while cached blocks take writes.
    ASSERT_EQ(bd_pwrite(d.get(), "B", 1, kMiB), 1);
    shadow[kMiB] = 'B';
    EXPECT_EQ(bd_pwrite(d.get(), "C", 1, 3 * kMiB), -1);
    EXPECT_EQ(std::string(bd_last_error(d.get())), full);
    ASSERT_EQ(bd_pwrite(d.get(), "a", 1, 1), 1);
    shadow[1] = 'a';
    EXPECT_EQ(read_all(d.get()), shadow);
    d.reset();
    // Reads add blocks only up to the bound: two blocks of four. A write to a third then takes
    // the room of the oldest in a memory cache (it held the base's bytes); a cache file keeps
    // its blocks (another handle may read their places) and refuses the write.
    const std::string pop = memory ? "memory" : t_.sub("bound_pop.cache");
    d = open(base + "?wcache=" + pop + "&wcache_read=1&wcache_max_size=2M", kW, &e);
    ASSERT_TRUE(d) << e.msg;
    EXPECT_EQ(read_all(d.get()), orig);
    std::string pop_shadow = orig;
    if (memory) {
      ASSERT_EQ(bd_pwrite(d.get(), "C", 1, 3 * kMiB), 1);
      pop_shadow[3 * kMiB] = 'C';
    } else {
      EXPECT_EQ(bd_pwrite(d.get(), "C", 1, 3 * kMiB), -1);
      EXPECT_EQ(bd_last_errno(d.get()), VERR_DISK_FULL);
    }
    ASSERT_EQ(bd_pwrite(d.get(), "D", 1, kMiB + 4), 1);
    pop_shadow[kMiB + 4] = 'D';
    EXPECT_EQ(read_all(d.get()), pop_shadow);
    d.reset();
    if (memory) continue;
    EXPECT_EQ(head(pop), "magic=QVI0 version=1.0 sector=512 block=1048576 size=4194304 count=4\n"
                         "0=56\n1=1048632\n");
    // The first cache reopened with a bound of one block: its two blocks stay writable, a third
    // is refused.
    d = open(base + "?wcache=" + cache + "&wcache_max_size=1M", kW, &e);
    ASSERT_TRUE(d) << e.msg;
    ASSERT_EQ(bd_pwrite(d.get(), "b", 1, kMiB + 1), 1);
    shadow[kMiB + 1] = 'b';
    EXPECT_EQ(bd_pwrite(d.get(), "C", 1, 2 * kMiB), -1);
    EXPECT_EQ(bd_last_errno(d.get()), VERR_DISK_FULL);
    EXPECT_EQ(read_all(d.get()), shadow);
  }
}

// Memory caches draw on the account their opener gives (bd_caller.mem), all of a user's handles
// together: their tables at the open and their blocks as writes need them. A write that needs a
// block past the user's share is refused whole with -152 and the share's text before it changes
// anything, writes to cached blocks go on, a closed handle gives its room back, and blocks that
// reads copied in give way to writes. A cache opened without an account draws on the process's
// own, which the total alone bounds.
TEST_F(Qvi, MemoryCachesOfOneUserShareItsBudget) {
  const std::string base = t_.sub("share.img");
  const std::string orig = pattern(4 * kMiB, 31);
  ASSERT_TRUE(write_file(base, orig));
  const uint64_t table = 4 * (sizeof(std::unique_ptr<uint8_t[]>) + 1);
  qv_test::budget_scope b(mem_ledger_caches(), 2 * kMiB + 3 * table);
  bd_caller user{};
  user.mem = b.account;
  const std::string url = base + "?wcache=memory";
  pl_errp e{};
  dev_ptr one = open(url, kW, &e, &user);
  ASSERT_TRUE(one) << e.msg;
  dev_ptr two = open(url, kW, &e, &user);
  ASSERT_TRUE(two) << e.msg;
  EXPECT_EQ(2 * table, b.held());
  std::string shadow = orig;
  ASSERT_EQ(bd_pwrite(one.get(), "A", 1, 0), 1);
  ASSERT_EQ(bd_pwrite(two.get(), "B", 1, kMiB), 1);
  EXPECT_EQ(2 * kMiB + 2 * table, b.held());
  const std::string share = "caches and memory disks of user [" + b.name() + "] used up";
  const std::string span(1024, 'S');
  EXPECT_EQ(bd_pwrite(one.get(), span.data(), span.size(), kMiB - 512), -1) << "one new block";
  EXPECT_EQ(bd_last_errno(one.get()), VERR_DISK_FULL);
  EXPECT_EQ(0u, std::string(bd_last_error(one.get())).find(share)) << bd_last_error(one.get());
  shadow[0] = 'A';
  EXPECT_EQ(read_all(one.get()), shadow) << "nothing of the refused write landed";
  ASSERT_EQ(bd_pwrite(one.get(), "a", 1, 1), 1) << "a cached block takes writes";
  shadow[1] = 'a';
  two.reset();
  ASSERT_EQ(bd_pwrite(one.get(), span.data(), span.size(), kMiB - 512), 1024) << "room again";
  shadow.replace(kMiB - 512, 1024, span);
  EXPECT_EQ(read_all(one.get()), shadow);
  one.reset();
  EXPECT_EQ(0u, b.held());

  // Two blocks copied in by reads; two writes to other blocks take their room.
  dev_ptr pop = open(url + "&wcache_read=1", kW, &e, &user);
  ASSERT_TRUE(pop) << e.msg;
  EXPECT_EQ(read_all(pop.get()), orig);
  EXPECT_EQ(2 * kMiB + table, b.held());
  shadow = orig;
  for (const uint64_t at : {2 * kMiB + 7, 3 * kMiB + 9}) {
    ASSERT_EQ(bd_pwrite(pop.get(), "W", 1, at), 1) << bd_last_error(pop.get());
    shadow[at] = 'W';
  }
  EXPECT_EQ(bd_pwrite(pop.get(), span.data(), span.size(), kMiB - 512), -1)
      << "only written blocks are left";
  EXPECT_EQ(read_all(pop.get()), shadow);
  EXPECT_EQ(2 * kMiB + table, b.held());
  pop.reset();

  // No account: the process's own, within the total.
  mem_account* own = mem_ledger_account(mem_ledger_caches(), nullptr);
  const uint64_t own_before = mem_account_held(own);
  {
    qv_test::budget_scope whole(mem_ledger_caches(), 0, mem_ledger_held(mem_ledger_caches()) +
                                                            kMiB + table);
    dev_ptr plain = open(url, kW, &e);
    ASSERT_TRUE(plain) << e.msg;
    ASSERT_EQ(bd_pwrite(plain.get(), "P", 1, 0), 1);
    EXPECT_EQ(bd_pwrite(plain.get(), "Q", 1, kMiB), -1);
    EXPECT_NE(std::string::npos, std::string(bd_last_error(plain.get())).find("(max_cache_mem)"))
        << bd_last_error(plain.get());
    EXPECT_EQ(own_before + kMiB + table, mem_account_held(own));
  }
  EXPECT_EQ(own_before, mem_account_held(own));
}

// A write handed down in pieces keeps the room its whole check found to its last piece: another
// handle of the user that writes between the check and the pieces is refused with -152, the
// checked write lands whole, and once it closes the room is the other handle's.
TEST_F(Qvi, AMemoryCacheWriteCheckedWholeKeepsItsRoomToItsLastPiece) {
  const std::string base = t_.sub("pieces.img");
  const std::string orig = pattern(4 * kMiB, 37);
  ASSERT_TRUE(write_file(base, orig));
  const uint64_t table = 4 * (sizeof(std::unique_ptr<uint8_t[]>) + 1);
  qv_test::budget_scope b(mem_ledger_caches(), 2 * kMiB + 2 * table);
  bd_caller user{};
  user.mem = b.account;
  const std::string url = base + "?wcache=memory";
  pl_errp e{};
  dev_ptr one = open(url, kW, &e, &user);
  ASSERT_TRUE(one) << e.msg;
  dev_ptr two = open(url, kW, &e, &user);
  ASSERT_TRUE(two) << e.msg;
  ASSERT_EQ(bd_pwrite_check(one.get(), 2 * kMiB, 0), 0) << bd_last_error(one.get());
  EXPECT_EQ(2 * kMiB + 2 * table, b.held()) << "the check took its blocks' room";
  EXPECT_EQ(bd_pwrite(two.get(), "B", 1, 0), -1) << "that room is the checked write's";
  EXPECT_EQ(bd_last_errno(two.get()), VERR_DISK_FULL);
  const std::string piece(kMiB, 'P');
  ASSERT_EQ(bd_pwrite(one.get(), piece.data(), kMiB, 0), static_cast<int64_t>(kMiB));
  ASSERT_EQ(bd_pwrite(one.get(), piece.data(), kMiB, kMiB), static_cast<int64_t>(kMiB))
      << bd_last_error(one.get());
  EXPECT_EQ(2 * kMiB + 2 * table, b.held()) << "the pieces drew on it, no more";
  EXPECT_EQ(read_all(one.get()), piece + piece + orig.substr(2 * kMiB));
  one.reset();
  ASSERT_EQ(bd_pwrite(two.get(), "B", 1, 0), 1) << "a closed handle gave its room back";
  two.reset();
  EXPECT_EQ(0u, b.held());
}

// Two handles of one user on two threads at once, each copying blocks in by its reads and
// writing blocks past the user's share, beside a third that copied in all there was room for
// and waits: a write needs blocks of the other handles to give way while the other writer's own
// calls run and charge. Both go on to the end (a give that waited for the other writer's lock
// would stop both), every write lands whole or is refused with -152, each handle reads exactly
// what it wrote, and the closed handles hold nothing.
TEST_F(Qvi, HandlesOfOneUserWriteAtOnceWhileTheirCopiesGiveWay) {
  constexpr int kBlocks = 8;
  constexpr int kRounds = 12;
  const std::string base = t_.sub("race.img");
  const std::string orig = pattern(kBlocks * kMiB, 41);
  ASSERT_TRUE(write_file(base, orig));
  const uint64_t table = kBlocks * (sizeof(std::unique_ptr<uint8_t[]>) + 1);
  qv_test::budget_scope b(mem_ledger_caches(), 4 * kMiB + 3 * table);
  bd_caller user{};
  user.mem = b.account;
  const auto run = [&](unsigned seed) {
    pl_errp e{};
    dev_ptr d = open(base + "?wcache=memory&wcache_read=1", kW, &e, &user);
    if (!d) return std::string("open: ") + e.msg;
    std::string shadow = orig;
    std::mt19937 rng(seed);
    std::string block(kMiB, '\0');
    for (int r = 0; r < kRounds; ++r) {
      // Every block read (and copied in while there is room), then one written.
      for (int i = 0; i < kBlocks; ++i) {
        const int64_t at = int64_t{i} * kMiB;
        if (bd_pread(d.get(), block.data(), kMiB, at) != kMiB ||
            block.compare(0, kMiB, shadow, static_cast<size_t>(at), kMiB) != 0) {
          return "block " + std::to_string(i) + " reads other bytes";
        }
      }
      const char mark = static_cast<char>(rng());
      const uint64_t pos = rng() % (uint64_t{kBlocks} * kMiB);
      const int64_t w = bd_pwrite(d.get(), &mark, 1, static_cast<int64_t>(pos));
      if (w == 1) {
        shadow[pos] = mark;
      } else if (w != -1 || bd_last_errno(d.get()) != VERR_DISK_FULL) {
        return "write at " + std::to_string(pos) + ": " + bd_last_error(d.get());
      }
    }
    return read_all(d.get()) == shadow ? std::string() : std::string("the whole reads other bytes");
  };
  // A third handle, idle while the two run, holds every block there was room for.
  pl_errp e{};
  dev_ptr idle = open(base + "?wcache=memory&wcache_read=1", kW, &e, &user);
  ASSERT_TRUE(idle) << e.msg;
  EXPECT_EQ(read_all(idle.get()), orig);
  std::string one, two;
  std::thread t1([&] { one = run(1); });
  std::thread t2([&] { two = run(2); });
  t1.join();
  t2.join();
  EXPECT_EQ(one, "");
  EXPECT_EQ(two, "");
  EXPECT_EQ(read_all(idle.get()), orig);
  idle.reset();
  EXPECT_EQ(0u, b.held());
}

// The bound of a cache of its own, and the host's memory the memory caches are bounded by
// together (a quarter of it by default), against the kernel's own count.
TEST(FcacheBound, OptionAndTheDefaultOfMemoryCaches) {
  constexpr uint64_t kGiB = 1ull << 30;
  const uint64_t rows[][2] = {{0, FCACHE_UNBOUNDED}, {kMiB, kMiB}, {100 * kGiB, 100 * kGiB}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r[0]);
    EXPECT_EQ(fcache_bound(r[0]), r[1]);
  }
  // MemTotal in /proc/meminfo counts the same pages, in KiB.
  const std::string info = read_file("/proc/meminfo");
  const size_t at = info.find("MemTotal:");
  ASSERT_NE(at, std::string::npos);
  const uint64_t kib = std::strtoull(info.c_str() + at + 9, nullptr, 10);
  ASSERT_GT(kib, 0u);
  uint64_t per_user = 0, total = 0;
  mem_ledger_limits(mem_ledger_caches(), &per_user, &total);
  EXPECT_EQ(total, kib * 1024 / 4);
  EXPECT_EQ(per_user, total / 2);
}

// Hostile cache files are refused at the open with their status; a project that names itself
// is refused instead of recursing.
TEST_F(Qvi, HostileCacheFilesAndProjectsAreRefused) {
  const std::string base = t_.sub("h.img");
  ASSERT_TRUE(write_file(base, pattern(3 * 1024, 4)));
  auto le = [](uint32_t ss, uint32_t bs, uint64_t size, std::vector<uint64_t> tab,
               size_t tail) {
    std::string s = "QVI0";
    auto put = [&s](uint64_t v, int n) {
      for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i));
    };
    put(1, 2);
    put(0, 2);
    put(ss, 4);
    put(bs, 4);
    put(size, 8);
    for (uint64_t v : tab) put(v, 8);
    return s + std::string(tail, '\0');
  };
  const uint64_t start = 24 + 3 * 8;
  struct row {
    const char* name;
    std::string bytes;
    int code;
  } rows[] = {
      {"entry inside the table", le(512, 1024, 3072, {24, 0, 0}, 1024), VERR_INVALID_FILE_HEAD},
      {"entry past the end", le(512, 1024, 3072, {start + 8, 0, 0}, 1024),
       VERR_INVALID_FILE_HEAD},
      {"blocks overlapping", le(512, 1024, 3072, {start, start + 512, 0}, 2048),
       VERR_INVALID_FILE_HEAD},
      {"block size 0", le(512, 0, 3072, {}, 0), VERR_INVALID_FILE_HEAD},
      {"sector size 0", le(0, 1024, 3072, {0, 0, 0}, 0), VERR_INVALID_FILE_HEAD},
      {"block not whole sectors", le(512, 1000, 3072, {0, 0, 0, 0}, 0), VERR_INVALID_FILE_HEAD},
      {"short table", le(512, 1024, 3072, {0}, 0), VERR_INVALID_FILE_HEAD},
      {"short head", "QVI0\1\0", VERR_INVALID_FILE_HEAD},
      {"another size", le(512, 1024, 4096, {0, 0, 0, 0}, 0), VERR_VERSION_MISMATCH},
      {"another magic", "QVZ0" + std::string(40, '\0'), VERR_INVALID_MAGIC},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string cache = t_.sub("h.cache");
    ASSERT_TRUE(write_file(cache, r.bytes));
    pl_errp e{};
    dev_ptr d = open(base + "?wcache=" + cache, kW, &e);
    EXPECT_FALSE(d);
    EXPECT_EQ(e.code, r.code) << e.msg;
    EXPECT_EQ(read_file(cache), r.bytes);
  }
  const std::string self = t_.sub("self.qvi");
  ASSERT_TRUE(write_file(self, "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=self.qvi\n"
                               "cache_file=memory\n"));
  pl_errp e{};
  EXPECT_FALSE(open(self, kR, &e));
  EXPECT_NE(e.code, 0);
  ASSERT_TRUE(write_file(self, "[base]\ntype=mirror\n"));
  EXPECT_FALSE(open(self, kR, &e));
  EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
  EXPECT_STREQ(e.msg, "Unsupported type=[mirror]");
  // Unaligned I/O at the cache itself.
  libfcache_param p{};
  p.base = base.c_str();
  p.path = base.c_str();
  p.cache = "memory";
  p.proj_query = "";
  p.flags = OS_PF_RW;
  p.errp = &e;
  e = pl_errp{};
  libfcache_ctx* c = libfcache_open(&p);
  ASSERT_NE(c, nullptr) << e.msg;
  char b[512] = {};
  EXPECT_EQ(libfcache_pwrite(c, b, 512, 1), -1);
  EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
  EXPECT_EQ(libfcache_pread(c, b, 100, 0), -1);
  EXPECT_EQ(libfcache_pwrite(c, b, 512, 3072), -1);
  libfcache_close(c);
}

// Projects that name projects: every shape of nesting (a project naming itself as its base, as
// a RAID member or through a "wcache" URL, two naming each other, chains of write caches and of
// RAID sets) answers on a thread with the stack a service connection gets: a chain of four opens
// and reads its base, a fifth level or a loop is refused with the nesting text. Each shape runs
// in a child, so a stack overflow is reported as that shape's failure.
TEST_F(Qvi, NestedProjectsAnswerOnAConnectionsStack) {
  QV_SKIP_FORK_THEN_THREAD_UNDER_EMULATOR();
  ASSERT_TRUE(write_file(t_.sub("base.img"), pattern(4096, 9)));
  auto wc = [&](const std::string& name, const std::string& raw) {
    ASSERT_TRUE(write_file(t_.sub(name), "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" +
                                             raw + "\ncache_file=memory\n"));
  };
  auto set = [&](const std::string& name, const std::string& type, const std::string& members) {
    ASSERT_TRUE(write_file(t_.sub(name), "[base]\ntype=" + type +
                                             "\n\n[raid_conf]\ntype=jbod\n\n[raid_dlist]\n" +
                                             members));
  };
  wc("self.qvi", "self.qvi");
  wc("a.qvi", "b.qvi");
  wc("b.qvi", "a.qvi");
  wc("url.qvi", "url.qvi?wcache=memory");
  set("rself.qvi", "raid_raw", "0=rself.qvi\n");
  set("ra.qvi", "raid_raw", "0=base.img\n1=rb.qvi\n");
  set("rb.qvi", "raid_raw", "0=ra.qvi\n");
  set("md.qvi", "raid_mdadm", "0=md.qvi\n");
  for (int i = 4; i >= 0; --i) {
    const std::string next = i == 4 ? "base.img" : "c" + std::to_string(i + 1) + ".qvi";
    wc("c" + std::to_string(i) + ".qvi", next);
    const std::string rnext = i == 4 ? "base.img" : "r" + std::to_string(i + 1) + ".qvi";
    set("r" + std::to_string(i) + ".qvi", "raid_raw", "0=" + rnext + "\n");
  }
  // A write cache over a RAID set over a write cache over a RAID set: the kinds mixed.
  wc("m1.qvi", "r2.qvi");
  wc("m0.qvi", "m1.qvi");
  struct row {
    const char* name;
    bool opens;
  } rows[] = {
      {"self.qvi", false}, {"a.qvi", false},  {"url.qvi", false}, {"rself.qvi", false},
      {"ra.qvi", false},   {"md.qvi", false}, {"c1.qvi", true},   {"c0.qvi", false},
      {"r1.qvi", true},    {"r0.qvi", false}, {"m1.qvi", true},   {"m0.qvi", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = t_.sub(r.name);
    const qv_test::child_result c = qv_test::run_child([&](int) {
      struct job {
        std::string path;
        std::string got;
      } j{path, ""};
      os_thread* th = os_thread_init(
          "nest",
          [](void* a) -> long {
            auto* jb = static_cast<job*>(a);
            pl_errp e{};
            bd_dev* d = bd_open2s(jb->path.c_str(), kR, nullptr, &e);
            if (d == nullptr) {
              jb->got = std::string("refused: ") + e.msg;
              return 0;
            }
            std::string b(4096, '\0');
            jb->got = bd_pread(d, b.data(), b.size(), 0) == 4096 && b == pattern(4096, 9)
                          ? "opened"
                          : std::string("read: ") + bd_last_error(d);
            (void)bd_close(d);
            return 0;
          },
          &j, OS_THREAD_STACK_DEFAULT);
      if (th == nullptr || os_thread_wait(th, -1, nullptr) != 0) _exit(3);
      (void)os_thread_exit(th);
      std::printf("result=%s\n", j.got.c_str());
      std::fflush(stdout);
    });
    EXPECT_EQ(c.signo, 0) << c.output;
    EXPECT_EQ(c.exit_code, 0) << c.output;
    const size_t at = c.output.find("result=");
    const std::string got =
        at == std::string::npos ? "" : c.output.substr(at + 7, c.output.find('\n', at) - at - 7);
    EXPECT_EQ(got, r.opens ? "opened" : "refused: projects nested more than 4 deep") << c.output;
  }
}

// Secrets written inside a project (a volume key on the base or on a RAID member, the password
// of a remote disk, the query a project's URL passes on) reach no log line and no error text,
// at any level, whether the open succeeds or fails.
TEST_F(Qvi, SecretsInsideProjectsAreMaskedInTheLog) {
  const std::string pw = "S3cretPassw0rd";
  const std::string key = "5ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2";
  ASSERT_TRUE(write_file(t_.sub("s.img"), std::string(64 * 1024, '\0')));
  const std::string enc = "s.img?alg=aes&key=" + key;
  const std::string remote = "qvp://admin:" + pw + "@127.0.0.1:1/s.img";
  auto wc = [&](const std::string& raw) {
    EXPECT_TRUE(write_file(t_.sub("p.qvi"), "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" +
                                                raw + "\ncache_file=memory\n"));
  };
  auto set = [&](const std::string& type, const std::string& members) {
    EXPECT_TRUE(write_file(t_.sub("p.qvi"), "[base]\ntype=" + type +
                                                "\n\n[raid_conf]\ntype=raid1\n\n[raid_dlist]\n" +
                                                members));
  };
  struct row {
    const char* what;
    std::function<void()> write;
    std::string query;  // on the project's URL
    bool opens;
  } rows[] = {
      {"an enciphered base", [&] { wc(enc); }, "", true},
      {"a remote base", [&] { wc(remote); }, "", false},
      {"a key on the project's URL", [&] { wc("s.img"); }, "?alg=aes&key=" + key, true},
      {"an enciphered member", [&] { set("raid_raw", "0=" + enc + "\n1=" + remote + "\n"); }, "",
       false},
      {"an enciphered md member", [&] { set("raid_mdadm", "0=" + enc + "\n"); }, "", false},
      {"members named twice", [&] { set("raid_raw", "0=" + enc + "\n1=" + enc + "\n"); }, "",
       false},
      {"a degraded mirror", [&] { set("raid_raw", "0=" + enc + "\n1=raid://slot/missing\n"); },
       "", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    r.write();
    pl_errp e{};
    {
      log_capture log;  // every call, whatever the level
      dev_ptr d = open(t_.sub("p.qvi") + r.query, kR, &e);
      EXPECT_EQ(static_cast<bool>(d), r.opens) << e.msg;
      if (d) {
        char b[512];
        EXPECT_EQ(bd_pread(d.get(), b, sizeof b, 0), 512) << bd_last_error(d.get());
      }
      d.reset();
      for (const std::string& l : log.lines()) {
        EXPECT_EQ(l.find(key), std::string::npos) << l;
        EXPECT_EQ(l.find(pw), std::string::npos) << l;
      }
      EXPECT_GT(log.lines().size(), 0u);
    }
    EXPECT_EQ(std::string(e.msg).find(key), std::string::npos) << e.msg;
    EXPECT_EQ(std::string(e.msg).find(pw), std::string::npos) << e.msg;
  }
}

// A caller with path rules (one that brings its own confined open) reaches through a project
// only what lies beneath the project's directory; every nested name passes its path check, write
// for the cache it creates and read for what it opens.
struct checks {
  std::vector<std::string> seen;
  std::string deny;
};
int check_cb(void* u, const char* path, uint32_t flags, int nested, pl_errp* errp) {
  auto* c = static_cast<checks*>(u);
  c->seen.push_back(std::string(nested ? "n" : "t") +
                    ((flags & (OS_PF_WO | OS_PF_RW)) ? "w " : "r ") + path);
  if (!c->deny.empty() && std::string(path).find(c->deny) != std::string::npos) {
    ERRP_SET(errp, VERR_ACCESS_DENIED, "denied");
    return -1;
  }
  return 0;
}
os_file* open_cb(void*, const char* path, uint32_t flags, pl_errp*) {
  return os_file_open(path, flags);
}

TEST_F(Qvi, NestedNamesPassTheCallersChecks) {
  ASSERT_EQ(mkdir(t_.sub("p").c_str(), 0755), 0);
  const std::string base = t_.sub("p/in.img");
  ASSERT_TRUE(write_file(base, pattern(kMiB, 6)));
  ASSERT_TRUE(write_file(t_.sub("out.img"), pattern(kMiB, 6)));
  checks ck;
  bd_caller ruled{nullptr, &ck, check_cb, open_cb};
  bd_caller plain{nullptr, &ck, check_cb, nullptr};
  auto proj = [&](const std::string& raw, const std::string& cache) {
    const std::string p = t_.sub("p/x.qvi");
    EXPECT_TRUE(write_file(p, "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" + raw +
                                  "\ncache_file=" + cache + "\n"));
    return p;
  };
  pl_errp e{};
  // Beneath the project's directory: opens; the base and the cache are checked.
  {
    dev_ptr d = open(proj("in.img", "sub/in.cache"), kW, &e, &ruled);
    ASSERT_TRUE(d) << e.msg;
    ASSERT_EQ(bd_pwrite(d.get(), "q", 1, 0), 1);
  }
  // (The project file itself opened through the caller's confined open.)
  const std::vector<std::string> want = {"nr " + t_.sub("p/in.img"),
                                         "nw " + t_.sub("p/sub/in.cache")};
  std::string seen;
  for (const std::string& s : ck.seen) seen += s + "\n";
  for (const std::string& w : want) EXPECT_NE(seen.find(w), std::string::npos) << w << "\n" << seen;
  struct row {
    const char* raw;
    const char* cache;
  } out[] = {{"/etc/hostname", "memory"},
             {"../out.img", "memory"},
             {"in.img", "/tmp/elsewhere.cache"},
             {"in.img", "../c.cache"},
             {"dev://umem_disk/?size=1M", "memory"},
             {"///saved/x.img", "memory"}};
  for (const row& r : out) {
    SCOPED_TRACE(std::string(r.raw) + " " + r.cache);
    EXPECT_FALSE(open(proj(r.raw, r.cache), kW, &e, &ruled));
    EXPECT_EQ(e.code, VERR_ACCESS_DENIED) << e.msg;
  }
  EXPECT_FALSE(qv_test::exists_nofollow("/tmp/elsewhere.cache"));
  // Without rules the same project opens, but the caller's check still decides.
  {
    dev_ptr d = open(proj("../out.img", "memory"), kR, &e, &plain);
    EXPECT_TRUE(d) << e.msg;
  }
  ck.deny = "out.img";
  EXPECT_FALSE(open(proj("../out.img", "memory"), kR, &e, &plain));
  ck.deny = "refused.cache";
  EXPECT_FALSE(open(base + "?wcache=" + t_.sub("q/refused.cache"), kW, &e, &plain));
  EXPECT_FALSE(qv_test::exists_nofollow(t_.sub("q")));
}

// A project naming a RAID set reads the members' pattern (a concatenation: the set is the
// members one after the other), takes a write cache in front of it without touching the
// members, and for a caller with path rules names no member outside its directory.
TEST_F(Qvi, RaidProjectsReadTheirMembers) {
  ASSERT_EQ(mkdir(t_.sub("r").c_str(), 0755), 0);
  const std::string m0 = pattern(256 * 1024, 21), m1 = pattern(128 * 1024, 22);
  ASSERT_TRUE(write_file(t_.sub("r/m0.img"), m0));
  ASSERT_TRUE(write_file(t_.sub("r/m1.img"), m1));
  auto set = [&](const std::string& name, const std::string& a, const std::string& b) {
    const std::string p = t_.sub("r/" + name);
    EXPECT_TRUE(write_file(p, "[base]\ntype=raid_raw\n\n[raid_conf]\ntype=jbod\nchunk=64K\n\n"
                              "[raid_dlist]\n0=" + a + "\n1=" + b + "\n"));
    return p;
  };
  const std::string proj = set("set.qvi", "m0.img", "m1.img");
  pl_errp e{};
  {
    dev_ptr d = open(proj, kR, &e);
    ASSERT_TRUE(d) << e.msg;
    EXPECT_EQ(read_all(d.get()), m0 + m1);
  }
  {
    dev_ptr d = open(proj + "?wcache=memory", kW, &e);
    ASSERT_TRUE(d) << e.msg;
    ASSERT_EQ(bd_pwrite(d.get(), "over the seam", 13, 256 * 1024 - 5), 13);
    std::string want = m0 + m1;
    want.replace(256 * 1024 - 5, 13, "over the seam");
    EXPECT_EQ(read_all(d.get()), want);
  }
  EXPECT_EQ(read_file(t_.sub("r/m0.img")), m0);
  EXPECT_EQ(read_file(t_.sub("r/m1.img")), m1);

  checks ck;
  bd_caller ruled{nullptr, &ck, check_cb, open_cb};
  {
    dev_ptr d = open(proj, kR, &e, &ruled);
    ASSERT_TRUE(d) << e.msg;
    EXPECT_EQ(read_all(d.get()), m0 + m1);
  }
  for (const char* bad : {"/etc/hostname", "../r/../out.img"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(write_file(t_.sub("out.img"), m1));
    EXPECT_FALSE(open(set("bad.qvi", "m0.img", bad), kR, &e, &ruled));
  }
}

}  // namespace
