// Disk health and shell lines through the client library against a copy of qvsd with a
// stand-in smartctl in its tool folder (it prints its words joined by "|"): each call's words
// reach the tool as the library formats them, a device that would add options never leaves the
// client, and a shell line's output comes back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "daemon/qvsd_tool_copy.h"
#include "libblock/internal/bd_test_util.h"
#include "libqvsd_cli/sd_client.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::instance;
using qv_test::temp_dir;
using qv_test::write_file;

class ClientTools : public qv_test::ToolCopyDaemon {
 protected:
  void SetUp() override {
    ASSERT_TRUE(write_file(img_.sub("disk.img"), std::string(1 << 20, '\0')));
    loop_ = std::make_unique<bd_test::loop_dev>(img_.sub("disk.img"), 512);
    if (!loop_->ok()) GTEST_SKIP() << "no loop device: " << loop_->reason();
    start_copy("#!/bin/sh\nprintf '%s|' \"$@\"\n");
    if (HasFatalFailure()) return;
    ASSERT_EQ(qvsd_cli_init(), 0);
    const std::string url = std::string("qvp://") + qv_test::kUser + ":" + qv_test::kPasswd +
                            "@127.0.0.1:" + std::to_string(port_) + "/";
    c_ = qvsd_cli_connect_url(url.c_str(), &err_);
    ASSERT_NE(c_, nullptr) << err_.msg;
  }
  void TearDown() override {
    if (c_ != nullptr) {
      EXPECT_EQ(qvsd_cli_exit(c_), 0);
    }
    ToolCopyDaemon::TearDown();
  }
  temp_dir img_;
  std::unique_ptr<bd_test::loop_dev> loop_;
  qvsd_cli_ctx* c_ = nullptr;
  pl_errp err_{};
};

TEST_F(ClientTools, DiskHealthWordsReachTheTool) {
  const std::string dev = loop_->path();
  char out[4096];
  ASSERT_GE(qvsd_cli_smart_scan(c_, out, sizeof out), 0) << err_.msg;
  EXPECT_STREQ(out, "--scan|");
  ASSERT_GE(qvsd_cli_smart_info(c_, dev.c_str(), out, sizeof out), 0) << err_.msg;
  EXPECT_EQ(std::string(out), "--smart=on|-j|-a|" + dev + "|");
  ASSERT_GE(qvsd_cli_smart_test(c_, dev.c_str(), "short", out, sizeof out), 0) << err_.msg;
  EXPECT_EQ(std::string(out), "-t|force|-t|short|" + dev + "|");
  ASSERT_GE(qvsd_cli_smart_abort(c_, dev.c_str(), out, sizeof out), 0) << err_.msg;
  EXPECT_EQ(std::string(out), "-X|" + dev + "|");
  // A device text that would add options is refused here.
  EXPECT_EQ(qvsd_cli_smart_info(c_, ("-d sat " + dev).c_str(), out, sizeof out), -1);
  EXPECT_EQ(err_.code, -2);
}

TEST_F(ClientTools, ShellLineOutputComesBack) {
  char out[4096];
  const int n = qvsd_cli_run_shell_cmd(c_, "echo hello", out, sizeof out);
  ASSERT_GE(n, 0) << err_.msg;
  EXPECT_NE(std::string(out, static_cast<size_t>(n)).find("hello"), std::string::npos) << out;
}

}  // namespace
