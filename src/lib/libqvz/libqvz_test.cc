// The qvz image format against independent readers and writers: python's LZ4 module unpacks the
// records our writer made (tests/tools/qvz_records.py), and a big-endian image made by
// tests/tools/qvz_gen_be.py is read and extended here. Random reads are checked against the
// source bytes with a side index, a trailing index and none; a writer killed with SIGKILL leaves
// an image that a writable open refuses and a read-only open reads up to its last whole block;
// hostile headers end in their status codes.
#include "libqvz/libqvz.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_flags.h"
#include "support/emulator.h"
#include "support/fork_child.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

using qv_test::read_file;
using qv_test::temp_dir;
using qv_test::write_file;

constexpr uint32_t kRW = OS_PF_RW | OS_PF_CREAT;

struct closer {
  void operator()(qvz_handle* h) const { (void)qvz_close(h); }
};
using qvz_ptr = std::unique_ptr<qvz_handle, closer>;

std::string tool(const char* name) {
  const char* src = std::getenv("QV_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/tests/tools/" + name;
}

// Source bytes with runs of random data, zeros and a repeating text, so blocks pack to very
// different lengths.
std::string mixed(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  size_t i = 0;
  while (i < n) {
    const size_t run = std::min<size_t>(n - i, 1 + rng() % 9000);
    const unsigned kind = rng() % 3;
    for (size_t k = 0; k < run; ++k)
      s[i + k] = kind == 0 ? static_cast<char>(rng()) : kind == 1 ? '\0' : "qvz image "[k % 10];
    i += run;
  }
  return s;
}

// Streams src into a new image, one block per write.
void write_image(const std::string& path, const std::string& src, uint32_t block_len,
                 uint32_t pack = 1) {
  pl_errp e{};
  qvz_ptr h(qvz_open(path.c_str(), kRW, &e));
  ASSERT_TRUE(h) << e.msg;
  ASSERT_EQ(qvz_set_pack_type(h.get(), pack), 0);
  ASSERT_EQ(qvz_set_block_len(h.get(), block_len), 0);
  for (size_t off = 0; off < src.size(); off += block_len) {
    const size_t n = std::min<size_t>(block_len, src.size() - off);
    ASSERT_EQ(qvz_pwrite(h.get(), -1, src.data() + off, n), static_cast<int64_t>(n)) << e.msg;
  }
}

// Reads [off, off + n) through a handle.
std::string read_range(qvz_handle* h, uint64_t off, size_t n) {
  std::string out(n, '\x55');
  const int64_t r = qvz_pread(h, static_cast<int64_t>(off), out.data(), n);
  if (r < 0) return "<error>";
  out.resize(static_cast<size_t>(r));
  return out;
}

// Random reads of every size class against the source.
void check_random_reads(const std::string& path, const std::string& src, unsigned seed) {
  pl_errp e{};
  qvz_ptr h(qvz_open(path.c_str(), OS_PF_RO, &e));
  ASSERT_TRUE(h) << e.msg;
  ASSERT_EQ(qvz_size(h.get()), static_cast<int64_t>(src.size()));
  std::mt19937 rng(seed);
  for (int i = 0; i < 300; ++i) {
    const uint64_t off = rng() % (src.size() + 10);
    const size_t n = (i % 3 == 0) ? 4096 : 1 + rng() % 200000;
    const std::string want = off >= src.size() ? "" : src.substr(off, n);
    ASSERT_EQ(read_range(h.get(), off, n), want) << "off=" << off << " n=" << n;
  }
}

uint64_t head_u64(const std::string& img, size_t off) {
  return mem_get_u64(0, img.data(), off);
}

// ---- Open ----------------------------------------------------------------------------------------

TEST(QvzOpen, HeadersEndInTheirStatus) {
  temp_dir d;
  std::string good(64, '\0');
  std::memcpy(good.data(), "QVZ0", 4);
  mem_set_u32(0, good.data(), 12, 4096);
  struct row {
    const char* what;
    std::string bytes;
    int code;
  };
  std::string bad_magic = good;
  bad_magic[3] = '7';
  std::string zero_blk = good;
  mem_set_u32(0, zero_blk.data(), 12, 0);
  std::string huge_blk = good;
  mem_set_u32(0, huge_blk.data(), 12, QVZ_BLOCK_LEN_MAX);
  const row rows[] = {{"one byte", "Q", -147},
                      {"63 bytes", good.substr(0, 63), -147},
                      {"other magic", bad_magic, -3},
                      {"block_len 0", zero_blk, -147},
                      {"block_len at the setter's limit", huge_blk, -147}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string p = d.sub("x.qvz");
    ASSERT_TRUE(write_file(p, r.bytes));
    for (uint32_t flags : {uint32_t{OS_PF_RO}, kRW}) {
      pl_errp e{};
      EXPECT_EQ(qvz_open(p.c_str(), flags, &e), nullptr);
      EXPECT_EQ(e.code, r.code);
    }
  }
  // An empty file is a new image, and stays empty when closed without a write.
  const std::string p = d.sub("new.qvz");
  pl_errp e{};
  qvz_ptr h(qvz_open(p.c_str(), kRW, &e));
  ASSERT_TRUE(h) << e.msg;
  EXPECT_EQ(qvz_is_new(h.get()), 1);
  EXPECT_EQ(qvz_get_kind(h.get()), QVZ_KIND_GROWING);
  h.reset();
  EXPECT_EQ(read_file(p), "");
}

// Every file of an image (the image and its side file) opens through the caller's opener.
TEST(QvzOpen, FilesGoThroughTheCallersOpener) {
  temp_dir d;
  const std::string img = d.sub("o.qvz");
  write_image(img, mixed(8192, 1), 4096);
  struct seen {
    std::vector<std::string> paths;
    bool refuse_side = false;
  } s;
  auto opener = [](void* user, const char* path, uint32_t flags, pl_errp* errp) -> os_file* {
    auto* me = static_cast<seen*>(user);
    me->paths.emplace_back(path);
    if (me->refuse_side && std::string(path).ends_with("_off")) {
      ERRP_SET(errp, VERR_GENERAL_FAILURE, "refused by the path rules");
      return nullptr;
    }
    return os_file_open(path, flags);
  };
  pl_errp e{};
  qvz_ptr h(qvz_open2(img.c_str(), OS_PF_RW | OS_PF_APPEND, &e, opener, &s, nullptr));
  ASSERT_TRUE(h) << e.msg;
  h.reset();
  EXPECT_EQ(s.paths, (std::vector<std::string>{img, img + "_off"}));
  s.refuse_side = true;
  EXPECT_EQ(qvz_open2(img.c_str(), OS_PF_RW | OS_PF_APPEND, &e, opener, &s, nullptr), nullptr);
  EXPECT_EQ(e.code, -147);
  s.paths.clear();
  // The side file is optional here.
  h.reset(qvz_open2(img.c_str(), OS_PF_RO, &e, opener, &s, nullptr));
  ASSERT_TRUE(h) << e.msg;
  EXPECT_EQ(read_range(h.get(), 0, 100), mixed(8192, 1).substr(0, 100));
}

TEST(QvzOpen, SettersOnlyBeforeTheFirstWrite) {
  temp_dir d;
  const std::string p = d.sub("s.qvz");
  pl_errp e{};
  qvz_ptr h(qvz_open(p.c_str(), kRW, &e));
  ASSERT_TRUE(h);
  {
    log_capture cap;
    EXPECT_EQ(qvz_set_block_len(h.get(), QVZ_BLOCK_LEN_MAX), -1);
    EXPECT_TRUE(cap.has("len=134217728 error: max=134217728\n"));
  }
  ASSERT_EQ(qvz_set_block_len(h.get(), 4096), 0);
  ASSERT_EQ(qvz_pwrite(h.get(), -1, std::string(4096, 'a').data(), 4096), 4096);
  EXPECT_EQ(qvz_set_block_len(h.get(), 8192), -1);
  EXPECT_EQ(qvz_set_pack_type(h.get(), 0), -1);
  EXPECT_EQ(qvz_set_block_len(h.get(), 4096), 0);  // the value in force
  h.reset();
  h.reset(qvz_open(p.c_str(), kRW | OS_PF_APPEND, &e));
  ASSERT_TRUE(h) << e.msg;
  EXPECT_EQ(qvz_is_new(h.get()), 0);
  EXPECT_EQ(qvz_set_block_len(h.get(), 512), -1);
}

// ---- Records -------------------------------------------------------------------------------------

TEST(QvzWrite, ShortBlockSealsAndFramesTheRecord) {
  temp_dir d;
  const std::string p = d.sub("one.qvz");
  const std::string src = mixed(1000, 1);
  pl_errp e{};
  qvz_ptr h(qvz_open(p.c_str(), kRW, &e));
  ASSERT_TRUE(h);
  ASSERT_EQ(qvz_set_block_len(h.get(), 4096), 0);
  ASSERT_EQ(qvz_pwrite(h.get(), -1, src.data(), src.size()), 1000);
  EXPECT_EQ(qvz_get_kind(h.get()), QVZ_KIND_SEALED);
  EXPECT_EQ(qvz_pwrite(h.get(), -1, src.data(), 10), -1);
  EXPECT_EQ(e.code, -113);
  h.reset();
  const std::string img = read_file(p);
  ASSERT_GE(img.size(), 72u);
  EXPECT_EQ(img.substr(0, 4), "QVZ0");
  EXPECT_EQ(mem_get_u16(0, img.data(), 4), 1);
  EXPECT_EQ(mem_get_u32(0, img.data(), 8), 1u);
  EXPECT_EQ(mem_get_u32(0, img.data(), 12), 4096u);
  EXPECT_EQ(mem_get_u32(0, img.data(), 16), 512u);
  EXPECT_EQ(head_u64(img, 24), 1000u);
  EXPECT_EQ(mem_get_u32(0, img.data(), 32), QVZ_OFF_BLKSIZE_DEF);
  EXPECT_EQ(head_u64(img, 40), 0u);
  const uint32_t zlen = mem_get_u32(0, img.data(), 64);
  EXPECT_EQ(img.size(), 64 + 8 + ((zlen + 3) & ~3u));
  EXPECT_EQ(mem_get_u32(0, img.data(), img.size() - 4), zlen);
}

TEST(QvzWrite, PackedRecordIsPaddedToFourBytes) {
  temp_dir d;
  const std::string p = d.sub("z.qvz");
  pl_errp e{};
  qvz_ptr h(qvz_open(p.c_str(), kRW, &e));
  ASSERT_TRUE(h);
  ASSERT_EQ(qvz_set_pack_type(h.get(), 0), 0);
  ASSERT_EQ(qvz_set_block_len(h.get(), 5), 0);
  ASSERT_EQ(qvz_pwritez(h.get(), -1, "abcde", 5, 5), 5);
  ASSERT_EQ(qvz_pwritez(h.get(), 5, "fghij", 5, 5), 5);
  EXPECT_EQ(qvz_pwritez(h.get(), 0, "fghij", 5, 5), -1);
  EXPECT_STREQ(e.msg, "Only supports tail write data");
  EXPECT_EQ(e.code, -2);
  h.reset();
  const std::string img = read_file(p);
  ASSERT_EQ(img.size(), 64u + 16 + 16);
  EXPECT_EQ(img.substr(64, 16), std::string("\5\0\0\0abcde\0\0\0\5\0\0\0", 16));
  EXPECT_EQ(img.substr(80, 16), std::string("\5\0\0\0fghij\0\0\0\5\0\0\0", 16));
  h.reset(qvz_open(p.c_str(), OS_PF_RO, &e));
  ASSERT_TRUE(h) << e.msg;
  EXPECT_EQ(read_range(h.get(), 3, 7), "defghij");
}

TEST(QvzWrite, PythonUnpacksEveryRecord) {
  temp_dir d;
  for (uint32_t pack : {0u, 1u}) {
    SCOPED_TRACE(pack);
    const std::string src = mixed(300000, 7 + pack), raw = d.sub("src.raw"), img = d.sub("a.qvz");
    ASSERT_TRUE(write_file(raw, src));
    (void)unlink(img.c_str());
    write_image(img, src, 65536, pack);
    int st = -1;
    const std::string out =
        qv_test::run_capture({qv_test::python3(), tool("qvz_records.py"), img, raw}, &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, "ok 5 300000\n");
    check_random_reads(img, src, pack);
  }
}

// Packed blocks move to another image without unpacking.
TEST(QvzRead, PackedBlocksMoveBetweenImages) {
  temp_dir d;
  const std::string src = mixed(200000, 3), a = d.sub("a.qvz"), b = d.sub("b.qvz");
  write_image(a, src, 32768);
  pl_errp e{};
  qvz_ptr in(qvz_open(a.c_str(), OS_PF_RO, &e));
  qvz_ptr out(qvz_open(b.c_str(), kRW, &e));
  ASSERT_TRUE(in && out);
  ASSERT_EQ(qvz_set_block_len(out.get(), 32768), 0);
  std::vector<uint8_t> buf(2 * 32768);
  for (int64_t off = 0;; off += 32768) {
    uint32_t zlen = 0;
    const int64_t n = qvz_preadz(in.get(), off, buf.data(), 32768, &zlen);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    ASSERT_EQ(qvz_pwritez(out.get(), -1, buf.data(), static_cast<size_t>(n), zlen), n);
  }
  out.reset();
  check_random_reads(b, src, 11);
  EXPECT_EQ(read_file(a).substr(64), read_file(b).substr(64));
}

// The read calls this process has made so far (the kernel's count): the tests below count what
// one open or one read costs, whatever the machine's speed.
uint64_t read_calls() {
  const std::string io = read_file("/proc/self/io");
  const size_t at = io.find("syscr: ");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// An image of a million tiny records (4-byte blocks, made by the outside generator, far below one
// index interval, so it carries no index): a read anywhere finds its record through the map the
// open built, in a few read calls, not by walking the records before it; the open itself reads
// the chain in windows, not word by word; read-only and writable opens alike. The bytes match
// the source.
TEST(QvzRead, ManyTinyRecordsAreFoundThroughTheMap) {
  temp_dir d;
  constexpr size_t kRecords = size_t{1} << 20;
  std::mt19937 rng(41);
  std::string src(4 * kRecords, '\0');
  for (char& c : src) c = static_cast<char>(rng());
  const std::string raw = d.sub("src.raw"), img = d.sub("tiny.qvz");
  ASSERT_TRUE(write_file(raw, src));
  int st = -1;
  const std::string gen = qv_test::run_capture(
      {qv_test::python3(), tool("qvz_gen_be.py"), img, raw, "4", "134217728", "none"}, &st);
  ASSERT_EQ(st, 0) << gen;
  for (const uint32_t flags : {uint32_t{OS_PF_RO}, uint32_t{OS_PF_RW}}) {
    SCOPED_TRACE(flags);
    pl_errp e{};
    const uint64_t before_open = read_calls();
    qvz_ptr h(qvz_open(img.c_str(), flags, &e));
    ASSERT_TRUE(h) << e.msg;
    const uint64_t open_reads = read_calls() - before_open;
    EXPECT_LT(open_reads, kRecords / 64) << "reads at open";
    ASSERT_EQ(qvz_size(h.get()), static_cast<int64_t>(src.size()));
    std::vector<uint64_t> offs = {src.size() - 4, src.size() / 2 + 1, 3, src.size() - 1};
    for (int i = 0; i < 100; ++i) offs.push_back(rng() % src.size());
    for (const uint64_t off : offs) {
      SCOPED_TRACE(off);
      const size_t n = std::min<size_t>(4, src.size() - off);
      const uint64_t before = read_calls();
      ASSERT_EQ(read_range(h.get(), off, n), src.substr(off, n));
      // A window of the chain, the word and the packed data, and the reads of /proc/self/io
      // itself.
      EXPECT_LE(read_calls() - before, 16u);
    }
  }
}

// ---- Indexes -------------------------------------------------------------------------------------

// 1 MiB blocks with the default spacing: a side-file entry for every 128th block; the same bytes
// come back with the side file, after its merge into the image, and with no index at all.
TEST(QvzIndex, SideTrailingAndNoneReadTheSame) {
  temp_dir d;
  constexpr uint32_t kBlk = 0x100000;
  std::string src(size_t{kBlk} * 260 + 777, '\0');
  std::mt19937 rng(5);
  for (size_t i = 0; i < src.size(); i += 4096 + rng() % 300000) src[i] = static_cast<char>(rng());
  const std::string img = d.sub("big.qvz"), side = img + "_off";
  write_image(img, src, kBlk);
  const std::string sf = read_file(side);
  ASSERT_EQ(sf.size(), 16u + 2 * 8);
  const std::string image = read_file(img);
  EXPECT_EQ(sf.substr(0, 16), image.substr(48, 16));  // the image's GUID
  // Entry 0 names the record of the block at 0x8000000: its length word is a record start.
  const uint64_t e0 = mem_get_u64(0, sf.data(), 16);
  ASSERT_LT(e0, image.size());
  check_random_reads(img, src, 21);

  pl_errp e{};
  {
    qvz_ptr h(qvz_open(img.c_str(), OS_PF_RW | OS_PF_APPEND, &e));
    ASSERT_TRUE(h) << e.msg;
    ASSERT_EQ(qvz_woff_cache_write_to_file(h.get()), 0) << e.msg;
  }
  EXPECT_FALSE(qv_test::exists_nofollow(side));
  const std::string merged = read_file(img);
  const uint64_t at = head_u64(merged, 40);
  ASSERT_EQ(at, image.size());
  EXPECT_EQ(mem_get_u32(0, merged.data(), at), 0x80000010u);
  EXPECT_EQ(mem_get_u32(0, merged.data(), merged.size() - 4), 0x80000010u);
  EXPECT_EQ(mem_get_u64(0, merged.data(), at + 4), e0);
  check_random_reads(img, src, 22);
  {
    qvz_ptr h(qvz_open(img.c_str(), OS_PF_RO, &e));
    ASSERT_TRUE(h);
    EXPECT_EQ(qvz_off_cache_verify(h.get()), 0);
  }
  // An indexed image takes no more blocks.
  EXPECT_EQ(qvz_open(img.c_str(), OS_PF_RW, &e), nullptr);
  EXPECT_EQ(e.code, -113);
  {
    qvz_ptr h(qvz_open(img.c_str(), OS_PF_RW | OS_PF_APPEND, &e));
    EXPECT_FALSE(h);
  }
  // No index: the reads walk.
  ASSERT_TRUE(write_file(img, image));
  check_random_reads(img, src, 23);
}

TEST(QvzIndex, MergeRulesAndFailedMergeKeepsTheSideFile) {
  temp_dir d;
  const std::string src = mixed(4096 * 24, 9), img = d.sub("m.qvz"), side = img + "_off";
  write_image(img, src, 4096);
  const std::string before = read_file(img);
  ASSERT_EQ(read_file(side).size(), 16u);
  pl_errp e{};
  {
    // A read-only handle cannot append the index: the side file stays.
    qvz_ptr h(qvz_open(img.c_str(), OS_PF_RO, &e));
    ASSERT_TRUE(write_file(side, read_file(side) + std::string(8, '\x48')));
    EXPECT_EQ(qvz_woff_cache_write_to_file(h.get()), -1);
    EXPECT_TRUE(qv_test::exists_nofollow(side));
    ASSERT_TRUE(write_file(side, read_file(side).substr(0, 16)));
  }
  {
    // 16 bytes: nothing to merge, the image is unchanged.
    qvz_ptr h(qvz_open(img.c_str(), OS_PF_RW | OS_PF_APPEND, &e));
    ASSERT_TRUE(h) << e.msg;
    EXPECT_EQ(qvz_woff_cache_write_to_file(h.get()), 0);
    EXPECT_EQ(qvz_woff_cache_write_to_file(h.get()), -1);  // no side file any more
  }
  EXPECT_EQ(read_file(img), before);
  // A side file of another image: a writable open with APPEND refuses, one without starts anew,
  // a read-only open ignores it.
  std::string other = std::string(16, 'G');
  ASSERT_TRUE(write_file(side, other));
  EXPECT_EQ(qvz_open(img.c_str(), OS_PF_RW | OS_PF_APPEND, &e), nullptr);
  EXPECT_EQ(e.code, -147);
  qvz_ptr ro(qvz_open(img.c_str(), OS_PF_RO, &e));
  EXPECT_TRUE(ro);
  ro.reset();
  qvz_ptr rw(qvz_open(img.c_str(), OS_PF_RW, &e));
  ASSERT_TRUE(rw);
  EXPECT_EQ(read_file(side), before.substr(48, 16));
}

// Big-endian images from the outside generator: read with each kind of index, extended, and
// read again.
TEST(QvzIndex, BigEndianImagesFromTheGenerator) {
  temp_dir d;
  const std::string src = mixed(600000, 13), raw = d.sub("src.raw");
  ASSERT_TRUE(write_file(raw, src));
  for (const char* mode : {"none", "side", "trail"}) {
    SCOPED_TRACE(mode);
    const std::string img = d.sub(std::string(mode) + ".qvz");
    int st = -1;
    qv_test::run_capture(
        {qv_test::python3(), tool("qvz_gen_be.py"), img, raw, "16384", "65536", mode}, &st);
    ASSERT_EQ(st, 0);
    check_random_reads(img, src, 31);
  }
  // Extending a big-endian image keeps its byte order, in the records and in the side file.
  const std::string img = d.sub("side.qvz");
  const std::string more = mixed(16384 * 3, 14);
  pl_errp e{};
  {
    // 600000 is no multiple of 16384: the image is sealed.
    qvz_ptr h(qvz_open(img.c_str(), OS_PF_RW | OS_PF_APPEND, &e));
    ASSERT_TRUE(h) << e.msg;
    EXPECT_EQ(qvz_get_kind(h.get()), QVZ_KIND_SEALED);
    EXPECT_EQ(qvz_pwrite(h.get(), -1, more.data(), 16384), -1);
    EXPECT_EQ(e.code, -113);
  }
  const std::string src2 = mixed(16384 * 40, 15), raw2 = d.sub("src2.raw");
  ASSERT_TRUE(write_file(raw2, src2));
  int st = -1;
  qv_test::run_capture(
      {qv_test::python3(), tool("qvz_gen_be.py"), img, raw2, "16384", "65536", "side"}, &st);
  ASSERT_EQ(st, 0);
  {
    qvz_ptr h(qvz_open(img.c_str(), OS_PF_RW | OS_PF_APPEND, &e));
    ASSERT_TRUE(h) << e.msg;
    for (size_t off = 0; off < more.size(); off += 16384)
      ASSERT_EQ(qvz_pwrite(h.get(), -1, more.data() + off, 16384), 16384);
  }
  const std::string all = src2 + more, rawall = d.sub("all.raw");
  ASSERT_TRUE(write_file(rawall, all));
  EXPECT_EQ(read_file(img).substr(0, 4), "QVZ1");
  const std::string out =
      qv_test::run_capture({qv_test::python3(), tool("qvz_records.py"), img, rawall}, &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(read_file(img + "_off").size(), 16u + 8 * 10);  // one entry per 4 blocks
  check_random_reads(img, all, 32);
}

// Index spacing smaller than a block (no index; the lookup would divide by zero), a damaged side
// file entry, and a short length word in the walk.
TEST(QvzIndex, HostileIndexValues) {
  temp_dir d;
  const std::string src = mixed(300000, 17), raw = d.sub("src.raw"), img = d.sub("h.qvz");
  ASSERT_TRUE(write_file(raw, src));
  int st = -1;
  qv_test::run_capture(
      {qv_test::python3(), tool("qvz_gen_be.py"), img, raw, "16384", "1000", "none"}, &st);
  ASSERT_EQ(st, 0);
  check_random_reads(img, src, 41);
  qv_test::run_capture(
      {qv_test::python3(), tool("qvz_gen_be.py"), img, raw, "16384", "32768", "side"}, &st);
  ASSERT_EQ(st, 0);
  std::string side = read_file(img + "_off");
  mem_set_u64(1, side.data(), 24, 70);  // below entry 0: not trusted
  ASSERT_TRUE(write_file(img + "_off", side));
  check_random_reads(img, src, 42);
  // A header length that points into the middle of the last length word.
  std::string bytes = read_file(img);
  bytes.resize(bytes.size() - 2);
  ASSERT_TRUE(write_file(img, bytes));
  (void)unlink((img + "_off").c_str());
  pl_errp e{};
  qvz_ptr h(qvz_open(img.c_str(), OS_PF_RO, &e));
  ASSERT_TRUE(h) << e.msg;
  // The torn last record is left out: what remains is whole blocks.
  EXPECT_EQ(qvz_size(h.get()), 16384 * 18);
  EXPECT_EQ(read_range(h.get(), 0, src.size()), src.substr(0, 16384 * 18));
}

// ---- Crash ---------------------------------------------------------------------------------------

TEST(QvzCrash, KilledWriterLeavesARefusedButReadableImage) {
  QV_SKIP_FORK_THEN_THREAD_UNDER_EMULATOR();
  temp_dir d;
  const std::string img = d.sub("k.qvz");
  const std::string src = mixed(65536 * 40, 19);
  const qv_test::child_result r = qv_test::run_child(
      [&](int ready) {
        pl_errp e{};
        qvz_handle* h = qvz_open(img.c_str(), kRW, &e);
        if (h == nullptr || qvz_set_block_len(h, 65536) != 0) _exit(3);
        for (int i = 0; i < 25; ++i)
          if (qvz_pwrite(h, -1, src.data() + 65536 * i, 65536) != 65536) _exit(4);
        if (write(ready, "x", 1) != 1) _exit(5);
        for (;;) pause();
      },
      [](pid_t pid) { kill(pid, SIGKILL); });
  ASSERT_EQ(r.signo, SIGKILL) << r.output;
  pl_errp e{};
  EXPECT_EQ(qvz_open(img.c_str(), OS_PF_RW | OS_PF_APPEND, &e), nullptr);
  EXPECT_EQ(e.code, -147);
  EXPECT_EQ(qvz_open(img.c_str(), OS_PF_RW, &e), nullptr);
  qvz_ptr h(qvz_open(img.c_str(), OS_PF_RO, &e));
  ASSERT_TRUE(h) << e.msg;
  EXPECT_EQ(qvz_size(h.get()), 65536 * 25);
  EXPECT_EQ(read_range(h.get(), 0, src.size()), src.substr(0, 65536 * 25));
  EXPECT_EQ(qvz_get_kind(h.get()), QVZ_KIND_SEALED);
}

TEST(QvzWrite, TruncateStartsAFreshImage) {
  temp_dir d;
  const std::string img = d.sub("t.qvz");
  const std::string a = mixed(8192, 1), b = mixed(4096, 2);
  pl_errp e{};
  qvz_ptr h(qvz_open(img.c_str(), kRW, &e));
  ASSERT_EQ(qvz_set_block_len(h.get(), 4096), 0);
  ASSERT_EQ(qvz_pwrite(h.get(), -1, a.data(), 4096), 4096);
  ASSERT_EQ(qvz_pwrite(h.get(), -1, a.data() + 4096, 4096), 4096);
  EXPECT_EQ(qvz_truncate(h.get(), 10), 0);
  EXPECT_EQ(e.code, -12);
  ASSERT_EQ(qvz_truncate(h.get(), 0), 1);
  EXPECT_EQ(qvz_size(h.get()), 0);
  ASSERT_EQ(qvz_pwrite(h.get(), 0, b.data(), 4096), 4096);
  EXPECT_EQ(qvz_set_offset(h.get(), 5000), -1);
  EXPECT_STREQ(e.msg, "Offset cannot be greater than file length");
  h.reset();
  h.reset(qvz_open(img.c_str(), OS_PF_RO, &e));
  ASSERT_TRUE(h) << e.msg;
  EXPECT_EQ(read_range(h.get(), 0, 10000), b);
  // A handle opened read-only takes no block, in either form.
  EXPECT_EQ(qvz_pwrite(h.get(), -1, b.data(), 4096), -1);
  EXPECT_EQ(e.code, -113);
  EXPECT_EQ(qvz_pwritez(h.get(), -1, b.data(), 4096, 100), -1);
  EXPECT_EQ(e.code, -113);
}

}  // namespace
