// Path rules and rights on real directories and links: what a user with rules may open, and the
// path handed back for the open.
#include "libqvsd/sd_rule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>

#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libqvsd/sd_conf.h"
#include "support/fs_fixture.h"

namespace {

struct rule_set_deleter {
  void operator()(sd_rule_set* s) const { sd_rule_set_free(s); }
};
using rule_set_ptr = std::unique_ptr<sd_rule_set, rule_set_deleter>;

TEST(SdRule, BuildingTheLists) {
  rule_set_ptr s(sd_rule_set_new(" \\data\\sub\\ ,*.txt,*.txt,,/data/sub//", "/secret/, *.key"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->dir.include, (std::vector<std::string>{"/data/sub"}));
  EXPECT_EQ(s->file.include, (std::vector<std::string>{"*.txt"}));
  EXPECT_EQ(s->dir.exclude, (std::vector<std::string>{"/secret"}));
  EXPECT_EQ(s->file.exclude, (std::vector<std::string>{"*.key"}));
  EXPECT_EQ(s->file.mode, 3u);
  EXPECT_EQ(s->dir.mode, 3u);
  rule_set_ptr none(sd_rule_set_new("", ""));
  EXPECT_EQ(none->file.mode, 0u);
  EXPECT_EQ(none->dir.mode, 0u);
}

// A user allowed only <tmp>/data/, with a link <tmp>/data/l -> <tmp>/etc.
class SdRulePath : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), buf), nullptr);
    root = buf;
    ASSERT_EQ(mkdir((root + "/data").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/data2").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/etc").c_str(), 0755), 0);
    ASSERT_TRUE(qv_test::write_file(root + "/etc/passwd", "x"));
    ASSERT_TRUE(qv_test::write_file(root + "/data/f", "x"));
    ASSERT_EQ(symlink((root + "/etc").c_str(), (root + "/data/l").c_str()), 0);
    ASSERT_EQ(symlink((root + "/etc/none").c_str(), (root + "/data/dangling").c_str()), 0);
    qvsd_conf_init(&conf);
    rights.rules = sd_rule_set_new((root + "/data/").c_str(), "");
    rights.write_enable = 1;
  }
  void TearDown() override {
    sd_rule_set_free(rights.rules);
    qvsd_conf_free(&conf);
  }
  int check(const std::string& path, int flags, const std::string& cwd, std::string* out) {
    char buf[PATH_MAX] = "";
    errp_clear(&errp);
    const int r = sd_check_path(&conf, &rights, cwd.c_str(), path.c_str(), flags, buf,
                                sizeof buf, &errp);
    if (out != nullptr) *out = buf;
    return r;
  }
  qv_test::temp_dir dir;
  std::string root;
  qvsd_conf conf;
  sd_user_rights rights{};
  pl_errp errp{};
};

TEST_F(SdRulePath, OnlyWhatLiesBelowTheAllowedDirectoryOpens) {
  const std::string d = root + "/data";
  struct row {
    std::string path;
    std::string cwd;
    int flags;
    int want;
    std::string opened;  // for allowed rows: the path handed back
  } rows[] = {
      {d + "/f", "/", SD_CHK_READ, 1, d + "/f"},
      {d + "/new", "/", SD_CHK_READ | SD_CHK_WRITE, 1, d + "/new"},
      {d, "/", SD_CHK_READ, 1, d},
      // A missing directory before ".." is never guessed away: the kernel fails there too.
      {d + "/sub/../f", "/", SD_CHK_READ, 0, ""},
      {"f", d, SD_CHK_READ, 1, d + "/f"},
      {"\"" + d + "//f\"", "/", SD_CHK_READ, 1, d + "/f"},
      {d + "/../etc/passwd", "/", SD_CHK_READ, 0, ""},
      {d + "/l/passwd", "/", SD_CHK_READ, 0, ""},
      {d + "/l", "/", SD_CHK_READ, 0, ""},
      {d + "/dangling", "/", SD_CHK_READ | SD_CHK_WRITE, 0, ""},
      {"~/x", root, SD_CHK_READ, 0, ""},
      {"../etc/passwd", d, SD_CHK_READ, 0, ""},
      {root + "/DATA/x", "/", SD_CHK_READ, 0, ""},
      {root + "/data2/x", "/", SD_CHK_READ, 0, ""},
      {"http://host/" + d + "/f", "/", SD_CHK_READ, 0, ""},
      {d + "/f", "/", SD_CHK_READ | SD_CHK_NO_FMT, 0, ""},
      {"///session" + d + "/f", "/", SD_CHK_READ, 0, ""},
      {"", "/", SD_CHK_READ, 0, ""},
  };
  // "~" is no home directory: HOME pointing into the allowed tree changes nothing.
  ASSERT_EQ(setenv("HOME", d.c_str(), 1), 0);
  for (const row& r : rows) {
    SCOPED_TRACE(r.path + " cwd=" + r.cwd);
    std::string opened;
    EXPECT_EQ(check(r.path, r.flags, r.cwd, &opened), r.want);
    if (r.want) {
      EXPECT_EQ(opened, r.opened);
    } else {
      EXPECT_EQ(errp.code, VERR_PERMISSION_DENIED);
      EXPECT_STREQ(errp.msg, "Permission denied (blocked by rule)");
    }
  }
}

