// The web tool's start and stop, its login check and its routes.
#include "libpal/env/pl_mutex.h"
#include "libwebtool/web_tool.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "libhttpd/httpd.h"
#include "libwebtool/internal/web_tool_int.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/os/os_util.h"
#include "libpal/string/str_conv_esc.h"
#include "libpal/string/str_escape_uri.h"
#include "libpal/string/str_kv.h"
#include "libpal/utils/random.h"
#include "libpwd/ipcheck.h"
#include "libpwd/libpwd.h"
#include "libsh/libsh.h"
#include "liblog/liblog.h"
#include "libpal/env/pl_wipe.h"

namespace {

constexpr const char* kTag = "dbg";
constexpr const char* kRealm = "mavex";
constexpr size_t kReplySize = 16384;
constexpr size_t kCmdRawMax = 16384;  // "command" as received, with its NUL
constexpr size_t kCmdMax = 4096;      // decoded
constexpr size_t kLoginSize = 128;
constexpr const char* kJson = "application/json\r\n";

struct tool_conf {
  libpwd_ctx* pwd = nullptr;
  std::string title, user, passwd, prompt;
  void (*login_get)(char* user, char* passwd) = nullptr;
  hipchk* shared_lockout = nullptr;
  int32_t fail_count = 0;
  int32_t lock_minutes = 0;
};

// Settings may change while requests run; the rest is written only by start and stop.
qv::mutex& conf_mu() {
  static auto* mu = new qv::mutex;
  return *mu;
}
tool_conf& conf() REQUIRES(conf_mu()) {
  static auto* c = new tool_conf;
  return *c;
}

struct tool_state {
  httpd_server* server = nullptr;
  httpd_listener* listener = nullptr;
  char* loaded_page = nullptr;  // "debug.html", or NULL for the built-in page
  hipchk* lockout = nullptr;  // the shared table, or the tool's own
  bool own_lockout = false;
  char token[33] = {};  // 16 random bytes in hex, drawn at every start
};
tool_state g;

bool ct_equal(const char* a, const char* b) {
  size_t alen = std::strlen(a);
  size_t blen = std::strlen(b);
  unsigned diff = alen == blen ? 0U : 1U;
  size_t n = alen > blen ? alen : blen;
  for (size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(i < alen ? a[i] : 0);
    auto y = static_cast<unsigned char>(i < blen ? b[i] : 0);
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

// The query for the log, the token's value masked.
std::string shown_query(const char* query) {
  std::string out;
  const char* p = query;
  while (*p != '\0') {
    const char* end = std::strchr(p, '&');
    size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    std::string item(p, n);
    if (item.rfind("token=", 0) == 0) item = "token=***";
    if (!out.empty() || p != query) out += '&';
    out += item;
    p += n;
    if (*p == '&') ++p;
  }
  return out;
}

void log_query(httpd_req* req) { LOGV(kTag, "[%s]\n", shown_query(req->request.query).c_str()); }

// A page of another origin may make the browser send requests here (with the credentials it
// keeps for this address): what the browser says of the request's origin must be ours.
bool same_origin(httpd_req* req) {
  if (httpdSameOrigin(req) == 1) return true;
  LOGD(kTag, "%s refused: origin [%s] referer [%s] is not ours\n", req->request.path,
       req->request.origin, req->request.referer);
  httpdReplyStatus(req, "403 Forbidden\r\n");
  httpdReplyText(req, "cross-origin request refused\n");
  return false;
}

// A route that changes state runs only for a POST that carries this start's token.
bool state_change_allowed(httpd_req* req) {
  if (req->request.method != HTTP_POST) {
    LOGD(kTag, "%s refused: POST required\n", req->request.path);
    httpdReplyStatus(req, "405 Method Not Allowed\r\n");
    httpdReplyAddHeader(req, "Allow: POST\r\n");
    httpdReplyText(req, "POST required\n");
    return false;
  }
  char token[64] = {};
  if (str_kv_get(req->request.query, "&", "token", token, sizeof(token)) != 0 ||
      !ct_equal(token, g.token)) {
    LOGD(kTag, "%s refused: missing or wrong token\n", req->request.path);
    httpdReplyStatus(req, "403 Forbidden\r\n");
    httpdReplyText(req, "wrong token\n");
    return false;
  }
  return true;
}

// Both compared whole, in time that does not depend on where they differ.
bool login_matches(const std::string& user, const std::string& passwd, httpd_req* req) {
  bool u = ct_equal(user.c_str(), req->request.auth_user);
  bool p = httpdCredentialMatch(passwd.c_str(), req->request.auth_password) == 1;
  return u && p;
}

void append_html_escaped(std::string* out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '"': *out += "&quot;"; break;
      case '\'': *out += "&#39;"; break;
      default: *out += c;
    }
  }
}

bool is_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The page with the tool's three placeholders filled, HTML-escaped. Only these are filled: a
// name from the query never reaches the page.
std::string expand_page(const char* page) {
  std::string title, prompt;
  {
    const qv::lock lock(conf_mu());
    title = conf().title;
    prompt = conf().prompt;
  }
  const std::string token = g.token;
  std::string out;
  out.reserve(std::strlen(page) + 256);
  const char* p = page;
  while (*p != '\0') {
    if (*p != '$') {
      out += *p++;
      continue;
    }
    const char* q = p + 1;
    while (is_name_char(static_cast<unsigned char>(*q))) ++q;
    std::string_view name(p + 1, static_cast<size_t>(q - p - 1));
    if (name == "title") {
      append_html_escaped(&out, title);
    } else if (name == "sh_psa") {
      append_html_escaped(&out, prompt);
    } else if (name == "token_value") {
      append_html_escaped(&out, token);
    } else {
      out.append(p, q);
    }
    p = q;
  }
  return out;
}

void route_status(httpd_server* server, httpd_req* req) {
  log_query(req);
  if (is_need_auth(server, req) != 0) return;
  std::string page = expand_page(g.loaded_page != nullptr ? g.loaded_page : web_tool_page());
  httpdReplyBytes(req, page.data(), static_cast<int>(page.size()));
}

void route_cmd(httpd_server* server, httpd_req* req) {
  log_query(req);
  if (!same_origin(req) || is_need_auth(server, req) != 0 || !state_change_allowed(req)) return;
  std::unique_ptr<char[]> raw(new (std::nothrow) char[kCmdRawMax]);
  std::unique_ptr<char[]> cmd(new (std::nothrow) char[kCmdMax]);
  std::unique_ptr<char[]> reply(new (std::nothrow) char[kReplySize]);
  if (!raw || !cmd || !reply) return;
  cmd[0] = '\0';
  if (str_kv_get(req->request.query, "&", "command", raw.get(), kCmdRawMax) == 0 &&
      std::strlen(raw.get()) < kCmdMax) {
    if (str_unescape_url_args(raw.get(), cmd.get(), kCmdMax) != 0) cmd[0] = '\0';
  }
  LOGV(kTag, "ucmd=[%s]\n", cmd.get());
  (void)http_exec_cmd(cmd.get(), reply.get(), kReplySize);
  LOGV(kTag, "ret=[%s]\n", reply.get());
  httpdReplyContentType(req, kJson);
  httpdReplyText(req, reply.get());
}

void route_log(httpd_server* server, httpd_req* req) {
  if (!same_origin(req) || is_need_auth(server, req) != 0 || !state_change_allowed(req)) return;
  char token[64] = {};
  (void)str_kv_get(req->request.query, "&", "token", token, sizeof(token));
  std::unique_ptr<char[]> reply(new (std::nothrow) char[kReplySize]);
  if (!reply) return;
  (void)http_log_read_json(token, reply.get(), kReplySize);
  httpdReplyContentType(req, kJson);
  httpdReplyText(req, reply.get());
}

void route_config(httpd_server* server, httpd_req* req) {
  log_query(req);
  if (!same_origin(req) || is_need_auth(server, req) != 0 || !state_change_allowed(req)) return;
  char* json = libsh_dvar_dump_json();
  httpdReplyContentType(req, kJson);
  httpdReplyText(req, json != nullptr ? json : "[]");
  os_free(json);
}

// The value of key in the query, percent-decoded as the page encodes it; "" when it is missing,
// longer than 63 characters as received, or does not decode.
void query_arg(httpd_req* req, const char* key, char* out, size_t size) {
  char raw[64] = {};
  out[0] = '\0';
  if (str_kv_get(req->request.query, "&", key, raw, sizeof(raw)) != 0) return;
  if (str_unescape_url_args(raw, out, size) != 0) out[0] = '\0';
}

void route_update(httpd_server* server, httpd_req* req) {
  if (!same_origin(req) || is_need_auth(server, req) != 0 || !state_change_allowed(req)) return;
  char name[64] = {};
  char value[64] = {};
  query_arg(req, "name", name, sizeof(name));
  query_arg(req, "value", value, sizeof(value));
  std::unique_ptr<char[]> msg(new (std::nothrow) char[4096]);
  if (!msg) return;
  msg[0] = '\0';
  httpdReplyContentType(req, kJson);
  if (libsh_dvar_set(name, value, msg.get()) == 0) {
    httpdReplyText(req, "{ \"success\" : true, \"msg\" : \"ok\" }");
    return;
  }
  LOGD(kTag, "%s conf_set failed: %s\n", shown_query(req->request.query).c_str(), msg.get());
  char esc[470];
  str_escape_json(msg.get(), esc, sizeof(esc));
  char out[512];
  snprintf(out, sizeof(out), "{ \"success\" : false, \"msg\" : \"%s\" }", esc);
  httpdReplyText(req, out);
}

void route_metrics(httpd_server* server, httpd_req* req) {
  log_query(req);
  if (is_need_auth(server, req) != 0) return;
  httpdReplyText(req, "#HELP xxxx \r\nTYPE xxx\r\ng_type=0");
}

void route_icon(httpd_server*, httpd_req* req) {
  log_query(req);
  size_t len = 0;
  const uint8_t* icon = web_tool_icon(&len);
  httpdReplyBytes(req, icon, static_cast<int>(len));
}

void free_state() {
  httpdListenerFree(g.listener);
  g.listener = nullptr;
  httpdServerFree(g.server);
  g.server = nullptr;
  (void)http_log_exit();
  os_free(g.loaded_page);
  g.loaded_page = nullptr;
  if (g.own_lockout) ipcheck_exit(g.lockout);
  g.lockout = nullptr;
  g.own_lockout = false;
  pl_wipe(g.token, sizeof(g.token));
}

}  // namespace

