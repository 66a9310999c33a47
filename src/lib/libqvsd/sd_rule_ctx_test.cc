// The path checks of one connection on real directories: the connection's own directory and
// rights decide, the open forms pick read or write, and the path handed back is the one to open.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>

#include "libpal/os/os_flags.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_rule.h"
#include "libqvsd/sd_srv.h"
#include "support/fs_fixture.h"

namespace {

// A connection of a user allowed only <tmp>/data/ (no write right), working in <tmp>/data, with
// a link <tmp>/data/l -> <tmp>/etc.
class SdRuleCtx : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), buf), nullptr);
    root = buf;
    data = root + "/data";
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/etc").c_str(), 0755), 0);
    ASSERT_TRUE(qv_test::write_file(root + "/etc/passwd", "x"));
    ASSERT_TRUE(qv_test::write_file(data + "/f", "x"));
    ASSERT_EQ(symlink((root + "/etc").c_str(), (data + "/l").c_str()), 0);
    qvsd_conf_init(&conf);
    rights.rules = sd_rule_set_new((data + "/").c_str(), "");
    ctx->conf = &conf;
    ctx->rights = &rights;
    snprintf(ctx->cwd, sizeof ctx->cwd, "%s/", data.c_str());
  }
  void TearDown() override {
    sd_rule_set_free(rights.rules);
    qvsd_conf_free(&conf);
  }
  qv_test::temp_dir dir;
  std::string root, data;
  qvsd_conf conf;
  sd_user_rights rights{};
  std::unique_ptr<srv_ctx> ctx = std::make_unique<srv_ctx>();
};