TEST_F(SdRulePath, OneConnectionsDirectoryNeverMovesAnothers) {
  std::string a, b;
  EXPECT_EQ(check("f", SD_CHK_READ, root + "/data", &a), 1);
  EXPECT_EQ(check("f", SD_CHK_READ, root + "/etc", &b), 0);
  EXPECT_EQ(a, root + "/data/f");
}

TEST_F(SdRulePath, WritesNeedTheRightAndAWritableService) {
  rights.write_enable = 0;
  EXPECT_EQ(check(root + "/data/f", SD_CHK_READ | SD_CHK_WRITE, "/", nullptr), 0);
  EXPECT_EQ(errp.code, VERR_WRITE_PROTECT);
  EXPECT_STREQ(errp.msg, "Permission denied (blocked by config)");
  rights.write_enable = 1;
  conf.readonly = 1;
  EXPECT_EQ(check(root + "/data/f", SD_CHK_READ | SD_CHK_WRITE, "/", nullptr), 0);
  EXPECT_STREQ(errp.msg, "qvsd config is in read-only mode");
  EXPECT_EQ(check(root + "/data/f", SD_CHK_READ, "/", nullptr), 1);
}

TEST(SdRule, NoRulesOpensWhatTheClientNamesAgainstItsOwnDirectory) {
  qvsd_conf conf;
  qvsd_conf_init(&conf);
  sd_user_rights main{};
  pl_errp errp{};
  char out[PATH_MAX];
  struct row {
    const char* path;
    const char* cwd;
    const char* want;
  } rows[] = {
      {"rel/x", "/srv/a/", "/srv/a/rel/x"},
      {"rel/x", "/srv/b", "/srv/b/rel/x"},
      {"/abs/x", "/srv/a", "/abs/x"},
      {"http://h/x", "/srv/a", "http://h/x"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    ASSERT_EQ(sd_check_path(&conf, &main, r.cwd, r.path, SD_CHK_READ, out, sizeof out, &errp), 1);
    EXPECT_STREQ(out, r.want);
  }
  EXPECT_EQ(sd_check_path(&conf, nullptr, "/", "/x", SD_CHK_READ, out, sizeof out, &errp), 0);
  qvsd_conf_free(&conf);
}

TEST(SdRule, MatchingOrder) {
  struct row {
    const char* allow;
    const char* deny;
    const char* path;
    int want;
  } rows[] = {
      {"*.txt", "/secret/", "/home/a.txt", 1},
      {"*.txt", "/secret/", "/home/a.TXT", 1},  // no file pattern matched: deny-only dir rules
      {"*.txt", "/secret/", "/secret/b.bin", 0},
      {"*.txt", "/secret/", "/tmp/c.bin", 1},
      {"*", "*.key", "/x/y.key", 0},
      {"*", "*.key", "/x/Y.KEY", 0},  // deny patterns ignore case
      {"*", "*.key", "/x/y.txt", 1},
      {"", "/data/", "/database/x", 1},
      {"", "/data/", "/data/x", 0},
      {"", "/data/", "/DATA/x", 0},
      {"/data/", "", "/data", 1},
      {"/", "", "/anything", 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.allow) + " | " + r.deny + " | " + r.path);
    rule_set_ptr s(sd_rule_set_new(r.allow, r.deny));
    int out = 0;
    int ok = 1;
    if (s->file.mode == 0) {
      ok = rule_match(&s->dir, r.path, SD_CHK_DIR, &out, "dir", 0);
    } else {
      ok = rule_match(&s->file, r.path, 0, &out, "file", 0);
      if (out == 0 && s->dir.mode != 0) ok = rule_match(&s->dir, r.path, SD_CHK_DIR, &out, "dir", 0);
    }
    EXPECT_EQ(ok, r.want);
  }
}

