// The file-list jobs against a real daemon, driven by tests/daemon/qvsd_flist_check.py (the
// independent Python peer, with diff and rsync as oracles): the request checks and the records'
// edge cases, a copy of part of /usr/share/doc made with the jobs, a user confined to one
// directory with a denied directory inside it, and a user without the write right.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "daemon/qvsd_check.h"
#include "daemon/qvsd_service_fixture.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::temp_dir;
using qv_test::write_file;

class FileListDaemon : public qv_test::ServiceDaemon {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, mkdir(t_.sub("data").c_str(), 0755));
    ASSERT_TRUE(write_file(users_.sub("users.ini"),
                           "[ruled]\npasswd=Pw4ruledUser\nwrite_enable=1\npath_allow_rule=" +
                               t_.sub("data") + "/\npath_deny_rule=" + t_.sub("data/secret") +
                               "/\n[reader]\npasswd=Rd4lowRights\nwrite_enable=no\n"));
    ServiceDaemon::SetUp();
  }
  std::string extra_ini() const override {
    return "user_conf=" + users_.sub("users.ini") + "\n";
  }
  // The check script in mode as user.
  void run(const std::string& user, const std::string& pw, const char* mode) {
    qv_test::run_check("qvsd_flist_check.py",
                       {"127.0.0.1", std::to_string(qvp_), user, pw, t_.path(), mode});
  }
  temp_dir t_, users_;
};

TEST_F(FileListDaemon, CopyOfADocumentationTreeHasNothingLeftToDo) { run(kUser, kPasswd, "copy"); }

TEST_F(FileListDaemon, ConfinedUserReachesNothingPastItsRules) {
  run("ruled", "Pw4ruledUser", "rules");
}

TEST_F(FileListDaemon, UserWithoutTheWriteRightChangesNothing) {
  run("reader", "Rd4lowRights", "reader");
}

}  // namespace
