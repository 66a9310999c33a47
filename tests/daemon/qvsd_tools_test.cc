// The disk-health tool and the shell line of "ioctl2" against a real daemon, driven by
// tests/daemon/qvsd_tools_check.py: a stand-in smartctl beside a copy of the daemon (words,
// refusals, a program planted in the client's working directory), the host's smartctl on a loop
// device compared byte for byte, and the rights of users who may not use them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "daemon/qvsd_check.h"
#include "daemon/qvsd_service_fixture.h"
#include "daemon/qvsd_tool_copy.h"
#include "libblock/internal/bd_test_util.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::instance;
using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::run_check;
using qv_test::temp_dir;
using qv_test::write_file;

// A loop device over a small image: a device of the host listing.
class ToolsDevice {
 protected:
  void make_device() {
    ASSERT_TRUE(write_file(img_.sub("disk.img"), std::string(1 << 20, '\0')));
    loop_ = std::make_unique<bd_test::loop_dev>(img_.sub("disk.img"), 512);
  }
  temp_dir img_;
  std::unique_ptr<bd_test::loop_dev> loop_;
};

// A copy of qvsd with a stand-in smartctl in its tool folder, and users without the rights.
class ToolsDaemon : public qv_test::ToolCopyDaemon, public ToolsDevice {
 protected:
  void SetUp() override {
    make_device();
    if (!loop_->ok()) GTEST_SKIP() << "no loop device: " << loop_->reason();
    ASSERT_TRUE(write_file(
        users_.sub("users.ini"),
        "[plain]\npasswd=Pw4plainUser\n"
        "[ruled]\npasswd=Pw4ruledUser\nlsblk_enable=1\nshell_enable=1\npath_allow_rule=" +
            work_.path() + "/\n"));
    start_copy("#!/bin/sh\necho run >> " + work_.sub("note") + "\nprintf '%s|' \"$@\"\n",
               "user_conf=" + users_.sub("users.ini") + "\n");
  }
  std::vector<std::string> login(const std::string& mode, const std::string& user,
                                 const std::string& pw) const {
    return {mode, "127.0.0.1", std::to_string(port_), user, pw};
  }
  temp_dir work_, users_;
};

TEST_F(ToolsDaemon, SmartctlRunsTheResolvedToolWithAllowedWords) {
  std::vector<std::string> args = login("stub", kUser, kPasswd);
  ASSERT_EQ(0, mkdir(work_.sub("plant").c_str(), 0755));
  args.insert(args.end(), {loop_->path(), work_.sub("note"), work_.sub("plant")});
  run_check("qvsd_tools_check.py", args);
}

TEST_F(ToolsDaemon, UsersWithoutTheRightsAreRefused) {
  const std::string note = work_.sub("note");
  for (const auto& [user, pw] : {std::pair<std::string, std::string>{"plain", "Pw4plainUser"},
                                 {"ruled", "Pw4ruledUser"}}) {
    SCOPED_TRACE(user);
    // plain has neither right; ruled has both, but its rules do not reach the device and the
    // shell is the main user's alone.
    std::vector<std::string> args = login("refused", user, pw);
    args.insert(args.end(), {loop_->path(), "-10", "-10"});
    run_check("qvsd_tools_check.py", args);
  }
  EXPECT_FALSE(qv_test::exists_nofollow(note)) << "the tool ran for a refused user";
}

TEST_F(ToolsDaemon, ShellLinesOfTheMainUser) {
  std::vector<std::string> args = login("shell", kUser, kPasswd);
  args.push_back(srv_->log());
  run_check("qvsd_tools_check.py", args);
}

// The host's smartctl, found on the search path by an instance with nothing beside it.
class RealSmartctl : public qv_test::ServiceDaemon, public ToolsDevice {};

TEST_F(RealSmartctl, OutputIsTheToolsOwn) {
  make_device();
  if (!loop_->ok()) GTEST_SKIP() << "no loop device: " << loop_->reason();
  run_check("qvsd_tools_check.py",
            {"real", "127.0.0.1", std::to_string(qvp_), kUser, kPasswd, loop_->path()});
}

}  // namespace
