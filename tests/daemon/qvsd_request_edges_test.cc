// The edges of block-device requests through a running qvsd, driven by the independent Python
// peer as a client would: a project's volume key deciphers the volume exactly once whichever form
// names it (python's cryptography is the oracle); a write larger than the piece the service hands
// down at once is refused whole by what can be checked before its first piece, and otherwise
// answers the bytes that landed; offsets near the largest are refused with their text through
// every kind of window, locally and over qvp://, and nothing lands at the window's start; and the
// cut last sector of a device whose size is not whole sectors is written through a write cache
// as it is without one.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "daemon/qvsd_program.h"
#include "daemon/qvsd_service_fixture.h"
#include "libpal/hash/sha256.h"
#include "support/fs_fixture.h"
#include "support/xts_oracle.h"

namespace {

using qv_test::hex;
using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::read_file;
using qv_test::run_capture;
using qv_test::temp_dir;
using qv_test::write_file;

constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr size_t kMiB = 1 << 20;

std::string sha256_hex(const std::string& s) {
  uint8_t d[PL_SHA256_DIGEST_LEN];
  pl_sha256_sum(s.data(), s.size(), d);
  return hex(std::string(reinterpret_cast<const char*>(d), sizeof d));
}

// The bytes of the peer's "pwrite-pat" step.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>((31 * i + 7 * (i >> 8) + 13 * (i >> 16) + seed) & 255);
  }
  return s;
}

// What the volume cipher reads [off, off + len) of the file as (python's cryptography).
std::string deciphered(const std::string& file, int64_t off, int64_t len) {
  return qv_test::xts_deciphered(file, kKey, off, len);
}

std::string wcache_project(const std::string& raw, const std::string& cache) {
  return "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" + raw + "\ncache_file=" + cache +
         "\n";
}

class EdgeDaemon : public qv_test::ServiceDaemon {
 protected:
  std::string extra_ini() const override { return "write_enable=1\n"; }

  // A remote disk: this daemon's own path served to it over qvp://.
  std::string remote(const std::string& rest) const {
    return std::string("qvp://") + kUser + ":" + kPasswd + "@127.0.0.1:" + std::to_string(qvp_) +
           rest;
  }
  // A 4 MiB image with two volumes of 1 MiB at 1 MiB and 2 MiB (sfdisk).
  std::string partitioned(const std::string& name) {
    const std::string img = dir_.sub(name);
    EXPECT_TRUE(write_file(img, qv_test::random_bytes(4 * kMiB, 3)));
    EXPECT_TRUE(write_file(dir_.sub(name + ".sfdisk"),
                           "label: dos\nstart=2048, size=2048, type=83\n"
                           "start=4096, size=2048, type=83\n"));
    int st = -1;
    const std::string out = run_capture(
        {"sh", "-c", "sfdisk -q \"$1\" < \"$2\"", "sh", img, dir_.sub(name + ".sfdisk")}, &st);
    EXPECT_EQ(st, 0) << out;
    return img;
  }

  temp_dir dir_;
};

// BDEV|RW: 0x8004; BDEV|RO: 0x8001.

