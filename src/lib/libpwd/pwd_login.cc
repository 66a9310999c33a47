// The two login forms: user and password, and challenge and key (see libpwd.h). Each first asks
// the lock-out table about the client's address; every refusal that is a wrong answer counts as a
// failure of that address.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "libpal/basic/pl_check.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/string/str_conv_hex.h"
#include "libpal/utils/random.h"
#include "libpwd/internal/pwd_int.h"
#include "libpwd/internal/pwd_table.h"
#include "libpwd/ipcheck.h"
#include "libpwd/libpwd.h"

namespace {

constexpr const char* kWrong = "Wrong user or password";

void set_reason(char* reason, const char* text) {
  if (reason != nullptr) snprintf(reason, LIBPWD_REASON_SIZE, "%s", text);
}

// The address's lock-out, logged when it refuses.
int check_address(libpwd_ctx* ctx, const char* ip, const char* user, char* reason, const char* fn) {
  char local[LIBPWD_REASON_SIZE];
  char* text = reason != nullptr ? reason : local;
  text[0] = '\0';
  const int rc = ipcheck_check(ctx->hipchk, ip, text);
  if (rc != 0) LOG_AT_FN(fn, LV_WARN, "pwd", "ip=[%s] user=[%s] err: %s\n", ip, user, text);
  return rc;
}

// What a login needs of a user, copied out under the table's lock.
struct user_view {
  bool found = false;
  std::string hash;
  std::string copy;
  ~user_view() {
    pl_wipe(hash);
    pl_wipe(copy);
  }
};

void look_up(libpwd_ctx* ctx, const char* user, user_view& v) {
  const qv::lock lk(ctx->mu);
  auto it = ctx->users.find(std::string_view(user));
  if (it == ctx->users.end()) return;
  v.found = true;
  v.hash = it->second.hash;
  v.copy = it->second.copy;
}

int cert_and_key(libpwd_ctx* ctx, const char* ip, const char* user, char* chal, size_t chal_size,
                 char* key, size_t key_size, char* reason, bool over_stored_form) {
  const bool ret = ctx != nullptr && chal != nullptr && chal_size >= LIBPWD_CHALLENGE_SIZE &&
                   key != nullptr && key_size >= LIBPWD_KEY_SIZE;
  PL_CHK_ASSERT_T("pwd", ret, "ret != FALSE", LIBPWD_LOGIN_REFUSED);
  chal[0] = '\0';
  key[0] = '\0';
  if (ip == nullptr) ip = "";
  if (user == nullptr) user = "";
  const char* const fn = over_stored_form ? "libpwd_cert_and_key_hash" : "libpwd_cert_and_key";
  const int locked = check_address(ctx, ip, user, reason, fn);
  if (locked != 0) return locked;
  return pl_border(LIBPWD_LOGIN_REFUSED, [&] {
    user_view v;
    look_up(ctx, user, v);
    if (!v.found) {
      LOG_AT_FN(fn, LV_WARN, "pwd", "ip=[%s] wrong user [%s]\n", ip, user);
      set_reason(reason, kWrong);
      ipcheck_fail(ctx->hipchk, ip, user);
      return LIBPWD_LOGIN_REFUSED;
    }
    // The secret the key is built over: the stored form, or the plain password recovered from
    // the reversible copy. Without a plain password there is nothing to build the key over; an
    // empty one would make a key that anybody can compute.
    std::string secret;
    const char* why = nullptr;
    if (over_stored_form) {
      secret = v.hash;
    } else if (ctx->keep_pwd == 0) {
      why = "this table keeps no reversible copies";
    } else if (v.copy.empty()) {
      why = "the user was given only its stored form";
    } else {
      secret.assign(v.copy.size() + 1, '\0');
      const int n = libpwd_pwd_decode(v.copy.c_str(), ctx->key, secret.data(), secret.size());
      secret.resize(n > 0 ? static_cast<size_t>(n) : 0);
      if (secret.empty()) why = "the user's reversible copy does not decode";
    }
    if (why != nullptr || secret.empty()) {
      LOG_AT_FN(fn, LV_WARN, "pwd",
                "ip=[%s] user=[%s] err: challenge login needs the plain password: %s\n", ip, user,
                why != nullptr ? why : "the user has none");
      set_reason(reason, kWrong);
      ipcheck_fail(ctx->hipchk, ip, user);
      return LIBPWD_LOGIN_REFUSED;
    }
    uint8_t bytes[LIBPWD_CHALLENGE_BYTES];
    int rc = LIBPWD_LOGIN_REFUSED;
    if (pl_random_fill(bytes, sizeof(bytes)) != 0) {
      LOG_AT_FN(fn, LV_ERR | LOG_F_ERRNO, "pwd", "ip=[%s] user=[%s] err: no challenge: ", ip, user);
      set_reason(reason, kWrong);
    } else if (str_bin_encode_hex(bytes, sizeof(bytes), chal, chal_size) !=
                   static_cast<int64_t>(2 * LIBPWD_CHALLENGE_BYTES) ||
               libpwd_build_key(user, secret.c_str(), chal, key, key_size) != 0) {
      set_reason(reason, kWrong);
    } else {
      rc = LIBPWD_LOGIN_OK;
    }
    pl_wipe(secret);
    if (rc != LIBPWD_LOGIN_OK) {
      chal[0] = '\0';
      key[0] = '\0';
    }
    return rc;
  });
}

}  // namespace

