// The service configuration record: defaults, the load from "qvsd.ini" and the per-user file,
// the user table with its rights records, the published login texts and the dump.
#include "libqvsd/sd_conf.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "libconf/conf.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/string/str_conv_check.h"
#include "libpal/string/str_safe_quote.h"
#include "libpal/string/str_vec.h"
#include "libpal/app_frame.h"
#include "liblog/liblog.h"
#include "libpwd/libpwd.h"
#include "libqvsd/sd_rule.h"

namespace {

constexpr const char* TAG = "sdsrv";
constexpr const char* BAD_CHARS = ";/\\\"'?:@# ";

// Rights records belong to the configuration record; the user table only points at them.
void rights_not_owned(void*) {}

void wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); i++) p[i] = 0;
  s.clear();
}

int ms_at_least(int seconds, int min_ms) {
  const int64_t ms = static_cast<int64_t>(seconds) * 1000;
  if (ms < min_ms) return min_ms;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

void appendf(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& s, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  const int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n > 0) {
    const size_t old = s.size();
    s.resize(old + static_cast<size_t>(n) + 1);
    vsnprintf(s.data() + old, static_cast<size_t>(n) + 1, fmt, ap2);
    s.resize(old + static_cast<size_t>(n));
  }
  va_end(ap2);
}

std::string quoted(const std::string& v) {
  char buf[8192];
  if (str_squote(v.c_str(), buf, sizeof buf) == nullptr) return v;
  return buf;
}

struct dump_walk {
  qvsd_conf* c;
  std::string* s;
};

}  // namespace

qvsd_conf* qvsd_conf_get() {
  // Never destroyed: connection threads that outlive the exit may still read it.
  static qvsd_conf* g = new qvsd_conf();
  return g;
}

int qvsd_is_stored_pwd(const char* p) {
  if (p == nullptr || strlen(p) != LIBPWD_HASH_LEN || strncmp(p, "{SHA}", 5) != 0) return 0;
  for (size_t i = 5; i < LIBPWD_HASH_LEN - 1; i++) {
    const unsigned char ch = static_cast<unsigned char>(p[i]);
    if (!(isalnum(ch) || ch == '+' || ch == '/')) return 0;
  }
  return p[LIBPWD_HASH_LEN - 1] == '=' ? 1 : 0;
}

void qvsd_conf_login(const qvsd_conf* c, const char** user, const char** passwd) {
  const qvsd_conf::login_pair* l = c->login.load(std::memory_order_acquire);
  *user = l != nullptr ? l->user.get() : "";
  *passwd = l != nullptr ? l->passwd.get() : "";
}

const char* qvsd_conf_user(const qvsd_conf* c) {
  const char* user = nullptr;
  const char* passwd = nullptr;
  qvsd_conf_login(c, &user, &passwd);
  return user;
}

const char* qvsd_conf_passwd(const qvsd_conf* c) {
  const char* user = nullptr;
  const char* passwd = nullptr;
  qvsd_conf_login(c, &user, &passwd);
  return passwd;
}

int qvsd_conf_set_login(qvsd_conf* c, const char* user, const char* passwd) {
  return pl_border(-1, [&] {
    auto dup = [](const char* t) {
      const size_t n = strlen(t != nullptr ? t : "");
      auto p = std::make_unique<char[]>(n + 1);
      memcpy(p.get(), t != nullptr ? t : "", n + 1);
      return p;
    };
    auto l = std::make_unique<qvsd_conf::login_pair>();
    l->user = dup(user);
    l->passwd = dup(passwd);
    c->login_pairs.reserve(c->login_pairs.size() + 1);
    c->login.store(l.get(), std::memory_order_release);
    c->login_pairs.push_back(std::move(l));
    return 0;
  });
}

sd_user_rights* qvsd_conf_new_rights(qvsd_conf* c) {
  return pl_border<sd_user_rights*>(nullptr, [&] {
    c->rights_keep.push_back(std::make_unique<sd_user_rights>());
    return c->rights_keep.back().get();
  });
}