// A volume key on the device's URL, on a project's URL or in a project's raw_file: every form
// reads the volume as python's cryptography deciphers it, keeps what was written, and the
// volume itself never changes. A project that names its key in raw_file and is given one on its
// URL too is refused at open with its text.
TEST_F(EdgeDaemon, AProjectsVolumeKeyDeciphersOnce) {
  const std::string vol = dir_.sub("vol.img");
  const std::string cipher = qv_test::random_bytes(2 * kMiB, 21);
  ASSERT_TRUE(write_file(vol, cipher));
  const std::string plain = deciphered(vol, 0, 2 * kMiB);
  ASSERT_EQ(plain.size(), 2 * kMiB);
  const std::string keyed = vol + "?alg=aes&key=" + kKey;
  ASSERT_TRUE(write_file(dir_.sub("plain.qvi"), wcache_project("vol.img", "plain.cache")));
  ASSERT_TRUE(write_file(dir_.sub("keyed.qvi"), wcache_project(keyed, "keyed.cache")));
  ASSERT_TRUE(write_file(dir_.sub("keyedm.qvi"), wcache_project(keyed, "memory")));
  const std::string key_q = std::string("?alg=aes&key=") + kKey;
  struct row {
    const char* what;
    std::string url;     // opened for writing
    std::string reopen;  // opened read-only afterwards
    bool keeps;          // the write outlives the first handle
  };
  const std::vector<row> rows = {
      {"key on the device's URL, memory cache", keyed + "&wcache=memory", keyed + "&wcache=memory",
       false},
      {"key on the device's URL, cache file, reopened through its project with the key",
       keyed + "&wcache=" + dir_.sub("opt.cache"), dir_.sub("opt.qvi") + key_q, true},
      {"key on a project's URL", dir_.sub("plain.qvi") + key_q, dir_.sub("plain.qvi") + key_q,
       true},
      {"key in a project's raw_file", dir_.sub("keyed.qvi"), dir_.sub("keyed.qvi"), true},
      {"key in a project's raw_file, memory cache", dir_.sub("keyedm.qvi"),
       dir_.sub("keyedm.qvi"), false},
  };
  const std::string w(512, 'W');
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string out =
        ops({"open", r.url, "0x8004", "pread", "4096", "1024", "pwrite", "8192", w, "pread",
             "8192", "512", "pread", std::to_string(kMiB - 512), "1024", "close", "open", r.reopen,
             "0x8001", "pread", "8192", "512", "pread", "4096", "1024", "close"});
    const std::string p4096 = "pread errno=0 len=1024 data=" + hex(plain.substr(4096, 1024)) + "\n";
    EXPECT_EQ(out, "codec errno=0\nopen errno=0 [] fd=1\n" + p4096 +
                       "pwrite errno=0 len=512 []\npread errno=0 len=512 data=" + hex(w) +
                       "\npread errno=0 len=1024 data=" + hex(plain.substr(kMiB - 512, 1024)) +
                       "\nclose errno=0 [Success.]\nopen errno=0 [] fd=1\n"
                       "pread errno=0 len=512 data=" +
                       hex(r.keeps ? w : plain.substr(8192, 512)) + "\n" + p4096 +
                       "close errno=0 [Success.]\n");
  }
  EXPECT_EQ(ops({"open", dir_.sub("keyed.qvi") + key_q, "0x8001"}),
            "codec errno=0\nopen errno=-2 [the project's raw_file names a volume key and so does "
            "its URL: give the key in one place] fd=0\n");
  EXPECT_TRUE(read_file(vol) == cipher) << "the volume changed";
}

