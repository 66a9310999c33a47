// The layers on the open path: "vol_idx" windows read against dd of the image at the
// partition's place (tables made by sfdisk and sgdisk, also on a loop device with 4096-byte
// sectors), "alg"/"key" volumes whose bytes python's cryptography decrypts independently, and a
// new layer made by HACKING's recipe alone (bd_test_layer.h) with the refusal of a URL naming a
// layer that no module registered.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libblock/bd_test_layer.h"
#include "libblock/internal/bd_test_util.h"
#include "libpal/os/os_flags.h"
#include "libpal/os/os_host.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/xts_oracle.h"

namespace {

using qv_test::temp_dir;

std::string pseudo_random(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    s[i] = static_cast<char>(x >> 56);
  }
  return s;
}

std::string run(const std::vector<std::string>& args) {
  int st = -1;
  std::string out = qv_test::run_capture(args, &st);
  EXPECT_EQ(st, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  return out;
}

std::string dd(const std::string& dev, int bs, uint64_t skip, uint64_t count) {
  return run({"dd", "if=" + dev, "bs=" + std::to_string(bs), "skip=" + std::to_string(skip),
              "count=" + std::to_string(count), "status=none"});
}

// The whole window of the open device, read through the layer.
std::string read_all(bd_dev* d) {
  const int64_t n = bd_size(d);
  std::string s(static_cast<size_t>(n), '\0');
  EXPECT_EQ(bd_pread(d, s.data(), s.size(), 0), n) << bd_last_error(d);
  return s;
}

// A 32 MiB image of pseudo-random bytes with an MBR of two primary and three logical
// partitions written by sfdisk; sfdisk -J lists where they are.
struct mbr_image {
  std::string path;
  std::vector<std::pair<uint64_t, uint64_t>> vols;  // start, size in sectors, our order
  explicit mbr_image(const temp_dir& t) : path(t.sub("mbr.img")) {
    EXPECT_TRUE(qv_test::write_file(path, pseudo_random(32 << 20, 1)));
    const std::string script = t.sub("mbr.script");
    EXPECT_TRUE(qv_test::write_file(script,
                                    "label: dos\n"
                                    "start=2048, size=4096, type=83\n"
                                    "start=8192, size=8192, type=7\n"
                                    "start=20480, size=40960, type=5\n"
                                    "start=22528, size=2048, type=82\n"
                                    "start=26624, size=4096, type=83\n"
                                    "start=32768, size=8192, type=c\n"));
    run({"sh", "-c", "sfdisk -q \"$1\" < \"$2\"", "sh", path, script});
    const std::string py =
        "import json, sys\n"
        "for p in json.load(sys.stdin)['partitiontable']['partitions']:\n"
        "    t = int(p['type'], 16)\n"
        "    if t & 0x7f != 5 and t != 0xf: print(p['start'], p['size'])\n";
    std::istringstream in(
        run({"sh", "-c", "sfdisk -J \"$1\" | /usr/bin/python3 -c \"$2\"", "sh", path, py}));
    uint64_t a = 0, b = 0;
    while (in >> a >> b) vols.emplace_back(a, b);
  }
};

TEST(BdVolumes, EveryVolumeReadsAsDdOfItsPlace) {
  bd_test::init();
  temp_dir t;
  mbr_image img(t);
  ASSERT_EQ(img.vols.size(), 5u);
  for (size_t i = 0; i < img.vols.size(); ++i) {
    SCOPED_TRACE(i + 1);
    pl_errp e{};
    const std::string url = img.path + "?vol_idx=" + std::to_string(i + 1);
    bd_dev* d = bd_open2(url.c_str(), OS_PF_RO, &e);
    ASSERT_NE(d, nullptr) << e.msg;
    EXPECT_EQ(bd_size(d), static_cast<int64_t>(img.vols[i].second * 512));
    EXPECT_TRUE(read_all(d) == dd(img.path, 512, img.vols[i].first, img.vols[i].second));
    (void)bd_close(d);
  }
  // Past the last volume: the reader's text, and the layer's log line.
  log_capture cap;
  pl_errp e{};
  EXPECT_EQ(bd_open2((img.path + "?vol_idx=6").c_str(), OS_PF_RO, &e), nullptr);
  EXPECT_EQ(e.code, -2);
  EXPECT_STREQ(e.msg, "vol_idx=6 valid values: 1-5");
  EXPECT_TRUE(log_capture::has("libpart_get_vol vol_idx=6 error: vol_idx=6 valid values: 1-5"));
  EXPECT_EQ(bd_open2((img.path + "?vol_idx=-1").c_str(), OS_PF_RO, &e), nullptr);
  EXPECT_STREQ(e.msg, "vol_idx=-1 valid values: 1-5");
}

TEST(BdVolumes, GptOnALoopDeviceWith4096ByteSectors) {
  bd_test::init();
  temp_dir t;
  const std::string img = t.sub("4k.img");
  ASSERT_TRUE(qv_test::write_file(img, pseudo_random(16 << 20, 2)));
  bd_test::loop_dev loop(img, 4096);
  if (!loop.ok()) GTEST_SKIP() << loop.reason();
  run({"sgdisk", "-o", "-n", "1:256:+2M", "-n", "2:0:+4M", loop.path()});
  EXPECT_EQ(qv_test::read_file(img).substr(4096, 8), "EFI PART");
  const uint64_t want[2][2] = {{256, 512}, {768, 1024}};  // 4096-byte sectors
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i + 1);
    // The loop device itself (its driver reports 4096-byte sectors), and the image file read
    // with 512-byte sectors (the GPT found at 512 x 2^3).
    for (const std::string& base : {loop.path(), img}) {
      SCOPED_TRACE(base);
      pl_errp e{};
      const std::string url = base + "?vol_idx=" + std::to_string(i + 1);
      bd_dev* d = bd_open2(url.c_str(), OS_PF_RO | OS_PF_BDEV, &e);
      ASSERT_NE(d, nullptr) << e.msg;
      EXPECT_EQ(bd_size(d), static_cast<int64_t>(want[i][1] * 4096));
      EXPECT_TRUE(read_all(d) == dd(loop.path(), 4096, want[i][0], want[i][1]));
      (void)bd_close(d);
    }
  }
}

