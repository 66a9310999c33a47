// What one logged-in user can hold of a real qvsd instance, driven from outside by
// tests/daemon/qvsd_caps_check.py: a user at its cap of connections gets a login reply that says
// so (not silence), users together leave the places of logins free so that the main user still
// logs in, kept contexts are capped per user and keep their places after their connections end,
// also a kept context whose connection logs in again as another user; with the default caps of a
// default max_clients one user holds a quarter of the users' room and another logs in beside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/qvsd_check.h"
#include "daemon/qvsd_service_fixture.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::temp_dir;
using qv_test::write_file;

// Two users held to path rules, and the caps of the instance (none: the defaults).
class UserCaps : public qv_test::ServiceDaemon {
 protected:
  void SetUp() override {
    ASSERT_TRUE(write_file(users_.sub("users.ini"),
                           "[ruled]\npasswd=Pw4ruledUser\npath_allow_rule=" + users_.path() +
                               "/\n[other]\npasswd=Pw4otherUser\npath_allow_rule=" +
                               users_.path() + "/\n"));
    ServiceDaemon::SetUp();
  }
  std::string extra_ini() const override {
    return caps() + "user_conf=" + users_.sub("users.ini") + "\n";
  }
  virtual std::string caps() const { return "max_clients=16\nmax_user_clients=6\nmax_user_kept=2\n"; }
  void run(const std::string& which) {
    qv_test::run_check("qvsd_caps_check.py",
                       {"127.0.0.1", std::to_string(qvp_), kUser, kPasswd, which});
  }
  temp_dir users_;
};

class UserCapsByDefault : public UserCaps {
 protected:
  std::string caps() const override { return ""; }
};

TEST_F(UserCaps, AUserAtItsCapsIsToldAndTheMainUserStillLogsIn) { run("caps"); }

TEST_F(UserCaps, AKeptContextLoggedInAsAnotherUserCountsForIt) { run("kept_moves"); }

TEST_F(UserCapsByDefault, AQuarterOfTheUsersRoomAndEightKeptContexts) { run("defaults"); }

}  // namespace
