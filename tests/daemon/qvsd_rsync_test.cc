// Delta transfers against a real daemon, driven by tests/daemon/qvsd_rsync_check.py (the
// independent Python peer with rdiff as the oracle): signatures byte-identical to rdiff's, deltas
// that rdiff applies, rdiff's deltas applied by the patch job with times and mode, aborts that
// leave the target, the directory and the daemon's descriptors as they were, a bundle shared by
// two connections, and a user confined to one directory trying to read or patch outside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "daemon/qvsd_check.h"
#include "daemon/qvsd_service_fixture.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::temp_dir;
using qv_test::write_file;

// <t>/d is the directory of "ruled" (write right) and "reader" (none); <t>/out lies outside,
// reached from d by the links d/l and d/swfl.
class RsyncDaemon : public qv_test::ServiceDaemon {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, mkdir(t_.sub("d").c_str(), 0755));
    ASSERT_EQ(0, mkdir(t_.sub("out").c_str(), 0755));
    ASSERT_TRUE(write_file(t_.sub("out/secret.txt"), "SECRET"));
    ASSERT_EQ(0, symlink("../out", t_.sub("d/l").c_str()));
    ASSERT_EQ(0, symlink("../out/secret.txt", t_.sub("d/swfl").c_str()));
    const std::string allow = "path_allow_rule=" + t_.sub("d") + "/\n";
    ASSERT_TRUE(write_file(users_.sub("users.ini"),
                           "[ruled]\npasswd=Pw4ruledUser\nwrite_enable=1\n" + allow +
                               "[reader]\npasswd=Rd4lowRights\nwrite_enable=no\n" + allow));
    ServiceDaemon::SetUp();
  }
  std::string extra_ini() const override {
    return "user_conf=" + users_.sub("users.ini") + "\n";
  }
  temp_dir t_, users_;
};

TEST_F(RsyncDaemon, TransfersMatchRdiffAndStayInsideTheRules) {
  qv_test::run_check("qvsd_rsync_check.py",
                     {"127.0.0.1", std::to_string(qvp_), std::to_string(srv_->pid()), t_.path(),
                      qv_test::kUser, qv_test::kPasswd});
}

}  // namespace