// A volume's window ends where the volume ends: reads and writes stop there on every kind of
// device under it, so the next volume (and anything past the window) never changes.
TEST(BdVolumes, ReadsAndWritesStopAtTheVolumeEnd) {
  bd_test::init();
  temp_dir t;
  mbr_image img(t);
  ASSERT_EQ(img.vols.size(), 5u);
  const std::string key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  bd_test::loop_dev loop(img.path, 512);
  struct row {
    std::string what;
    std::string url;
    uint32_t flags;
    size_t align;
  };
  std::vector<row> rows = {
      {"image file", img.path + "?vol_idx=1", OS_PF_RW, 1},
      {"image file as a block device", img.path + "?vol_idx=4", OS_PF_RW | OS_PF_BDEV, 1},
      {"encrypted image file", img.path + "?vol_idx=1&alg=aes&key=" + key, OS_PF_RW, 512},
  };
  if (loop.ok()) rows.push_back({"loop device", loop.path() + "?vol_idx=2", OS_PF_RW, 1});
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string before = qv_test::read_file(img.path);
    pl_errp e{};
    bd_dev* d = bd_open2(r.url.c_str(), r.flags, &e);
    ASSERT_NE(d, nullptr) << e.msg;
    int64_t win[2] = {};
    ASSERT_EQ(bd_get_window(d, win), 0);
    const int64_t size = bd_size(d);
    ASSERT_EQ(size, win[1]);
    std::vector<uint8_t> shadow(static_cast<size_t>(size));
    ASSERT_EQ(bd_pread(d, shadow.data(), shadow.size(), 0), size) << bd_last_error(d);
    const std::vector<uint8_t> four(4096, 0x77);
    EXPECT_EQ(bd_pwrite(d, four.data(), four.size(), size - 512), 512) << bd_last_error(d);
    memset(shadow.data() + size - 512, 0x77, 512);
    std::vector<uint8_t> back(4096);
    EXPECT_EQ(bd_pread(d, back.data(), back.size(), size - 512), 512) << bd_last_error(d);
    EXPECT_EQ(bd_pread(d, back.data(), back.size(), size), 0) << bd_last_error(d);
    EXPECT_EQ(bd_pwrite(d, four.data(), four.size(), size), 0) << bd_last_error(d);
    EXPECT_EQ(bd_test::differential_edges(d, shadow, 5, 300, 3 * 4096, r.align), "");
    (void)bd_close(d);
    if (loop.ok()) (void)run({"blockdev", "--flushbufs", loop.path()});
    const std::string after = qv_test::read_file(img.path);
    ASSERT_EQ(after.size(), before.size());
    const size_t base = static_cast<size_t>(win[0]);
    EXPECT_TRUE(after.compare(0, base, before, 0, base) == 0) << "before the volume";
    const size_t end = base + static_cast<size_t>(size);
    EXPECT_TRUE(after.compare(end, std::string::npos, before, end, std::string::npos) == 0)
        << "past the volume";
    if (r.align == 1) {
      EXPECT_EQ(memcmp(after.data() + base, shadow.data(), shadow.size()), 0);
    }
  }
}

