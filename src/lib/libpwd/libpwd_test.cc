// The user table: adding and changing users, who owns their data, and both login forms.
#include "libpwd/libpwd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpwd/internal/ipcheck_int.h"
#include "libpwd/internal/pwd_table.h"
#include "libpwd/libpwd_test_util.h"
#include "support/alloc_fail.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

using table_ptr = libpwd_table_ptr;

int g_freed = 0;
void count_free(void* p) {
  ++g_freed;
  os_free(p);
}

table_ptr make_table(uint8_t keep_pwd = 1, int32_t fail_count = 0) {
  libpwd_param p{};
  p.no_init_user = 1;
  p.keep_pwd = keep_pwd;
  p.login_fail_count = fail_count;
  p.data_free = count_free;
  return table_ptr(libpwd_init(&p));
}

std::string stored(const char* pw) {
  char out[LIBPWD_HASH_SIZE];
  EXPECT_EQ(libpwd_hash_pwd(pw, out, sizeof(out)), 0);
  return out;
}

// A password whose stored form holds "/", which a plain password may not.
std::string password_with_slash_in_stored_form() {
  for (int i = 0;; ++i) {
    const std::string pw = "pw" + std::to_string(i);
    if (stored(pw.c_str()).find('/') != std::string::npos) return pw;
  }
}