// A write of more than the piece the service hands down at once: what the whole request breaks
// (the cipher's 512-byte units, a write cache's bound) refuses it before anything lands, and a
// piece that still fails later ends it with the count of bytes that landed, never an error after
// a change. The device reads afterwards exactly what the answer says.
TEST_F(EdgeDaemon, LargeWritesLandWholeOrAnswerWhatLanded) {
  const std::string img = dir_.sub("big.img");
  const std::string big = qv_test::random_bytes(3 * kMiB, 5);
  ASSERT_TRUE(write_file(img, big));
  const std::string enc = dir_.sub("enc.img");
  ASSERT_TRUE(write_file(enc, qv_test::random_bytes(3 * kMiB, 6)));
  ASSERT_TRUE(write_file(dir_.sub("zeros.img"), std::string(3 * kMiB, '\0')));
  ASSERT_TRUE(write_file(dir_.sub("proj.qvi"), wcache_project("big.img", "memory")));
  const std::string parts = partitioned("parts.img");
  const std::string parts_bytes = read_file(parts);
  const std::string key = std::string("alg=aes&key=") + kKey;
  const size_t odd = kMiB + 1;         // a tail that is no whole unit
  const size_t big_n = 3 * kMiB / 2;   // needs two blocks of a write cache
  const std::string crypt_refused =
      "pwrite errno=-2 len=-1 [len=" + std::to_string(odd) + " crypt must 512 alignment]";
  auto full = [](const std::string& name) {
    return "pwrite errno=-152 len=-1 [write cache [" + name +
           "] full: a new block would pass its bound of 1048576 bytes]";
  };
  struct row {
    const char* what;
    std::string url;
    int64_t off;
    size_t count;
    std::string answer;
    size_t landed;       // bytes the answer says landed
    std::string before;  // what the device reads at off before (whole 512-byte units under a
                         // cipher), the range read again afterwards
  };
  const std::vector<row> rows = {
      {"encrypted volume, unaligned tail", enc + "?" + key, 0, odd, crypt_refused, 0,
       deciphered(enc, 0, odd + 511)},
      {"encrypted memory disk, unaligned tail", "dev://umem_disk/?size=3M&" + key, 512, odd,
       crypt_refused, 0, deciphered(dir_.sub("zeros.img"), 512, odd + 511)},
      {"encrypted volume over qvp://, unaligned tail", remote(enc + "?" + key), 0, odd,
       crypt_refused, 0, deciphered(enc, 0, odd + 511)},
      {"encrypted volume under a write cache, unaligned tail", enc + "?" + key + "&wcache=memory",
       0, odd, crypt_refused, 0, deciphered(enc, 0, odd + 511)},
      {"memory write cache at its bound", img + "?wcache=memory&wcache_max_size=1M", 0, big_n,
       full("memory"), 0, big.substr(0, big_n)},
      {"write cache file at its bound",
       img + "?wcache=" + dir_.sub("b.cache") + "&wcache_max_size=1M", 0, big_n,
       full(dir_.sub("b.cache")), 0, big.substr(0, big_n)},
      {"project's write cache at its bound", dir_.sub("proj.qvi") + "?wcache_max_size=1M", 0,
       big_n, "pwrite errno=0 len=1048576 []", kMiB, big.substr(0, big_n)},
      {"partition window at its volume's end", parts + "?vol_idx=1", kMiB / 2, kMiB,
       "pwrite errno=0 len=524288 []", kMiB / 2, parts_bytes.substr(kMiB + kMiB / 2, kMiB / 2)},
      {"image file", img, 4097, big_n, "pwrite errno=0 len=1572864 []", big_n,
       big.substr(4097, big_n)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string off = std::to_string(r.off);
    const std::string after = pattern(r.count, 9).substr(0, r.landed) + r.before.substr(r.landed);
    const std::string checked = std::to_string(r.before.size());
    const std::string out = ops({"open", r.url, "0x8004", "pwrite-pat", off,
                                 std::to_string(r.count), "9", "pread-sha", off, checked, "close"});
    EXPECT_EQ(out, "codec errno=0\nopen errno=0 [] fd=1\n" + r.answer + "\npread errno=0 len=" +
                       checked + " sha256=" + sha256_hex(after) + "\nclose errno=0 [Success.]\n");
  }
  EXPECT_TRUE(read_file(img).substr(0, 4097) == big.substr(0, 4097));
  EXPECT_TRUE(read_file(img).substr(4097 + big_n) == big.substr(4097 + big_n));
}

// Offsets near the largest a request can name, through every kind of window (a sector offset, a
// partition; under the cipher, a write cache, on a memory disk, and over qvp://): refused with
// their text, the daemon serving on, and nothing written at the window's start.
TEST_F(EdgeDaemon, OffsetsNearTheLargestAreRefusedThroughEveryWindow) {
  const std::string img = dir_.sub("big.img");
  const std::string big = qv_test::random_bytes(kMiB, 7);
  ASSERT_TRUE(write_file(img, big));
  const std::string enc = dir_.sub("enc.img");
  ASSERT_TRUE(write_file(enc, qv_test::random_bytes(kMiB, 8)));
  const std::string parts = partitioned("parts.img");
  const std::string parts_bytes = read_file(parts);
  const std::string key = std::string("&alg=aes&key=") + kKey;
  struct row {
    const char* what;
    std::string url;
    int64_t base;
    std::string start;  // the first 512 bytes of the window
  };
  const std::vector<row> rows = {
      {"sector offset", img + "?sector_offset=8", 4096, big.substr(4096, 512)},
      {"partition", parts + "?vol_idx=2", 2 * kMiB, parts_bytes.substr(2 * kMiB, 512)},
      {"sector offset under the cipher", enc + "?sector_offset=8" + key, 4096,
       deciphered(enc, 4096, 512)},
      {"sector offset under a write cache", img + "?sector_offset=8&wcache=memory", 4096,
       big.substr(4096, 512)},
      {"memory disk with a sector offset", "dev://umem_disk/?size=1M&sector_offset=8", 4096,
       std::string(512, '\0')},
      {"remote disk with a sector offset", remote(img + "?sector_offset=8"), 4096,
       big.substr(4096, 512)},
      {"remote disk's partition", remote(parts + "?vol_idx=2"), 2 * kMiB,
       parts_bytes.substr(2 * kMiB, 512)},
  };
  const std::string x(512, 'X');
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> steps = {"open", r.url, "0x8004"};
    std::string want = "codec errno=0\nopen errno=0 [] fd=1\n";
    // The last whole unit below the largest offset, and the first offset that the window's
    // start carries past it.
    for (const int64_t off : {INT64_MAX - 1023, INT64_MAX - r.base + 1}) {
      const std::string o = std::to_string(off);
      const std::string refused = "offset=" + o + " len=512 past the largest device offset";
      steps.insert(steps.end(), {"pread", o, "512", "pwrite", o, x});
      want += "pread errno=-2 len=0 data=\npwrite errno=-2 len=-1 [" + refused + "]\n";
    }
    steps.insert(steps.end(), {"pread", "0", "512", "close"});
    want += "pread errno=0 len=512 data=" + hex(r.start) + "\nclose errno=0 [Success.]\n";
    EXPECT_EQ(ops(steps), want);
  }
  EXPECT_TRUE(read_file(img) == big) << "the image changed";
  EXPECT_TRUE(read_file(parts) == parts_bytes) << "the partitioned image changed";
}