const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(BdCipher, WhatWeWriteDecryptsIndependentlyAndTheCallersBufferStays) {
  bd_test::init();
  temp_dir t;
  const mbr_image plain_img(t);
  // An encrypted disk holding the partitioned image: written whole through the cipher, so its
  // table is found through the cipher too.
  struct {
    std::string path;
    std::vector<std::pair<uint64_t, uint64_t>> vols;
  } img{t.sub("enc.img"), plain_img.vols};
  {
    ASSERT_TRUE(qv_test::write_file(img.path, ""));
    pl_errp e{};
    bd_dev* d = bd_open2((img.path + "?alg=aes&key=" + kKeyHex).c_str(), OS_PF_RW, &e);
    ASSERT_NE(d, nullptr) << e.msg;
    const std::string whole = qv_test::read_file(plain_img.path);
    ASSERT_EQ(bd_pwrite(d, whole.data(), whole.size(), 0), static_cast<int64_t>(whole.size()));
    (void)bd_close(d);
    EXPECT_TRUE(qv_test::xts_deciphered(img.path, kKeyHex, 0, 1 << 20) ==
                whole.substr(0, 1 << 20));
  }
  struct tcase {
    const char* what;
    std::string query;
    int64_t base;  // absolute byte offset of the window
  };
  const tcase cases[] = {
      {"whole device", "?alg=aes&key=" + kKeyHex, 0},
      // Units are numbered from the device start, not from the partition's.
      {"volume 4", "?vol_idx=4&alg=aes&key=" + kKeyHex,
       static_cast<int64_t>(img.vols[3].first * 512)},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    pl_errp e{};
    bd_dev* d = bd_open2((img.path + c.query).c_str(), OS_PF_RW, &e);
    ASSERT_NE(d, nullptr) << e.msg;
    for (int64_t len : {int64_t{512}, int64_t{0x10000}, int64_t{0x30200}}) {
      SCOPED_TRACE(len);
      const int64_t off = 512 * 3;
      const std::string plain = pseudo_random(static_cast<size_t>(len), len);
      std::string buf = plain;
      ASSERT_EQ(bd_pwrite(d, buf.data(), buf.size(), off), len) << bd_last_error(d);
      EXPECT_TRUE(buf == plain);  // the caller's buffer is left as it was given
      EXPECT_TRUE(qv_test::xts_deciphered(img.path, kKeyHex, c.base + off, len) == plain);
      std::string back(static_cast<size_t>(len), '\0');
      ASSERT_EQ(bd_pread(d, back.data(), back.size(), off), len);
      EXPECT_TRUE(back == plain);
    }
    (void)bd_close(d);
  }
}