TEST(Libpwd, AddAndModifyRefusals) {
  auto t = make_table();
  char reason[LIBPWD_REASON_SIZE];
  ASSERT_EQ(libpwd_user_add(t.get(), "alice", "secret", nullptr, reason), 0);
  struct Case {
    int add;
    const char* user;
    const char* pw;
    const char* reason;
  };
  const Case cases[] = {
      {1, "alice", "other", "User [alice] already exists"},
      {1, "a:b", "secret", "user is invalid, Cannot use [;/\\\"'?:@# ]"},
      {1, "a b", "secret", "user is invalid, Cannot use [;/\\\"'?:@# ]"},
      {1, "", "secret", "user is invalid, Can't be empty"},
      {1, nullptr, "secret", "user is invalid, Can't be empty"},
      {1, "bob", "p/w", "passwd is invalid, Cannot use [;/\\\"'?:@# ]"},
      {1, "bob", "", "passwd is invalid, Can't be empty"},
      {1, "bob", nullptr, "passwd is invalid, Can't be empty"},
      {1, "bob", "{SHA}short/", "passwd is invalid, Cannot use [;/\\\"'?:@# ]"},
      {0, "carol", "secret", "User [carol] not exists"},
      {0, "alice", "", "passwd is invalid, Can't be empty"},
      {0, "alice", "x@y", "passwd is invalid, Cannot use [;/\\\"'?:@# ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user ? c.user : "(null)") + "/" + (c.pw ? c.pw : "(null)"));
    reason[0] = '\0';
    EXPECT_EQ(libpwd_user_set(t.get(), c.add, c.user, c.pw, nullptr, reason), -1);
    EXPECT_STREQ(reason, c.reason);
  }
  EXPECT_EQ(libpwd_user_exists(t.get(), "bob"), 0);
  EXPECT_EQ(libpwd_user_exists(t.get(), ""), 0);
  // The refused changes left alice's password alone; a good change replaces it.
  EXPECT_EQ(libpwd_check_user_pwd(t.get(), "10.0.0.1", "alice", "secret", reason), 0);
  ASSERT_EQ(libpwd_user_mod(t.get(), "alice", "fresh", reason), 0);
  EXPECT_EQ(libpwd_check_user_pwd(t.get(), "10.0.0.1", "alice", "secret", reason), 1);
  EXPECT_EQ(libpwd_check_user_pwd(t.get(), "10.0.0.1", "alice", "fresh", reason), 0);
  char pw[64];
  EXPECT_EQ(libpwd_pwd_get(t.get(), "alice", pw, sizeof(pw)), 5);
  EXPECT_STREQ(pw, "fresh");
}

TEST(Libpwd, InitialUser) {
  libpwd_param p{};
  p.user = "admin";
  p.passwd = "secret";
  table_ptr t(libpwd_init(&p));
  EXPECT_EQ(libpwd_user_exists(t.get(), "admin"), 1);

  // No login without configured credentials: an empty password adds nobody.
  log_capture cap;
  p.passwd = "";
  t.reset(libpwd_init(&p));
  EXPECT_EQ(libpwd_user_exists(t.get(), "admin"), 0);
  EXPECT_TRUE(log_capture::has("err: passwd is invalid, Can't be empty"));
  char reason[LIBPWD_REASON_SIZE];
  EXPECT_EQ(libpwd_check_user_pwd(t.get(), "10.0.0.1", "admin", "", reason), 1);
  EXPECT_EQ(libpwd_check_user_pwd(t.get(), "10.0.0.1", "admin", nullptr, reason), 1);

  log_capture::clear();
  p.passwd = "secret";
  p.no_init_user = 1;
  t.reset(libpwd_init(&p));
  EXPECT_EQ(libpwd_user_exists(t.get(), "admin"), 0);
  EXPECT_FALSE(log_capture::has("err: "));
}

TEST(Libpwd, UserDataBelongsToTheTable) {
  g_freed = 0;
  auto t = make_table();
  char reason[LIBPWD_REASON_SIZE];
  void* a = os_malloc(8);
  void* b = os_malloc(8);
  ASSERT_EQ(libpwd_user_add(t.get(), "a", "pa", a, reason), 0);
  ASSERT_EQ(libpwd_user_add(t.get(), "b", "pb", b, reason), 0);
  EXPECT_EQ(libpwd_user_get_data(t.get(), "a"), a);
  EXPECT_EQ(libpwd_user_get_data(t.get(), "nobody"), nullptr);

  // A refused add leaves the data with the caller.
  void* c = os_malloc(8);
  EXPECT_EQ(libpwd_user_add(t.get(), "a", "pc", c, reason), -1);
  EXPECT_EQ(libpwd_user_set_data(t.get(), "nobody", c), -1);
  EXPECT_EQ(g_freed, 0);
  // Replacing frees the old data, setting the same again frees nothing.
  EXPECT_EQ(libpwd_user_set_data(t.get(), "a", c), 0);
  EXPECT_EQ(g_freed, 1);
  EXPECT_EQ(libpwd_user_set_data(t.get(), "a", c), 0);
  EXPECT_EQ(g_freed, 1);

  std::map<std::string, void*> seen;
  ASSERT_EQ(libpwd_user_foreach(
                t.get(),
                [](void* ptr, const char* user, void* data) {
                  (*static_cast<std::map<std::string, void*>*>(ptr))[user] = data;
                },
                &seen),
            0);
  EXPECT_EQ(seen, (std::map<std::string, void*>{{"a", c}, {"b", b}}));

  EXPECT_EQ(libpwd_user_del(t.get(), "b"), 0);
  EXPECT_EQ(g_freed, 2);
  EXPECT_EQ(libpwd_user_del(t.get(), "b"), -1);
  EXPECT_EQ(libpwd_user_exists(t.get(), "b"), 0);
  t.reset();
  EXPECT_EQ(g_freed, 3);
}

TEST(Libpwd, PasswordLogin) {
  auto t = make_table();
  char reason[LIBPWD_REASON_SIZE];
  ASSERT_EQ(libpwd_user_add(t.get(), "alice", "secret", nullptr, reason), 0);
  const std::string alice_stored = stored("secret");
  struct Case {
    const char* user;
    const char* pw;
    int want;
    const char* line;  // the log line the attempt writes ("" none)
  };
  const Case cases[] = {
      {"alice", "secret", 0, "ip=[10.0.0.1] user=[alice] login_ok\n"},
      {"alice", alice_stored.c_str(), 0, "ip=[10.0.0.1] user=[alice] login_ok\n"},
      {"alice", "Secret", 1, "ip=[10.0.0.1] user=[alice] err: wrong pwd\n"},
      {"alice", "", 1, "ip=[10.0.0.1] user=[alice] err: wrong pwd\n"},
      {"alice", nullptr, 1, "ip=[10.0.0.1] user=[alice] err: wrong pwd\n"},
      {"alice", "secret\n", 1, "ip=[10.0.0.1] user=[alice] err: wrong pwd\n"},
      {"bob", "secret", 1, "ip=[10.0.0.1] user=[bob] err: user does not exist\n"},
      {nullptr, "secret", 1, "ip=[10.0.0.1] user=[] err: user does not exist\n"},
      {":", "secret", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user ? c.user : "(null)") + "/" + (c.pw ? c.pw : "(null)"));
    log_capture cap;
    reason[0] = '\0';
    EXPECT_EQ(libpwd_check_user_pwd(t.get(), "10.0.0.1", c.user, c.pw, reason), c.want);
    EXPECT_STREQ(reason, c.want == 0 ? "" : "Wrong user or password");
    if (c.line[0] == '\0') {
      EXPECT_TRUE(log_capture::lines().empty()) << log_capture::all();
    } else {
      EXPECT_EQ(log_capture::lines(), std::vector<std::string>{c.line});
    }
  }
}

