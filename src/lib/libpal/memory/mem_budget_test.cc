// Tests of the memory ledgers: the limit per user and the limit in all, a refusal that charges
// nothing and names its limit, one account per name, charges from many threads at once,
// reclaimable memory that gives way, and the dump.
#include "libpal/memory/mem_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libpal/comm/verror.h"
#include "libpal/env/malloc.h"
#include "support/mem_budget_scope.h"
#include "support/wait_until.h"

namespace {

struct LedgerCase {
  const char* label;
  mem_ledger* (*ledger)();
  int status;
  const char* what;
  const char* user_key;
  const char* total_key;
};

const LedgerCase kLedgers[] = {
    {"jobs", mem_ledger_jobs, -8, "job buffers", "max_user_job_mem", "max_job_mem"},
    {"caches", mem_ledger_caches, -152, "caches and memory disks", "max_user_cache_mem",
     "max_cache_mem"},
};

// A user's charges stay within its limit and all users' within the total, exactly up to each;
// a refusal charges nothing and says whose memory, what is held, what was asked and which key
// sets the limit, and a look (mem_room) answers as the charge would without charging; the process's own account answers to the total alone; what is given back
// makes room again and never takes a count below zero.
TEST(MemBudget, ChargesStayWithinTheUsersLimitAndTheTotal) {
  for (const LedgerCase& c : kLedgers) {
    SCOPED_TRACE(c.label);
    mem_ledger* l = c.ledger();
    const uint64_t base = mem_ledger_held(l);
    qv_test::budget_scope a(l, 1000, base + 1500);
    mem_account* b = mem_ledger_account(l, (a.name() + "_b").c_str());
    mem_account* own = mem_ledger_account(l, nullptr);
    const uint64_t own_before = mem_account_held(own);
    pl_errp e{};

    ASSERT_EQ(0, mem_charge(a.account, 600, &e));
    EXPECT_EQ(0, e.code) << "a charge that fits leaves the record alone";
    EXPECT_EQ(c.status, mem_charge(a.account, 401, &e));
    EXPECT_EQ(c.status, e.code);
    EXPECT_EQ(std::string(c.what) + " of user [" + a.name() +
                  "] used up: 600 bytes held, 401 more asked, at most 1000 (" + c.user_key + ")",
              e.msg);
    EXPECT_EQ(600u, a.held());
    pl_errp looked{};
    EXPECT_EQ(c.status, mem_room(a.account, 401, &looked)) << "the look answers as the charge";
    EXPECT_STREQ(e.msg, looked.msg);
    EXPECT_EQ(0, mem_room(a.account, 400, nullptr));
    EXPECT_EQ(600u, a.held()) << "a look charges nothing";
    ASSERT_EQ(0, mem_charge(a.account, 400, nullptr)) << "up to the limit itself";

    ASSERT_EQ(0, mem_charge(b, 500, nullptr));
    EXPECT_EQ(c.status, mem_charge(b, 1, &e)) << "the total is reached";
    EXPECT_EQ(std::string(c.what) + " of the daemon used up: " + std::to_string(base + 1500) +
                  " bytes held, 1 more asked, at most " + std::to_string(base + 1500) + " (" +
                  c.total_key + ")",
              e.msg);
    EXPECT_EQ(c.status, mem_charge(own, 1, nullptr)) << "the process's own account too";
    EXPECT_EQ(own_before, mem_account_held(own));

    mem_release(a.account, 400);
    EXPECT_EQ(0, mem_charge(own, 300, nullptr)) << "no limit per user of its own";
    EXPECT_EQ(c.status, mem_charge(b, 101, nullptr));
    EXPECT_EQ(0, mem_charge(b, 100, nullptr));

    mem_release(own, 300);
    mem_release(b, 600);
    mem_release(a.account, 5000);  // more than it holds: down to nothing, not below
    EXPECT_EQ(0u, a.held());
    EXPECT_EQ(0u, mem_account_held(b));
    EXPECT_EQ(1000u, mem_account_peak(a.account));
    EXPECT_EQ(base, mem_ledger_held(l));
    EXPECT_EQ(0, mem_charge(nullptr, 1u << 30, &e)) << "memory nobody accounts for";
  }
}

// One account per ledger and name, for the life of the process; no name is the process's own.
TEST(MemBudget, OneAccountPerNameAndLedger) {
  mem_account* a = mem_ledger_account(mem_ledger_jobs(), "mem_budget_same_name");
  EXPECT_EQ(a, mem_ledger_account(mem_ledger_jobs(), "mem_budget_same_name"));
  EXPECT_NE(a, mem_ledger_account(mem_ledger_caches(), "mem_budget_same_name"));
  EXPECT_NE(a, mem_ledger_account(mem_ledger_jobs(), "mem_budget_other_name"));
  EXPECT_EQ(mem_ledger_account(mem_ledger_jobs(), nullptr),
            mem_ledger_account(mem_ledger_jobs(), ""));
}

// A hold gives back what it holds when it goes, however it goes: a refused grow adds nothing, a
// shrink never gives back more than is held, a move hands the charge over, and a hold without an
// account charges nothing.
TEST(MemBudget, AHoldGivesBackWhatItHoldsWhenItGoes) {
  qv_test::budget_scope s(mem_ledger_jobs(), 1000, MEM_UNLIMITED);
  {
    mem_hold h(s.account);
    ASSERT_EQ(0, h.grow(600, nullptr));
    pl_errp e{};
    EXPECT_EQ(-8, h.grow(401, &e));
    EXPECT_EQ(-8, e.code);
    EXPECT_EQ(600u, h.held());
    EXPECT_EQ(600u, s.held());
    h.shrink(100);
    h.shrink(10000);
    EXPECT_EQ(0u, h.held());
    EXPECT_EQ(0u, s.held());
    ASSERT_EQ(0, h.grow(300, nullptr));
    mem_hold moved(std::move(h));
    EXPECT_EQ(300u, moved.held());
    EXPECT_EQ(300u, s.held()) << "a move charges nothing twice";
    mem_hold assigned(s.account);
    ASSERT_EQ(0, assigned.grow(200, nullptr));
    assigned = std::move(moved);
    EXPECT_EQ(300u, s.held()) << "what the target held is given back";
    mem_hold none;
    EXPECT_EQ(0, none.grow(1u << 30, nullptr));
    EXPECT_EQ(0u, none.held());
  }
  EXPECT_EQ(0u, s.held()) << "the destructors gave everything back";
}

// Room a hold reserves is charged at once and no other charge of the account takes it; the
// hold's grows draw on it first, a refused grow leaves it as it was, a shrink leaves it alone,
// the next reserve gives back what the last one left (and a refused one reserves nothing), and a
// move hands it over.
TEST(MemBudget, AHoldsReserveIsRoomNoOtherChargeTakes) {
  qv_test::budget_scope s(mem_ledger_caches(), 1000, MEM_UNLIMITED);
  mem_hold h(s.account);
  mem_hold other(s.account);
  ASSERT_EQ(0, h.reserve(600, nullptr));
  EXPECT_EQ(600u, s.held());
  pl_errp e{};
  EXPECT_EQ(-152, other.grow(401, &e)) << "the reserve is not free room";
  EXPECT_NE(std::string::npos, std::string(e.msg).find("max_user_cache_mem")) << e.msg;
  ASSERT_EQ(0, other.grow(400, nullptr));

  ASSERT_EQ(0, h.grow(500, nullptr)) << "drawn on the reserve alone";
  EXPECT_EQ(100u, h.reserved());
  EXPECT_EQ(600u, h.held());
  EXPECT_EQ(1000u, s.held());
  EXPECT_EQ(-152, h.grow(200, nullptr)) << "100 of the reserve and 100 past the limit";
  EXPECT_EQ(100u, h.reserved()) << "a refused grow draws nothing";
  h.shrink(10000);
  EXPECT_EQ(100u, h.held()) << "a shrink gives back what the grows hold, not the reserve";
  EXPECT_EQ(500u, s.held());

  ASSERT_EQ(0, h.reserve(50, nullptr));
  EXPECT_EQ(450u, s.held()) << "the last reserve's rest went back";
  EXPECT_EQ(-152, h.reserve(700, nullptr));
  EXPECT_EQ(0u, h.reserved());
  EXPECT_EQ(400u, s.held()) << "a refused reserve holds nothing, the earlier one gone too";

  ASSERT_EQ(0, h.reserve(300, nullptr));
  mem_hold moved(std::move(h));
  EXPECT_EQ(300u, moved.reserved());
  ASSERT_EQ(0, moved.grow(300, nullptr));
  EXPECT_EQ(700u, s.held()) << "the moved reserve was drawn on, not charged again";
  moved.unreserve();
  other.drop();
  EXPECT_EQ(300u, s.held());
  moved.drop();
  EXPECT_EQ(0u, s.held());
}

// A queue's writer grows a hold by what it queues while its reader, on another thread, gives back
// what it takes: both end at nothing. An abandoned hold leaves its charge where it was. (A queue
// of a few items, so the ledger's peak stays far below what other tests of it measure.)
TEST(MemBudget, AHoldGrownOnOneThreadShrinksOnAnother) {
  qv_test::budget_scope s(mem_ledger_jobs(), MEM_UNLIMITED, MEM_UNLIMITED);
  mem_hold h(s.account);
  constexpr int kItems = 20000;
  std::atomic<int> queued{0};
  std::atomic<int> taken{0};
  std::thread reader([&] {
    while (taken.load() < kItems) {
      if (queued.load() > taken.load()) {
        h.shrink(3);
        taken.fetch_add(1);
      } else {
        std::this_thread::yield();
      }
    }
  });
  for (int i = 0; i < kItems; ++i) {
    while (i - taken.load() >= 8) std::this_thread::yield();
    EXPECT_EQ(0, h.grow(3, nullptr));
    queued.fetch_add(1);
  }
  reader.join();
  EXPECT_EQ(0u, h.held());
  EXPECT_EQ(0u, s.held());
  {
    mem_hold left(s.account);
    ASSERT_EQ(0, left.grow(100, nullptr));
    left.abandon();
  }
  EXPECT_EQ(100u, s.held());
  mem_release(s.account, 100);
}

// Threads charging and giving back on one account and on their own at once: the account never
// holds more than its limit, the ledger never more than its total, and all ends at nothing.
TEST(MemBudget, ChargesFromManyThreadsNeverPassTheLimits) {
  mem_ledger* l = mem_ledger_jobs();
  const uint64_t base = mem_ledger_held(l);
  qv_test::budget_scope shared(l, 10000, base + 15000);
  // Each thread holds up to 24 charges at once (about 18000 bytes): one thread alone passes the
  // limit in all, so refusals come whether the threads overlap or run one after another. A
  // refused thread gives its oldest charge back, so that it goes on charging.
  constexpr size_t kHeld = 24;
  std::atomic<int> refused{0};
  std::latch start(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      mem_account* mine = mem_ledger_account(l, (shared.name() + "_" + std::to_string(t)).c_str());
      std::vector<std::pair<mem_account*, uint64_t>> held;
      auto release_oldest = [&held] {
        if (held.empty()) return;
        mem_release(held.front().first, held.front().second);
        held.erase(held.begin());
      };
      start.arrive_and_wait();
      for (int i = 0; i < 20000; ++i) {
        if (held.size() == kHeld) release_oldest();
        const uint64_t n = 1 + static_cast<uint64_t>((i * 7919 + t * 104729) % 1500);
        mem_account* a = i % 3 == 0 ? mine : shared.account;
        if (mem_charge(a, n, nullptr) == 0) {
          held.emplace_back(a, n);
        } else {
          refused.fetch_add(1);
          release_oldest();
        }
      }
      for (const auto& [a, n] : held) mem_release(a, n);
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_GT(refused.load(), 0) << "the limits were reached";
  EXPECT_LE(mem_account_peak(shared.account), 10000u);
  EXPECT_LE(mem_ledger_peak(l), base + 15000);
  EXPECT_EQ(0u, shared.held());
  EXPECT_EQ(base, mem_ledger_held(l));
}

// A holder of reclaimable memory as the write caches are: pieces charged as reclaimable, a lock
// its owner holds while it charges, and a give that takes the lock only when it is free (or gives
// its own while its owner's charge calls it).
struct holder {
  explicit holder(mem_account* a) {
    r.account = a;
    r.holder = this;
    r.give = [](mem_reclaimer* self) -> uint64_t {
      auto* h = static_cast<holder*>(self->holder);
      if (h->charging.load() == std::this_thread::get_id()) return h->give_one();
      const std::unique_lock<std::mutex> g(h->mu, std::try_to_lock);
      const uint64_t n = g.owns_lock() ? h->give_one() : 0;
      if (n != 0) {
        h->lent.fetch_add(1);
        lent_all.fetch_add(1);
      }
      return n;
    };
    mem_reclaimer_join(&r);
  }
  ~holder() {
    mem_reclaimer_leave(&r);
    mem_release_reclaimable(r.account, pieces * kPiece);
  }
  uint64_t give_one() {
    if (pieces == 0) return 0;
    pieces--;
    mem_release_reclaimable(r.account, kPiece);
    return kPiece;
  }
  // Charges n pieces as reclaimable: how many it took.
  int take(int n) {
    int took = 0;
    while (took < n && mem_charge_reclaimable(r.account, kPiece) == 0) took++;
    pieces += took;
    return took;
  }
  static constexpr uint64_t kPiece = 100;
  mem_reclaimer r;
  std::mutex mu;
  std::atomic<std::thread::id> charging{};
  uint64_t pieces = 0;
  std::atomic<int> lent{0};  // pieces given way for another thread's charge
  static inline std::atomic<int> lent_all{0};  // the same, of every holder
};

// Reclaimable memory takes free room only, and gives way to a charge that finds none: the
// charging account's own first, every account's only for the total; a charge that what could
// give way would not make room for is refused with nothing given way (also when some of it is
// the charge's own to keep), and a holder busy on another thread gives nothing.
TEST(MemBudget, ReclaimableMemoryGivesWayToCharges) {
  mem_ledger* l = mem_ledger_caches();
  const uint64_t base = mem_ledger_held(l);
  qv_test::budget_scope s(l, 1000, base + 1500);
  mem_account* a = s.account;
  mem_account* b = mem_ledger_account(l, (s.name() + "_b").c_str());
  holder ha(a), hb(b);
  ASSERT_EQ(6, ha.take(6));
  ASSERT_EQ(5, hb.take(5));
  EXPECT_EQ(4, ha.take(5)) << "free room only: up to the user's limit";
  ha.give_one();
  ha.give_one();
  ha.give_one();
  ha.give_one();
  pl_errp e{};

  ASSERT_EQ(0, mem_charge(a, 300, nullptr)) << "room without anything giving way";
  EXPECT_EQ(6u, ha.pieces);
  ASSERT_EQ(0, mem_charge(b, 300, nullptr)) << "the total: b's own give way";
  EXPECT_EQ(6u, ha.pieces);
  EXPECT_EQ(3u, hb.pieces);
  ASSERT_EQ(0, mem_charge(a, 200, nullptr)) << "a's limit and the total: a's own give way";
  EXPECT_EQ(4u, ha.pieces);
  EXPECT_EQ(3u, hb.pieces);
  ASSERT_EQ(0, mem_charge(b, 500, nullptr)) << "b's own, then a's for the total";
  EXPECT_EQ(0u, hb.pieces);
  EXPECT_EQ(2u, ha.pieces);
  EXPECT_EQ(base + 1500, mem_ledger_held(l));
  EXPECT_EQ(800u, mem_account_held(b));

  EXPECT_EQ(-152, mem_charge(b, 300, &e)) << "another user's memory never serves b's limit";
  EXPECT_NE(std::string::npos, std::string(e.msg).find("(max_user_cache_mem)")) << e.msg;
  EXPECT_EQ(2u, ha.pieces) << "a refused charge has nothing give way";
  EXPECT_EQ(0, mem_room(a, 200, nullptr));
  EXPECT_EQ(-152, mem_room_keep(a, 200, 200, &e)) << "what the charge keeps is no room";
  EXPECT_NE(std::string::npos, std::string(e.msg).find("(max_cache_mem)")) << e.msg;
  EXPECT_EQ(2u, ha.pieces) << "a look has nothing give way";

  {
    // ha's owner is in a call on another thread: its memory does not give way now.
    std::mutex m;
    std::condition_variable cv;
    bool held = false, done = false;
    std::thread owner([&] {
      const std::lock_guard<std::mutex> busy(ha.mu);
      std::unique_lock<std::mutex> g(m);
      held = true;
      cv.notify_all();
      cv.wait(g, [&] { return done; });
    });
    {
      std::unique_lock<std::mutex> g(m);
      cv.wait(g, [&] { return held; });
    }
    EXPECT_EQ(-152, mem_charge(b, 100, &e));
    EXPECT_EQ(2u, ha.pieces);
    {
      const std::lock_guard<std::mutex> g(m);
      done = true;
    }
    cv.notify_all();
    owner.join();
  }
  // Its own charge may have its pieces give way while it holds its lock.
  {
    const std::lock_guard<std::mutex> g(ha.mu);
    ha.charging.store(std::this_thread::get_id());
    EXPECT_EQ(0, mem_charge(a, 200, nullptr));
    ha.charging.store(std::thread::id());
  }
  EXPECT_EQ(0u, ha.pieces);
  mem_release(a, 700);
  mem_release(b, 800);
}

// A hold's lent bytes are reclaimable while lent: a charge that finds no room has its holder's
// reclaimer give them back (refused with nothing given when they would not make the room), what
// the hold gives back goes from them first, and once taken back they are plain held memory that
// gives way to nothing.
TEST(MemBudget, AHoldsLentBytesGiveWayUntilTakenBack) {
  qv_test::budget_scope s(mem_ledger_jobs(), 1000);
  struct lender {
    mem_hold hold;
    uint64_t gave = 0;
  } h{mem_hold(s.account)};
  mem_reclaimer r{.account = s.account,
                  .give =
                      [](mem_reclaimer* self) {
                        auto* me = static_cast<lender*>(self->holder);
                        const uint64_t n = me->hold.lent();
                        me->hold.shrink(n);
                        me->gave += n;
                        return n;
                      },
                  .holder = &h};
  ASSERT_EQ(0, h.hold.grow(800, nullptr));
  h.hold.lend(900);
  EXPECT_EQ(800u, h.hold.lent()) << "never more than is held";
  h.hold.take_back();
  EXPECT_EQ(0u, h.hold.lent());
  mem_reclaimer_join(&r);

  h.hold.lend(300);
  EXPECT_EQ(-8, mem_charge(s.account, 600, nullptr)) << "what is lent would not make the room";
  EXPECT_EQ(0u, h.gave);
  ASSERT_EQ(0, mem_charge(s.account, 400, nullptr)) << "the lent bytes give way";
  EXPECT_EQ(300u, h.gave);
  EXPECT_EQ(500u, h.hold.held());
  EXPECT_EQ(0u, h.hold.lent());
  EXPECT_EQ(900u, s.held());
  mem_release(s.account, 400);

  h.hold.lend(200);
  h.hold.take_back();
  EXPECT_EQ(-8, mem_charge(s.account, 600, nullptr)) << "taken back: plain held memory";
  EXPECT_EQ(300u, h.gave);

  h.hold.lend(200);
  h.hold.shrink(250);
  EXPECT_EQ(0u, h.hold.lent()) << "what is given back goes from the lent bytes first";
  EXPECT_EQ(250u, s.held());
  EXPECT_EQ(-8, mem_room(s.account, 900, nullptr)) << "and they no longer count as reclaimable";
  EXPECT_EQ(300u, h.gave);

  mem_reclaimer_leave(&r);
  h.hold.drop();
  EXPECT_EQ(0u, s.held());
}

// Readers that copy reclaimable pieces in and writers that charge plain memory, each owner under
// its own lock, all at once: the writers' charges take the readers' pieces across threads, the
// ledger never holds more than its total, nothing waits for ever, and all ends at nothing. The
// threads go on until a piece has given way across threads: on a busy machine a reader may have
// ended before its writer ran at all.
TEST(MemBudget, ReclaimableMemoryGivesWayAcrossThreads) {
  mem_ledger* l = mem_ledger_caches();
  const uint64_t base = mem_ledger_held(l);
  qv_test::budget_scope s(l, 3000, base + 5000);
  std::vector<std::thread> threads;
  std::atomic<int> taken{0}, lent{0};
  holder::lent_all.store(0);
  const auto give_up = std::chrono::steady_clock::now() + qv_test::kWaitLimit;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // A reader and a writer for each of three users.
      mem_account* a = mem_ledger_account(l, (s.name() + "_" + std::to_string(t / 2)).c_str());
      const bool reader = t % 2 == 0;
      holder h(a);
      uint64_t plain = 0;
      for (int i = 0; i < 3000 || (holder::lent_all.load() == 0 &&
                                   std::chrono::steady_clock::now() < give_up);
           ++i) {
        {
          const std::lock_guard<std::mutex> g(h.mu);
          h.charging.store(std::this_thread::get_id());
          if (reader) {
            (void)h.take(2);
          } else if (mem_charge(a, 250, nullptr) == 0) {
            plain += 250;
            taken.fetch_add(1);
          }
          h.charging.store(std::thread::id());
        }
        if (!reader && i % 8 == 7) {
          mem_release(a, plain);
          plain = 0;
        }
        std::this_thread::yield();
      }
      mem_release(a, plain);
      lent.fetch_add(h.lent.load());
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_GT(taken.load(), 0);
  EXPECT_GT(lent.load(), 0) << "pieces gave way to other threads' charges";
  EXPECT_LE(mem_ledger_peak(l), base + 5000);
  EXPECT_EQ(base, mem_ledger_held(l));
}

// The dump: a line per ledger with its counts and limits, and one per account that has held
// anything.
TEST(MemBudget, DumpShowsTheLedgersAndTheirAccounts) {
  qv_test::budget_scope a(mem_ledger_caches(), 4096);
  ASSERT_EQ(0, mem_charge(a.account, 1000, nullptr));
  char* d = mem_ledger_dump();
  ASSERT_NE(nullptr, d);
  const std::string dump(d);
  os_free(d);
  EXPECT_EQ(0u, dump.find("jobs: held=")) << dump;
  EXPECT_NE(std::string::npos, dump.find("\ncaches: held=")) << dump;
  EXPECT_NE(std::string::npos, dump.find(" user_limit=4096 limit=")) << dump;
  EXPECT_NE(std::string::npos,
            dump.find("\ncaches user=[" + a.name() + "]: held=1000 peak=1000\n"))
      << dump;
  EXPECT_EQ(std::string::npos, dump.find("user=[mem_budget_other_name]")) << "never held";
  mem_release(a.account, 1000);
}

}  // namespace
