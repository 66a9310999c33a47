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

}  // namespace
