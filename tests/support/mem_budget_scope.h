// A user's memory budget for a test: a fresh account of one of the process's ledgers
// (libpal/memory/mem_budget.h), under a name no other test uses, with the ledger's limit per user
// (and, when given, in all) set for the test and put back when the scope ends.
//
//   qv_test::budget_scope b(mem_ledger_jobs(), 1 << 20);
//   p.mem = b.account;  ... EXPECT_EQ(mem_account_held(b.account), 0u);
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "libpal/memory/mem_budget.h"

namespace qv_test {

class budget_scope {
 public:
  budget_scope(mem_ledger* l, uint64_t per_user, uint64_t total = MEM_UNLIMITED) : ledger_(l) {
    static std::atomic<int> n{0};
    name_ = "test_user_" + std::to_string(n.fetch_add(1));
    mem_ledger_limits(l, &per_user_, &total_);
    mem_ledger_set_limits(l, per_user, total);
    account = mem_ledger_account(l, name_.c_str());
  }
  ~budget_scope() { mem_ledger_set_limits(ledger_, per_user_, total_); }
  budget_scope(const budget_scope&) = delete;
  budget_scope& operator=(const budget_scope&) = delete;

  const std::string& name() const { return name_; }
  uint64_t held() const { return mem_account_held(account); }

  mem_account* account = nullptr;

 private:
  mem_ledger* ledger_;
  std::string name_;
  uint64_t per_user_ = 0, total_ = 0;
};

}  // namespace qv_test
