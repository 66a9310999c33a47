// Services and control requests on windowed devices against outside tools (dd, sha256sum,
// xxhsum, python3's Counter, cmp), positions, chained extent I/O, the cipher seam's refusals,
// where a record that declares remote jobs has them run, masked URLs and the opener's path check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libblock/internal/bd_priv.h"
#include "libblock/internal/bd_test_util.h"
#include "libpal/basic/pl_endian.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_flags.h"
#include "libpal/string/str_url.h"
#include "libpal/tframe/file_hash.h"
#include "support/digest_tool.h"
#include "support/fs_fixture.h"

using qv_test::hex;
using qv_test::run_capture;
using qv_test::temp_dir;
using qv_test::tool_digest;

namespace {

constexpr int64_t kSectorOffset = 24;  // a window from byte 12288
constexpr int64_t kBase = kSectorOffset * 512;

// An image of pseudo-random bytes with a skewed distribution (so the counts differ).
std::string make_image(const std::string& path, size_t size) {
  std::string data(size, '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    data[i] = static_cast<char>((x % 5 == 0) ? 0 : (x >> 11) & 0xff);
  }
  EXPECT_TRUE(qv_test::write_file(path, data));
  return data;
}

bd_dev* open_window(const std::string& img, uint32_t flags = OS_PF_RW) {
  pl_errp e{};
  const std::string path = img + "?sector_offset=" + std::to_string(kSectorOffset);
  bd_dev* d = bd_open2(path.c_str(), flags, &e);
  EXPECT_NE(d, nullptr) << e.msg;
  return d;
}

std::string dd_slice(const std::string& img, int64_t off, int64_t len) {
  return "dd if=" + img + " bs=512 skip=" + std::to_string(off / 512) +
         " count=" + std::to_string(len / 512) + " status=none";
}

// A toy sector cipher (XOR with the key's first byte and the sector number) behind the seam.
struct toy_cipher {
  uint8_t k;
};
void* toy_open(const char* alg, pl_errp*) {
  return strcmp(alg, "toy") == 0 ? new toy_cipher{0} : nullptr;
}
int toy_key(void* c, const uint8_t key[64]) {
  static_cast<toy_cipher*>(c)->k = key[0];
  return 0;
}
int toy_xor(void* c, int64_t off, void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  for (size_t i = 0; i < len; ++i) {
    p[i] ^= static_cast<uint8_t>(static_cast<toy_cipher*>(c)->k + (off + i) / 512);
  }
  return 0;
}
void toy_close(void* c) { delete static_cast<toy_cipher*>(c); }
constexpr bd_cipher_ops kToy = {toy_open, toy_key, toy_xor, toy_xor, toy_close, nullptr};

}  // namespace

TEST(BdServices, HashingAWindowEqualsTheTools) {
  bd_test::init();
  temp_dir t;
  const std::string img = t.sub("h.img");
  make_image(img, 3 << 20);
  for (uint8_t pool : {0, 1}) {
    SCOPED_TRACE(pool ? "pool mode" : "single-thread");
    bd_dev* d = open_window(img, OS_PF_RO);
    ASSERT_NE(d, nullptr);
    const int64_t len = bd_size(d);
    ASSERT_EQ(len, (3 << 20) - kBase);
    bd_hash_param p{};
    p.flags = pool ? FILE_HASH_PSHA256 : FILE_HASH_SHA256 | FILE_HASH_XXH3;
    p.block_size = 1 << 20;
    p.pool_mode = pool;
    ASSERT_EQ(bd_hash_open(d, &p), 0) << bd_last_error(d);
    char state[4096];
    ASSERT_EQ(bd_hash_cal(d, 0, len, state, sizeof(state)), 0) << bd_last_error(d);
    if (!pool) {
      uint8_t out[32];
      ASSERT_EQ(bd_hash_final(d, FILE_HASH_SHA256, out, 32), 0);
      EXPECT_EQ(hex(out, 32), tool_digest({"sh", "-c", dd_slice(img, kBase, len) + " | sha256sum"}));
      ASSERT_EQ(bd_hash_final(d, FILE_HASH_XXH3, out, 16), 0);
      EXPECT_EQ(hex(out, 16),
                tool_digest({"sh", "-c", dd_slice(img, kBase, len) + " | xxhsum -H2"}));
    } else {
      std::vector<char> blocks(1 << 16);
      ASSERT_EQ(bd_hash_blocks(d, blocks.data(), blocks.size()), 0);
      std::string want = "psha256 ";
      for (int64_t b = 0; b < len; b += 1 << 20) {
        const int64_t n = std::min<int64_t>(1 << 20, len - b);
        want += (b == 0 ? "" : "|") +
                tool_digest({"sh", "-c", dd_slice(img, kBase + b, n) + " | sha256sum"});
      }
      EXPECT_EQ(std::string(blocks.data()).substr(0, want.size()), want);
    }
    EXPECT_EQ(bd_hash_cal(d, -1, 512, nullptr, 0), -1);
    EXPECT_EQ(bd_last_errno(d), VERR_INVALID_PARAMETER);
    (void)bd_close(d);
  }
}