TEST(Libpwd, PasswordGivenAsStoredForm) {
  auto t = make_table();
  char reason[LIBPWD_REASON_SIZE];
  const std::string pw = password_with_slash_in_stored_form();
  const std::string form = stored(pw.c_str());
  ASSERT_EQ(libpwd_user_add(t.get(), "hashed", form.c_str(), nullptr, reason), 0) << reason;
  EXPECT_EQ(libpwd_check_user_pwd(t.get(), "10.0.0.1", "hashed", pw.c_str(), reason), 0);
  EXPECT_EQ(libpwd_check_user_pwd(t.get(), "10.0.0.1", "hashed", form.c_str(), reason), 0);
  EXPECT_EQ(libpwd_check_user_pwd(t.get(), "10.0.0.1", "hashed", "wrong", reason), 1);
  // The stored form is not a password: it is not hashed again.
  EXPECT_EQ(
      libpwd_check_user_pwd(t.get(), "10.0.0.1", "hashed", stored(form.c_str()).c_str(), reason),
      1);

  // The plain challenge has nothing to build its key over, and says why.
  char chal[LIBPWD_CHALLENGE_SIZE];
  char key[LIBPWD_KEY_SIZE];
  {
    log_capture cap;
    EXPECT_EQ(libpwd_cert_and_key(t.get(), "10.0.0.1", "hashed", chal, sizeof(chal), key,
                                  sizeof(key), reason),
              1);
    EXPECT_STREQ(reason, "Wrong user or password");
    EXPECT_STREQ(chal, "");
    EXPECT_STREQ(key, "");
    EXPECT_TRUE(
        log_capture::has("ip=[10.0.0.1] user=[hashed] err: challenge login needs the "
                         "plain password: the user was given only its stored form\n"))
        << log_capture::all();
    char plain[64] = "x";
    EXPECT_EQ(libpwd_pwd_get(t.get(), "hashed", plain, sizeof(plain)), -1);
    EXPECT_STREQ(plain, "");
  }
  // The challenge over the stored form works.
  ASSERT_EQ(libpwd_cert_and_key_hash(t.get(), "10.0.0.1", "hashed", chal, sizeof(chal), key,
                                     sizeof(key), reason),
            0);
  char mine[LIBPWD_KEY_SIZE];
  ASSERT_EQ(libpwd_build_key("hashed", form.c_str(), chal, mine, sizeof(mine)), 0);
  EXPECT_STREQ(mine, key);
  EXPECT_EQ(libpwd_check_key(t.get(), "10.0.0.1", "hashed", mine, key, reason), 0);

  // Changing to a plain password brings the plain challenge back.
  ASSERT_EQ(libpwd_user_mod(t.get(), "hashed", "plain", reason), 0);
  EXPECT_EQ(libpwd_cert_and_key(t.get(), "10.0.0.1", "hashed", chal, sizeof(chal), key, sizeof(key),
                                reason),
            0);
}