TEST_F(SdRuleCtx, OpenFormsPickTheCheckAndHandBackTheResolvedPath) {
  constexpr uint32_t kRead = 0x80000000u;  // CreateFile-style read access
  constexpr uint32_t kWrite = 0x40000000u;
  struct Case {
    const char* name;
    int form;  // 0 rule check (read), 1 open flags, 2 CreateFile-style open
    std::string path;
    uint32_t a, b;  // open flags; or access and disposition
    int want;
    int code;             // refusals
    std::string opened;  // allowed: the path handed back
  } cases[] = {
      {"relative to the connection's directory", 0, "./f", 0, 0, 1, 0, data + "/f"},
      {"read-only open", 1, "f", OS_PF_RO, 0, 1, 0, data + "/f"},
      {"open through a link out of the tree", 1, "l/passwd", OS_PF_RO, 0, 0, -10, ""},
      {"read-write open needs the write right", 1, "f", OS_PF_RW, 0, 0, -113, ""},
      {"create needs the write right", 1, "g", OS_PF_RO | OS_PF_CREAT, 0, 0, -113, ""},
      {"uncleaned name under rules", 1, data + "/f", OS_PF_RO | OS_PF_NAME_NO_FMT, 0, 0, -10, ""},
      {"CreateFile read of an existing file", 2, "f", kRead, 3, 1, 0, data + "/f"},
      {"CreateFile create-always", 2, "f", kRead, 2, 0, -113, ""},
      {"CreateFile write access", 2, "f", kWrite, 3, 0, -113, ""},
      {"CreateFile through a link", 2, "l/passwd", kRead, 3, 0, -10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char out[PATH_MAX] = "";
    pl_errp errp{};
    errp.code = -5;  // a left-over error is cleared by every check
    int r = 0;
    if (c.form == 0) {
      r = check_rule_allowed_2(ctx.get(), c.path.c_str(), SD_CHK_READ, out, sizeof out, &errp);
    } else if (c.form == 1) {
      r = check_open_allowed(ctx.get(), c.path.c_str(), c.a, out, sizeof out, &errp);
    } else {
      r = check_wopen_allowed(ctx.get(), c.path.c_str(), c.a, c.b, 0, out, sizeof out, &errp);
    }
    EXPECT_EQ(c.want, r);
    EXPECT_EQ(c.code, errp.code) << errp_get_msg(&errp);
    if (c.want) {
      EXPECT_EQ(c.opened, out);
    }
  }
  // With the write right the same writing opens pass, and delete-on-close counts as writing.
  rights.write_enable = 1;
  char out[PATH_MAX] = "";
  pl_errp errp{};
  EXPECT_EQ(1, check_open_allowed(ctx.get(), "f", OS_PF_RW, out, sizeof out, &errp));
  EXPECT_EQ(data + "/f", out);
  conf.readonly = 1;
  EXPECT_EQ(0, check_wopen_allowed(ctx.get(), "f", kRead, 3, 0x04000000u, out, sizeof out, &errp));
  EXPECT_EQ(-113, errp.code);
}

// Another connection's directory is its own: the same relative name resolves elsewhere.
TEST_F(SdRuleCtx, EachConnectionResolvesAgainstItsOwnDirectory) {
  snprintf(ctx->cwd, sizeof ctx->cwd, "%s/etc/", root.c_str());
  char out[PATH_MAX] = "";
  pl_errp errp{};
  EXPECT_EQ(0, check_open_allowed(ctx.get(), "passwd", OS_PF_RO, out, sizeof out, &errp));
  EXPECT_EQ(-10, errp.code);
  ctx->rights = nullptr;  // not logged in: nothing opens
  const std::string f = data + "/f";
  EXPECT_EQ(0, check_open_allowed(ctx.get(), f.c_str(), OS_PF_RO, out, sizeof out, &errp));
  EXPECT_EQ(-10, errp.code);
}

// The rights of the connection: which check each switch governs, the status and text of a
// refusal, which forms clear a left-over error first, and the rule check's use of the
// connection's own record.
TEST_F(SdRuleCtx, RightsChecksOfTheConnection) {
  enum { kWrite, kWrite2, kLsblk, kShell };
  struct Case {
    const char* name;
    int check;
    bool readonly, write, lsblk, shell, logged_in;
    int want, code;
    const char* text;
  } cases[] = {
      {"write allowed", kWrite, false, true, false, false, true, 1, 0, ""},
      {"write without the right", kWrite, false, false, true, true, true, 0, -113,
       "Permission denied (blocked by config)"},
      {"read-only service beats the right", kWrite, true, true, true, true, true, 0, -113,
       "qvsd config is in read-only mode"},
      {"write, record form", kWrite2, false, false, false, false, true, 0, -113,
       "Permission denied (blocked by config)"},
      {"write, record form, read-only", kWrite2, true, true, false, false, true, 0, -113,
       "qvsd config is in read-only mode"},
      {"lsblk allowed", kLsblk, true, false, true, false, true, 1, 0, ""},
      {"lsblk refused", kLsblk, false, true, false, true, true, 0, -10,
       "Permission denied (blocked by config)"},
      {"shell allowed", kShell, true, false, false, true, true, 1, 0, ""},
      {"shell refused", kShell, false, true, true, false, true, 0, -10,
       "Permission denied (blocked by config)"},
      {"write before login", kWrite, false, true, true, true, false, 0, -113,
       "Permission denied (blocked by config)"},
      {"lsblk before login", kLsblk, false, true, true, true, false, 0, -10,
       "Permission denied (blocked by config)"},
      {"shell before login", kShell, false, true, true, true, false, 0, -10,
       "Permission denied (blocked by config)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conf.readonly = c.readonly ? 1 : 0;
    rights.write_enable = c.write ? 1 : 0;
    rights.lsblk_enable = c.lsblk ? 1 : 0;
    rights.shell_enable = c.shell ? 1 : 0;
    ctx->rights = c.logged_in ? &rights : nullptr;
    ERRP_SET(&ctx->errp, -5, "left over");
    pl_errp own{};
    ERRP_SET(&own, -5, "left over");
    int r = 0;
    const pl_errp* e = &ctx->errp;
    switch (c.check) {
      case kWrite: r = check_write_allowed(ctx.get()); break;
      case kWrite2: r = check_write_allowed_2(ctx.get(), &own); e = &own; break;
      case kLsblk: r = check_lsblk_allowed(ctx.get()); break;
      default: r = check_shell_allowed(ctx.get()); break;
    }
    EXPECT_EQ(c.want, r);
    if (c.want) {
      // Allowed: the connection's forms leave a clean record; the record form touches nothing.
      EXPECT_EQ(c.check == kWrite2 ? -5 : 0, e->code);
    } else {
      EXPECT_EQ(c.code, e->code);
      EXPECT_STREQ(c.text, e->msg);
    }
  }
  // The rule check reports into the connection's record, clearing what was there.
  ctx->rights = &rights;
  conf.readonly = 0;
  char out[PATH_MAX] = "";
  ERRP_SET(&ctx->errp, -5, "left over");
  EXPECT_EQ(1, check_rule_allowed(ctx.get(), "f", SD_CHK_READ, out, sizeof out));
  EXPECT_EQ(0, ctx->errp.code);
  EXPECT_EQ(data + "/f", out);
  EXPECT_EQ(0, check_rule_allowed(ctx.get(), "../etc/passwd", SD_CHK_READ, out, sizeof out));
  EXPECT_EQ(-10, ctx->errp.code);
  EXPECT_STREQ("Permission denied (blocked by rule)", ctx->errp.msg);
  rights.write_enable = 0;
  EXPECT_EQ(0, check_rule_allowed(ctx.get(), "f", SD_CHK_READ | SD_CHK_WRITE, out, sizeof out));
  EXPECT_EQ(-113, ctx->errp.code);
}

}  // namespace
