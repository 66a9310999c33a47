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

#include "daemon/qvsd_service_fixture.h"
#include "libblock/internal/bd_test_util.h"
#include "libqvsd_cli/sd_client.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::instance;
using qv_test::temp_dir;
using qv_test::write_file;

class ClientTools : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(write_file(img_.sub("disk.img"), std::string(1 << 20, '\0')));
    loop_ = std::make_unique<bd_test::loop_dev>(img_.sub("disk.img"), 512);
    if (!loop_->ok()) GTEST_SKIP() << "no loop device: " << loop_->reason();
    const std::string dir = bin_.sub("src/opt/qvsd");
    for (const char* d : {"src", "src/opt", "src/opt/qvsd", "src/opt/qvsd/tool",
                          "src/opt/qvsd/tool/smartctl"}) {
      ASSERT_EQ(0, mkdir(bin_.sub(d).c_str(), 0755));
    }
    int st = -1;
    (void)qv_test::run_capture({"cp", qv_test::qvsd_path(), dir + "/qvsd"}, &st);
    ASSERT_EQ(0, st);
    const std::string tool = dir + "/tool/smartctl/smartctl";
    ASSERT_TRUE(write_file(tool, "#!/bin/sh\nprintf '%s|' \"$@\"\n"));
    ASSERT_EQ(0, chmod(tool.c_str(), 0755));
    const char* was = getenv("QV_BINARY_DIR");
    const std::string keep = was != nullptr ? was : "";
    setenv("QV_BINARY_DIR", bin_.path().c_str(), 1);
    port_ = qv_test::free_port();
    srv_ = std::make_unique<instance>("", "", port_, 0);
    if (was != nullptr) {
      setenv("QV_BINARY_DIR", keep.c_str(), 1);
    } else {
      unsetenv("QV_BINARY_DIR");
    }
    ASSERT_TRUE(srv_->wait_ready()) << srv_->output();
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
    if (srv_ == nullptr) return;
    const qv_test::run_result r = srv_->stop();
    EXPECT_EQ(0, r.exit_code) << "signal " << r.signo;
    if (HasFailure()) std::cerr << srv_->output();
  }
  temp_dir bin_, img_;
  std::unique_ptr<bd_test::loop_dev> loop_;
  int port_ = 0;
  std::unique_ptr<instance> srv_;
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