TEST(BdCipher, AlignmentTexts) {
  bd_test::init();
  temp_dir t;
  const std::string img = t.sub("e.img");
  ASSERT_TRUE(qv_test::write_file(img, std::string(64 * 1024, '\0')));
  pl_errp e{};
  bd_dev* d = bd_open2((img + "?alg=aes&key=" + kKeyHex).c_str(), OS_PF_RW, &e);
  ASSERT_NE(d, nullptr) << e.msg;
  char buf[1024];
  EXPECT_EQ(bd_pread(d, buf, 100, 0), -1);
  EXPECT_EQ(bd_last_errno(d), -2);
  EXPECT_STREQ(bd_last_error(d), "len=100 crypt must 512 alignment");
  EXPECT_EQ(bd_read(d, buf, 512), -1);
  EXPECT_STREQ(bd_last_error(d), "offset=-1 crypt must 512 alignment");
  EXPECT_EQ(bd_pwrite(d, buf, 512, 100), -1);
  EXPECT_STREQ(bd_last_error(d), "offset=100 crypt must 512 alignment");
  (void)bd_close(d);
  // A key of other than 32 bytes is used by the rule and warned about, never shown.
  log_capture cap;
  d = bd_open2((img + "?alg=aes&key=00112233445566778899aabbccddeeff").c_str(), OS_PF_RO, &e);
  ASSERT_NE(d, nullptr) << e.msg;
  EXPECT_TRUE(log_capture::has("aes key of 16 bytes"));
  EXPECT_FALSE(log_capture::has("00112233445566778899"));
  (void)bd_close(d);
}

// The cipher's unit on every kind of device under it, by every way a request comes: whole 512-byte
// units at a known offset, refused with the cipher's own texts, also when the whole request is
// only asked about (bd_pwrite_check); a fixed-size device whose driver keeps the position (a loop
// device through the "file" driver) is never read at that position.
TEST(BdCipher, TheUnitRuleOnEveryKind) {
  bd_test::init();
  temp_dir t;
  const std::string img = t.sub("u.img");
  ASSERT_TRUE(qv_test::write_file(img, std::string(256 * 1024, '\0')));
  const std::string q = "alg=aes&key=" + kKeyHex;
  bd_test::loop_dev loop(img, 512);
  // Each kind with its window's start: the texts name absolute offsets.
  std::vector<std::pair<std::string, int64_t>> kinds = {
      {img + "?" + q, 0},
      {img + "?sector_offset=3&" + q, 1536},
      {"dev://umem_disk/?size=256K&" + q, 0},
  };
  if (loop.ok()) kinds.emplace_back(loop.path() + "?" + q, 0);
  for (const auto& [url, base] : kinds) {
    SCOPED_TRACE(url);
    pl_errp e{};
    bd_dev* d = bd_open2(url.c_str(), OS_PF_RW, &e);
    ASSERT_NE(d, nullptr) << e.msg;
    const std::vector<uint8_t> data(1024, 0x5a);
    std::vector<uint8_t> buf(1024);
    const bool positioned = d->positioned != 0;
    const std::string at100 = "offset=" + std::to_string(base + 100) + " crypt must 512 alignment";
    struct op {
      const char* what;
      std::function<int64_t()> run;
      const char* text;  // NULL: succeeds
    };
    const char* at_pos = positioned ? "offset=-1 crypt must 512 alignment" : nullptr;
    const op ops[] = {
        {"pread 100 at 0", [&] { return bd_pread(d, buf.data(), 100, 0); },
         "len=100 crypt must 512 alignment"},
        {"pwrite 512 at 100", [&] { return bd_pwrite(d, data.data(), 512, 100); },
         at100.c_str()},
        {"check 100 at 0", [&] { return int64_t{bd_pwrite_check(d, 100, 0)}; },
         "len=100 crypt must 512 alignment"},
        {"check 512 at 100", [&] { return int64_t{bd_pwrite_check(d, 512, 100)}; },
         at100.c_str()},
        {"check 512 at the position", [&] { return int64_t{bd_pwrite_check(d, 512, -1)}; },
         at_pos},
        {"read 512 at the position", [&] { return bd_read(d, buf.data(), 512); }, at_pos},
        {"read 0 at the position", [&] { return bd_read(d, buf.data(), 0); }, at_pos},
        {"pwrite 1024 at 512", [&] { return bd_pwrite(d, data.data(), 1024, 512); }, nullptr},
    };
    for (const op& o : ops) {
      SCOPED_TRACE(o.what);
      errp_clear(&d->errp);
      const int64_t r = o.run();
      if (o.text == nullptr) {
        EXPECT_GE(r, 0) << bd_last_error(d);
        continue;
      }
      EXPECT_EQ(r, -1);
      EXPECT_EQ(bd_last_errno(d), VERR_INVALID_PARAMETER);
      EXPECT_STREQ(bd_last_error(d), o.text);
    }
    ASSERT_EQ(bd_pread(d, buf.data(), buf.size(), 512), 1024) << bd_last_error(d);
    EXPECT_EQ(buf, data);
    (void)bd_close(d);
  }
}