TEST(Libpwd, ChallengeLogin) {
  qv_test::temp_dir dir;
  auto t = make_table();
  char reason[LIBPWD_REASON_SIZE];
  ASSERT_EQ(libpwd_user_add(t.get(), "alice", "secret", nullptr, reason), 0);
  char chal[LIBPWD_CHALLENGE_SIZE];
  char key[LIBPWD_KEY_SIZE];
  ASSERT_EQ(libpwd_cert_and_key(t.get(), "10.0.0.1", "alice", chal, sizeof(chal), key, sizeof(key),
                                reason),
            0);
  ASSERT_EQ(std::strlen(chal), 256U);
  EXPECT_EQ(std::string(chal).find_first_not_of("0123456789abcdef"), std::string::npos);
  // The key is sha1sum over prefix, user, password and challenge.
  const std::string input = dir.sub("in");
  ASSERT_TRUE(qv_test::write_file(
      input, std::string(LIBPWD_KEY_PREFIX_DEFAULT) + "alice" + "secret" + chal));
  EXPECT_EQ(qv_test::run_capture({"sha1sum", input}).substr(0, 40), std::string(key));

  // Each challenge is new.
  char chal2[LIBPWD_CHALLENGE_SIZE];
  char key2[LIBPWD_KEY_SIZE];
  ASSERT_EQ(libpwd_cert_and_key(t.get(), "10.0.0.1", "alice", chal2, sizeof(chal2), key2,
                                sizeof(key2), reason),
            0);
  EXPECT_STRNE(chal, chal2);
  EXPECT_STRNE(key, key2);

  // The right key logs in once: the expected key is spent by the check.
  const std::string answer = key;
  {
    log_capture cap;
    EXPECT_EQ(libpwd_check_key(t.get(), "10.0.0.1", "alice", answer.c_str(), key, reason), 0);
    EXPECT_TRUE(log_capture::has("ip=[10.0.0.1] user=[alice] key=[***] login_ok\n"));
    EXPECT_FALSE(log_capture::has(answer));
  }
  EXPECT_EQ(std::string(key, sizeof(key)), std::string(sizeof(key), '\0'));
  EXPECT_EQ(libpwd_check_key(t.get(), "10.0.0.1", "alice", answer.c_str(), key, reason), 1);
  EXPECT_STREQ(reason, "Wrong user or password");
  // No challenge issued: an empty expected key matches nothing, not even an empty answer.
  char none[LIBPWD_KEY_SIZE] = {};
  EXPECT_EQ(libpwd_check_key(t.get(), "10.0.0.1", "alice", "", none, reason), 1);
  EXPECT_EQ(libpwd_check_key(t.get(), "10.0.0.1", "alice", nullptr, nullptr, reason), 1);
  // A wrong answer is refused and spends the challenge as well.
  {
    log_capture cap;
    const std::string wrong(40, '0');
    EXPECT_EQ(libpwd_check_key(t.get(), "10.0.0.1", "alice", wrong.c_str(), key2, reason), 1);
    EXPECT_TRUE(log_capture::has("ip=[10.0.0.1] user=[alice] wrong key [***]\n"));
    EXPECT_FALSE(log_capture::has(wrong));
    EXPECT_STREQ(key2, "");
  }
  // An unknown user gets no challenge.
  {
    log_capture cap;
    EXPECT_EQ(libpwd_cert_and_key(t.get(), "10.0.0.1", "bob", chal, sizeof(chal), key, sizeof(key),
                                  reason),
              1);
    EXPECT_TRUE(log_capture::has("ip=[10.0.0.1] wrong user [bob]\n"));
    EXPECT_STREQ(chal, "");
  }
}

