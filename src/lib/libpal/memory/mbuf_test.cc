// Tests of the block arrays: geometry, a pass with a short last block across two threads, the
// full array, and the thread-pool descriptors.
#include "libpal/memory/mbuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace {

TEST(Mbuf, GeometryAndFullArray) {
  mbuf* m = mbuf_init(10, 4);  // two whole blocks
  ASSERT_NE(m, nullptr);
  log_capture cap;
  EXPECT_EQ(mbuf_init(10, 11), nullptr);
  EXPECT_EQ(mbuf_init(2, 1), nullptr);
  EXPECT_NE(cap.all().find("max_queue_size=0 <=0 error"), std::string::npos);

  mbuf_reset(m);
  ASSERT_EQ(mbuf_write(m, "abcd", 4), 0);
  ASSERT_EQ(mbuf_write(m, "efgh", 4), 0);
  EXPECT_EQ(mbuf_is_full(m), 1);
  EXPECT_EQ(mbuf_write_get(m), nullptr);
  cap.clear();
  EXPECT_EQ(mbuf_write(m, "ijkl", 4), -1);
  EXPECT_NE(cap.all().find("block!=NULL"), std::string::npos);
  EXPECT_EQ(mbuf_write_wait(m, "ijkl", 4, 10), -1);
  char buf[4];
  EXPECT_EQ(mbuf_read_wait(m, buf, 4, 0), 4);
  EXPECT_EQ(std::memcmp(buf, "abcd", 4), 0);
  // The pass has used the whole data area: released blocks are reused only after a reset.
  EXPECT_EQ(mbuf_write_get(m), nullptr);
  EXPECT_EQ(mbuf_read_wait(m, buf, 4, 0), 4);
  EXPECT_EQ(mbuf_is_empty(m), 1);
  EXPECT_EQ(mbuf_wait_empty(m, 0), 1);
  EXPECT_EQ(mbuf_read_wait(m, buf, 4, 0), 0);
  cap.clear();
  EXPECT_EQ(mbuf_read_wait(m, buf, 3, 0), -1);
  EXPECT_EQ(mbuf_exit(m), 0);
}

TEST(Mbuf, PassWithShortLastBlockAcrossThreads) {
  mbuf* m = mbuf_init(12, 4);  // three blocks
  ASSERT_NE(m, nullptr);
  for (int pass = 0; pass < 50; ++pass) {
    mbuf_reset(m);
    std::vector<uint64_t> lens;
    std::string got;
    std::thread consumer([&] {
      for (;;) {
        uint64_t n = 0;
        void* b = mbuf_read_get(m, &n, 1000);
        ASSERT_NE(b, nullptr);
        got.append(static_cast<char*>(b), n);
        lens.push_back(n);
        mbuf_read_put(m);
        if (n < 4) break;
      }
    });
    const char* data = "0123456789";
    for (uint64_t off = 0; off < 10; off += 4) {
      uint64_t n = std::min<uint64_t>(4, 10 - off);
      void* b = mbuf_write_get(m);
      ASSERT_NE(b, nullptr);
      std::memcpy(b, data + off, n);
      ASSERT_EQ(mbuf_alloc_unref(m, n), 0);
    }
    EXPECT_EQ(mbuf_wait_empty(m, 2000), 1);
    consumer.join();
    EXPECT_EQ(lens, (std::vector<uint64_t>{4, 4, 2}));
    EXPECT_EQ(got, "0123456789");
  }
  EXPECT_EQ(mbuf_exit(m), 0);
}

TEST(Mbuf2, DescriptorsWalkTheBlocks) {
  mbuf2* m = mbuf2_init(3 * 512 + 100, 512);  // the partial fourth block is never handed out
  ASSERT_NE(m, nullptr);
  mbuf2_block* first = mbuf2_get_block(m);
  ASSERT_NE(first, nullptr);
  mbuf2_block* second = mbuf2_get_block(m);
  mbuf2_block* third = mbuf2_get_block(m);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(second->data, first->data + 512);
  EXPECT_EQ(third->data, first->data + 1024);
  std::memset(third->data, 1, 512);  // the whole block is usable
  log_capture cap;
  EXPECT_EQ(mbuf2_get_block(m), nullptr);
  EXPECT_NE(cap.all().find("ctx->alloc_idx<ctx->max_idx"), std::string::npos);
  mbuf2_reset(m);
  EXPECT_EQ(mbuf2_get_block(m), first);
  mbuf2_exit(m);
}

}  // namespace
