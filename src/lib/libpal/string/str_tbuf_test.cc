// The text buffer (growth, detach, formatted appends, wiping), the in-memory streams and the
// recent-lines text.
#include "libpal/string/str_tbuf.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/string/str_tbuf_io.h"
#include "libpal/string/str_tbuf_tail.h"

namespace {

struct Tbuf {
  str_tbuf* b = str_tbuf_new();
  ~Tbuf() { str_tbuf_free(b); }
};

TEST(StrTbuf, GrowthSteps) {
  Tbuf t;
  ASSERT_NE(t.b, nullptr);
  EXPECT_EQ(t.b->capacity, 4096);
  std::string chunk(5000, 'x');
  ASSERT_EQ(str_tbuf_append(t.b, chunk.data(), chunk.size()), 0);
  EXPECT_EQ(t.b->capacity, 16384);
  std::string shadow = chunk;
  // The capacity grows until it exceeds the need, so 65534 bytes of text make it 65536; a buffer
  // of 65536 that must grow doubles.
  std::string fill(65534 - shadow.size(), 'y');
  ASSERT_EQ(str_tbuf_append_str(t.b, fill.c_str()), 0);
  shadow += fill;
  EXPECT_EQ(t.b->capacity, 65536);
  ASSERT_EQ(str_tbuf_append_str(t.b, "zz"), 0);
  shadow += "zz";
  EXPECT_EQ(t.b->capacity, 131072);
  EXPECT_EQ(std::string(str_tbuf_get(t.b)), shadow);
  EXPECT_EQ(t.b->len, static_cast<int64_t>(shadow.size()));
}

TEST(StrTbuf, EditsAndFormatting) {
  Tbuf t;
  EXPECT_EQ(str_tbuf_get(t.b), nullptr);
  EXPECT_EQ(str_tbuf_appendf(t.b, "%s=%d", "n", 42), 4);
  EXPECT_EQ(str_tbuf_appendf(t.b, "%s", ""), 0);
  ASSERT_EQ(str_tbuf_end_with(t.b, '/'), 0);
  ASSERT_EQ(str_tbuf_end_with(t.b, '/'), 0);
  EXPECT_STREQ(str_tbuf_get(t.b), "n=42/");
  str_tbuf_chop(t.b);
  str_tbuf_chop_n(t.b, 2);
  EXPECT_STREQ(str_tbuf_get(t.b), "n=");
  str_tbuf_chop_n(t.b, 100);
  EXPECT_EQ(t.b->len, 0);
  ASSERT_EQ(str_tbuf_append_str(t.b, "a.b.c"), 0);
  ASSERT_EQ(str_tbuf_replace(t.b, ".", "::"), 0);
  EXPECT_STREQ(str_tbuf_get(t.b), "a::b::c");
  ASSERT_EQ(str_tbuf_append_str(t.b, "!"), 0);
  EXPECT_STREQ(str_tbuf_get(t.b), "a::b::c!");
  str_tbuf_clear(t.b);
  EXPECT_EQ(str_tbuf_get(t.b), nullptr);
  EXPECT_EQ(t.b->data[0], '\0');
}

// A formatted append lands whole wherever it meets the end of the room: text that fits exactly,
// one byte over (the terminator's place), and texts longer than the whole block.
TEST(StrTbuf, FormattedAppendAcrossTheEndOfTheRoom) {
  for (const size_t before : {size_t{0}, size_t{4000}, size_t{4090}, size_t{4094}}) {
    for (const size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, size_t{6}, size_t{5000},
                           size_t{70000}}) {
      SCOPED_TRACE("before " + std::to_string(before) + ", text " + std::to_string(n));
      Tbuf t;
      const std::string head(before, 'h'), text(n, 't');
      ASSERT_EQ(str_tbuf_append(t.b, head.data(), head.size()), 0);
      EXPECT_EQ(str_tbuf_appendf(t.b, "%s%s", text.c_str(), "|"), static_cast<int>(n + 1));
      EXPECT_EQ(std::string(str_tbuf_get(t.b)), head + text + "|");
      EXPECT_EQ(t.b->len, static_cast<int64_t>(before + n + 1));
      EXPECT_LT(t.b->len, t.b->capacity);
    }
  }
}

