// What a write past a budget answers, driven from outside by
// tests/daemon/qvsd_write_budget_check.py: writes to memory disks and memory write caches of
// several connections of one user at once, through every write route, are answered whole or
// refused whole, never with a part of their bytes; a request frame that the job budget refuses
// is answered with that request's own failure reply.
#include <gtest/gtest.h>

#include <string>

#include "daemon/qvsd_check.h"
#include "daemon/qvsd_service_fixture.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::temp_dir;

// The main user with the write right; the caches' ledger holds 8 MiB of one user's.
class WriteBudgetDaemon : public qv_test::ServiceDaemon {
 protected:
  static constexpr long kUserLimit = 8L << 20;

  std::string extra_ini() const override {
    return "write_enable=1\nmax_user_cache_mem=" + std::to_string(kUserLimit) + "\n";
  }
  void run(const std::string& mode, const std::string& arg) {
    qv_test::run_check("qvsd_write_budget_check.py",
                       {mode, "127.0.0.1", std::to_string(qvp_), dir_.path(), kUser, kPasswd, arg});
  }
  temp_dir dir_;
};

TEST_F(WriteBudgetDaemon, WritesOfOneUserAtOnceAreRefusedWhole) {
  run("whole", std::to_string(kUserLimit));
}

// The same with a job budget of one user that holds no more than a request buffer: a frame that
// would grow the buffer is refused.
class RefusedFrameDaemon : public WriteBudgetDaemon {
 protected:
  std::string extra_ini() const override { return "write_enable=1\nmax_user_job_mem=1M\n"; }
};

TEST_F(RefusedFrameDaemon, ARefusedFrameIsAnsweredAsItsRequestsFailure) {
  run("refused", "");
}

}  // namespace