int debug_http_server_set_conf(const dbg_http_conf* c) {
  if (c == nullptr) return 0;
  const qv::lock lock(conf_mu());
  tool_conf& t = conf();
  t.pwd = c->pwd;
  t.title = c->title != nullptr ? c->title : "";
  t.user = c->user != nullptr ? c->user : "";
  t.passwd = c->passwd != nullptr ? c->passwd : "";
  t.prompt = c->prompt != nullptr ? c->prompt : "";
  t.login_get = c->login_get;
  t.shared_lockout = c->lockout;
  t.fail_count = c->login_fail_count;
  t.lock_minutes = c->lock_minutes;
  return 0;
}

namespace {

// True when the request carries the web tool's login. Runs inside the border; its lines carry
// the name fn.
bool auth_passes(httpd_req* req, const char* fn) {
  libpwd_ctx* pwd = nullptr;
  std::string user;
  qv::wiped_string passwd;
  {
    const qv::lock lock(conf_mu());
    pwd = conf().pwd;
    user = conf().user;
    passwd.s = conf().passwd;
    if (conf().login_get != nullptr) {
      char u[kLoginSize] = {};
      char p[kLoginSize] = {};
      qv::wipe_guard wipe_p(p, sizeof p);
      conf().login_get(u, p);
      u[kLoginSize - 1] = '\0';
      p[kLoginSize - 1] = '\0';
      user = u;
      passwd.s = p;
    }
  }
  const char* addr = req->client_addr;
  const bool sent = req->request.auth_length > 0;
  if (pwd != nullptr) {
    if (sent) {
      std::unique_ptr<char[]> reason(new (std::nothrow) char[LIBPWD_REASON_SIZE]);
      if (reason && libpwd_check_user_pwd(pwd, addr, req->request.auth_user,
                                          req->request.auth_password,
                                          reason.get()) == LIBPWD_LOGIN_OK) {
        return true;
      }
      LOG_AT_FN(fn, LV_DBG, kTag, "authentication error: %s\n", reason ? reason.get() : "");
    }
  } else if (!user.empty() && !passwd.s.empty() && sent) {
    char reason[LIBPWD_REASON_SIZE];
    if (g.lockout != nullptr && ipcheck_check(g.lockout, addr, reason) != 0) {
      LOG_AT_FN(fn, LV_DBG, kTag, "authentication error: %s\n", reason);
    } else if (login_matches(user, passwd.s, req)) {
      if (g.lockout != nullptr) ipcheck_ok(g.lockout, addr, req->request.auth_user);
      return true;
    } else {
      if (g.lockout != nullptr) ipcheck_fail(g.lockout, addr, req->request.auth_user);
      LOG_AT_FN(fn, LV_DBG, kTag, "Status page requested, forcing authentication\n");
    }
  } else {
    LOG_AT_FN(fn, LV_DBG, kTag, "Status page requested, forcing authentication\n");
  }
  return false;
}

}  // namespace