int libpwd_check_user_pwd(libpwd_ctx* ctx, const char* ip, const char* user, const char* passwd,
                          char* reason) {
  PL_CHK_ASSERT("pwd", ctx != nullptr, LIBPWD_LOGIN_REFUSED);
  if (ip == nullptr) ip = "";
  if (user == nullptr) user = "";
  if (passwd == nullptr) passwd = "";
  const char* const fn = __func__;
  const int locked = check_address(ctx, ip, user, reason, fn);
  if (locked != 0) return locked;
  return pl_border(LIBPWD_LOGIN_REFUSED, [&] {
    user_view v;
    look_up(ctx, user, v);
    if (!v.found) {
      set_reason(reason, kWrong);
      if (std::strcmp(user, ":") == 0) return LIBPWD_LOGIN_REFUSED;
      LOG_AT_FN(fn, LV_WARN, "pwd", "ip=[%s] user=[%s] err: user does not exist\n", ip, user);
      ipcheck_fail(ctx->hipchk, ip, user);
      return LIBPWD_LOGIN_REFUSED;
    }
    // The password may come as sent in its stored form or plain; both comparisons always run.
    char computed[LIBPWD_HASH_SIZE] = {};
    (void)libpwd_hash_pwd(passwd, computed, sizeof(computed));
    const int same = pwd_ct_equal(v.hash, passwd) | pwd_ct_equal(v.hash, computed);
    pl_wipe(computed, sizeof(computed));
    if (same != 0 && !v.hash.empty()) {
      ipcheck_ok(ctx->hipchk, ip, user);
      LOG_AT_FN(fn, LV_DBG, "pwd", "ip=[%s] user=[%s] login_ok\n", ip, user);
      return LIBPWD_LOGIN_OK;
    }
    LOG_AT_FN(fn, LV_WARN, "pwd", "ip=[%s] user=[%s] err: wrong pwd\n", ip, user);
    set_reason(reason, kWrong);
    ipcheck_fail(ctx->hipchk, ip, user);
    return LIBPWD_LOGIN_REFUSED;
  });
}

int libpwd_cert_and_key(libpwd_ctx* ctx, const char* ip, const char* user, char* chal,
                        size_t chal_size, char* key, size_t key_size, char* reason) {
  return cert_and_key(ctx, ip, user, chal, chal_size, key, key_size, reason, false);
}

int libpwd_cert_and_key_hash(libpwd_ctx* ctx, const char* ip, const char* user, char* chal,
                             size_t chal_size, char* key, size_t key_size, char* reason) {
  return cert_and_key(ctx, ip, user, chal, chal_size, key, key_size, reason, true);
}

int libpwd_check_key(libpwd_ctx* ctx, const char* ip, const char* user, const char* client_key,
                     char* expected_key, char* reason) {
  // The expected key is taken and wiped first: whatever the outcome, this challenge is spent.
  char expected[LIBPWD_KEY_SIZE] = {};
  if (expected_key != nullptr) {
    const size_t n = strnlen(expected_key, LIBPWD_KEY_SIZE);
    if (n <= LIBPWD_KEY_LEN) std::memcpy(expected, expected_key, n);
    pl_wipe(expected_key, n);
  }
  PL_CHK_ASSERT("pwd", ctx != nullptr, LIBPWD_LOGIN_REFUSED);
  if (ip == nullptr) ip = "";
  if (user == nullptr) user = "";
  if (client_key == nullptr) client_key = "";
  const int locked = check_address(ctx, ip, user, reason, __func__);
  if (locked != 0) {
    pl_wipe(expected, sizeof(expected));
    return locked;
  }
  // Only a whole key issued by a challenge can match; compared in constant time.
  const std::string_view want(expected, strnlen(expected, LIBPWD_KEY_LEN));
  const int same = pwd_ct_equal(want, client_key);
  pl_wipe(expected, sizeof(expected));
  if (same != 0 && want.size() == LIBPWD_KEY_LEN) {
    // The key also enciphers the connection's later settings changes: never logged.
    LOGD("pwd", "ip=[%s] user=[%s] key=[***] login_ok\n", ip, user);
    ipcheck_ok(ctx->hipchk, ip, user);
    return LIBPWD_LOGIN_OK;
  }
  // A wrong key is logged masked too: with the challenge, which travels in the clear over qvp,
  // it would allow an offline search for the password.
  LOGW("pwd", "ip=[%s] user=[%s] wrong key [***]\n", ip, user);
  set_reason(reason, kWrong);
  ipcheck_fail(ctx->hipchk, ip, user);
  return LIBPWD_LOGIN_REFUSED;
}
