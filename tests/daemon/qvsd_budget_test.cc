// What one user's jobs and memory write caches may make a real daemon hold, driven from outside
// by tests/daemon/qvsd_budget_check.py: many connections of one user, each with unread jobs, grow
// the daemon by less than the user's budget of job buffers, its next jobs are refused with the
// budget's text and another user is served meanwhile; memory caches of several handles and users
// are bounded together, refused before a write changes anything, and blocks copied in by reads
// give way to writes; the file jobs' blocks, pattern buffers, replies a client does not take and
// request frames still arriving are held on the same budget, and the buffers quiet connections
// keep give way to reads that need their room.
#include <gtest/gtest.h>

#include <string>

#include "daemon/qvsd_check.h"
#include "daemon/qvsd_service_fixture.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::temp_dir;

// The users "ruled" and "other", both confined to dir_ with the write right, and the budgets of
// the instance: memory caches of 3 and 2 blocks of 1 MiB, and room for the tables of a few
// handles (each a few bytes a block).
class BudgetDaemon : public qv_test::MeasuredDaemon {
 protected:
  static constexpr long kJobBudget = 64L << 20;

  void SetUp() override {
    ASSERT_TRUE(qv_test::write_file(
        users_.sub("users.ini"),
        "[ruled]\npasswd=Pw4ruledUser\nwrite_enable=1\npath_allow_rule=" + dir_.path() +
            "/\n[other]\npasswd=Pw4otherUser\nwrite_enable=1\npath_allow_rule=" + dir_.path() +
            "/\n"));
    MeasuredDaemon::SetUp();
  }
  std::string extra_ini() const override {
    return "user_conf=" + users_.sub("users.ini") + "\nmax_user_job_mem=" +
           std::to_string(kJobBudget) + "\nmax_cache_mem=3136k\nmax_user_cache_mem=2112k\n";
  }
  void run(const std::string& mode) {
    qv_test::run_check("qvsd_budget_check.py",
                       {mode, "127.0.0.1", std::to_string(qvp_), std::to_string(srv_->pid()),
                        dir_.path(), kUser, kPasswd, std::to_string(kJobBudget)});
  }
  temp_dir users_;
  temp_dir dir_;
};

TEST_F(BudgetDaemon, OneUsersJobsStayWithinItsBudget) { run("jobs"); }

TEST_F(BudgetDaemon, MemoryCachesAreBoundedTogether) { run("caches"); }

TEST_F(BudgetDaemon, FileJobsHoldTheirBlocksOnTheBudget) { run("filejobs"); }

TEST_F(BudgetDaemon, UnreadRepliesHoldTheirBytesOnTheBudget) { run("replies"); }

// The frames' case sets up twenty connections, each with a frame in arrival, before it looks at
// the ledger: on a busy machine that took longer than the daemon's read time-out (a frame's own
// time budget), which then dropped the first frames before the check. Its instance gives a frame
// longer than the test may run, so the clock never races the set-up.
class FramesBudgetDaemon : public BudgetDaemon {
 protected:
  std::string extra_ini() const override {
    return BudgetDaemon::extra_ini() + "read_timeout=900\n";
  }
};

TEST_F(FramesBudgetDaemon, FramesInArrivalHoldTheirBuffersOnTheBudget) {
  run("frames");
}

// Budgets that two reads of 6 MiB packed (a data buffer and a reply of about 6 MiB each) fill:
// a user's, and all users' with a third. Connections that read in turn and stay quiet keep their
// buffers for a while; the next read needs their room.
class QuietBudgetDaemon : public BudgetDaemon {
 protected:
  static constexpr long kUserJobs = 32L << 20;
  static constexpr long kAllJobs = 34L << 20;
  std::string extra_ini() const override {
    return "user_conf=" + users_.sub("users.ini") + "\nmax_user_job_mem=" +
           std::to_string(kUserJobs) + "\nmax_job_mem=" + std::to_string(kAllJobs) + "\n";
  }
  void run_quiet() {
    qv_test::run_check("qvsd_budget_check.py",
                       {"quiet", "127.0.0.1", std::to_string(qvp_), std::to_string(srv_->pid()),
                        dir_.path(), kUser, kPasswd, std::to_string(kUserJobs),
                        std::to_string(kAllJobs)});
  }
};

TEST_F(QuietBudgetDaemon, QuietConnectionsBuffersGiveWayToReadsThatNeedTheirRoom) {
  run_quiet();
}

}  // namespace