int is_need_auth(httpd_server*, httpd_req* req) {
  // Without the memory to check the login, the request is asked for it again.
  const char* fn = __func__;
  if (pl_border(false, [&] { return auth_passes(req, fn); })) return 0;
  httpdAuthChallenge(req, kRealm);
  return 1;
}

int debug_http_server_init(const char* addr, int port) {
  if (port == 0) return 0;
  LOGD(kTag, "debug_http_server_init\n");
  if (g.server != nullptr) return -1;  // running already
  g.loaded_page = os_cat("debug.html");
  if (g.loaded_page != nullptr) LOGD(kTag, "load debug.html ok\n");
  if (http_log_init() != 0) {
    free_state();
    return -1;
  }
  uint8_t raw[16];
  if (pl_random_fill(raw, sizeof(raw)) != 0) {
    LOGE(kTag, "no random bytes for the token: %s\n", strerror(errno));
    free_state();
    return -1;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < sizeof(raw); ++i) {
    g.token[2 * i] = kHex[raw[i] >> 4];
    g.token[2 * i + 1] = kHex[raw[i] & 15];
  }
  {
    const qv::lock lock(conf_mu());
    if (conf().shared_lockout != nullptr) {
      g.lockout = conf().shared_lockout;
    } else if (conf().fail_count > 0) {
      libpwd_param p{};
      p.login_fail_count = conf().fail_count;
      p.lock_minutes = conf().lock_minutes;
      g.lockout = ipcheck_init(&p);
      g.own_lockout = g.lockout != nullptr;
    }
  }
  g.server = httpdServerNew();
  if (g.server == nullptr) {
    LOGE(kTag, "Could not create web server: %s\n", strerror(ENOMEM));
    free_state();
    return -1;
  }
  static constexpr struct {
    const char* name;
    httpd_handler_fn fn;
  } kRoutes[] = {
      {.name = "", .fn = route_status},        {.name = "cmd", .fn = route_cmd},
      {.name = "log", .fn = route_log},        {.name = "config", .fn = route_config},
      {.name = "update", .fn = route_update},  {.name = "metrics", .fn = route_metrics},
      {.name = "favicon.ico", .fn = route_icon},
  };
  for (const auto& r : kRoutes) {
    if (httpdAddCallbackEntry(g.server, "/", r.name, 0, nullptr, r.fn) != 0) {
      free_state();
      return -1;
    }
  }
  LOGD(kTag, "dbg_http_server_start\n");
  g.listener = httpdServerListen(g.server, addr, port, 0);
  if (g.listener == nullptr) {
    free_state();
    return -1;
  }
  return 0;
}

void dbg_http_server_stop() { free_state(); }
