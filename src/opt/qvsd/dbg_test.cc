// The service's debug items through the shell as an operator reaches them: the tracing switch is
// the configuration record's own, the configuration view shows it, the test functions run (the
// disk-health tool from the working directory), the connection view lists the contexts with
// their open files, and "exit" runs the installed hook.
#include "dbg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "libpal/os/os_flags.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_handle.h"
#include "libqvsd/sd_srv.h"
#include "libsh/libsh.h"
#include "libsmctl/smctl.h"
#include "support/fs_fixture.h"
#include "support/wait_until.h"

namespace {

int g_exits = 0;
void count_exit() { ++g_exits; }

std::string run(const char* line, int* status = nullptr) {
  char out[16384] = {};
  const int r = libsh_exec_cmd(line, out, sizeof(out));
  if (status != nullptr) *status = r;
  return out;
}

TEST(QvsdDebugItems, RegisteredItemsActOnTheService) {
  ASSERT_EQ(0, libsh_init("qvsd>"));
  ASSERT_EQ(0, qvsd_dbg_init(count_exit));
  qvsd_conf* c = qvsd_conf_get();
  qvsd_conf_init(c);

  for (const int v : {1, 0}) {
    SCOPED_TRACE(v);
    int st = -1;
    (void)run(("set log.ftrace " + std::to_string(v)).c_str(), &st);
    EXPECT_EQ(0, st);
    EXPECT_EQ(v, c->trace_file_access_enable);
    EXPECT_NE(std::string::npos,
              run("show config").find("trace_file_access=" + std::to_string(v) + "\n"));
  }

  int st = -1;
  (void)run("call tcrc32c", &st);
  EXPECT_EQ(0, st);

  // "smctl" runs the smartctl resolved at start, never one of the working directory.
  qv_test::temp_dir t;
  ASSERT_TRUE(qv_test::write_file(t.sub("smartctl"), "#!/bin/sh\n[ \"$1\" = -v ] && exit 3\n"));
  ASSERT_EQ(0, chmod(t.sub("smartctl").c_str(), 0700));
  char here[4096];
  ASSERT_NE(nullptr, getcwd(here, sizeof(here)));
  ASSERT_EQ(0, chdir(t.path().c_str()));
  ASSERT_EQ(0, smctl_init_dirs("", "."));
  (void)run("call smctl", &st);
  EXPECT_EQ(-1, st);
  ASSERT_EQ(1, smctl_init_dirs((t.path() + "/").c_str(), ""));
  (void)run("call smctl", &st);
  ASSERT_EQ(0, chdir(here));
  smctl_exit();
  EXPECT_EQ(3, st);

  // The connection view and its alias list each context with its open files.
  ASSERT_EQ(0, ctx_init());
  srv_ctx* ctx = malloc_ctx();
  ASSERT_NE(nullptr, ctx);
  snprintf(ctx->ip, sizeof(ctx->ip), "%s", "127.0.0.9");
  pl_errp e{};
  ASSERT_NE(nullptr, vf_open(ctx, t.sub("smartctl").c_str(), OS_PF_RO, 0, &e));
  const std::string view = "ctx[0].ip=[127.0.0.9]\nctx[0][0].file=[" + t.sub("smartctl") + "]\n";
  for (const char* line : {"show ctx", "st"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(view, run(line, &st));
    EXPECT_EQ(0, st);
  }
  ASSERT_EQ(0, ctx_exit());
  EXPECT_EQ("", run("st"));

  // The host block-device view and its alias give the same listing. Other tests attach and
  // detach loop devices meanwhile, so the alias is held against the view read just before and
  // just after it, until the host's devices stood still over the three readings.
  std::string blocks, alias;
  EXPECT_TRUE(qv_test::wait_until([&] {
    blocks = run("show block", &st);
    alias = run("sb");
    return st == 0 && blocks == alias && run("show block") == alias;
  })) << "show block:\n" << blocks << "sb:\n" << alias;

  (void)run("exit");
  EXPECT_EQ(1, g_exits);
  EXPECT_EQ(0, libsh_exit());
}

}  // namespace
