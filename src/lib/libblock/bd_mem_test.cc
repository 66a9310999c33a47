// The memory disk's room in the caches' ledger as a write handed down in pieces meets it: the
// whole-request check (bd_pwrite_check) holds the room it finds for the write's pieces, so a
// charge of the same user between two pieces cannot take it; what a write leaves of it goes back.
// A table over the stacks a memory disk's write passes through (alone, a cipher, a window).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "libblock/internal/bd_test_util.h"
#include "libpal/comm/verror.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/os/os_flags.h"
#include "support/mem_budget_scope.h"

namespace {

constexpr uint64_t kPage = 64 * 1024;  // a memory disk's page below 1 GiB
constexpr size_t kPiece = 512 * 1024;  // how the service hands a write down
constexpr size_t kWrite = 2 * kPiece;

struct StackCase {
  const char* label;
  std::string query;  // after "size=4M"
};

const StackCase kStacks[] = {
    {"a memory disk", ""},
    {"under a cipher", "&alg=aes&key=" + std::string(64, '7')},
    {"under a window", "&sector_offset=8"},
};

// A memory disk of the stack opened on the account's behalf, closed with the test.
struct mem_dev {
  mem_dev(mem_account* a, const std::string& query) {
    caller.mem = a;
    pl_errp e{};
    d = bd_open2s(("dev://umem_disk/?size=4M" + query).c_str(), OS_PF_RW, &caller, &e);
    EXPECT_NE(d, nullptr) << e.msg;
  }
  ~mem_dev() {
    if (d != nullptr) {
      EXPECT_EQ(bd_close(d), 0);
    }
  }
  mem_dev(const mem_dev&) = delete;
  mem_dev& operator=(const mem_dev&) = delete;
  // Writes n bytes of v at off (a copy: a cipher enciphers its caller's buffer).
  int64_t write(int64_t off, size_t n, uint8_t v) {
    std::vector<uint8_t> b(n, v);
    return bd_pwrite(d, b.data(), n, off);
  }
  bd_caller caller{};
  bd_dev* d = nullptr;
};

// The user's share holds one write's pages beside what both disks hold at open, and a page more:
// a write through a window that starts inside a page touches one page more than it fills.
uint64_t share_for_one_write(qv_test::budget_scope& s) {
  const uint64_t share = s.held() + kWrite + kPage;
  mem_ledger_set_limits(mem_ledger_caches(), share, MEM_UNLIMITED);
  return share;
}

// A write checked whole keeps its room to its last piece: another disk of the user that writes
// between the check and the pieces is refused with -8 and the ledger's text, and the checked
// write lands whole; once it closes, the room is the other disk's.
TEST(BdMem, AWriteCheckedWholeKeepsItsRoomToItsLastPiece) {
  bd_test::init();
  for (const StackCase& c : kStacks) {
    SCOPED_TRACE(c.label);
    qv_test::budget_scope s(mem_ledger_caches(), MEM_UNLIMITED);
    auto a = std::make_unique<mem_dev>(s.account, c.query);
    mem_dev b(s.account, c.query);
    ASSERT_NE(a->d, nullptr);
    ASSERT_NE(b.d, nullptr);
    const uint64_t share = share_for_one_write(s);

    ASSERT_EQ(bd_pwrite_check(a->d, kWrite, 0), 0) << bd_last_error(a->d);
    const uint64_t checked = s.held();
    EXPECT_EQ(b.write(0, 2 * kPage, 'b'), -1) << "the room the check found is the checked write's";
    EXPECT_EQ(bd_last_errno(b.d), VERR_NO_MEMORY);
    EXPECT_NE(std::string(bd_last_error(b.d)).find("max_user_cache_mem"), std::string::npos)
        << bd_last_error(b.d);
    EXPECT_EQ(a->write(0, kPiece, 'a'), int64_t{kPiece});
    EXPECT_EQ(a->write(kPiece, kPiece, 'a'), int64_t{kPiece}) << bd_last_error(a->d);
    EXPECT_EQ(s.held(), checked) << "the pieces drew on the room the check took, no more";
    EXPECT_LE(s.held(), share);
    a.reset();
    EXPECT_EQ(b.write(0, 2 * kPage, 'b'), int64_t{2 * kPage}) << "a closed disk gave its room back";
  }
}

// What a checked write leaves of its room goes back: at the next check (which takes only what
// its own write needs), when a piece is refused (the write is over), and when the disk closes;
// a check that finds no room takes nothing.
TEST(BdMem, TheRoomAWriteLeavesGoesBack) {
  bd_test::init();
  qv_test::budget_scope s(mem_ledger_caches(), MEM_UNLIMITED);
  auto a = std::make_unique<mem_dev>(s.account, "");
  ASSERT_NE(a->d, nullptr);
  const uint64_t open = s.held();
  (void)share_for_one_write(s);

  ASSERT_EQ(bd_pwrite_check(a->d, kWrite, 0), 0);
  EXPECT_EQ(s.held(), open + kWrite) << "the check took the write's room";
  ASSERT_EQ(a->write(0, kPiece, 'a'), int64_t{kPiece});  // the write ends after a piece
  ASSERT_EQ(bd_pwrite_check(a->d, kPiece, 0), 0) << "pages already made need no room";
  EXPECT_EQ(s.held(), open + kPiece) << "the earlier check's rest went back";

  EXPECT_EQ(bd_pwrite_check(a->d, kWrite + kPiece, kPiece), -1) << "past the share";
  EXPECT_EQ(bd_last_errno(a->d), VERR_NO_MEMORY);
  EXPECT_EQ(s.held(), open + kPiece) << "a refused check takes nothing";

  ASSERT_EQ(bd_pwrite_check(a->d, kPiece, kPiece), 0);
  EXPECT_EQ(s.held(), open + kWrite);
  EXPECT_EQ(a->write(kWrite, kWrite, 'x'), -1) << "more than the room the check took";
  EXPECT_EQ(s.held(), open + kPiece) << "a refused piece gave the room back";

  ASSERT_EQ(bd_pwrite_check(a->d, kPiece, kWrite), 0);
  EXPECT_EQ(s.held(), open + kWrite);
  a.reset();
  EXPECT_EQ(s.held(), 0u) << "the close gave the pages and the room back";
}

}  // namespace
