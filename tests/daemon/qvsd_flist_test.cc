// The file-list jobs against a real daemon, driven by tests/daemon/qvsd_flist_check.py (the
// independent Python peer, with diff and rsync as oracles): the request checks and the records'
// edge cases, a copy of part of /usr/share/doc made with the jobs, a user confined to one
// directory with a denied directory inside it, and a user without the write right.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "daemon/qvsd_service_fixture.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::run_capture;
using qv_test::temp_dir;
using qv_test::write_file;

std::string run_flist(int port, const std::string& user, const std::string& pw,
                      const std::string& dir, const char* mode) {
  int st = -1;
  const std::string out =
      run_capture({qv_test::python3(), qv_test::source_path("tests/daemon/qvsd_flist_check.py"),
                   "127.0.0.1", std::to_string(port), user, pw, dir, mode},
                  &st);
  EXPECT_EQ(0, st) << out;
  return out;
}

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
  temp_dir t_, users_;
};

TEST_F(FileListDaemon, CopyOfADocumentationTreeHasNothingLeftToDo) {
  const std::string out = run_flist(qvp_, kUser, kPasswd, t_.path(), "copy");
  EXPECT_NE(std::string::npos, out.find("\ndone")) << out;
}

TEST_F(FileListDaemon, ConfinedUserReachesNothingPastItsRules) {
  const std::string out = run_flist(qvp_, "ruled", "Pw4ruledUser", t_.path(), "rules");
  EXPECT_NE(std::string::npos, out.find("\ndone")) << out;
}

TEST_F(FileListDaemon, UserWithoutTheWriteRightChangesNothing) {
  const std::string out = run_flist(qvp_, "reader", "Rd4lowRights", t_.path(), "reader");
  EXPECT_NE(std::string::npos, out.find("\ndone")) << out;
}

}  // namespace