TEST(BdServices, ByteCountsEqualPythonCounter) {
  bd_test::init();
  temp_dir t;
  const std::string img = t.sub("c.img");
  make_image(img, 1 << 20);
  for (uint8_t pool : {0, 1}) {
    SCOPED_TRACE(pool ? "pool mode" : "single-thread");
    bd_dev* d = open_window(img, OS_PF_RO);
    ASSERT_NE(d, nullptr);
    const int64_t off = 4096;
    const int64_t len = 512 * 1024;
    bd_count_param p{};
    p.block_size = 64 * 1024;
    p.pool_mode = pool;
    ASSERT_EQ(bd_count_open(d, &p), 0) << bd_last_error(d);
    std::vector<char> text(8192);
    ASSERT_EQ(bd_count_cal(d, off, len, text.data(), text.size()), 0) << bd_last_error(d);
    const std::string py =
        "import collections,sys\n"
        "f=open(sys.argv[1],'rb');f.seek(int(sys.argv[2]));b=f.read(int(sys.argv[3]))\n"
        "c=collections.Counter(b)\n"
        "print(','.join('%x'%c.get(i,0) for i in range(256)))\n";
    std::string want = run_capture(
        {qv_test::python3(), "-c", py, img, std::to_string(kBase + off), std::to_string(len)});
    while (!want.empty() && want.back() == '\n') want.pop_back();
    EXPECT_EQ(std::string(text.data()), want);
    (void)bd_close(d);
  }
}

TEST(BdServices, PatternWriteChangesOnlyTheWindow) {
  bd_test::init();
  temp_dir t;
  const std::string img = t.sub("p.img");
  const std::string before = make_image(img, 256 * 1024);
  bd_dev* d = open_window(img);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(bd_pwritex_init(d, 0xAB, 8192), 0);
  EXPECT_EQ(bd_pwritex(d, 0xAB, 10000, 100), 10000) << bd_last_error(d);
  EXPECT_EQ(bd_pwritex(d, 0xAB, 10, -1), -1);
  EXPECT_EQ(bd_pwritex(d, 0xAB, bd_size(d), 1), -1) << "past the window end";
  (void)bd_close(d);
  const std::string after = qv_test::read_file(img);
  std::string want = before;
  memset(want.data() + kBase + 100, 0xAB, 10000);
  EXPECT_TRUE(after == want);
  const std::string copy = t.sub("want.img");
  ASSERT_TRUE(qv_test::write_file(copy, want));
  int st = -1;
  run_capture({"cmp", copy, img}, &st);
  EXPECT_EQ(st, 0);
}

