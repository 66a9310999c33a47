// The fixture of the tests of the daemon's outside tools: a copy of this build's qvsd in a folder
// of its own with a stand-in smartctl in its tool folder, run as one instance on a free plain
// port and stopped with SIGTERM at the end of each test, which must give exit status 0.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/qvsd_service_fixture.h"
#include "support/test_env.h"

namespace qv_test {

class ToolCopyDaemon : public ::testing::Test {
 protected:
  // Copies qvsd with smartctl_script as its smartctl and starts the copy with the extra lines of
  // its [qvsd] section. Called from SetUp; a fatal failure leaves srv_ empty or not ready.
  void start_copy(const std::string& smartctl_script, const std::string& extra_ini = "") {
    const std::string dir = bin_.sub("src/opt/qvsd");
    for (const char* d : {"src", "src/opt", "src/opt/qvsd", "src/opt/qvsd/tool",
                          "src/opt/qvsd/tool/smartctl"}) {
      ASSERT_EQ(0, mkdir(bin_.sub(d).c_str(), 0755));
    }
    int st = -1;
    (void)run_capture({"cp", qvsd_path(), dir + "/qvsd"}, &st);
    ASSERT_EQ(0, st);
    const std::string tool = dir + "/tool/smartctl/smartctl";
    ASSERT_TRUE(write_file(tool, smartctl_script));
    ASSERT_EQ(0, chmod(tool.c_str(), 0755));
    // The instance starts the copy: qvsd_path() follows QV_BINARY_DIR.
    {
      const env_scope copy("QV_BINARY_DIR", bin_.path());
      port_ = free_port();
      srv_ = std::make_unique<instance>("", "", port_, 0, std::vector<std::string>{}, extra_ini);
    }
    ASSERT_TRUE(srv_->wait_ready()) << srv_->output();
  }
  void TearDown() override { stop_checked(srv_.get()); }

  temp_dir bin_;
  int port_ = 0;
  std::unique_ptr<instance> srv_;
};

}  // namespace qv_test