TEST(Libpwd, ChallengeNeedsAPlainPassword) {
  // A table without reversible copies cannot make a plain challenge: the key would be built over
  // an empty password, which anybody can compute.
  auto t = make_table(0);
  char reason[LIBPWD_REASON_SIZE];
  ASSERT_EQ(libpwd_user_add(t.get(), "alice", "secret", nullptr, reason), 0);
  char chal[LIBPWD_CHALLENGE_SIZE];
  char key[LIBPWD_KEY_SIZE];
  log_capture cap;
  EXPECT_EQ(libpwd_cert_and_key(t.get(), "10.0.0.1", "alice", chal, sizeof(chal), key, sizeof(key),
                                reason),
            1);
  EXPECT_TRUE(
      log_capture::has("challenge login needs the plain password: this table keeps no "
                       "reversible copies\n"));
  EXPECT_STREQ(key, "");
  char pw[64] = "x";
  EXPECT_EQ(libpwd_pwd_get(t.get(), "alice", pw, sizeof(pw)), -1);
  EXPECT_STREQ(pw, "");
  // A copy that does not decode (a copy from another run's key) is refused the same way.
  auto t2 = make_table(1);
  ASSERT_EQ(libpwd_user_add(t2.get(), "alice", "secret", nullptr, reason), 0);
  t2->users.find("alice")->second.copy = "!!";
  EXPECT_EQ(libpwd_cert_and_key(t2.get(), "10.0.0.1", "alice", chal, sizeof(chal), key, sizeof(key),
                                reason),
            1);
  EXPECT_TRUE(log_capture::has("the user's reversible copy does not decode\n"));
}

TEST(Libpwd, ShortChallengeBufferIsAFailedCheck) {
  auto t = make_table();
  char reason[LIBPWD_REASON_SIZE];
  ASSERT_EQ(libpwd_user_add(t.get(), "alice", "secret", nullptr, reason), 0);
  char chal[LIBPWD_CHALLENGE_SIZE];
  char key[LIBPWD_KEY_SIZE];
  log_capture cap;
  EXPECT_EQ(libpwd_cert_and_key(t.get(), "10.0.0.1", "alice", chal, sizeof(chal) - 1, key,
                                sizeof(key), reason),
            1);
  EXPECT_EQ(libpwd_cert_and_key(t.get(), "10.0.0.1", "alice", chal, sizeof(chal), key,
                                sizeof(key) - 1, reason),
            1);
  EXPECT_EQ(log_capture::count("expr[ret != FALSE]: chk_assert failed"), 2U);
}

TEST(Libpwd, PerRunKeyDiffers) {
  auto a = make_table();
  auto b = make_table();
  EXPECT_EQ(std::strlen(a->key), 15U);
  EXPECT_STRNE(a->key, b->key);
}

TEST(Libpwd, FailingAllocations) {
  table_ptr t;
  {
    alloc_fail::pause p;
    t = make_table(1, 5);
  }
  uint64_t runs = alloc_fail_walk([&] {
    char reason[LIBPWD_REASON_SIZE];
    char chal[LIBPWD_CHALLENGE_SIZE];
    char key[LIBPWD_KEY_SIZE];
    char pw[64];
    void* data = os_malloc(4);
    bool ok = data != nullptr;
    if (ok && libpwd_user_add(t.get(), "alice", "secret", data, reason) != 0) {
      os_free(data);  // a refused add leaves the data with the caller
      ok = false;
    }
    ok = ok && libpwd_user_mod(t.get(), "alice", "secret2", reason) == 0;
    ok = ok && libpwd_check_user_pwd(t.get(), "10.0.0.1", "alice", "secret2", reason) == 0;
    ok = ok && libpwd_cert_and_key(t.get(), "10.0.0.1", "alice", chal, sizeof(chal), key,
                                   sizeof(key), reason) == 0;
    ok = ok && libpwd_pwd_get(t.get(), "alice", pw, sizeof(pw)) == 7;
    // The user never stays half made: it logs in with its password or is absent.
    if (libpwd_user_exists(t.get(), "alice") == 1) {
      const int rc = libpwd_check_user_pwd(t.get(), "10.0.0.1", "alice", "", reason);
      ok = ok && rc == 1;
    }
    (void)libpwd_user_del(t.get(), "alice");
    t->hipchk->map->clear();  // frees only, so it stays in the count
    return ok;
  });
  EXPECT_GT(runs, 0U);
}

}  // namespace