TEST(BdServices, ChainedExtentsAreWindowRelative) {
  bd_test::init();
  temp_dir t;
  const std::string img = t.sub("x.img");
  const std::string data = make_image(img, 64 * 1024);
  bd_dev* d = open_window(img);
  ASSERT_NE(d, nullptr);
  // Read list: base 1000 (window-relative), extents {0, 10} and {500, 20}.
  uint8_t list[8 + 16];
  pl_store_le64(list, 1000);
  pl_store_le32(list + 8, 0);
  pl_store_le32(list + 12, 10);
  pl_store_le32(list + 16, 500);
  pl_store_le32(list + 20, 20);
  uint8_t out[64] = {};
  ASSERT_EQ(bd_chain_read(d, list, sizeof(list), out, sizeof(out)), 4 + 10 + 4 + 20)
      << bd_last_error(d);
  EXPECT_EQ(memcmp(out + 4, data.data() + kBase + 1000, 10), 0);
  EXPECT_EQ(memcmp(out + 18, data.data() + kBase + 1500, 20), 0);
  // An extent that ends past the window end is refused before any I/O.
  pl_store_le64(list, static_cast<uint64_t>(bd_size(d) - 15));
  pl_store_le32(list + 16, 0);
  EXPECT_EQ(bd_chain_read(d, list, sizeof(list), out, sizeof(out)), -1);
  EXPECT_EQ(bd_last_errno(d), VERR_INVALID_PARAMETER);
  // Write list: one record at window offset 64.
  uint8_t wl[8 + 8 + 4];
  pl_store_le64(wl, 64);
  pl_store_le32(wl + 8, 0);
  pl_store_le32(wl + 12, 4);
  memcpy(wl + 16, "ABCD", 4);
  ASSERT_EQ(bd_chain_write(d, wl, sizeof(wl), out, sizeof(out)), 4) << bd_last_error(d);
  (void)bd_close(d);
  EXPECT_EQ(qv_test::read_file(img).substr(kBase + 64, 4), "ABCD");
}

TEST(BdServices, CipherSeamRefusesWhatWouldMixPlainAndCipherText) {
  bd_test::init();
  temp_dir t;
  const std::string img = t.sub("e.img");
  make_image(img, 64 * 1024);
  const bd_cipher_ops* real = bd_cipher_ops_get();
  bd_cipher_register(&kToy);
  pl_errp e{};
  EXPECT_EQ(bd_open2((img + "?alg=toy").c_str(), OS_PF_RW, &e), nullptr);
  EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
  EXPECT_EQ(bd_open2((img + "?alg=other&key=00").c_str(), OS_PF_RW, &e), nullptr);
  EXPECT_STREQ(e.msg, "Unsupported encryption algorithm: other");
  const std::string url = img + "?alg=toy&key=5a5a&sector_offset=2";
  bd_dev* d = bd_open2(url.c_str(), OS_PF_RW, &e);
  ASSERT_NE(d, nullptr) << e.msg;
  uint8_t buf[1024];
  EXPECT_EQ(bd_pread(d, buf, 100, 0), -1);
  EXPECT_STREQ(bd_last_error(d), "len=100 crypt must 512 alignment");
  EXPECT_EQ(bd_read(d, buf, 512), -1);
  EXPECT_STREQ(bd_last_error(d), "offset=-1 crypt must 512 alignment");
  std::vector<uint8_t> plain(1024, 0x11);
  ASSERT_EQ(bd_pwrite(d, plain.data(), plain.size(), 512), 1024);
  EXPECT_EQ(plain[0], 0x11) << "the caller's buffer stays plaintext";
  ASSERT_EQ(bd_pread(d, buf, 1024, 512), 1024);
  EXPECT_EQ(memcmp(buf, plain.data(), 1024), 0);
  EXPECT_NE(static_cast<uint8_t>(qv_test::read_file(img)[1024 + 512]), 0x11);
  uint8_t list[16] = {};
  pl_store_le32(list + 12, 10);
  EXPECT_EQ(bd_chain_read(d, list, sizeof(list), buf, sizeof(buf)), -1);
  EXPECT_EQ(bd_last_errno(d), VERR_NOT_SUPPORTED);
  bd_dev* plain_dev = bd_open2(img.c_str(), OS_PF_RO, &e);
  ASSERT_NE(plain_dev, nullptr);
  bd_zcopy z{};
  ASSERT_EQ(bd_zcopy_negotiate(d, plain_dev, &z), 0);
  EXPECT_EQ(z.pass, 0u);
  // The cipher declares its unit and stops packed blocks; a plain stack adds nothing.
  bd_limits l{1, 1};
  ASSERT_EQ(bd_ioctl(d, BD_CTL_LIMITS, &l, sizeof(l)), 0) << bd_last_error(d);
  EXPECT_EQ(l.unit, 512u);
  EXPECT_EQ(l.packed, 0);
  l = bd_limits{1, 1};
  ASSERT_EQ(bd_ioctl(plain_dev, BD_CTL_LIMITS, &l, sizeof(l)), 0) << bd_last_error(plain_dev);
  EXPECT_EQ(l.unit, 1u);
  EXPECT_EQ(l.packed, 1);
  EXPECT_EQ(bd_last_errno(plain_dev), 0) << "a driver's silence is no failure";
  // A packed call that reached the cipher, as bd_preadz and bd_pwritez send one, is refused.
  uint32_t zout = 0;
  EXPECT_EQ(d->top.drv->bdrv_readz(d, d->top.priv, 0, buf, 512, &zout), -1);
  EXPECT_EQ(bd_last_errno(d), VERR_NOT_SUPPORTED);
  EXPECT_STREQ(bd_last_error(d), "packed blocks on an encrypted device");
  EXPECT_EQ(d->top.drv->bdrv_writez(d, d->top.priv, 0, buf, 512, 100), -1);
  EXPECT_STREQ(bd_last_error(d), "packed blocks on an encrypted device");
  // The URL copy never holds the key.
  const char* shown = nullptr;
  ASSERT_EQ(bd_ioctl(d, BD_CTL_URL, &shown, sizeof(shown)), 0);
  EXPECT_EQ(strstr(shown, "5a5a"), nullptr) << shown;
  EXPECT_NE(strstr(shown, "sector_offset=2"), nullptr) << shown;
  (void)bd_close(plain_dev);
  (void)bd_close(d);
  bd_cipher_register(real);
}

