// What one user's open handles, jobs and sessions can make a real daemon hold of descriptors,
// driven from outside by tests/daemon/qvsd_handle_caps_check.py. The daemon starts with a small
// descriptor limit (soft 64, hard 512), which it raises to the hard limit; the caps derive from
// it. A user held to path rules opens its own file over and over on several connections: its
// opens end at its connection's and then its own cap with -106 and a text naming the key, while
// another user and the main user go on opening, and everything comes back when its connections
// close. Every route that holds descriptors counts (the open variants, block-device and
// directory opens, the listing, file-list and delta-transfer jobs, a remote shell), users with
// rules together leave the main user its quarter, and the main user ends at the daemon's cap.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "daemon/qvsd_check.h"
#include "daemon/qvsd_service_fixture.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::temp_dir;

// The limits the daemon starts with: it raises the soft one to the hard one.
constexpr rlim_t kSoft = 64;
constexpr rlim_t kHard = 512;

// The users "ruled", "other" and "third", confined to dir_, and an instance with max_clients 64
// (a reserve of 64 + 4 x 64 = 320 descriptors: every client together may hold 192) that starts
// with the small limit.
class HandleCaps : public qv_test::ServiceDaemon {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qv_test::write_confined_users(users_.sub("users.ini"), dir_.path()));
    qvp_ = qv_test::free_port();
    const rlimit nofile{kSoft, kHard};
    srv_ = std::make_unique<qv_test::instance>(crt(), key(), qvp_, 0, std::vector<std::string>{},
                                               extra_ini(), "verb", &nofile);
    ASSERT_TRUE(srv_->wait_ready()) << srv_->output();
  }
  std::string extra_ini() const override {
    return "write_enable=1\nmax_clients=64\nmax_user_clients=12\nuser_conf=" +
           users_.sub("users.ini") + "\n" + caps();
  }
  virtual std::string caps() const { return ""; }

  void run(const std::string& mode) {
    qv_test::run_check("qvsd_handle_caps_check.py",
                       {mode, "127.0.0.1", std::to_string(qvp_), std::to_string(srv_->pid()),
                        dir_.path(), kUser, kPasswd});
  }

  temp_dir users_;
  temp_dir dir_;
};

// Caps set in the file: a connection 5, a user 20, every client 60 (users with rules 45).
class HandleCapsSet : public HandleCaps {
 protected:
  std::string caps() const override {
    return "max_conn_handles=5\nmax_user_handles=20\nmax_handles=60\n";
  }
};

// The soft and hard limits on open files of the process pid, from its /proc/PID/limits line
// "Max open files  SOFT  HARD  files"; false when there is no such line.
bool open_files_limits(pid_t pid, unsigned long* soft, unsigned long* hard) {
  const std::string limits = qv_test::read_file("/proc/" + std::to_string(pid) + "/limits");
  const size_t at = limits.find("Max open files");
  return at != std::string::npos &&
         sscanf(limits.c_str() + at, "Max open files %lu %lu", soft, hard) == 2;
}

TEST_F(HandleCaps, TheDaemonRunsAtItsHardDescriptorLimit) {
  unsigned long soft = 0, hard = 0;
  ASSERT_TRUE(open_files_limits(srv_->pid(), &soft, &hard));
  EXPECT_EQ(kHard, hard);
  EXPECT_EQ(kHard, soft);
}

TEST_F(HandleCaps, OneUsersOpensEndAtItsOwnCapsWhileOthersOpen) {
  run("defaults");
}

TEST_F(HandleCapsSet, EveryRouteCountsAndTheMainUserKeepsItsQuarter) {
  run("routes");
}

}  // namespace
