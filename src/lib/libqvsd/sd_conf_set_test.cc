// Configuration changes by a logged-in client against a real ini file: which channel and login
// may set the first user and password, what a refused change leaves, the read-only switch, and
// the texts a live reader still holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "libpwd/libpwd.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_srv.h"
#include "support/fs_fixture.h"

namespace {

constexpr char kKey[] = "0123456789abcdef0123456789abcdef01234567";

// A record loaded from an ini text, and one connection of it: TLS, logged in with the challenge.
struct changer {
  qv_test::temp_dir dir;
  qvsd_conf c;
  std::unique_ptr<srv_ctx> ctx = std::make_unique<srv_ctx>();
  explicit changer(const std::string& ini) {
    EXPECT_TRUE(qv_test::write_file(path(), ini));
    qvsd_conf_init(&c);
    EXPECT_EQ(0, qvsd_conf_load(&c, path().c_str()));
    qvsd_conf_post_load(&c);
    ctx->conf = &c;
    ctx->tls = 1;
    ctx->logged_in = 1;
    memcpy(ctx->login_key, kKey, sizeof kKey);
    snprintf(ctx->ip, sizeof ctx->ip, "10.0.0.9");
  }
  ~changer() { qvsd_conf_free(&c); }
  std::string path() { return dir.sub("qvsd.ini"); }
  std::string file() { return qv_test::read_file(path()); }
  std::string get() {
    char out[128];
    int size = sizeof out;
    EXPECT_EQ(0, srv_conf_get(ctx.get(), out, &size));
    EXPECT_EQ(static_cast<int>(strlen(out)) + 1, size);
    return out;
  }
};

std::string enc(const char* plain, const char* key = kKey) {
  char out[512];
  EXPECT_EQ(0, libpwd_encode_pwd(plain, key, out, sizeof out));
  return out;
}

constexpr const char* kNoUser = "[qvsd]\nqvp_server_port=1\n";

TEST(SdConfSet, FirstUserOverQvpsWithChallengeKey) {
  changer ch(kNoUser);
  EXPECT_EQ("allow_add_user=1\nallow_set_readonly=1", ch.get());
  // Texts a reader took before the change stay readable after it.
  const char* old_user = qvsd_conf_user(&ch.c);
  const char* old_pwd = qvsd_conf_passwd(&ch.c);
  const std::string text = "user=" + enc("admin") + "\r\npasswd=" + enc("S3cretPw") + "\n";
  ASSERT_EQ(0, srv_conf_set(ch.ctx.get(), text.c_str())) << errp_get_msg(&ch.ctx->errp);
  EXPECT_STREQ("", old_user);
  EXPECT_STREQ("", old_pwd);
  EXPECT_STREQ("admin", qvsd_conf_user(&ch.c));
  EXPECT_STREQ("S3cretPw", qvsd_conf_passwd(&ch.c));
  const std::string f = ch.file();
  EXPECT_NE(std::string::npos, f.find("user=admin")) << f;
  EXPECT_NE(std::string::npos, f.find("passwd=S3cretPw")) << f;
  char reason[LIBPWD_REASON_SIZE];
  EXPECT_EQ(LIBPWD_LOGIN_OK, libpwd_check_user_pwd(ch.c.users, "10.0.0.1", "admin", "S3cretPw",
                                                   reason));
  // No rights record until the next start: the login gate refuses such a user.
  EXPECT_EQ(nullptr, libpwd_user_get_data(ch.c.users, "admin"));
  EXPECT_EQ("allow_add_user=0\nallow_set_readonly=1", ch.get());
  // Once a user is set, further user lines change nothing.
  const std::string again = "user=" + enc("other") + "\npasswd=" + enc("Other1pw");
  EXPECT_EQ(0, srv_conf_set(ch.ctx.get(), again.c_str()));
  EXPECT_STREQ("admin", qvsd_conf_user(&ch.c));
  EXPECT_EQ(f, ch.file());
}

// A refused credential change leaves the record, the table and the file as they were.
TEST(SdConfSet, RefusedCredentialChangesLeaveEverything) {
  struct Case {
    const char* name;
    int tls;
    const char* key;  // the connection's login key
    std::string user, passwd;
    int code;
  } cases[] = {
      {"plain qvp", 0, kKey, enc("admin"), enc("S3cretPw"), -10},
      {"password login, no key", 1, "", enc("admin"), enc("S3cretPw"), -10},
      {"not a cipher text", 1, kKey, "%%%%", enc("S3cretPw"), -2},
      {"user the table refuses", 1, kKey, enc("ad:min"), enc("S3cretPw"), -2},
      {"line break in the password", 1, kKey, enc("admin"), enc("S3cret\nx=1"), -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    changer ch(kNoUser);
    const std::string before = ch.file();
    ch.ctx->tls = static_cast<uint8_t>(c.tls);
    snprintf(ch.ctx->login_key, sizeof ch.ctx->login_key, "%s", c.key);
    const std::string text = "user=" + c.user + "\npasswd=" + c.passwd + "\nreadonly=1\n";
    EXPECT_EQ(-1, srv_conf_set(ch.ctx.get(), text.c_str()));
    EXPECT_EQ(c.code, ch.ctx->errp.code) << errp_get_msg(&ch.ctx->errp);
    EXPECT_STREQ("", qvsd_conf_user(&ch.c));
    EXPECT_EQ(0, libpwd_user_exists(ch.c.users, "admin"));
    EXPECT_EQ(0, ch.c.readonly.load());
    EXPECT_EQ(before, ch.file());
  }
}

TEST(SdConfSet, ReadonlyOnceAndSaved) {
  changer ch(kNoUser);
  ch.ctx->tls = 0;  // not a credential: any logged-in connection may ask
  EXPECT_EQ(0, srv_conf_set(ch.ctx.get(), "readonly=2\n"));
  EXPECT_EQ(0, ch.c.readonly.load());
  EXPECT_EQ(0, srv_conf_set(ch.ctx.get(), "x=1\nreadonly=1"));
  EXPECT_EQ(1, ch.c.readonly.load());
  const std::string f = ch.file();
  EXPECT_NE(std::string::npos, f.find("readonly=1")) << f;
  EXPECT_EQ("allow_add_user=1\nallow_set_readonly=0", ch.get());
  EXPECT_EQ(0, srv_conf_set(ch.ctx.get(), "readonly=1"));
  EXPECT_EQ(f, ch.file());
}

// A file that cannot be loaded again is a failure, with the change kept in memory.
TEST(SdConfSet, UnsavedChangeIsReported) {
  changer ch(kNoUser);
  ASSERT_EQ(0, unlink(ch.path().c_str()));
  EXPECT_EQ(-1, srv_conf_set(ch.ctx.get(), "readonly=1"));
  EXPECT_EQ(-102, ch.ctx->errp.code);
  EXPECT_EQ(1, ch.c.readonly.load());
}

TEST(SdConfSet, GetCutsToTheBuffer) {
  changer ch("[qvsd]\nuser=root\npasswd=Pw1\n");
  char out[6];
  int size = sizeof out;
  EXPECT_EQ(0, srv_conf_get(ch.ctx.get(), out, &size));
  EXPECT_STREQ("allow", out);
  EXPECT_EQ(6, size);
  EXPECT_EQ("allow_add_user=0\nallow_set_readonly=1", ch.get());
}

}  // namespace