// A device whose size is not whole 512-byte sectors: its cut last sector is written up to the
// device's end through a write cache (by the option, in memory or in a file, and by a project)
// as it is without one, a read at the end answers 0, and the base under a cache never changes.
TEST_F(EdgeDaemon, CutLastSectorIsWrittenThroughAWriteCache) {
  const size_t size = kMiB + 100;
  const std::string raw = qv_test::random_bytes(size, 13);
  for (const char* n : {"plain.img", "mem.img", "file.img", "proj.img", "projm.img"}) {
    ASSERT_TRUE(write_file(dir_.sub(n), raw));
  }
  ASSERT_TRUE(write_file(dir_.sub("cut.qvi"), wcache_project("proj.img", "cut.cache")));
  ASSERT_TRUE(write_file(dir_.sub("cutm.qvi"), wcache_project("projm.img", "memory")));
  struct row {
    const char* what;
    std::string url;
    std::string base;  // the image under a cache, unchanged; empty: the device itself
    bool keeps;        // a reopen reads the writes
  };
  const std::vector<row> rows = {
      {"no cache", dir_.sub("plain.img"), "", true},
      {"memory cache", dir_.sub("mem.img") + "?wcache=memory", dir_.sub("mem.img"), false},
      {"cache file", dir_.sub("file.img") + "?wcache=" + dir_.sub("file.cache"),
       dir_.sub("file.img"), true},
      {"project", dir_.sub("cut.qvi"), dir_.sub("proj.img"), true},
      {"project, memory cache", dir_.sub("cutm.qvi"), dir_.sub("projm.img"), false},
  };
  const std::string end = std::to_string(size);
  const std::string last = std::to_string(size - 100);
  const std::string tail = std::to_string(size - 300);
  const std::string want_tail = std::string(250, 'U') + std::string(50, 'T');
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string out =
        ops({"open", r.url, "0x8004", "pwrite", last, std::string(100, 'T'), "pwrite", tail,
             std::string(250, 'U'), "pread", tail, "512", "pread", end, "512",
             "close", "open", r.url, "0x8001", "pread", tail, "300", "close"});
    EXPECT_EQ(out, "codec errno=0\nopen errno=0 [] fd=1\npwrite errno=0 len=100 []\n"
                   "pwrite errno=0 len=250 []\n"
                   "pread errno=0 len=300 data=" + hex(want_tail) +
                       "\npread errno=0 len=0 data=\nclose errno=0 [Success.]\n"
                       "open errno=0 [] fd=1\npread errno=0 len=300 data=" +
                       hex(r.keeps ? want_tail : raw.substr(size - 300)) +
                       "\nclose errno=0 [Success.]\n");
    if (!r.base.empty()) {
      EXPECT_TRUE(read_file(r.base) == raw) << "the base changed";
    }
  }
  EXPECT_TRUE(read_file(dir_.sub("plain.img")) == raw.substr(0, size - 300) + want_tail);
}

}  // namespace
