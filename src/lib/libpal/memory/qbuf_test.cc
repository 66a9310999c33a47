// Tests of the byte-stream queue's bound: what a chunk costs of the cap, the refusal of a full
// stream, the writer that waits for its reader (woken by a read, ended by its time-out or its
// abort test), and the streams that draw on one memory account.
#include "libpal/memory/qbuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "libpal/comm/verror.h"
#include "support/mem_budget_scope.h"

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

// Streams that draw on one account: every chunk charges its cost while it is queued, whatever
// the stream's own cap; a chunk the account refuses is refused at once by the writes that do not
// wait (-8) and waited for by the one that does, which goes on once another stream's reader
// gives room back. A reset and the end of a stream give back what they held.
TEST(QbufBudget, StreamsOfOneAccountShareItsRoom) {
  const uint64_t cost = qbuf_chunk_cost(1000);
  qv_test::budget_scope b(mem_ledger_jobs(), 3 * cost);
  StreamOwner one(0), two(0);
  qbuf_set_account(one.q, b.account);
  qbuf_set_account(two.q, b.account);
  const std::string chunk(1000, 'c');
  ASSERT_EQ(0, qbuf_write(one.q, chunk.data(), chunk.size()));
  ASSERT_EQ(0, qbuf_write(two.q, chunk.data(), chunk.size()));
  ASSERT_EQ(0, qbuf_write_timeout(two.q, chunk.data(), chunk.size(), 10));
  EXPECT_EQ(3 * cost, b.held());
  EXPECT_EQ(-8, qbuf_write(one.q, chunk.data(), chunk.size()));
  EXPECT_EQ(-8, qbuf_write_timeout(one.q, chunk.data(), chunk.size(), 10));
  EXPECT_EQ(0, qbuf_write(one.q, nullptr, 0)) << "an end marker costs nothing";
  EXPECT_EQ(-40, qbuf_write_wait(one.q, chunk.data(), chunk.size(), 100, nullptr, nullptr));
  EXPECT_EQ(cost, qbuf_held(one.q)) << "nothing queued by a refused write";

  auto writer = std::async(std::launch::async, [&] {
    return qbuf_write_wait(one.q, chunk.data(), chunk.size(), -1, nullptr, nullptr);
  });
  std::vector<char> buf(1000);
  EXPECT_EQ(1000, qbuf_read_chunk(two.q, buf.data(), buf.size()));  // room in the account
  EXPECT_EQ(0, writer.get());
  EXPECT_EQ(2 * cost, qbuf_held(one.q));
  EXPECT_EQ(3 * cost, b.held());

  qbuf_reset(one.q);
  EXPECT_EQ(cost, b.held());
  (void)qbuf_exit(two.q);
  two.q = nullptr;
  EXPECT_EQ(0u, b.held());
}

// A writer that must queue several chunks or none reserves them first: the writes then take
// from the reservation, a reservation the account refuses charges nothing, and what is left of
// one goes back.
TEST(QbufBudget, ReservedWritesTakeFromTheReservation) {
  const uint64_t cost = qbuf_chunk_cost(100);
  qv_test::budget_scope b(mem_ledger_jobs(), 4 * cost);
  StreamOwner o(0);
  qbuf_set_account(o.q, b.account);
  pl_errp e{};
  ASSERT_EQ(0, qbuf_reserve(o.q, 3 * cost, &e));
  EXPECT_EQ(3 * cost, b.held());
  const std::string chunk(100, 'r');
  for (int i = 0; i < 2; i++) ASSERT_EQ(0, qbuf_write(o.q, chunk.data(), chunk.size()));
  EXPECT_EQ(3 * cost, b.held()) << "taken from the reservation, not charged again";
  EXPECT_EQ(-8, qbuf_reserve(o.q, 2 * cost, &e));
  EXPECT_EQ(-8, e.code);
  EXPECT_NE(std::string::npos, std::string(e.msg).find("(max_user_job_mem)")) << e.msg;
  EXPECT_EQ(3 * cost, b.held());
  qbuf_unreserve(o.q);
  EXPECT_EQ(2 * cost, b.held());
  std::vector<char> buf(100);
  while (qbuf_read_chunk(o.q, buf.data(), buf.size()) > 0) {
  }
  EXPECT_EQ(0u, b.held());
}

}  // namespace
