// Configuration changes a logged-in client makes: the first login user and password of a service
// that has none, and the switch to read-only mode. Both are applied at once and saved into the
// configuration file.
//
// The new user and password travel RC4-enciphered under the connection's login key. That key is
// only as secret as the channel: over plain "qvp" an eavesdropper who saw the challenge and knows
// the key's inputs could read the credentials, so a credential change is taken only over "qvps".
// Replaced login texts and rights records are never freed while the process runs (sd_conf.h), so
// connections and other threads that still hold them read valid memory.
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "libconf/conf.h"
#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/env/pl_wipe.h"
#include "libpwd/libpwd.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_srv.h"

namespace {

constexpr const char* TAG = "sdsrv";
constexpr size_t kCredMax = 4095;
constexpr size_t kFlagMax = 255;

// One change at a time: the test of "no login user yet" and the change it allows must not
// interleave with another connection's. It orders those steps and guards no field of its own.
qv::mutex g_change_lock;

using wiped_text = qv::wiped_string;

int allow_add_user(const qvsd_conf* c) {
  return c->permit_root_login && *qvsd_conf_user(c) == 0 && *qvsd_conf_passwd(c) == 0 ? 1 : 0;
}

int allow_set_readonly(const qvsd_conf* c) { return c->readonly.load() == 0 ? 1 : 0; }

// The value of key in the key=value lines of text (CR or LF separated), at most max characters;
// false when the key is absent.
bool line_value(std::string_view text, std::string_view key, size_t max, std::string* out) {
  while (!text.empty()) {
    const size_t end = text.find_first_of("\r\n");
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      const std::string_view v = line.substr(key.size() + 1);
      out->assign(v.substr(0, max));
      return true;
    }
  }
  return false;
}

// Deciphers one credential: false when it does not decode to a non-empty text of printable
// characters (a control byte would not survive the ini file or would end a line in it).
bool decode(const std::string& copy, const char* key, wiped_text* out) {
  out->s.assign(kCredMax + 1, '\0');
  const int n = libpwd_pwd_decode(copy.c_str(), key, out->s.data(), out->s.size());
  if (n <= 0) return false;
  out->s.resize(static_cast<size_t>(n));
  for (const char ch : out->s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

// Takes the new login user and password. 1 changed, 0 nothing asked, -1 refused (errp filled).
int take_login(srv_ctx* ctx, const std::string& user_copy, const std::string& pwd_copy,
               wiped_text* user, wiped_text* passwd) {
  if (user_copy.empty() || pwd_copy.empty()) return 0;
  if (!ctx->tls) {
    ERRP_SET(&ctx->errp, VERR_PERMISSION_DENIED,
             "Permission denied (a new user and password are taken over qvps only)");
    return -1;
  }
  if (ctx->login_key[0] == 0) {
    ERRP_SET(&ctx->errp, VERR_PERMISSION_DENIED,
             "Permission denied (a new user and password need a challenge login)");
    return -1;
  }
  if (!decode(user_copy, ctx->login_key, user) || !decode(pwd_copy, ctx->login_key, passwd)) {
    ERRP_SET(&ctx->errp, VERR_INVALID_PARAMETER, "Invalid parameter.");
    return -1;
  }
  qvsd_conf* c = ctx->conf;
  char reason[LIBPWD_REASON_SIZE] = "";
  // Added without rights: the rights record of a main user is made by the next start's load.
  if (c->users == nullptr ||
      libpwd_user_add(c->users, user->s.c_str(), passwd->s.c_str(), nullptr, reason) != 0) {
    ERRP_SET(&ctx->errp, VERR_INVALID_PARAMETER, "%s",
             c->users == nullptr ? "no user table" : reason);
    return -1;
  }
  const std::string old = qvsd_conf_user(c);
  if (!old.empty() && old != user->s) (void)libpwd_user_del(c->users, old.c_str());
  if (qvsd_conf_set_login(c, user->s.c_str(), passwd->s.c_str()) != 0) {
    (void)libpwd_user_del(c->users, user->s.c_str());
    ERRP_SET(&ctx->errp, VERR_NO_MEMORY, "Memory allocation failed.");
    return -1;
  }
  return 1;
}

// Writes the changes into the configuration file. 0, or -1 (errp filled, logged).
int save_changes(srv_ctx* ctx, const wiped_text* user, const wiped_text* passwd, bool ro) {
  const qvsd_conf* c = ctx->conf;
  conf_handle* h = conf_load(c->conf_path.c_str());
  if (h == nullptr) {
    LOGE(TAG, "load conf failed [%s]\n", os_errno_str());
    ERRP_SET(&ctx->errp, VERR_FILE_NOT_FOUND, "load conf failed");
    return -1;
  }
  int r = 0;
  if (user != nullptr) {
    if (conf_set(h, "qvsd:user", user->s.c_str()) != 0 ||
        conf_set(h, "qvsd:passwd", passwd->s.c_str()) != 0) {
      r = -1;
    }
  }
  if (r == 0 && ro && conf_set(h, "qvsd:readonly", "1") != 0) r = -1;
  if (r == 0 && conf_save(h) != 0) r = -1;
  if (r != 0) {
    LOGE(TAG, "save conf failed [%s]\n", os_errno_str());
    ERRP_SET(&ctx->errp, VERR_WRITE_ERROR, "save conf failed");
  }
  (void)conf_free(h);
  return r;
}

}  // namespace

int srv_conf_get(srv_ctx* ctx, char* out, int* size) {
  if (out == nullptr || size == nullptr || *size <= 0) return 0;
  out[0] = 0;
  const qvsd_conf* c = ctx->conf;
  snprintf(out, static_cast<size_t>(*size), "allow_add_user=%d\nallow_set_readonly=%d",
           allow_add_user(c), allow_set_readonly(c));
  *size = static_cast<int>(strlen(out)) + 1;
  LOGV(TAG, "[%s]\n", out);
  return 0;
}

int srv_conf_set(srv_ctx* ctx, const char* text) {
  return pl_border(-1, [&] {
    errp_clear(&ctx->errp);
    const std::string_view t = text != nullptr ? text : "";
    const qv::lock hold(g_change_lock);
    qvsd_conf* c = ctx->conf;
    wiped_text user, passwd;
    int login = 0;
    if (allow_add_user(c)) {
      std::string user_copy, pwd_copy;
      (void)line_value(t, "user", kCredMax, &user_copy);
      (void)line_value(t, "passwd", kCredMax, &pwd_copy);
      login = take_login(ctx, user_copy, pwd_copy, &user, &passwd);
    }
    bool ro = false;
    std::string flag;
    if (login >= 0 && allow_set_readonly(c) && line_value(t, "readonly", kFlagMax, &flag) &&
        flag == "1") {
      c->readonly.store(1);
      ro = true;
    }
    int r = login < 0 ? -1 : 0;
    if (r == 0 && (login > 0 || ro)) {
      r = save_changes(ctx, login > 0 ? &user : nullptr, login > 0 ? &passwd : nullptr, ro);
    }
    if (r == 0) {
      LOGV(TAG, "ip=[%s] conf set: user=%d readonly=%d\n", ctx->ip, login > 0 ? 1 : 0, ro ? 1 : 0);
    } else {
      LOGE(TAG, "ip=[%s] conf set error: %s\n", ctx->ip, errp_get_msg(&ctx->errp));
    }
    return r;
  });
}
