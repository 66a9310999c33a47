// The service's configuration (10, 11), user and group ids by name (12) and the connection
// contexts (101-103, 106, 107) as "ioctl2" sub-commands. Another context is reached only when it
// belongs to the same login user, visited under the pool's lock.
#include <cstring>
#include <string>

#include <grp.h>
#include <pwd.h>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libqvsd/internal/sd_ioctl2_rows.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_rule.h"
#include "libqvsd/sd_srv.h"

namespace {

constexpr const char* TAG = "sdsrv";

// 10: the change rights of the service.
int x2_conf_get(sd_x2& a) {
  if (a.out == nullptr) {
    a.out_len = 0;
    return 0;
  }
  int size = static_cast<int>(a.olen);
  (void)srv_conf_get(a.c.ctx, a.out, &size);
  a.out_len = size > 0 ? static_cast<size_t>(size) : 0;
  return 0;
}

// 11: configuration changes; only the main user (no rules) may send them, and only over TLS:
// their credentials are ciphered under the login key, which anyone who saw a plain login knows.
int x2_conf_set(sd_x2& a) {
  srv_ctx* ctx = a.c.ctx;
  a.out_len = 0;
  if (ctx->rights == nullptr || ctx->rights->rules != nullptr || ctx->tls == 0) {
    ERRP_SET(&a.c.err, VERR_PERMISSION_DENIED, "Permission denied (blocked by config)");
    return -1;
  }
  errp_clear(&ctx->errp);
  if (srv_conf_set(ctx, a.text) != 0) {
    errp_set_from(&a.c.err, &ctx->errp);
    return -1;
  }
  return 0;
}

// 101: 0 keeps this context after its connection ends (for a re-attach), 1 frees it.
int x2_keep_ctx(sd_x2& a) {
  a.out_len = 0;
  int32_t v = 0;
  if (!sd_x2_int(a.text, &v) || (v != 0 && v != 1)) return sd_x2_bad_param(a);
  return srv_pool_keep(a.c.ctx, v == 0, &a.c.err);
}

// 102: this connection's context id.
int x2_ctx_id(sd_x2& a) {
  return sd_x2_text(a, "%lu", static_cast<unsigned long>(a.c.ctx->id));
}

struct ctx_peek {
  uint64_t replies = 0;
  bool running = false;
};

void peek_ctx(srv_ctx* other, void* user) {
  auto* p = static_cast<ctx_peek*>(user);
  p->replies = other->reply_count.load();
  p->running = other->thread != nullptr;
}

void stop_ctx(srv_ctx* other, void*) {
  other->nc.req_stop.store(3);
}

// Another context of the same login user, visited under the pool lock; anything else (an id
// of another user's context included) is an unknown context: -2.
bool visit_ctx(sd_x2& a, const char* fn, uint64_t id, void (*visit)(srv_ctx*, void*),
               void* user) {
  if (ctx_visit(id, a.c.ctx->rights, visit, user) != 0) {
    LOG_AT_FN(fn, LV_ERR, TAG, "error: invalid ctx=0x%zx\n", static_cast<size_t>(id));
    (void)sd_x2_bad_param(a);
    return false;
  }
  return true;
}

// 103: how many replies a context sent; 0 names this connection's own.
int x2_last_idx(sd_x2& a) {
  uint64_t id = 0;
  if (!sd_x2_u64(a.text, 10, &id)) return sd_x2_bad_param(a);
  ctx_peek p;
  if (id == 0 || id == a.c.ctx->id) {
    p.replies = a.c.ctx->reply_count.load();
  } else if (!visit_ctx(a, "srv_fix_get_last_idx", id, peek_ctx, &p)) {
    return -1;
  }
  LOG_AT_FN("srv_fix_get_last_idx", LV_VERB, TAG, "pctx=0x%zx idx=%s\n", static_cast<size_t>(id),
            a.text);
  return sd_x2_text(a, "%lu", static_cast<unsigned long>(p.replies));
}

// 106: 1 when a context has a running connection thread.
int x2_ctx_run_status(sd_x2& a) {
  uint64_t id = 0;
  if (!sd_x2_u64(a.text, 10, &id)) return sd_x2_bad_param(a);
  ctx_peek p;
  if (!visit_ctx(a, "srv_ctx_get_run_status", id, peek_ctx, &p)) return -1;
  LOG_AT_FN("srv_ctx_get_run_status", LV_VERB, TAG, "pctx=0x%zx status=%s\n",
            static_cast<size_t>(id), p.running ? "1" : "0");
  return sd_x2_text(a, "%d", p.running ? 1 : 0);
}

// 107: asks a context's request loop to end at its next read wait.
int x2_ctx_req_stop(sd_x2& a) {
  a.out_len = 0;
  uint64_t id = 0;
  if (!sd_x2_u64(a.text, 10, &id)) return sd_x2_bad_param(a);
  if (!visit_ctx(a, "srv_ctx_req_stop", id, stop_ctx, nullptr)) return -1;
  LOG_AT_FN("srv_ctx_req_stop", LV_VERB, TAG, "pctx=0x%zx\n", static_cast<size_t>(id));
  return 0;
}

// 12: "str|str" name and value: "uid" of a user name, "gid" of a group name, "%u".
int x2_var_get(sd_x2& a) {
  a.out_len = 0;
  char* f[2] = {};
  if (sd_x2_fields(a.text, f, 2) != 2) {
    ERRP_SET(&a.c.err, VERR_INVALID_PARAMETER, "var=[%s] invalid", a.text);
    return -1;
  }
  std::string buf(16384, '\0');
  if (strcmp(f[0], "uid") == 0) {
    struct passwd pw {}, *res = nullptr;
    if (getpwnam_r(f[1], &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) {
      ERRP_SET(&a.c.err, VERR_NOT_FOUND, "uid=[%s] not find", f[1]);
      return -1;
    }
    return sd_x2_text(a, "%u", static_cast<unsigned>(pw.pw_uid));
  }
  if (strcmp(f[0], "gid") == 0) {
    struct group gr {}, *res = nullptr;
    if (getgrnam_r(f[1], &gr, buf.data(), buf.size(), &res) != 0 || res == nullptr) {
      ERRP_SET(&a.c.err, VERR_NOT_FOUND, "gid=[%s] not find", f[1]);
      return -1;
    }
    return sd_x2_text(a, "%u", static_cast<unsigned>(gr.gr_gid));
  }
  if (strcmp(f[0], "type") == 0) {
    ERRP_SET(&a.c.err, VERR_NOT_FOUND, "var=[%s] not find", f[1]);
    return -1;
  }
  ERRP_SET(&a.c.err, VERR_NOT_SUPPORTED, "var=[%s] unsupported", f[0]);
  return -1;
}

constexpr sd_ioctl2_row kCtxRows[] = {
    {.cmd = qvp_ioctl2::var_get, .run = x2_var_get},
    {.cmd = qvp_ioctl2::conf_get, .run = x2_conf_get},
    {.cmd = qvp_ioctl2::conf_set, .run = x2_conf_set},
    {.cmd = qvp_ioctl2::keep_ctx, .run = x2_keep_ctx},
    {.cmd = qvp_ioctl2::ctx_id, .run = x2_ctx_id},
    {.cmd = qvp_ioctl2::last_idx, .run = x2_last_idx},
    {.cmd = qvp_ioctl2::ctx_run_status, .run = x2_ctx_run_status},
    {.cmd = qvp_ioctl2::ctx_req_stop, .run = x2_ctx_req_stop},
};

}  // namespace

constinit const std::span<const sd_ioctl2_row> g_x2_ctx_rows{kCtxRows};
