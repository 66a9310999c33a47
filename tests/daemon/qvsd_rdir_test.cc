// The directory-listing job against a real daemon, driven by tests/daemon/qvsd_rdir_check.py (the
// independent Python peer with os.lstat/os.listxattr over os.walk, find and md5sum as
// references): both listing styles of a generated tree, rules, hashes, closes in the middle of a
// walk of /usr, the memory of a walk nobody reads; and a user confined by path rules trying to
// list what lies outside its directory, by name or through a folder swapped for a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "daemon/qvsd_check.h"
#include "daemon/qvsd_service_fixture.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::run_check;
using qv_test::temp_dir;

// The daemon's resident memory is measured.
class RdirDaemon : public qv_test::MeasuredDaemon {};

TEST_F(RdirDaemon, BothStylesAgainstTheOracleAndPromptCloses) {
  temp_dir t;
  run_check("qvsd_rdir_check.py", {"plain", "127.0.0.1", std::to_string(qvp_), kUser, kPasswd,
                                   t.path(), std::to_string(srv_->pid())});
}

constexpr const char* kRuledUser = "lister";
constexpr const char* kRuledPw = "Pw4listerUser";

// A user allowed <tmp>/data with <tmp>/data/secret denied; <tmp>/out lies outside, and
// <tmp>/data/lout links to it.
class RdirRuled : public qv_test::ServiceDaemon {
 protected:
  void SetUp() override {
    for (const char* d : {"data", "data/sub", "data/secret", "out"}) {
      ASSERT_EQ(0, mkdir(t.sub(d).c_str(), 0755)) << d;
    }
    for (const char* f : {"data/ok.txt", "data/sub/deep.txt", "data/secret/hidden.txt",
                          "out/outside.txt"}) {
      ASSERT_TRUE(qv_test::write_file(t.sub(f), f));
    }
    ASSERT_EQ(0, symlink("../out", t.sub("data/lout").c_str()));
    ASSERT_TRUE(qv_test::write_file(
        t.sub("users.ini"), std::string("[") + kRuledUser + "]\npasswd=" + kRuledPw +
                                "\npath_allow_rule=" + t.sub("data") + "/\npath_deny_rule=" +
                                t.sub("data/secret") + "/\n"));
    qv_test::ServiceDaemon::SetUp();
  }
  std::string extra_ini() const override { return "user_conf=" + t.sub("users.ini") + "\n"; }
  // The check script in mode as the confined user: it ends with "done" and status 0.
  void expect_check(const char* mode) {
    run_check("qvsd_rdir_check.py",
              {mode, "127.0.0.1", std::to_string(qvp_), kRuledUser, kRuledPw, t.path()});
  }
  temp_dir t;
};

TEST_F(RdirRuled, ListingsNeverLeaveTheAllowedDirectory) { expect_check("ruled"); }

// The confined user's listings with attribute lists (both styles, with and without value hashes)
// of a folder that another thread keeps swapping with a link to a folder outside: no attribute
// of a file outside shows in any of them.
TEST_F(RdirRuled, AttributeListsStayInsideWhileAFolderIsSwappedForALink) { expect_check("swap"); }

}  // namespace