// The two callers that reuse a written buffer: a mirrored write hands the same buffer to a second
// member, and a pattern write writes its one buffer for every chunk. Both read back right.
TEST(BdCipher, MirroredAndPatternWritesReadBackRight) {
  bd_test::init();
  temp_dir t;
  const std::string q = "?alg=aes&key=" + kKeyHex;
  const std::string a = t.sub("a.img"), b = t.sub("b.img");
  for (const std::string& p : {a, b}) ASSERT_TRUE(qv_test::write_file(p, std::string(1 << 20, 0)));
  pl_errp e{};
  bd_dev* da = bd_open2((a + q).c_str(), OS_PF_RW, &e);
  bd_dev* db = bd_open2((b + q).c_str(), OS_PF_RW, &e);
  ASSERT_TRUE(da != nullptr && db != nullptr) << e.msg;
  const std::string plain = pseudo_random(0x20000, 9);
  std::string buf = plain;
  ASSERT_EQ(bd_pwrite(da, buf.data(), buf.size(), 4096), 0x20000);
  ASSERT_EQ(bd_pwrite(db, buf.data(), buf.size(), 4096), 0x20000);
  for (bd_dev* d : {da, db}) {
    std::string back(plain.size(), '\0');
    ASSERT_EQ(bd_pread(d, back.data(), back.size(), 4096), 0x20000);
    EXPECT_TRUE(back == plain);
  }
  (void)bd_close(da);
  (void)bd_close(db);

  // 16 MiB of a pattern on an encrypted device and on a plain one: the same plain text.
  const std::string enc = t.sub("pat_enc.img"), pl = t.sub("pat_plain.img");
  for (const std::string& p : {enc, pl}) ASSERT_TRUE(qv_test::write_file(p, std::string(17 << 20, 0)));
  bd_dev* de = bd_open2((enc + q).c_str(), OS_PF_RW, &e);
  bd_dev* dp = bd_open2(pl.c_str(), OS_PF_RW, &e);
  ASSERT_TRUE(de != nullptr && dp != nullptr) << e.msg;
  for (bd_dev* d : {de, dp}) {
    ASSERT_EQ(bd_pwritex_init(d, 0xA5, 1 << 20), 0) << bd_last_error(d);
    ASSERT_EQ(bd_pwritex(d, 0xA5, 16 << 20, 512), 16 << 20) << bd_last_error(d);
  }
  std::string x(16 << 20, '\0'), y(16 << 20, '\0');
  ASSERT_EQ(bd_pread(de, x.data(), x.size(), 512), 16 << 20);
  ASSERT_EQ(bd_pread(dp, y.data(), y.size(), 512), 16 << 20);
  EXPECT_TRUE(x == y);
  EXPECT_NE(qv_test::read_file(enc).substr(512, 4096), qv_test::read_file(pl).substr(512, 4096));
  (void)bd_close(de);
  (void)bd_close(dp);
}

