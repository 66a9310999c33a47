// The descriptor ledger: which limit refuses a charge (a connection's, then a user's, then the
// users' share, then every client's), what its text names, what the main user answers to, that
// a refused charge takes nothing and a release gives back exactly what was taken, and that
// threads charging at once never pass a limit.
#include "libqvsd/sd_fd_ledger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/env/malloc.h"

namespace {

// Limits set for a test and the ones before put back at its end; the counts start at zero.
struct limits_scope {
  sd_fd_limits saved = sd_fd_get_limits();
  explicit limits_scope(const sd_fd_limits& l) {
    EXPECT_EQ(sd_fd_total_held(), 0u);
    sd_fd_set_limits(l);
  }
  ~limits_scope() { sd_fd_set_limits(saved); }
};

TEST(SdFdLedger, EachLimitRefusesInItsOrderAndNamesItsKey) {
  const limits_scope scope({.conn = 3, .user = 5, .users = 8, .total = 10});
  auto c1 = sd_fd_conn_new(), c2 = sd_fd_conn_new(), c3 = sd_fd_conn_new(), c4 = sd_fd_conn_new(),
       c5 = sd_fd_conn_new();
  sd_fd_account* ruled = sd_fd_account_of("ledger-ruled", true);
  sd_fd_account* other = sd_fd_account_of("ledger-other", true);
  sd_fd_account* main_user = sd_fd_account_of("ledger-main", false);
  struct step {
    sd_fd_conn* c;
    sd_fd_account* a;
    uint64_t n;
    const char* refused_by;  // NULL: taken
  } steps[] = {
      {c1.get(), ruled, 3, nullptr},
      {c1.get(), ruled, 1, "(max_conn_handles)"},            // the connection's 3
      {c2.get(), ruled, 3, "(max_user_handles)"},            // 3 + 3 past the user's 5
      {c2.get(), ruled, 2, nullptr},                         // the user at 5
      {c3.get(), other, 3, nullptr},                         // users at 8
      {c4.get(), other, 1, "less the main user's quarter"},  // the users' share
      {c1.get(), main_user, 1, nullptr},          // the main user answers to no connection's cap
      {c4.get(), main_user, 1, nullptr},          // every client at 10
      {c5.get(), main_user, 1, "(max_handles)"},  // the daemon's cap, for all
      {c5.get(), nullptr, 1, "(max_handles)"},
  };
  uint64_t total = 0;
  for (const step& s : steps) {
    SCOPED_TRACE(std::string(s.refused_by != nullptr ? s.refused_by : "taken") + " of " +
                 std::to_string(s.n));
    pl_errp e{};
    const int r = sd_fd_charge(s.c, s.a, s.n, &e);
    if (s.refused_by == nullptr) {
      EXPECT_EQ(r, 0);
      total += s.n;
    } else {
      EXPECT_EQ(r, VERR_TOO_MANY_OPEN_FILES);
      EXPECT_EQ(e.code, VERR_TOO_MANY_OPEN_FILES);
      EXPECT_NE(std::string(errp_get_msg(&e)).find(s.refused_by), std::string::npos)
          << errp_get_msg(&e);
    }
    EXPECT_EQ(sd_fd_total_held(), total);
  }
  pl_errp e{};
  ASSERT_NE(sd_fd_charge(c2.get(), ruled, 1, &e), 0);
  EXPECT_NE(std::string(errp_get_msg(&e))
                .find("user [ledger-ruled] used up: 5 descriptors held, 1 "
                      "more asked, at most 5 (max_user_handles)"),
            std::string::npos)
      << errp_get_msg(&e);
  EXPECT_EQ(sd_fd_account_held(ruled), 5u);
  EXPECT_EQ(sd_fd_conn_held(c1.get()), 4u);
  // What is given back opens room again for exactly that much.
  sd_fd_release(c1.get(), ruled, 3);
  sd_fd_release(c2.get(), ruled, 2);
  sd_fd_release(c3.get(), other, 3);
  sd_fd_release(c1.get(), main_user, 1);
  sd_fd_release(c4.get(), main_user, 1);
  EXPECT_EQ(sd_fd_total_held(), 0u);
  EXPECT_EQ(sd_fd_account_held(ruled), 0u);
  EXPECT_EQ(sd_fd_conn_held(c1.get()), 0u);
  char* dump = sd_fd_dump();
  ASSERT_NE(dump, nullptr);
  EXPECT_NE(std::string(dump).find(" users_held=0 conn_limit=3 user_limit=5 users_limit=8 "
                                   "limit=10\n"),
            std::string::npos)
      << dump;
  EXPECT_NE(std::string(dump).find("handles user=[ledger-ruled]: held=0 peak=5\n"),
            std::string::npos)
      << dump;
  os_free(dump);
}

// A name that stops being held to rules (a login user changed at run time) gives back to the
// users' share only what it charged there.
TEST(SdFdLedger, TheUsersShareKeepsWhatWasChargedToIt) {
  const limits_scope scope({.conn = SD_FD_UNLIMITED, .user = 4, .users = 4, .total = 100});
  sd_fd_account* a = sd_fd_account_of("ledger-moves", true);
  ASSERT_EQ(sd_fd_charge(nullptr, a, 4, nullptr), 0);
  a = sd_fd_account_of("ledger-moves", false);
  ASSERT_EQ(sd_fd_charge(nullptr, a, 10, nullptr), 0);
  sd_fd_account* b = sd_fd_account_of("ledger-stays", true);
  EXPECT_NE(sd_fd_charge(nullptr, b, 1, nullptr), 0);  // the share still holds 4
  sd_fd_release(nullptr, a, 10);                       // the 4 of the share go back first
  EXPECT_EQ(sd_fd_charge(nullptr, b, 4, nullptr), 0);
  sd_fd_release(nullptr, a, 4);
  sd_fd_release(nullptr, b, 4);
  EXPECT_EQ(sd_fd_total_held(), 0u);
}

// Many connections of one user charging and releasing at once: what they hold together never
// passes the user's cap, and everything comes back.
TEST(SdFdLedger, ChargesAtOnceNeverPassTheCap) {
  constexpr uint64_t kCap = 7;
  const limits_scope scope({.conn = 2, .user = kCap, .users = 100, .total = 100});
  sd_fd_account* a = sd_fd_account_of("ledger-busy", true);
  std::atomic<uint64_t> now{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      auto c = sd_fd_conn_new();
      for (int i = 0; i < 2000; ++i) {
        if (sd_fd_charge(c.get(), a, 1, nullptr) != 0) continue;
        const uint64_t held = ++now;
        uint64_t m = most.load();
        while (held > m && !most.compare_exchange_weak(m, held)) {
        }
        --now;
        sd_fd_release(c.get(), a, 1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(most.load(), kCap);
  EXPECT_EQ(sd_fd_account_held(a), 0u);
  EXPECT_EQ(sd_fd_total_held(), 0u);
}

}  // namespace
