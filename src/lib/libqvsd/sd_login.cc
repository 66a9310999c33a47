// The login requests: the password login "init" and the challenge login "init2" / "init3". A
// login binds the user's rights record to the connection; a user without one (added at run time,
// before the next start) is refused like a wrong password, and a user whose caps on what it
// holds are reached gets SD_LOGIN_FULL with the reason.
#include <cstring>

#include "libpack/blobmsg.h"
#include "liblog/liblog.h"
#include "liblog/log_limit.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/memory/mem_budget.h"
#include "libpwd/libpwd.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_fd_ledger.h"
#include "libqvsd/sd_login.h"
#include "libqvsd/sd_srv.h"

namespace {

constexpr const char* TAG = "sdsrv";
constexpr const char* WRONG = "Wrong user or password";

void wipe_field(blob_attr* a) { pl_wipe(blobmsg_data(a), blobmsg_data_len(a)); }

const sd_user_rights* rights_of(srv_ctx* ctx, const char* user) {
  return static_cast<const sd_user_rights*>(libpwd_user_get_data(ctx->conf->users, user));
}

// Proven credentials of user: binds the rights, or turns r into the refusal of a user without
// rights or at its caps (reason filled). The binding comes before the reply is built, so that two
// logins of one user at once cannot both pass its cap; a reply that then fails leaves the
// connection logged in without an answer, as a lost reply would. false: a newer connection has
// taken this one's place meanwhile; it is being ended, not logged in, and gets no answer.
bool bind_login(srv_ctx* ctx, const char* user, const sd_user_rights* rights, int* r,
                char* reason, size_t size) {
  if (rights == nullptr) {
    LOGW(TAG, "ip=[%s] user=[%s] has no rights until the next start\n", ctx->ip, user);
    *r = LIBPWD_LOGIN_REFUSED;
    snprintf(reason, size, "%s", WRONG);
    return true;
  }
  const int bound = srv_pool_bind_login(ctx, rights, reason, size);
  if (bound > 0) {
    LOGD(TAG, "ip=[%s] user=[%s] its place was taken, not logged in\n", ctx->ip, user);
    return false;
  }
  if (bound != 0) {
    LOGW(TAG, "ip=[%s] user=[%s] login refused: %s\n", ctx->ip, user, reason);
    *r = SD_LOGIN_FULL;
    return true;
  }
  // Logged in: from here on the thread's lines are its user's, no longer held with those of
  // strangers.
  log_limit_lift();
  ctx->job_mem = mem_ledger_account(mem_ledger_jobs(), user);
  ctx->cache_mem = mem_ledger_account(mem_ledger_caches(), user);
  ctx->fd_acct = sd_fd_account_of(user, rights->rules != nullptr);
  return true;
}

}  // namespace

int srv_init(sd_call& c) {
  srv_ctx* ctx = c.ctx;
  blob_attr* const* tb = c.tb;
  LOGV(TAG, "==>");
  const char* user = blobmsg_get_string(tb[0]);
  char reason[LIBPWD_REASON_SIZE] = "";
  int r = LIBPWD_LOGIN_REFUSED;
  if (ctx->conf->users != nullptr) {
    r = libpwd_check_user_pwd(ctx->conf->users, ctx->ip, user, blobmsg_get_string(tb[1]), reason);
  } else {
    snprintf(reason, sizeof reason, "%s", WRONG);
  }
  wipe_field(tb[1]);
  if (r == LIBPWD_LOGIN_OK &&
      !bind_login(ctx, user, rights_of(ctx, user), &r, reason, sizeof reason)) {
    return SD_OP_SILENT;
  }
  // The probe (the user ":") is answered as a refusal; only a locked address refuses it.
  const bool probe = strcmp(user, ":") == 0;
  ctx->login_step = probe ? srv_step::probe : srv_step::password;
  ctx->login_step_ok = probe ? r == LIBPWD_LOGIN_REFUSED : r == LIBPWD_LOGIN_OK;
  if (r == LIBPWD_LOGIN_OK) {
    LOGV(TAG, "qvsd init request ok\n");
    pl_wipe(ctx->login_key, sizeof ctx->login_key);
  }
  blob_buf* b = c.reply_own();
  if (b == nullptr || blobmsg_add_u32(b, qvp_f::ERRNO, static_cast<uint32_t>(r)) != 0 ||
      blobmsg_add_string(b, qvp_f::ERRNO_STR, r != 0 ? reason : "") != 0 ||
      blobmsg_add_u32(b, qvp_f::OS_TYPE, 2) != 0) {
    return SD_OP_DROP;
  }
  LOGV(TAG, "<==");
  return SD_OP_REPLY;
}