TEST(BdPositions, WindowedSeeksAndTheFileDriversWrittenEnd) {
  bd_test::init();
  temp_dir t;
  const std::string img = t.sub("s.img");
  const std::string data = make_image(img, 64 * 1024);
  bd_dev* d = open_window(img);
  ASSERT_NE(d, nullptr);
  uint8_t b[16];
  ASSERT_EQ(bd_seek(d, 0), 0);
  ASSERT_EQ(bd_read(d, b, 16), 16);
  EXPECT_EQ(memcmp(b, data.data() + kBase, 16), 0);
  EXPECT_EQ(bd_tell(d), 16);
  EXPECT_EQ(bd_seek2(d, 100, 0), 100);
  EXPECT_EQ(bd_tell(d), 100);
  // The driver's position is absolute: relative whence on a window is refused.
  EXPECT_EQ(bd_seek2(d, 4, 1), -1);
  EXPECT_EQ(bd_seek2(d, -4, 2), -1);
  EXPECT_EQ(bd_last_errno(d), VERR_INVALID_PARAMETER);
  int64_t w[2] = {};
  ASSERT_EQ(bd_get_window(d, w), 0);
  EXPECT_EQ(w[0], kBase);
  EXPECT_EQ(w[1], 64 * 1024 - kBase);
  bd_info info{};
  ASSERT_EQ(bd_get_info2(d, &info), 0);
  EXPECT_EQ(info.size_kind, BLOCK_SIZE_EXTENSIBLE);
  EXPECT_STREQ(info.bd_type, "file");
  EXPECT_EQ(info.position, 100);
  int64_t algs = 0;
  ASSERT_EQ(bd_ioctl(d, BD_CTL_HASH_ALGS, &algs, sizeof(algs)), 0);
  EXPECT_EQ(algs, 8191);
  (void)bd_close(d);

  // Writes at the position move the written end along: the finishing step keeps them.
  pl_errp e{};
  const std::string grow = t.sub("g.img");
  d = bd_open2(grow.c_str(), OS_PF_RW | OS_PF_CREAT, &e);
  ASSERT_NE(d, nullptr) << e.msg;
  ASSERT_EQ(bd_pwrite(d, "0123456789", 10, 0), 10);
  ASSERT_EQ(bd_seek(d, 10), 0);
  ASSERT_EQ(bd_write(d, "abcdef", 6), 6);
  ASSERT_EQ(bd_ioctl(d, BD_CTL_FINISH, nullptr, 0), 0);
  (void)bd_close(d);
  EXPECT_EQ(qv_test::read_file(grow), "0123456789abcdef");

  // Memory disks keep the position in the handle.
  d = bd_open2("dev://umem_disk/?size=64K&sector_offset=4", OS_PF_RW, &e);
  ASSERT_NE(d, nullptr) << e.msg;
  EXPECT_EQ(bd_seek2(d, -10, 2), 64 * 1024 - 2048 - 10);
  EXPECT_EQ(bd_seek2(d, 5, 1), 64 * 1024 - 2048 - 5);
  EXPECT_EQ(bd_seek2(d, 10, 1), -1) << "past the window end";
  char name[64];
  EXPECT_EQ(bd_cache_default_name("/x/y.img", name, sizeof(name)), 0);
  (void)bd_close(d);
}

