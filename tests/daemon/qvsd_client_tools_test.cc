// Disk health and shell lines through the client library against a copy of qvsd with a
// stand-in smartctl in its tool folder (it prints its words joined by "|"): each call's words
// reach the tool as the library formats them, a device that would add options never leaves the
// client, and a shell line's output comes back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "daemon/qvsd_client_fixture.h"
#include "daemon/qvsd_program.h"
#include "daemon/qvsd_tool_copy.h"
#include "libblock/internal/bd_test_util.h"
#include "libqvsd_cli/sd_client.h"
#include "support/fs_fixture.h"
#include "support/mdadm_examine.h"

namespace {

using qv_test::instance;
using qv_test::program;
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

// The "raid" command through the shell a running instance offers its main user (the service's
// shell line) and through the console ("-x"): md superblocks created on a project's members are
// what mdadm examines, and both shells show the set they describe.
class RaidShell : public qv_test::ClientServiceDaemon {};


TEST_F(RaidShell, CreateAndShowThroughTheShellsMatchMdadm) {
  temp_dir t;
  std::string list;
  std::vector<std::string> m;
  for (int i = 0; i < 4; i++) {
    m.push_back(t.sub("m" + std::to_string(i) + ".img"));
    ASSERT_TRUE(write_file(m.back(), ""));
    ASSERT_EQ(truncate(m.back().c_str(), 8 << 20), 0);
    list += std::to_string(i) + "=m" + std::to_string(i) + ".img\n";
  }
  const std::string proj = t.sub("set.qvi");
  ASSERT_TRUE(write_file(proj, "[base]\ntype=raid_mdadm\n\n[raid_dlist]\n" + list));
  pl_errp e{};
  qvsd_cli_ctx* c = qvsd_cli_connect_url(client_url(false).c_str(), &e);
  ASSERT_NE(c, nullptr) << e.msg;
  auto line = [&](const std::string& cmd) {
    std::vector<char> out(65536);
    const int n = qvsd_cli_run_shell_cmd(c, cmd.c_str(), out.data(), out.size());
    EXPECT_GE(n, 0) << cmd << ": " << e.msg;
    return std::string(out.data(), static_cast<size_t>(std::max(n, 0)));
  };
  const std::string made = line("raid -m create_mdadm -p 1.2|raid5_ls|64K " + proj);
  EXPECT_EQ(made.rfind("RESULT\n0\tOK\n", 0), 0u) << made;
  const std::string set_line = "\nRAID_INFO\nmdadm_1.2\traid5_ls\t128\t4\t21M\n";
  EXPECT_NE(made.find(set_line), std::string::npos) << made;
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(m[i]);
    int st = -1;
    const std::string out = qv_test::run_capture({"mdadm", "--examine", m[i]}, &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(qv_test::md_examined(out, "Raid Level"), "raid5");
    EXPECT_EQ(qv_test::md_examined(out, "Raid Devices"), "4");
    EXPECT_EQ(qv_test::md_examined(out, "Chunk Size"), "64K");
    EXPECT_EQ(qv_test::md_examined(out, "Layout"), "left-symmetric");
    EXPECT_EQ(qv_test::md_examined(out, "Data Offset"), "2048 sectors");
    EXPECT_EQ(qv_test::md_examined(out, "Device Role"), "Active device " + std::to_string(i));
  }
  const std::string shown = line("raid -m show_info " + proj);
  EXPECT_EQ(shown.rfind("RESULT\n0\tOK\n" + set_line.substr(0, set_line.size()), 0), 0u)
      << shown;
  EXPECT_EQ(line("raid -h").rfind("Usage: raid [options] <url>", 0), 0u);
  EXPECT_EQ(qvsd_cli_exit(c), 0);
  // The console of a program started with "-x" runs it too (its output with CR LF line ends).
  program p({qv_test::qvsd_path(), "-q", "-x", "raid -m show_info " + proj});
  const qv_test::run_result r = p.finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("RESULT\r\n0\tOK\r\n\r\nRAID_INFO\r\nmdadm_1.2\traid5_ls\t128\t4\t21M"), 0u)
      << r.out;
}

}  // namespace