void qvsd_conf_init(qvsd_conf* c) {
  qvsd_conf_free(c);
  c->section = "qvsd";
  c->conf_path.clear();
  c->qvp_server_port = QVSD_DEF_QVP_PORT;
  c->qvp_server_addr.clear();
  c->qvps_server_port = QVSD_DEF_QVPS_PORT;
  c->qvps_server_addr.clear();
  c->qvps_crt_file.clear();
  c->qvps_key_file.clear();
  c->new_key_x509_file = 0;
  c->create_user_pwd = 0;
  c->vdev_conf_file.clear();
  c->read_timeout = QVSD_DEF_READ_TIMEOUT_MS;
  c->max_clients = QVSD_DEF_MAX_CLIENTS;
  c->max_prelogin_clients = 0;
  c->max_prelogin_per_ip = QVSD_DEF_MAX_PRELOGIN_PER_IP;
  c->idle_session_timeout = QVSD_DEF_IDLE_TIMEOUT_MS;
  c->upload_max_rate = 0;
  c->download_max_rate = 0;
  c->trace_file_access_enable = 0;
  c->permit_root_login = 0;
  c->login_file.clear();
  c->login_file_size = 0;
  c->login_fail_count = 5;
  c->login_fail_wait_m = 60;
  c->lsblk_blacklist.clear();
  c->login_key_prefix = LIBPWD_KEY_PREFIX_DEFAULT;
  c->readonly = 0;
}

int qvsd_conf_load(qvsd_conf* c, const char* path) {
  c->conf_path = path != nullptr ? path : "";
  conf_handle* h = conf_load(c->conf_path.c_str());
  if (h == nullptr) {
    LOGD(TAG, "load [%s] error\n", c->conf_path.c_str());
    return -1;
  }
  const char* s = "qvsd";
  c->qvp_server_port = conf_get_int2(h, s, "qvp_server_port", 0);
  c->qvp_server_addr = conf_get2(h, s, "qvp_server_addr", "");
  c->qvps_server_port = conf_get_int2(h, s, "qvps_server_port", 0);
  c->qvps_server_addr = conf_get2(h, s, "qvps_server_addr", "");
  c->qvps_crt_file = conf_get2(h, s, "qvps_crt_file", "qvsd.crt");
  c->qvps_key_file = conf_get2(h, s, "qvps_key_file", "qvsd.key");
  c->vdev_conf_file = conf_get2(h, s, "vdev_conf_file", "");
  c->read_timeout = ms_at_least(conf_get_int2(h, s, "read_timeout", 10), QVSD_MIN_TIMEOUT_MS);
  c->max_clients = conf_get_int2(h, s, "max_clients", QVSD_DEF_MAX_CLIENTS);
  if (c->max_clients <= 0) {
    // No limit would let one address take every thread of the process.
    LOGW(TAG, "max_clients=%d fix=%d\n", c->max_clients, QVSD_DEF_MAX_CLIENTS);
    c->max_clients = QVSD_DEF_MAX_CLIENTS;
  }
  c->max_prelogin_clients = conf_get_int2(h, s, "max_prelogin_clients", 0);
  if (c->max_prelogin_clients < 0 || c->max_prelogin_clients >= c->max_clients) {
    // At or above max_clients, connections that never log in could take every place.
    LOGW(TAG, "max_prelogin_clients=%d fix=%d\n", c->max_prelogin_clients, c->max_clients / 2);
    c->max_prelogin_clients = 0;
  }
  c->max_prelogin_per_ip = conf_get_int2(h, s, "max_prelogin_per_ip", QVSD_DEF_MAX_PRELOGIN_PER_IP);
  if (c->max_prelogin_per_ip <= 0) {
    LOGW(TAG, "max_prelogin_per_ip=%d fix=%d\n", c->max_prelogin_per_ip,
         QVSD_DEF_MAX_PRELOGIN_PER_IP);
    c->max_prelogin_per_ip = QVSD_DEF_MAX_PRELOGIN_PER_IP;
  }
  const uint32_t idle_ms =
      static_cast<uint32_t>(conf_get_int2(h, s, "idle_session_timeout", 600)) * 1000u;
  c->idle_session_timeout = idle_ms < static_cast<uint32_t>(QVSD_MIN_TIMEOUT_MS)
                                ? static_cast<uint32_t>(QVSD_MIN_TIMEOUT_MS)
                                : idle_ms;
  c->upload_max_rate = static_cast<uint32_t>(conf_get_size2(h, s, "upload_max_rate", 0));
  c->download_max_rate = static_cast<uint32_t>(conf_get_size2(h, s, "download_max_rate", 0));
  c->trace_file_access_enable = conf_get_int2(h, s, "trace_file_access_enable", 0);
  const std::string user = conf_get2(h, s, "user", "");
  std::string passwd = conf_get2(h, s, "passwd", "");
  c->permit_root_login = conf_get_bool2(h, s, "permit_root_login", nullptr, 1) ? 1 : 0;
  c->login_file = conf_get2(h, "login", "login_file", "");
  c->login_file_size = conf_get_size2(h, "login", "login_file_size", 0x200000);
  c->login_fail_count = conf_get_int2(h, "login", "login_fail_count", 5);
  if (c->login_fail_count < 0) c->login_fail_count = 0;
  c->login_fail_wait_m = conf_get_int2(h, "login", "login_fail_wait_m", 60);
  if (c->login_fail_wait_m <= 0) c->login_fail_wait_m = 1;
  c->lsblk_blacklist = conf_get2(h, s, "lsblk_blacklist", "");
  c->readonly = conf_get_int2(h, s, "readonly", 0) != 0 ? 1 : 0;
  c->login_key_prefix = conf_get2(h, s, "login_key_prefix", LIBPWD_KEY_PREFIX_DEFAULT);
  const std::string user_conf = conf_get2(h, s, "user_conf", "");
  (void)conf_free(h);

  if (!str_is_plain_word(user.c_str())) {
    LOGC(TAG, "User=[%s] is invalid, Cannot use [%s]\n", user.c_str(), BAD_CHARS);
  }
  // The stored form carries Base64 ("/", "+", "="): it is checked as that form, not as a word.
  if (!qvsd_is_stored_pwd(passwd.c_str()) && !str_is_plain_word(passwd.c_str())) {
    LOGC(TAG, "passwd=[%s] is invalid, Cannot use [%s]\n", "*", BAD_CHARS);
  }
  if (libpwd_key_prefix_set(c->login_key_prefix.c_str()) != 0) {
    LOGE(TAG, "login_key_prefix=[%s] is invalid: 5 printable characters, kept [%s]\n",
         c->login_key_prefix.c_str(), LIBPWD_KEY_PREFIX_DEFAULT);
    c->login_key_prefix = LIBPWD_KEY_PREFIX_DEFAULT;
    (void)libpwd_key_prefix_set(LIBPWD_KEY_PREFIX_DEFAULT);
  }
  const int r = qvsd_conf_set_login(c, user.c_str(), passwd.c_str());
  wipe(passwd);
  if (r != 0) return -1;
  qvsd_load_user_conf(c, user_conf.c_str());
  return 0;
}