// Window-relative and absolute offsets through the window's own answer, on a positioned device
// (the file driver) and on one whose position the handle keeps (a memory disk).
TEST(BdPositions, AbsoluteAndRelativeOffsetsFollowTheWindow) {
  bd_test::init();
  temp_dir t;
  const std::string img = t.sub("p.img");
  make_image(img, 64 * 1024);
  struct row {
    std::string path;
    int64_t base;
    bool positioned;
  };
  const row rows[] = {
      {img + "?sector_offset=" + std::to_string(kSectorOffset), kBase, true},
      {"dev://umem_disk/?size=64K&sector_offset=4", 2048, false},
      {img, 0, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    pl_errp e{};
    bd_dev* d = bd_open2(r.path.c_str(), OS_PF_RW, &e);
    ASSERT_NE(d, nullptr) << e.msg;
    ASSERT_EQ(bd_seek(d, 300), 0);
    EXPECT_EQ(bd_abs_offset(d, 0), r.base);
    EXPECT_EQ(bd_abs_offset(d, 100), r.base + 100);
    EXPECT_EQ(bd_abs_offset(d, -1), r.positioned ? -1 : r.base + 300);
    EXPECT_EQ(bd_rel_offset(d, r.base + 7), 7);
    EXPECT_EQ(bd_rel_offset(d, r.base), 0);
    EXPECT_EQ(bd_rel_offset(d, 0), 0) << "below the window's start";
    bd_info info{};
    ASSERT_EQ(bd_get_info2(d, &info), 0);
    EXPECT_EQ(info.base, r.base);
    EXPECT_EQ(info.position, 300);
    (void)bd_close(d);
  }
}

TEST(BdData, ShortSectorReadsAsZeros) {
  bd_test::init();
  temp_dir t;
  const std::string img = t.sub("short.img");
  ASSERT_TRUE(qv_test::write_file(img, std::string(1000, 'Q')));
  pl_errp e{};
  bd_dev* d = bd_open2(img.c_str(), OS_PF_RO, &e);
  ASSERT_NE(d, nullptr) << e.msg;
  uint8_t b[300];
  memset(b, 0xEE, sizeof(b));
  ASSERT_EQ(bd_pread_buf(d, b, sizeof(b), 900), 300);
  EXPECT_EQ(b[99], 'Q');
  for (size_t i = 100; i < sizeof(b); ++i) ASSERT_EQ(b[i], 0) << i;
  EXPECT_EQ(bd_pread_buf(d, b, 10, -1), -1);
  (void)bd_close(d);
}

namespace {
struct check_log {
  std::vector<std::string> seen;
  bool refuse_urls = true;
};
int path_check(void* user, const char* path, uint32_t flags, int nested, pl_errp* errp) {
  auto* c = static_cast<check_log*>(user);
  c->seen.push_back(std::string(nested ? "nested " : "top ") + path);
  if ((flags & OS_PF_RW) != 0) {
    ERRP_SET(errp, VERR_PERMISSION_DENIED, "no write right");
    return -1;
  }
  if (c->refuse_urls && (strstr(path, "://") != nullptr || strncmp(path, "///", 3) == 0)) {
    ERRP_SET(errp, VERR_PATH_NOT_FOUND, "Invalid path");
    return -1;
  }
  return 0;
}
}  // namespace

TEST(BdOpen, OpenersPathCheckSeesTheTopPath) {
  bd_test::init();
  temp_dir t;
  const std::string img = t.sub("c.img");
  make_image(img, 4096);
  check_log log;
  bd_caller c{nullptr, &log, path_check, nullptr};
  pl_errp e{};
  bd_dev* d = bd_open2s(img.c_str(), OS_PF_RO | OS_PF_BDEV, &c, &e);
  ASSERT_NE(d, nullptr) << e.msg;
  (void)bd_close(d);
  for (const char* p : {"dev://umem_disk/?size=1M", "///saved/disk.img"}) {
    EXPECT_EQ(bd_open2s(p, OS_PF_RO | OS_PF_BDEV, &c, &e), nullptr) << p;
    EXPECT_EQ(e.code, -103);
  }
  // A "flags" option that asks for writing is seen by the check.
  EXPECT_EQ(bd_open2s((img + "?flags=rw").c_str(), OS_PF_RO | OS_PF_BDEV, &c, &e), nullptr);
  EXPECT_EQ(e.code, -10);
  ASSERT_EQ(log.seen.size(), 4u);
  EXPECT_EQ(log.seen[0], "top " + img);
}

namespace {

// A record that declares that its jobs run where it is served: a layer over a memory disk that
// notes the codes and offsets reaching it and answers the job codes itself.
struct jobs_seen {
  std::vector<std::pair<int, int64_t>> calls;  // code, the offset it carried
};
jobs_seen g_jobs;

int jobs_probe(const char* url, uint32_t, void*) {
  char h[4096];
  return url_get_type(url) == 101 && url_get_host(url, h) == 0 && strcmp(h, "jobs_disk") == 0
             ? 0
             : 1;
}
void* jobs_open(const char*, bd_open_arg* arg) {
  auto* l = new bd_layer{};
  if (bd_open_lower("dev://umem_disk/?size=1M", arg, l) != 0) {
    delete l;
    return nullptr;
  }
  return l;
}
int jobs_close(void* priv) {
  delete static_cast<bd_layer*>(priv);
  return 0;
}
int64_t jobs_ioctl(bd_dev* dev, void* priv, int code, void* buf, size_t len) {
  switch (code) {
    case BD_CTL_IS_FILE:
    case BD_CTL_HASH_OPEN:
    case BD_CTL_HASH_FINAL:
    case BD_CTL_COUNT_OPEN:
      g_jobs.calls.emplace_back(code, 0);
      return 0;
    case BD_CTL_HASH_CAL:
    case BD_CTL_COUNT_CAL:
      g_jobs.calls.emplace_back(code, static_cast<bd_remote_cal*>(buf)->offset);
      return 0;
    case BD_CTL_PWRITEX:
      g_jobs.calls.emplace_back(code, static_cast<bd_pwritex_arg*>(buf)->offset);
      return 0;
    case BD_CTL_CHAIN_READ:
      g_jobs.calls.emplace_back(
          code, static_cast<int64_t>(pl_load_le64(
                    static_cast<const uint8_t*>(static_cast<bd_chain_arg*>(buf)->list))));
      return 0;
    default:
      return bd_pass_ioctl(dev, priv, code, buf, len);
  }
}
constexpr bd_drv kJobsDrv = {
    .rec_size = sizeof(bd_drv),
    .version = BD_DRV_VERSION,
    .type = BD_DRV_PLUGIN,
    .user = nullptr,
    .name = "jobs",
    .exts = nullptr,
    .flag = 0,
    .layer = 1,
    .caps = BD_CAP_REMOTE_JOBS,
    .probe = jobs_probe,
    .open = jobs_open,
    .close = jobs_close,
    .ioctl = jobs_ioctl,
};

}  // namespace

// What a record declares decides where the jobs run, whatever its type: with BD_CAP_REMOTE_JOBS
// hashing, counting, pattern writes and chained lists go down to it with the window's base added
// (refused first where the window refuses them); asked to run here, they run over the data path.
TEST(BdServices, RemoteJobsGoDownWithAbsoluteOffsets) {
  bd_test::init();
  static const bool registered = [] {
    pl_errp e{};
    return bd_drv_register(&kJobsDrv, &e) == 0;
  }();
  ASSERT_TRUE(registered);
  pl_errp e{};
  bd_dev* d = bd_open2(("dev://jobs_disk/?sector_offset=" + std::to_string(kSectorOffset)).c_str(),
                       OS_PF_RW, &e);
  ASSERT_NE(d, nullptr) << e.msg;
  g_jobs.calls.clear();
  uint32_t is_file = 7;
  EXPECT_EQ(bd_ioctl(d, BD_CTL_IS_FILE, &is_file, sizeof is_file), 0);
  bd_hash_param hp{};
  hp.flags = FILE_HASH_SHA256;
  hp.block_size = 4096;
  ASSERT_EQ(bd_hash_open(d, &hp), 0) << bd_last_error(d);
  char state[256];
  ASSERT_EQ(bd_hash_cal(d, 100, 512, state, sizeof state), 0) << bd_last_error(d);
  uint8_t digest[32];
  ASSERT_EQ(bd_hash_final(d, FILE_HASH_SHA256, digest, sizeof digest), 0);
  bd_count_param cp{};
  cp.block_size = 4096;
  ASSERT_EQ(bd_count_open(d, &cp), 0);
  ASSERT_EQ(bd_count_cal(d, 4096, 512, state, sizeof state), 0);
  EXPECT_EQ(bd_pwritex(d, 0xab, 512, 1024), 0) << bd_last_error(d);
  EXPECT_EQ(bd_pwritex(d, 0xab, 512, bd_size(d)), -1);
  EXPECT_STREQ(bd_last_error(d), "pattern write past the window end");
  uint8_t list[8 + 8];
  pl_store_le64(list, 2048);
  pl_store_le32(list + 8, 0);
  pl_store_le32(list + 12, 16);
  uint8_t out[32];
  EXPECT_EQ(bd_chain_read(d, list, sizeof list, out, sizeof out), 0) << bd_last_error(d);
  const std::vector<std::pair<int, int64_t>> want = {
      {BD_CTL_IS_FILE, 0},           {BD_CTL_HASH_OPEN, 0},
      {BD_CTL_HASH_CAL, kBase + 100}, {BD_CTL_HASH_FINAL, 0},
      {BD_CTL_COUNT_OPEN, 0},        {BD_CTL_COUNT_CAL, kBase + 4096},
      {BD_CTL_PWRITEX, kBase + 1024}, {BD_CTL_CHAIN_READ, kBase + 2048}};
  EXPECT_EQ(g_jobs.calls, want);
  // Hashing asked to run here reads the window through the data path.
  g_jobs.calls.clear();
  hp.hash_here = 1;
  ASSERT_EQ(bd_hash_open(d, &hp), 0) << bd_last_error(d);
  ASSERT_EQ(bd_hash_cal(d, 0, 4096, nullptr, 0), 0) << bd_last_error(d);
  EXPECT_TRUE(g_jobs.calls.empty());
  EXPECT_EQ(bd_close(d), 0);
}
