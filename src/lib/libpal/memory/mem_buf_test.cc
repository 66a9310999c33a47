// Tests of the growable byte buffer, the memory disk (differential against a std::vector
// shadow), byte order, the packers and the small utilities.
#include "libpal/memory/mem_buf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/memory/internal/mem_disk_geom.h"
#include "libpal/memory/mem_disk.h"
#include "libpal/memory/mem_str.h"
#include "libpal/memory/memory.h"
#include "support/log_capture.h"

namespace {

TEST(MemBuf, CapRefusesReservationsOfTheCapOrMore) {
  mem_buf b;
  ASSERT_EQ(mem_buf_init_max(&b, 0, 8192), 0);
  EXPECT_EQ(mem_buf_realloc(&b, 8191), 0);
  EXPECT_EQ(b.capacity, 8192u);
  log_capture cap;
  EXPECT_EQ(mem_buf_realloc(&b, 8192), -1);
  EXPECT_NE(cap.all().find("error: alloc too big"), std::string::npos);
  EXPECT_EQ(b.capacity, 8192u);
  mem_buf_exit(&b);
  EXPECT_EQ(b.max, 8192u);
}

TEST(MemBuf, AppendKeepsTextTerminatedAndGrowsWithinTheCap) {
  mem_buf* b = mem_buf_new(0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->capacity, 4096u);
  std::string shadow;
  for (int i = 0; i < 500; ++i) {
    std::string piece = "line " + std::to_string(i) + ";";
    ASSERT_EQ(mem_buf_append(b, piece.data(), piece.size()), 0);
    shadow += piece;
  }
  EXPECT_EQ(b->len, shadow.size());
  EXPECT_STREQ(reinterpret_cast<char*>(b->data), shadow.c_str());
  EXPECT_EQ(b->capacity % 4096, 0u);
  mem_buf_reset(b);
  EXPECT_EQ(b->len, 0u);
  EXPECT_EQ(b->data[0], 0);
  EXPECT_EQ(mem_buf_free(b), 0);

  // With a cap, an append whose need lies below the cap succeeds even when twice the need
  // would not; a growth whose need reaches the cap fails and leaves the data alone.
  mem_buf c;
  ASSERT_EQ(mem_buf_init_max(&c, 0, 10000), 0);
  std::vector<uint8_t> big(6000, 'x');
  ASSERT_EQ(mem_buf_append(&c, big.data(), big.size()), 0);
  ASSERT_EQ(mem_buf_append(&c, big.data(), 3000), 0);
  EXPECT_EQ(c.len, 9000u);
  uint64_t cap_before = c.capacity;
  log_capture cap;
  EXPECT_EQ(mem_buf_append(&c, big.data(), cap_before - 9000), -1);
  EXPECT_NE(cap.all().find("error: alloc too big"), std::string::npos);
  EXPECT_EQ(c.len, 9000u);
  EXPECT_EQ(c.data[9000], 0);
  EXPECT_EQ(c.capacity, cap_before);
  mem_buf_exit(&c);

  mem_buf small;
  ASSERT_EQ(mem_buf_init_max(&small, 0, 100), 0);
  ASSERT_EQ(mem_buf_append(&small, "hello", 5), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(small.data), "hello");
  mem_buf_exit(&small);
}

TEST(MemBuf, ResizeSetsTheLength) {
  mem_buf b;
  mem_buf_init0(&b);
  ASSERT_EQ(mem_buf_resize(&b, 5000), 0);
  EXPECT_EQ(b.len, 5000u);
  EXPECT_EQ(b.capacity, 8192u);
  mem_buf_exit(&b);
  EXPECT_EQ(b.data, nullptr);
}

TEST(MemDisk, PageSizesFollowTheDiskSize) {
  struct Case {
    uint64_t size;
    int64_t page;
  } cases[] = {
      {1, 64 << 10},
      {(uint64_t{1} << 30) - 1, 64 << 10},
      {uint64_t{1} << 30, 256 << 10},
      {uint64_t{2} << 40, 1 << 20},
      {uint64_t{1} << 50, 16 << 20},
      {uint64_t{1} << 60, int64_t{1} << 30},
      {uint64_t{2} << 60, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(mem_disk_page_size_for(c.size), c.page);
  }
  mem_disk* d = mem_disk_alloc(uint64_t{2} << 40);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->page_size, 1 << 20);
  mem_disk_free(d);
  EXPECT_EQ(mem_disk_alloc(uint64_t{2} << 60), nullptr);
}

TEST(MemDisk, RandomIoMatchesAVectorShadow) {
  constexpr uint64_t kSize = 3 * 65536 + 1234;
  mem_disk* d = mem_disk_alloc(kSize);
  ASSERT_NE(d, nullptr);
  std::vector<uint8_t> shadow(kSize, 0);
  std::vector<bool> made(4, false);  // the pages a write touched, which absent no longer counts
  std::mt19937_64 rng(3);
  std::vector<uint8_t> buf(200000);
  for (int i = 0; i < 300; ++i) {
    uint64_t off = rng() % (kSize + 10);
    uint64_t len = rng() % 70000;
    uint64_t want = off >= kSize ? 0 : std::min(len, kSize - off);
    if (rng() % 2) {
      for (uint64_t k = 0; k < len; ++k) buf[k] = static_cast<uint8_t>(rng());
      uint64_t absent = 0;
      for (uint64_t p = off / 65536; want > 0 && p <= (off + want - 1) / 65536; ++p) {
        absent += made[p] ? 0 : 1;
        made[p] = true;
      }
      ASSERT_EQ(mem_disk_absent(d, len, off), absent);
      int64_t n = mem_disk_write(d, buf.data(), len, off);
      if (off >= kSize) {
        ASSERT_EQ(n, -1);
        continue;
      }
      ASSERT_EQ(n, static_cast<int64_t>(want));
      std::memcpy(shadow.data() + off, buf.data(), want);
    } else {
      int64_t n = mem_disk_read(d, buf.data(), len, off);
      if (off >= kSize) {
        ASSERT_EQ(n, -1);
        continue;
      }
      ASSERT_EQ(n, static_cast<int64_t>(want));
      ASSERT_EQ(std::memcmp(buf.data(), shadow.data() + off, want), 0);
    }
  }
  mem_disk_free(d);
}

TEST(MemDisk, UnwrittenDiskReadsZeros) {
  mem_disk* d = mem_disk_alloc(100000);
  ASSERT_NE(d, nullptr);
  std::vector<uint8_t> buf(1000, 0xee);
  EXPECT_EQ(mem_disk_read(d, buf.data(), 1000, 99500), 500);
  EXPECT_EQ(mem_is_filled(buf.data(), 0, 500), 1);
  EXPECT_EQ(buf[500], 0xee);
  EXPECT_EQ(mem_disk_read(d, buf.data(), 1, 100000), -1);
  mem_disk_free(d);
}

TEST(MemByteOrder, GetSwapsForAnyFlagPutOnlyForOne) {
  uint8_t b[16] = {0};
  mem_set_u32(0, b, 1, 0x11223344);
  EXPECT_EQ(mem_get_u32(0, b, 1), 0x11223344u);
  EXPECT_EQ(mem_get_u32(2, b, 1), 0x44332211u);
  mem_set_u16(1, b, 5, 0xa1b2);
  EXPECT_EQ(b[5], 0xa1);
  EXPECT_EQ(b[6], 0xb2);
  mem_set_u16(2, b, 5, 0xa1b2);  // only 1 swaps on store
  EXPECT_EQ(mem_get_u16(0, b, 5), 0xa1b2);
  mem_set_u64(1, b, 7, 0x0102030405060708ull);
  EXPECT_EQ(b[7], 0x01);
  EXPECT_EQ(mem_get_u64(1, b, 7), 0x0102030405060708ull);
}

TEST(MemPack, StringsAndRanges) {
  char buf[6];
  EXPECT_EQ(mem_add_strs(buf, 6, "ab", "cd", nullptr), 6);
  EXPECT_EQ(std::memcmp(buf, "ab\0cd\0", 6), 0);
  log_capture cap;
  EXPECT_EQ(mem_add_strs(buf, 6, "ab", "cde", nullptr), -1);
  EXPECT_NE(cap.all().find("slen <= blen"), std::string::npos);
  std::memset(buf, 'z', sizeof buf);
  EXPECT_EQ(mem_add_strs_cut(buf, 6, "ab", "cde", nullptr), 6);
  EXPECT_EQ(std::memcmp(buf, "ab\0cd\0", 6), 0);
  EXPECT_EQ(mem_add_strs_cut(buf, 0, "ab", nullptr), 0);

  uint8_t out[8];
  mem_range r[] = {{"abc", 3}, {"defgh", 5}, {"ij", 2}};
  EXPECT_EQ(mem_add_bufs(out, 8, r, 2), 8);
  EXPECT_EQ(std::memcmp(out, "abcdefgh", 8), 0);
  cap.clear();
  EXPECT_EQ(mem_add_bufs(out, 8, r, 3), -1);
  mem_range r2[] = {{"abc", 3}, {"defghij", 7}};
  EXPECT_EQ(mem_add_bufs_cut(out, 8, r2, 2), 8);
  EXPECT_EQ(std::memcmp(out, "abcdefg\0", 8), 0);

  size_t total = 0;
  char* all = mem_add_str_alloc(&total, "one", "", "three", nullptr);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(total, 11u);
  EXPECT_EQ(std::memcmp(all, "one\0\0three\0", 11), 0);
  os_free(all);
}

TEST(MemUtil, FilledTestAndCarvedAllocation) {
  uint8_t b[64];
  std::memset(b, 7, sizeof b);
  EXPECT_EQ(mem_is_filled(b, 7, 64), 1);
  EXPECT_EQ(mem_is_filled(b, 6, 64), 0);
  b[63] = 8;
  EXPECT_EQ(mem_is_filled(b, 7, 64), 0);
  EXPECT_EQ(mem_is_filled(b, 7, 63), 1);
  EXPECT_EQ(mem_is_filled(b + 63, 8, 1), 1);

  void* p1 = nullptr;
  void* p2 = nullptr;
  auto* base = static_cast<uint8_t*>(
      mem_calloc_multi(size_t{16}, &p1, size_t{32}, &p2, size_t{8}, static_cast<void**>(nullptr)));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(p1, base + 16);
  EXPECT_EQ(p2, base + 48);
  EXPECT_EQ(mem_is_filled(base, 0, 56), 1);
  os_free(base);

  EXPECT_GT(mem_pagesize(), 0);
  EXPECT_EQ(1 << mem_pagesize_shift(), mem_pagesize());
}

}  // namespace