int qvsd_conf_prelogin_max(const qvsd_conf* c) {
  if (c->max_clients <= 0) return c->max_prelogin_clients > 0 ? c->max_prelogin_clients : 0;
  const int n = c->max_prelogin_clients > 0 ? c->max_prelogin_clients : c->max_clients / 2;
  return std::max(1, std::min(n, c->max_clients - 1));
}

int qvsd_load_conf(const char* path) { return qvsd_conf_load(qvsd_conf_get(), path); }

void qvsd_load_user_conf(qvsd_conf* c, const char* path) {
  if (c->users != nullptr) {
    libpwd_exit(c->users);
    c->users = nullptr;
  }
  const char* user = qvsd_conf_user(c);
  const char* passwd = qvsd_conf_passwd(c);
  const bool main_ok = c->permit_root_login && *user != 0 && *passwd != 0;
  if (c->permit_root_login && !main_ok) {
    LOGW(TAG, "no login user and password are set, nobody can log in; "
              "create them with -s create_user_pwd=1\n");
  }
  libpwd_param p{};
  p.user = user;
  p.passwd = passwd;
  p.no_init_user = main_ok ? 0 : 1;
  p.keep_pwd = 1;
  p.login_file = c->login_file.c_str();
  p.login_file_size = c->login_file_size;
  p.login_fail_count = c->login_fail_count;
  p.lock_minutes = c->login_fail_wait_m;
  p.data_free = rights_not_owned;
  c->users = libpwd_init(&p);
  if (c->users == nullptr) return;
  if (main_ok && libpwd_user_exists(c->users, user)) {
    sd_user_rights* r = qvsd_conf_new_rights(c);
    if (r != nullptr) {
      r->lsblk_enable = 1;
      r->shell_enable = 1;
      r->write_enable = c->readonly ? 0 : 1;
      r->trace_file_access_enable = c->trace_file_access_enable ? 1 : 0;
      r->upload_max_rate = c->upload_max_rate;
      r->download_max_rate = c->download_max_rate;
      (void)libpwd_user_set_data(c->users, user, r);
    }
  }
  if (path == nullptr || *path == 0) return;
  conf_handle* h = conf_load(path);
  if (h == nullptr) {
    LOGW(TAG, "user_conf [%s] cannot be read\n", path);
    return;
  }
  str_vector* sections = conf_get_sections(h);
  for (int64_t i = 0; sections != nullptr && i < sections->top; i++) {
    const char* name = sections->items[i];
    char reason[LIBPWD_REASON_SIZE] = "";
    const char* pw = conf_get2(h, name, "passwd", "");
    if (libpwd_user_add(c->users, name, pw, nullptr, reason) != 0) {
      LOGW(TAG, "[%s] user=[%s] pwd=[%s] err: %s", "qvsd", name, "*", reason);
      continue;
    }
    sd_user_rights* r = qvsd_conf_new_rights(c);
    if (r == nullptr) {
      (void)libpwd_user_del(c->users, name);
      continue;
    }
    r->rules = sd_rule_set_new(conf_get2(h, name, "path_allow_rule", ""),
                               conf_get2(h, name, "path_deny_rule", ""));
    if (r->rules == nullptr) {
      // Without its rules the user would have no limits at all.
      (void)libpwd_user_del(c->users, name);
      continue;
    }
    r->path_rule_debug_enable = conf_get_bool2(h, name, "path_rule_debug_enable", nullptr, 0);
    r->write_enable = conf_get_bool2(h, name, "write_enable", nullptr, 0) && !c->readonly;
    r->lsblk_enable = conf_get_bool2(h, name, "lsblk_enable", nullptr, 0);
    r->shell_enable = conf_get_bool2(h, name, "shell_enable", nullptr, 0);
    r->trace_file_access_enable =
        c->trace_file_access_enable || conf_get_bool2(h, name, "trace_file_access_enable",
                                                      nullptr, 0);
    r->upload_max_rate = static_cast<uint32_t>(
        conf_get_size2(h, name, "upload_max_rate", static_cast<int32_t>(c->upload_max_rate)));
    r->download_max_rate = static_cast<uint32_t>(conf_get_size2(
        h, name, "download_max_rate", static_cast<int32_t>(c->download_max_rate)));
    (void)libpwd_user_set_data(c->users, name, r);
  }
  str_vector_free(sections);
  (void)conf_free(h);
}