int srv_init2(sd_call& c) {
  srv_ctx* ctx = c.ctx;
  blob_attr* const* tb = c.tb;
  LOGV(TAG, "==>");
  const char* user = blobmsg_get_string(tb[0]);
  ctx->user[0] = 0;
  pl_wipe(ctx->key, sizeof ctx->key);
  char cert[LIBPWD_CHALLENGE_SIZE] = "";
  char key[LIBPWD_KEY_SIZE] = "";
  char reason[LIBPWD_REASON_SIZE] = "";
  int r = LIBPWD_LOGIN_REFUSED;
  if (ctx->conf->users != nullptr) {
    r = libpwd_cert_and_key(ctx->conf->users, ctx->ip, user, cert, sizeof cert, key, sizeof key,
                            reason);
  } else {
    snprintf(reason, sizeof reason, "%s", WRONG);
  }
  ctx->login_step = srv_step::challenge;
  ctx->login_step_ok = r == LIBPWD_LOGIN_OK;
  if (r == LIBPWD_LOGIN_OK) {
    snprintf(ctx->user, sizeof ctx->user, "%s", user);
    memcpy(ctx->key, key, sizeof ctx->key);
  } else {
    cert[0] = 0;
  }
  pl_wipe(key, sizeof key);
  // The version comes first in this reply.
  blob_buf* b = c.reply_own();
  if (b == nullptr || blobmsg_add_u32(b, qvp_f::VER, blobmsg_get_u32(tb[1])) != 0 ||
      blobmsg_add_u32(b, qvp_f::ERRNO, static_cast<uint32_t>(r)) != 0 ||
      blobmsg_add_string(b, qvp_f::CERT, cert) != 0 ||
      blobmsg_add_string(b, qvp_f::ERRNO_STR, r != 0 ? reason : "") != 0) {
    return SD_OP_DROP;
  }
  LOGV(TAG, "<==");
  return SD_OP_REPLY;
}

int srv_init3(sd_call& c) {
  srv_ctx* ctx = c.ctx;
  blob_attr* const* tb = c.tb;
  LOGV(TAG, "==>");
  char reason[LIBPWD_REASON_SIZE] = "";
  int r = LIBPWD_LOGIN_REFUSED;
  char expected[LIBPWD_KEY_SIZE];
  memcpy(expected, ctx->key, sizeof expected);
  if (ctx->conf->users != nullptr) {
    // The expected key is wiped by the check: a challenge answers once. Without a pending
    // challenge the key is empty, which never matches and counts as a failed login.
    r = libpwd_check_key(ctx->conf->users, ctx->ip, ctx->user, blobmsg_get_string(tb[0]), ctx->key,
                         reason);
  } else {
    snprintf(reason, sizeof reason, "%s", WRONG);
  }
  pl_wipe(ctx->key, sizeof ctx->key);
  if (r == LIBPWD_LOGIN_OK &&
      !bind_login(ctx, ctx->user, rights_of(ctx, ctx->user), &r, reason, sizeof reason)) {
    pl_wipe(expected, sizeof expected);
    return SD_OP_SILENT;
  }
  ctx->login_step = srv_step::answer;
  ctx->login_step_ok = r == LIBPWD_LOGIN_OK;
  if (r == LIBPWD_LOGIN_OK) {
    // Kept for the connection's configuration changes, whose credentials travel under it.
    memcpy(ctx->login_key, expected, sizeof ctx->login_key);
  }
  blob_buf* b = c.reply_own();
  if (b == nullptr || blobmsg_add_u32(b, qvp_f::ERRNO, static_cast<uint32_t>(r)) != 0 ||
      blobmsg_add_string(b, qvp_f::ERRNO_STR, r != 0 ? reason : "") != 0) {
    pl_wipe(expected, sizeof expected);
    return SD_OP_DROP;
  }
  pl_wipe(expected, sizeof expected);
  LOGV(TAG, "<==");
  return SD_OP_REPLY;
}

int srv_exit(sd_call& c) {
  LOGD(TAG, "==>\n");
  c.ctx->free_at_end = 1;
  return SD_OP_SILENT;
}
