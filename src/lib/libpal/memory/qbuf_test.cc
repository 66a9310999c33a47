// Tests of the byte-stream queue's bound: what a chunk costs of the cap, the refusal of a full
// stream, and the writer that waits for its reader (woken by a read, ended by its time-out or its
// abort test).
#include "libpal/memory/qbuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

namespace {

struct StreamOwner {
  qbuf* q;
  explicit StreamOwner(uint64_t cap) : q(qbuf_init(cap)) {}
  ~StreamOwner() { (void)qbuf_exit(q); }
};

// Small chunks count their overhead: a cap holds as many as their whole cost allows, whatever
// their size, and an end marker always goes in.
TEST(QbufBound, ChunksCostTheirBytesAndTheirOverhead) {
  for (const uint64_t len : {1u, 3u, 150u, 4096u}) {
    SCOPED_TRACE(len);
    const uint64_t cap = 100 * qbuf_chunk_cost(len);
    StreamOwner o(cap);
    ASSERT_NE(o.q, nullptr);
    const std::string chunk(len, 'x');
    int n = 0;
    while (qbuf_write(o.q, chunk.data(), len) == 0) n++;
    EXPECT_EQ(100, n);
    EXPECT_EQ(0, qbuf_write(o.q, nullptr, 0)) << "an end marker";
    std::vector<char> buf(len);
    EXPECT_EQ(static_cast<int64_t>(len), qbuf_read_chunk(o.q, buf.data(), len));
    EXPECT_EQ(0, qbuf_write(o.q, chunk.data(), len)) << "room again after a read";
    EXPECT_NE(0, qbuf_write(o.q, chunk.data(), len));
  }
  StreamOwner unbounded(0);
  for (int i = 0; i < 10000; i++) ASSERT_EQ(0, qbuf_write(unbounded.q, "abc", 3));
}

// The waiting write: a read wakes it; on a stream nobody reads it ends at its time-out or when
// its abort test says so; a chunk the cap can never hold is refused at once.
TEST(QbufBound, WaitingWriterEndsWithTheReaderTheTimeOrTheAbort) {
  const uint64_t cap = 4 * qbuf_chunk_cost(1000);
  StreamOwner o(cap);
  const std::string chunk(1000, 'y');
  for (int i = 0; i < 4; i++) ASSERT_EQ(0, qbuf_write(o.q, chunk.data(), chunk.size()));
  EXPECT_EQ(-40, qbuf_write_wait(o.q, chunk.data(), chunk.size(), 100, nullptr, nullptr));
  std::atomic<bool> stop{true};
  auto abort = [](void* u) { return static_cast<std::atomic<bool>*>(u)->load(); };
  EXPECT_EQ(-2, qbuf_write_wait(o.q, chunk.data(), chunk.size(), -1, abort, &stop));
  const std::string huge(cap, 'z');
  EXPECT_EQ(-1, qbuf_write_wait(o.q, huge.data(), huge.size(), -1, nullptr, nullptr));

  stop = false;
  auto writer = std::async(std::launch::async, [&] {
    return qbuf_write_wait(o.q, chunk.data(), chunk.size(), -1, abort, &stop);
  });
  std::vector<char> buf(1000);
  EXPECT_EQ(1000, qbuf_read_chunk_wait(o.q, buf.data(), buf.size(), 1000));
  EXPECT_EQ(0, writer.get());
  // Four chunks again: the three left and the one the writer put in.
  int n = 0;
  while (qbuf_read_chunk(o.q, buf.data(), buf.size()) == 1000) n++;
  EXPECT_EQ(4, n);
}

}  // namespace