void qvsd_conf_post_load(qvsd_conf* c) {
  if (c->login.load() == nullptr) {
    (void)qvsd_conf_set_login(c, qvsd_conf_user(c), qvsd_conf_passwd(c));
  }
}

void qvsd_conf_free(qvsd_conf* c) {
  if (c->users != nullptr) {
    libpwd_exit(c->users);
    c->users = nullptr;
  }
  for (auto& r : c->rights_keep) sd_rule_set_free(r->rules);
  c->rights_keep.clear();
  c->login.store(nullptr);
  for (auto& l : c->login_pairs) {
    for (char* t : {l->user.get(), l->passwd.get()}) {
      volatile char* p = t;
      for (size_t i = 0; p[i] != 0; i++) p[i] = 0;
    }
  }
  c->login_pairs.clear();
}

char* qvsd_conf_dump_rec(qvsd_conf* c) {
  return pl_border<char*>(nullptr, [&]() -> char* {
    std::string s;
    appendf(s, "qvsd_conf_file=%s\n", quoted(c->conf_path).c_str());
    appendf(s, "qvp_server_port=%d\n", c->qvp_server_port);
    appendf(s, "qvp_server_addr=%s\n", quoted(c->qvp_server_addr).c_str());
    appendf(s, "qvps_server_port=%d\n", c->qvps_server_port);
    appendf(s, "qvps_server_addr=%s\n", quoted(c->qvps_server_addr).c_str());
    appendf(s, "qvps_key_file=%s\n", quoted(c->qvps_key_file).c_str());
    appendf(s, "qvps_crt_file=%s\n", quoted(c->qvps_crt_file).c_str());
    appendf(s, "qvsd_login_user=%s\n", quoted(qvsd_conf_user(c)).c_str());
    appendf(s, "qvsd_login_passwd=%s\n", *qvsd_conf_passwd(c) != 0 ? "*" : "");
    appendf(s, "qvsd_permit_root_login=%d\n", c->permit_root_login);
    appendf(s, "qvsd_login_file=%s\n", quoted(c->login_file).c_str());
    appendf(s, "qvsd_login_file_size=%d\n", c->login_file_size);
    appendf(s, "qvsd_login_fail_count=%d\n", c->login_fail_count);
    appendf(s, "qvsd_login_fail_wait_m=%d\n", c->login_fail_wait_m);
    appendf(s, "qvsd_file_readonly=%d\n", c->readonly.load());
    appendf(s, "qvsd_read_timeout=%d\n", c->read_timeout);
    appendf(s, "qvsd_max_clients=%d\n", c->max_clients);
    appendf(s, "qvsd_max_prelogin_clients=%d\n", qvsd_conf_prelogin_max(c));
    appendf(s, "qvsd_max_prelogin_per_ip=%d\n", c->max_prelogin_per_ip);
    appendf(s, "idle_session_timeout=%d\n", static_cast<int>(c->idle_session_timeout));
    appendf(s, "upload_max_rate=%d\n", static_cast<int>(c->upload_max_rate));
    appendf(s, "download_max_rate=%d\n", static_cast<int>(c->download_max_rate));
    appendf(s, "qvsd_lsblk_blacklist=%s\n", quoted(c->lsblk_blacklist).c_str());
    appendf(s, "vdev_conf_file=%s\n", quoted(c->vdev_conf_file).c_str());
    appendf(s, "trace_file_access=%d\n", c->trace_file_access_enable);
    // The debug servers' settings live in the frame's start-up record, filled by the same load.
    auto text = [](const char* t) { return quoted(t != nullptr ? t : ""); };
    appendf(s, "http_server_port=%d\n", app_option.http_server_port);
    appendf(s, "http_server_addr=%s\n", text(app_option.http_server_addr).c_str());
    appendf(s, "debug_server_port=%d\n", app_option.debug_server_port);
    appendf(s, "debug_server_addr=%s\n", text(app_option.shell_server_addr).c_str());
    appendf(s, "panic_dump_dir=%s\n", text(app_option.panic_dump_dir).c_str());
    char* log_text = log_get_info_text(nullptr);
    if (log_text != nullptr) {
      s += log_text;
      os_free(log_text);
    }
    if (c->users != nullptr) {
      dump_walk w{c, &s};
      (void)libpwd_user_foreach(
          c->users,
          [](void* ptr, const char* user, void* data) {
            auto* dw = static_cast<dump_walk*>(ptr);
            if (strcmp(user, qvsd_conf_user(dw->c)) == 0) return;
            const auto* r = static_cast<const sd_user_rights*>(data);
            if (r == nullptr) return;
            std::string& o = *dw->s;
            appendf(o, "[%s]\n", user);
            appendf(o, "lsblk_enable=[%d]\n", r->lsblk_enable);
            appendf(o, "write_enable=[%d]\n", r->write_enable);
            appendf(o, "shell_enable=[%d]\n", r->shell_enable);
            appendf(o, "upload_max_rate=[%u]\n", r->upload_max_rate);
            appendf(o, "download_max_rate=[%u]\n", r->download_max_rate);
            appendf(o, "trace_file_access_enable=[%d]\n", r->trace_file_access_enable);
            appendf(o, "path_rule_debug_enable=[%d]\n", r->path_rule_debug_enable);
            char* rules = sd_rule_set_dump(r->rules, user);
            if (rules != nullptr) {
              o += rules;
              os_free(rules);
            }
            o += "\n";
          },
          &w);
    }
    return os_strdup(s.c_str());
  });
}

char* qvsd_conf_dump() { return qvsd_conf_dump_rec(qvsd_conf_get()); }
