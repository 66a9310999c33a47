// What cache files' tables, memory disks and the blocks that reads copy into memory caches may
// make a real daemon hold, driven from outside by tests/daemon/qvsd_cache_budget_check.py: read-only
// handles of a hostile cache file (small on disk, a table of 16 MiB) are refused past the user's
// share with the key's text and charge nothing; memory disks open holding their page table only
// and their writes are refused whole past the share and past the daemon's bound, also with every
// budget at its default; blocks copied in by reads give way to another handle's and another
// user's writes.
#include <gtest/gtest.h>

#include <string>

#include "daemon/qvsd_check.h"
#include "daemon/qvsd_service_fixture.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::temp_dir;

// The users "ruled" and "other", confined to dir_, and "free" without path rules, all with the
// write right; the caches' ledger holds 40 MiB for one user and 72 MiB in all.
class CacheBudgetDaemon : public qv_test::ServiceDaemon {
 protected:
  static constexpr long kUserLimit = 40L << 20;
  static constexpr long kTotal = 72L << 20;

  void SetUp() override {
    const std::string rule = "write_enable=1\npath_allow_rule=" + dir_.path() + "/\n";
    ASSERT_TRUE(qv_test::write_file(users_.sub("users.ini"),
                                    "[ruled]\npasswd=Pw4ruledUser\n" + rule +
                                        "[other]\npasswd=Pw4otherUser\n" + rule +
                                        "[free]\npasswd=Pw4freeUser\nwrite_enable=1\n"));
    ServiceDaemon::SetUp();
  }
  std::string extra_ini() const override {
    return "write_enable=1\nuser_conf=" + users_.sub("users.ini") +
           "\nmax_user_cache_mem=" + std::to_string(kUserLimit) +
           "\nmax_cache_mem=" + std::to_string(kTotal) + "\n";
  }
  void run(const std::string& mode) {
    qv_test::run_check("qvsd_cache_budget_check.py",
                       {mode, "127.0.0.1", std::to_string(qvp_), dir_.path(), kUser, kPasswd,
                        std::to_string(kUserLimit), std::to_string(kTotal)});
  }
  temp_dir users_;
  temp_dir dir_;
};

TEST_F(CacheBudgetDaemon, HostileCacheTablesAreChargedAtTheirLoad) { run("tables"); }

TEST_F(CacheBudgetDaemon, MemoryDisksAreChargedForThePagesTheirWritesMake) { run("disks"); }

// The same users with every budget at its default.
class DefaultBudgetDaemon : public CacheBudgetDaemon {
 protected:
  std::string extra_ini() const override {
    return "write_enable=1\nuser_conf=" + users_.sub("users.ini") + "\n";
  }
};

TEST_F(DefaultBudgetDaemon, MemoryDisksOfHalfTheMemoryOpenForEveryUser) { run("default"); }

TEST_F(CacheBudgetDaemon, BlocksReadsCopiedInGiveWayToEveryWrite) { run("give_way"); }

}  // namespace
