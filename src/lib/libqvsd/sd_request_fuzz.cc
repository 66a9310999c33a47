// Fuzz target of the request reader and the login gate: outside bytes arrive on a connection
// (a socket pair) and the connection's loop reads frames, applies the gate and dispatches them
// with a user table in place, until the bytes run out. The connection's context is made by the
// pool's own constructor and given its socket as an accept gives it, so the target meets the
// connection the daemon makes (its login deadline counted from now). An input that begins with
// "R" instead makes the rest the allow and deny lists of a rule set and a path checked against
// it. The replay fails unless some input logged in and then had a request served by its row.
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "libqvsd/internal/sd_srv_int.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_rule.h"
#include "libqvsd/sd_srv.h"

namespace {

// Inputs whose connection logged in and then had a request served by its row.
int g_served_after_login = 0;

qvsd_conf* fuzz_conf() {
  static qvsd_conf* c = [] {
    auto* conf = new qvsd_conf();
    qvsd_conf_init(conf);
    conf->permit_root_login = 1;
    conf->read_timeout = 50;
    conf->login_fail_count = 0;
    // The fuzzer may log in and reach the file requests: it must never create, write or
    // truncate anything on the machine it runs on.
    conf->readonly = 1;
    (void)qvsd_conf_set_login(conf, "admin", "pw");
    qvsd_load_user_conf(conf, nullptr);
    return conf;
  }();
  return c;
}

void rules(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t a = text.find('\n');
  const size_t b = a == std::string::npos ? std::string::npos : text.find('\n', a + 1);
  const std::string allow = text.substr(0, a);
  const std::string deny = a == std::string::npos ? "" : text.substr(a + 1, b - a - 1);
  const std::string path = b == std::string::npos ? "/x" : text.substr(b + 1);
  sd_rule_set* set = sd_rule_set_new(allow.c_str(), deny.c_str());
  if (set == nullptr) return;
  sd_user_rights r{};
  r.rules = set;
  char out[PATH_MAX];
  pl_errp e{};
  (void)sd_check_path(fuzz_conf(), &r, "/tmp", path.c_str(), SD_CHK_READ, out, sizeof out, &e);
  sd_rule_set_free(set);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;
  if (size > 0 && data[0] == 'R') {
    rules(data + 1, size - 1);
    return 0;
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  size_t put = 0;
  while (put < size) {
    const ssize_t n = write(sv[1], data + put, size - put);
    if (n <= 0) break;
    put += static_cast<size_t>(n);
  }
  shutdown(sv[1], SHUT_WR);
  srv_ctx_ptr ctx = srv_ctx_make();
  if (ctx == nullptr) abort();
  ctx->nc.type = NET_SOCKET_TYPE;
  ctx->nc.obj.sock = static_cast<uint64_t>(sv[0]) + 1;  // the context closes it from here
  ctx->nc.read_timeout = fuzz_conf()->read_timeout;
  ctx->conf = fuzz_conf();
  snprintf(ctx->ip, sizeof ctx->ip, "192.0.2.1");
  // Its thread would start it in the daemon's directory; the target's is "/".
  ctx->cwd_unset = false;
  ctx->cwd[0] = '/';
  sd_srv_loop(ctx.get());
  if (ctx->served_logged_in > 0) ++g_served_after_login;
  ctx.reset();
  close(sv[1]);
  return 0;
}

extern "C" const char* qv_fuzz_unreached() {
  return g_served_after_login > 0 ? nullptr
                                  : "no input logged in and was served a request after its login";
}