TEST(StrTbuf, Detach) {
  EXPECT_EQ(str_tbuf_detach(str_tbuf_new()), nullptr);
  char* empty = str_tbuf_detach_str(str_tbuf_new());
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  os_free(empty);
  str_tbuf* b = str_tbuf_new();
  ASSERT_EQ(str_tbuf_append_str(b, "kept"), 0);
  char* text = str_tbuf_detach(b);
  EXPECT_STREQ(text, "kept");
  os_free(text);
}

// Allocation hooks that check every block handed back for a marker, to show that key material
// never stays behind in freed memory.
const char kMarker[] = "SECRET-KEY-MATERIAL";
int g_leaks = 0;
void* hook_malloc(size_t n) { return malloc(n); }
void* hook_realloc(void* p, size_t n) { return realloc(p, n); }
void hook_free(void* p) {
  if (p != nullptr) {
    size_t n = malloc_usable_size(p);
    if (memmem(p, n, kMarker, sizeof(kMarker) - 1) != nullptr) ++g_leaks;
  }
  free(p);
}

// Runs in a child process, so that the watching hooks never reach the other tests.
void fill_and_wipe() {
  pl_malloc_init(hook_malloc, hook_realloc, hook_free);
  str_tbuf* b = str_tbuf_new();
  if (b == nullptr) std::_Exit(2);
  // Enough appends to move the text through several blocks.
  for (int i = 0; i < 2000; ++i)
    if (str_tbuf_appendf(b, "%s:%04d;", kMarker, i) < 0) std::_Exit(2);
  if (b->capacity <= 16384) std::_Exit(2);
  str_tbuf_wipe_free(b);
  std::_Exit(g_leaks == 0 ? 0 : 1);
}

TEST(StrTbufDeathTest, WipeFreeLeavesNoKeyInFreedBlocks) {
  EXPECT_EXIT(fill_and_wipe(), testing::ExitedWithCode(0), "");
}

TEST(StrStream, ReaderWriterPipeline) {
  str_writer* w = str_writer_new();
  ASSERT_NE(w, nullptr);
  std::string shadow;
  for (int i = 0; i < 1000; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    ASSERT_EQ(str_writer_write(w, line.data(), line.size()), static_cast<int64_t>(line.size()));
    shadow += line;
  }
  str_reader* r = str_reader_new("old", 3);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(str_reader_take(r, w), 0);
  EXPECT_EQ(w->data, nullptr);
  EXPECT_EQ(w->len, 0);
  std::string got;
  char buf[7];
  for (int64_t n; (n = str_reader_read(r, buf, sizeof(buf))) > 0;) got.append(buf, n);
  EXPECT_EQ(got, shadow);
  EXPECT_EQ(str_reader_read(r, buf, sizeof(buf)), 0);

  // The emptied writer works again and detaches its text.
  ASSERT_EQ(str_writer_write(w, "ok", 2), 2);
  char* text = nullptr;
  EXPECT_EQ(str_writer_detach(w, &text), 0);
  EXPECT_STREQ(text, "ok");
  os_free(text);
  EXPECT_EQ(str_writer_detach(w, &text), 0);
  EXPECT_EQ(text, nullptr);
  ASSERT_EQ(str_writer_write(w, "x", 1), 1);
  str_writer_clear(w);
  EXPECT_EQ(w->len, 0);
  EXPECT_EQ(str_writer_free(w), 0);
  EXPECT_EQ(str_reader_free(r), 0);
}

TEST(StrTail, DropsOldestWholeLines) {
  char buf[16];
  str_tail t;
  str_tail_init(&t, buf, sizeof(buf));
  ASSERT_NE(str_tail_append(&t, "aaa\nbbbb\n"), nullptr);
  ASSERT_NE(str_tail_append(&t, "cccccc\n"), nullptr);
  EXPECT_STREQ(buf, "cccccc\n");
  EXPECT_EQ(t.used, 7u);
  ASSERT_NE(str_tail_append(&t, "dd\n"), nullptr);
  ASSERT_NE(str_tail_append(&t, "eeeee\n"), nullptr);  // 16 bytes needed: "cccccc\n" goes
  EXPECT_STREQ(buf, "dd\neeeee\n");

  str_tail_init(&t, buf, sizeof(buf));
  ASSERT_NE(str_tail_append(&t, "no newline here"), nullptr);
  EXPECT_EQ(str_tail_append(&t, "x"), nullptr);
  EXPECT_STREQ(buf, "no newline here");
  EXPECT_EQ(str_tail_append(&t, "sixteen bytes!!!"), nullptr);
}

}  // namespace
