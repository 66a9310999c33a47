#include "libpal/env/malloc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Hooks that watch the heap: they record the last size asked for, count calls and refuse
// sizes above a limit (so huge requests can be checked without being served).
std::atomic<size_t> g_last_size{0};
std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_frees{0};
constexpr size_t kRefuseAbove = size_t{1} << 32;

void* watch_malloc(size_t size) {
  g_last_size = size;
  ++g_allocs;
  return size > kRefuseAbove ? nullptr : std::malloc(size);
}
void* watch_realloc(void* p, size_t size) {
  g_last_size = size;
  return size > kRefuseAbove ? nullptr : std::realloc(p, size);
}
void watch_free(void* p) {
  if (p != nullptr) ++g_frees;
  std::free(p);
}

class HeapTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { pl_malloc_init(watch_malloc, watch_realloc, watch_free); }
};

TEST_F(HeapTest, CallocComputesTheFullProductAndRefusesOverflow) {
  // 0x10000 * 0x10001 does not fit 32 bits: the full 64-bit count reaches the hook.
  EXPECT_EQ(os_calloc(0x10000, 0x10001), nullptr);
  EXPECT_EQ(g_last_size.load(), size_t{4295032832});
  g_last_size = 0;
  EXPECT_EQ(os_calloc(SIZE_MAX / 2, 3), nullptr);
  EXPECT_EQ(g_last_size.load(), 0u) << "an overflowing product must not reach the allocator";
  auto* p = static_cast<uint8_t*>(os_calloc(7, 9));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 63; ++i) EXPECT_EQ(p[i], 0);
  os_free(p);
}

TEST_F(HeapTest, AlignedBlocks) {
  struct Case {
    size_t size, align;
  } cases[] = {{100, 64}, {1, 8}, {0, 16}, {4096, 4096}, {33, 32}, {5000, 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << "/" << c.align);
    uint64_t frees = g_frees;
    auto* p = static_cast<uint8_t*>(os_malloc0_align(c.size, c.align));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.align, 0u);
    for (size_t i = 0; i < c.size; ++i) ASSERT_EQ(p[i], 0);
    std::memset(p, 0xab, c.size);  // the whole size is ours (the sanitizer checks the bounds)
    os_free_align(p);
    EXPECT_EQ(g_frees, frees + 1) << "the underlying block is freed through the hook";
  }
  os_free_align(nullptr);
}

TEST_F(HeapTest, AlignedBlockRefusesBadAlignmentAndOverflow) {
  for (size_t align : {size_t{0}, size_t{12}, size_t{48}, SIZE_MAX}) {
    SCOPED_TRACE(align);
    EXPECT_EQ(os_malloc_align(16, align), nullptr);
  }
  // Alignments below 8 are served with 8 (the stored raw address needs it).
  for (size_t align : {size_t{1}, size_t{2}, size_t{4}}) {
    SCOPED_TRACE(align);
    void* p = os_malloc_align(16, align);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    os_free_align(p);
  }
  g_last_size = 0;
  EXPECT_EQ(os_malloc_align(SIZE_MAX - 8, 64), nullptr);
  EXPECT_EQ(g_last_size.load(), 0u) << "a wrapped size must not reach the allocator";
}

TEST_F(HeapTest, CopiesOfBytesAndTexts) {
  EXPECT_EQ(os_strdup(nullptr), nullptr);
  char* s = os_strdup("abc");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "abc");
  os_free(s);
  s = os_strdup_empty();
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "");
  os_free(s);
  s = os_strndup("abcdef", 3);
  EXPECT_STREQ(s, "abc");
  os_free(s);
  s = os_strndup("ab", 10);
  EXPECT_STREQ(s, "ab");
  os_free(s);
  EXPECT_EQ(os_strnlen("abcdef", 4), 4u);
  EXPECT_EQ(os_strnlen("ab", 4), 2u);
  const uint8_t bytes[] = {0, 1, 2, 0, 4};
  void* d = os_memdup(bytes, sizeof(bytes));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::memcmp(d, bytes, sizeof(bytes)), 0);
  os_free(d);
}

TEST_F(HeapTest, ReallocKeepsTheOldBlockOnFailureAndZeroFillsGrowth) {
  auto* p = static_cast<uint8_t*>(os_malloc(4));
  std::memset(p, 0x11, 4);
  EXPECT_EQ(os_realloc(p, kRefuseAbove + 1), nullptr);
  EXPECT_EQ(p[3], 0x11) << "the old block stays valid";
  auto* q = static_cast<uint8_t*>(os_realloc_zero(p, 64, 4));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q[3], 0x11);
  for (int i = 4; i < 64; ++i) ASSERT_EQ(q[i], 0) << i;
  os_free(q);
}

TEST_F(HeapTest, FormattedTextsInNewBlocks) {
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(os_asprintf(&out, "%s-%d", "id", 42), 5);
  EXPECT_STREQ(out, "id-42");
  os_free(out);
  std::string big(10000, 'x');
  EXPECT_EQ(os_asprintf(&out, "[%s]", big.c_str()), 10002);
  EXPECT_EQ(std::strlen(out), 10002u);
  os_free(out);
  EXPECT_EQ(os_asprintf(&out, "%s", ""), 0);
  EXPECT_STREQ(out, "");
  os_free(out);
}

// An allocator with a context: called as alloc(ctx, len).
struct Arena {
  int calls = 0;
  char buf[64];
};
void* arena_alloc(void* ctx, size_t len) {
  auto* a = static_cast<Arena*>(ctx);
  ++a->calls;
  return len <= sizeof(a->buf) ? a->buf : nullptr;
}

int vasprintf_ctx(char** out, void* alloc, void* ctx, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
int vasprintf_ctx(char** out, void* alloc, void* ctx, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = os_vasprintf_imp(out, fmt, ap, alloc, ctx);
  va_end(ap);
  return n;
}

TEST_F(HeapTest, VasprintfWithAllocatorContext) {
  Arena a;
  char* out = nullptr;
  EXPECT_EQ(vasprintf_ctx(&out, reinterpret_cast<void*>(&arena_alloc), &a, "n=%d", 7), 3);
  EXPECT_EQ(out, a.buf);
  EXPECT_STREQ(out, "n=7");
  std::string big(100, 'y');
  EXPECT_EQ(vasprintf_ctx(&out, reinterpret_cast<void*>(&arena_alloc), &a, "%s", big.c_str()), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(a.calls, 2);
}

struct alignas(128) Wide {
  uint8_t b[200];
};

TEST_F(HeapTest, OperatorNewGoesThroughTheHooks) {
  uint64_t allocs = g_allocs, frees = g_frees;
  auto n = std::make_unique<int>(5);
  auto w = std::make_unique<Wide>();
  auto arr = std::make_unique<int[]>(10);
  auto* nt = new (std::nothrow) Wide[3];
  EXPECT_EQ(reinterpret_cast<uintptr_t>(w.get()) % 128, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(nt) % 128, 0u);
  EXPECT_EQ(g_allocs, allocs + 4);
  n.reset();
  w.reset();
  arr.reset();
  delete[] nt;
  EXPECT_EQ(g_frees, frees + 4);
}

TEST(HeapHooksDeathTest, NullHookStops) {
  EXPECT_DEATH(pl_malloc_init(nullptr, std::realloc, std::free),
               "expr\\[m!=NULL\\]: assert failed");
}

}  // namespace