// The attribute-name check on the forms a name arrives in: a user with rules reaches "user."
// names only, a user without rules every name; a stream's name is read up to its NUL or the end
// of the list, and only an "X" stream names an attribute.
TEST(SdRule, AttributeNamesOfAConfinedUser) {
  rule_set_ptr set(sd_rule_set_new("/data/", ""));
  sd_user_rights ruled{};
  ruled.rules = set.get();
  const sd_user_rights main{};
  const struct {
    const char* what;
    std::string streams;  // the stream part of a double-NUL name
    int ruled, main;
  } rows[] = {
      {"user name", std::string("X\0user.ok\0", 10), 1, 1},
      {"user name to the end of the list", std::string("X\0user.ok", 9), 1, 1},
      {"trusted name", std::string("X\0trusted.x\0", 12), 0, 1},
      {"capability", std::string("X\0security.capability", 21), 0, 1},
      {"access list", std::string("X\0system.posix_acl_access", 25), 0, 1},
      {"the namespace's prefix cut short", std::string("X\0user", 6), 0, 1},
      {"no name after the type", std::string("X\0", 2), 0, 1},
      {"the type alone", "X", 0, 1},
      {"a name in another case", std::string("X\0USER.ok", 9), 0, 1},
      {"another stream type", std::string("S\0trusted.x", 11), 1, 1},
      {"a longer type", std::string("XX\0trusted.x", 12), 1, 1},
      {"no stream", "", 1, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    pl_errp e{};
    EXPECT_EQ(sd_check_stream_name(&ruled, r.streams.data(), r.streams.size(), &e), r.ruled);
    EXPECT_EQ(e.code, r.ruled != 0 ? 0 : VERR_PERMISSION_DENIED);
    EXPECT_EQ(sd_check_stream_name(&main, r.streams.data(), r.streams.size(), &e), r.main);
  }
  pl_errp e{};
  EXPECT_EQ(sd_check_xattr_name(&ruled, "security.capability", &e), 0);
  EXPECT_STREQ(e.msg, "Permission denied (blocked by rule)");
  EXPECT_EQ(sd_check_xattr_name(&ruled, "user.x", &e), 1);
  EXPECT_EQ(sd_check_xattr_name(nullptr, "user.x", &e), 1);  // no rights: the namespace only
  EXPECT_EQ(sd_check_xattr_name(nullptr, "trusted.x", &e), 0);
  EXPECT_EQ(sd_check_xattr_name(&main, "trusted.x", &e), 1);

  // A name list keeps what the user may reach, in order; a name cut by the end is dropped.
  const std::string all("trusted.x\0user.a\0security.selinux\0user.b\0user.cut", 49);
  std::string list = all;
  ASSERT_EQ(list.size(), 49u);
  list.resize(sd_xattr_names_reachable(&ruled, list.data(), list.size()));
  EXPECT_EQ(list, std::string("user.a\0user.b\0", 14));
  list = all;
  EXPECT_EQ(sd_xattr_names_reachable(&main, list.data(), list.size()), all.size());
  EXPECT_EQ(list, all);
}

TEST(SdRule, RightsAndDump) {
  sd_user_rights r{};
  pl_errp e{};
  EXPECT_EQ(sd_check_lsblk(&r, &e), 0);
  EXPECT_EQ(e.code, VERR_PERMISSION_DENIED);
  EXPECT_EQ(sd_check_shell(&r, &e), 0);
  r.lsblk_enable = r.shell_enable = 1;
  EXPECT_EQ(sd_check_lsblk(&r, &e), 1);
  EXPECT_EQ(sd_check_shell(&r, &e), 1);
  EXPECT_EQ(sd_open_check_flags(0x1), SD_CHK_READ);
  EXPECT_EQ(sd_open_check_flags(0x4 | 0x200000), SD_CHK_READ | SD_CHK_WRITE | SD_CHK_NO_FMT);

  rule_set_ptr s(sd_rule_set_new("/a/,*.txt", ""));
  char* d = sd_rule_set_dump(s.get(), "u");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d,
               "[u_file_include_rule]\n0=[*.txt]\n\n[u_file_exclude_rule]\n\n"
               "[u_dir_include_rule]\n0=[/a]\n\n[u_dir_exclude_rule]\n\n");
  os_free(d);
  EXPECT_EQ(sd_rule_set_dump(nullptr, "u"), nullptr);
}

}  // namespace