// Encrypted handles do not bring threads of their own: a hundred of them, each deciphering a
// buffer large enough for the worker pool, leave the process with at most one pool's workers
// more than before.
TEST(BdCipher, ManyHandlesShareOneWorkerPool) {
  bd_test::init();
  auto threads = [] {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (d != nullptr && readdir(d) != nullptr) ++n;
    if (d != nullptr) closedir(d);
    return n;
  };
  const int before = threads();
  std::vector<bd_dev*> devs;
  std::string buf(0x20000, '\0');
  for (int i = 0; i < 100; ++i) {
    pl_errp e{};
    bd_dev* d = bd_open2(("dev://umem_disk/?size=1M&alg=aes&key=" + kKeyHex).c_str(), OS_PF_RW, &e);
    ASSERT_NE(d, nullptr) << e.msg;
    devs.push_back(d);
    ASSERT_EQ(bd_pread(d, buf.data(), buf.size(), 0), 0x20000) << bd_last_error(d);
  }
  EXPECT_LE(threads() - before, os_cpu_count());
  for (bd_dev* d : devs) EXPECT_EQ(bd_close(d), 0);
}

// Where device-mapper exists, the kernel's plain dm-crypt mapping with the key K||K reads the
// volume we wrote as its plain text.
TEST(BdCipher, DmCryptPlainMappingReadsThePlainText) {
  if (access("/dev/mapper/control", F_OK) != 0)
    GTEST_SKIP() << "no device-mapper on this machine (/dev/mapper/control is missing)";
  bd_test::init();
  temp_dir t;
  const std::string img = t.sub("v.img");
  ASSERT_TRUE(qv_test::write_file(img, std::string(4 << 20, 0)));
  const std::string plain = pseudo_random(4 << 20, 5);
  pl_errp e{};
  bd_dev* d = bd_open2((img + "?alg=aes&key=" + kKeyHex).c_str(), OS_PF_RW, &e);
  ASSERT_NE(d, nullptr) << e.msg;
  ASSERT_EQ(bd_pwrite(d, plain.data(), plain.size(), 0), 4 << 20);
  (void)bd_close(d);
  std::string kk;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 32; ++j) kk += static_cast<char>(j);
  ASSERT_TRUE(qv_test::write_file(t.sub("KK.bin"), kk));
  const std::string name = "qv_test_" + std::to_string(getpid());
  int st = -1;
  (void)qv_test::run_capture({"cryptsetup", "open", "--type", "plain", "--cipher",
                              "aes-xts-plain64", "--key-size", "512", "--key-file",
                              t.sub("KK.bin"), "--offset", "0", "--skip", "0", img, name},
                             &st);
  if (st != 0) GTEST_SKIP() << "cryptsetup could not map the image here";
  ASSERT_TRUE(qv_test::write_file(t.sub("plain.bin"), plain));
  (void)qv_test::run_capture({"cmp", "/dev/mapper/" + name, t.sub("plain.bin")}, &st);
  (void)qv_test::run_capture({"cryptsetup", "close", name});
  EXPECT_EQ(st, 0);
}

// ---- a new layer, made by the recipe alone ----

// The layer's option reaches it on every kind of device, beside the window the open always
// stacks, and the slots it left empty pass through: the size, the flush, device information,
// positions, the whole-write check, and reads and writes of odd sizes over the level below. What
// it writes lands XORed once.
TEST(BdLayerRecipe, ItsOptionReachesItAndItsEmptySlotsPassThrough) {
  bd_test::init();
  bd_test::xor_layer_register();
  temp_dir t;
  const std::string img = t.sub("disk.img");
  const std::string raw = pseudo_random(64 * 1024, 3);
  struct row {
    const char* what;
    std::string url;
    int64_t start;  // the window's start in the image; -1: a memory disk of 1 MiB
  };
  const row rows[] = {
      {"a file", img + "?test_xor=90", 0},
      {"a file in a window", img + "?sector_offset=8&test_xor=90", 4096},
      {"a memory disk", "dev://umem_disk/?size=1M&test_xor=90", -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(qv_test::write_file(img, raw));
    const auto start = static_cast<size_t>(std::max<int64_t>(r.start, 0));
    // What the device reads before any write: the level below's bytes XORed.
    const std::string below = r.start < 0 ? std::string(1 << 20, '\0') : raw.substr(start);
    const std::string seen = bd_test::xored(below, 90);
    std::vector<uint8_t> shadow(seen.begin(), seen.end());
    pl_errp e{};
    bd_dev* d = bd_open2(r.url.c_str(), OS_PF_RW | OS_PF_BDEV, &e);
    ASSERT_NE(d, nullptr) << e.msg;
    EXPECT_EQ(bd_size(d), static_cast<int64_t>(shadow.size()));
    EXPECT_EQ(bd_test::differential(d, shadow, 11, 300, 9000), "");
    // The flush reaches the driver, whose answer comes back (a memory disk has none: -37).
    EXPECT_EQ(bd_sync(d), r.start < 0 ? -1 : 0) << bd_last_error(d);
    if (r.start < 0) {
      EXPECT_EQ(bd_last_errno(d), VERR_NOT_SUPPORTED);
    }
    bd_info info{};
    EXPECT_EQ(bd_get_info2(d, &info), 0) << bd_last_error(d);
    EXPECT_EQ(info.size, static_cast<int64_t>(shadow.size()));
    EXPECT_EQ(bd_seek(d, 100), 0) << bd_last_error(d);
    EXPECT_EQ(bd_tell(d), 100);
    EXPECT_EQ(bd_pwrite_check(d, 4096, 0), 0) << bd_last_error(d);
    EXPECT_EQ(bd_close(d), 0);
    if (r.start < 0) continue;
    const std::string file = qv_test::read_file(img);
    EXPECT_TRUE(file.substr(0, start) == raw.substr(0, start));
    EXPECT_TRUE(file.substr(start) ==
                bd_test::xored(std::string(shadow.begin(), shadow.end()), 90));
  }
}

// A URL that asks for a layer no module registered opens nothing, rather than the device without
// that layer: here the write cache, which lives above the block layer and is not registered in
// this program, so writes meant for a cache would land on its base. Nothing is created: no cache,
// no project, no new device.
TEST(BdLayerRecipe, AUrlNamingAnUnregisteredLayerIsRefused) {
  bd_test::init();
  temp_dir t;
  const std::string img = t.sub("disk.img");
  ASSERT_TRUE(qv_test::write_file(img, std::string(64 * 1024, 'x')));
  const std::string cache = t.sub("c.cache");
  struct row {
    std::string url;
    uint32_t flags;
  };
  const row rows[] = {
      {img + "?wcache=" + cache, OS_PF_RW | OS_PF_BDEV},
      {img + "?wcache=", OS_PF_RO | OS_PF_BDEV},
      {"dev://umem_disk/?size=1M&wcache=memory", OS_PF_RW},
      {t.sub("new.img") + "?wcache=" + cache, OS_PF_RW | OS_PF_CREAT | OS_PF_BDEV},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    pl_errp e{};
    bd_dev* d = bd_open2(r.url.c_str(), r.flags, &e);
    EXPECT_EQ(d, nullptr);
    if (d != nullptr) (void)bd_close(d);
    EXPECT_EQ(e.code, VERR_NOT_SUPPORTED);
    EXPECT_STREQ(errp_get_msg(&e), "the URL asks for the layer [wcache], which is not registered");
  }
  for (const char* made : {"c.cache", "c.qvi", "new.img"}) {
    EXPECT_NE(access(t.sub(made).c_str(), F_OK), 0) << made;
  }
  EXPECT_EQ(qv_test::read_file(img), std::string(64 * 1024, 'x'));
}

}  // namespace
