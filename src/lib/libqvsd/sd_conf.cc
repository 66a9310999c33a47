// The service configuration record: defaults, the load from "qvsd.ini" and the per-user file,
// the user table with its rights records, the published login texts and the dump.
#include "libqvsd/sd_conf.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "libconf/conf.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/os/os_proc.h"
#include "libpal/string/str_conv_check.h"
#include "libpal/string/str_safe_quote.h"
#include "libpal/string/str_vec.h"
#include "libpal/app_frame.h"
#include "liblog/liblog.h"
#include "libpal/env/pl_wipe.h"
#include "libpwd/libpwd.h"
#include "libqvsd/sd_conf_keys.h"
#include "libqvsd/sd_srv_admit.h"
#include "libqvsd/sd_fd_ledger.h"
#include "libqvsd/sd_rule.h"

namespace {

constexpr const char* TAG = "sdsrv";
constexpr const char* BAD_CHARS = ";/\\\"'?:@# ";

// Rights records belong to the configuration record; the user table only points at them.
void rights_not_owned(void*) {}

// The key's value as the row reads it, in the field's unit; a field of 32 unsigned bits takes
// its low bits, as the cast of a negative value does.
int64_t read_value(conf_handle* h, const sd_conf_key& k) {
  const auto def = static_cast<int32_t>(k.def);
  int64_t v = 0;
  switch (k.type) {
    case sd_conf_type::num:
      v = conf_get_int2(h, k.section, k.key, def);
      break;
    case sd_conf_type::size:
      // A 64-bit size past INT64_MAX is as good as no limit: it stays at INT64_MAX.
      v = k.u64 != nullptr ? static_cast<int64_t>(std::min<uint64_t>(
                                 conf_get_size64_2(h, k.section, k.key,
                                                   static_cast<uint64_t>(k.def)),
                                 INT64_MAX))
                           : conf_get_size2(h, k.section, k.key, def);
      break;
    case sd_conf_type::yes_no:
      v = conf_get_bool2(h, k.section, k.key, nullptr, def) ? 1 : 0;
      break;
    case sd_conf_type::flag:
      v = conf_get_int2(h, k.section, k.key, def) != 0 ? 1 : 0;
      break;
    case sd_conf_type::seconds:
      v = static_cast<int64_t>(conf_get_int2(h, k.section, k.key, def)) * 1000;
      break;
    case sd_conf_type::text:
      break;
  }
  if (k.u32 != nullptr) v = static_cast<uint32_t>(v);
  return v;
}

// Stores a value already inside the row's bounds.
void store_value(qvsd_conf* c, const sd_conf_key& k, int64_t v) {
  if (k.i32 != nullptr) c->*k.i32 = static_cast<int32_t>(v);
  if (k.u32 != nullptr) c->*k.u32 = static_cast<uint32_t>(v);
  if (k.u64 != nullptr) c->*k.u64 = static_cast<uint64_t>(v);
  if (k.u8 != nullptr) c->*k.u8 = static_cast<uint8_t>(v);
  if (k.flag != nullptr) (c->*k.flag).store(static_cast<uint8_t>(v));
  if (k.frame_i32 != nullptr) app_option.*k.frame_i32 = static_cast<int32_t>(v);
}

// The value the dump shows for a number row.
int shown_num(const qvsd_conf* c, const sd_conf_key& k) {
  if (k.shown_num != nullptr) return k.shown_num(c);
  if (k.i32 != nullptr) return c->*k.i32;
  if (k.u32 != nullptr) return static_cast<int>(c->*k.u32);
  if (k.u8 != nullptr) return c->*k.u8;
  if (k.flag != nullptr) return (c->*k.flag).load();
  if (k.frame_i32 != nullptr) return app_option.*k.frame_i32;
  return 0;
}

// The text the dump shows for a text or secret row.
const char* shown_text(const qvsd_conf* c, const sd_conf_key& k) {
  const char* t = nullptr;
  if (k.shown_text != nullptr) t = k.shown_text(c);
  if (k.text != nullptr) t = (c->*k.text).c_str();
  if (k.frame_text != nullptr) t = app_option.*k.frame_text;
  return t != nullptr ? t : "";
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
  // Never destroyed: connection threads that outlive the exit may still read it. Built in place
  // in static storage: an empty record allocates nothing, so this cannot fail.
  alignas(qvsd_conf) static unsigned char store[sizeof(qvsd_conf)];
  static qvsd_conf* g = ::new (static_cast<void*>(store)) qvsd_conf();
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
  // The frame's start-up record has its own start values, set by the program.
  for (const sd_conf_key& k : g_sd_conf_keys) {
    if (k.i32 != nullptr) c->*k.i32 = static_cast<int32_t>(k.start);
    if (k.u32 != nullptr) c->*k.u32 = static_cast<uint32_t>(k.start);
    if (k.u64 != nullptr) c->*k.u64 = static_cast<uint64_t>(k.start);
    if (k.u8 != nullptr) c->*k.u8 = static_cast<uint8_t>(k.start);
    if (k.flag != nullptr) (c->*k.flag).store(static_cast<uint8_t>(k.start));
    if (k.text != nullptr) c->*k.text = k.start_text != nullptr ? k.start_text : "";
  }
}

namespace {

// An address holds at most a quarter of the places before login, whatever max_prelogin_per_ip
// says (sd_srv_admit.h): the load says so when that lowers it.
void warn_address_share(const qvsd_conf* c, const char* fn) {
  const srv_admit_caps caps{.clients = c->max_clients,
                            .room = qvsd_conf_prelogin_max(c),
                            .per_address = c->max_prelogin_per_ip};
  const int share = srv_admit_share(caps, srv_net_kind::address);
  if (caps.room > 0 && share < c->max_prelogin_per_ip) {
    LOG_AT_FN(fn, LV_WARN, TAG,
              "max_prelogin_per_ip=%d is more than a quarter of the %d places before login: an "
              "address holds at most %d\n",
              c->max_prelogin_per_ip, caps.room, share);
  }
}

}  // namespace

int qvsd_conf_load(qvsd_conf* c, const char* path) {
  // The lines below keep this function's name although they are written inside the border.
  const char* fn = __func__;
  return pl_border(-1, [&] {
    c->conf_path = path != nullptr ? path : "";
    conf_handle* h = conf_load(c->conf_path.c_str());
    if (h == nullptr) {
      LOG_AT_FN(fn, LV_DBG, TAG, "load [%s] error\n", c->conf_path.c_str());
      return -1;
    }
    conf_ptr own(h);
    qvsd_conf_handover got;
    for (const sd_conf_key& k : g_sd_conf_keys) {
      if (k.key == nullptr) continue;
      if (k.type == sd_conf_type::text) {
        const char* v = conf_get2(h, k.section, k.key, k.def_text);
        if (v == nullptr) v = "";
        if (k.text != nullptr) c->*k.text = v;
        if (k.handover != nullptr) got.*k.handover = v;
        if (k.frame_text != nullptr) {
          os_free(app_option.*k.frame_text);
          app_option.*k.frame_text = os_strdup(v);
        }
        continue;
      }
      int64_t v = read_value(h, k);
      int64_t lo = k.min;
      int64_t hi = k.max;
      if (k.below != nullptr) hi = std::min<int64_t>(hi, static_cast<int64_t>(c->*k.below) - 1);
      if (v < lo || v > hi) {
        const int64_t fix = k.fix == sd_conf_fix::def_warn ? k.def : v < lo ? lo : hi;
        if (k.fix == sd_conf_fix::def_warn) {
          LOG_AT_FN(fn, LV_WARN, TAG, "%s=%d fix=%d\n", k.key, static_cast<int>(v),
                    k.fix_shown != nullptr ? k.fix_shown(c) : static_cast<int>(fix));
        }
        v = fix;
      }
      store_value(c, k, v);
    }
    own.reset();
    warn_address_share(c, fn);

    const std::string& user = got.user;
    const std::string& passwd = got.passwd;
    if (!str_is_plain_word(user.c_str())) {
      LOG_AT_FN(fn, LV_CRIT, TAG, "User=[%s] is invalid, Cannot use [%s]\n", user.c_str(),
                BAD_CHARS);
    }
    // The stored form carries Base64 ("/", "+", "="): it is checked as that form, not as a word.
    if (!qvsd_is_stored_pwd(passwd.c_str()) && !str_is_plain_word(passwd.c_str())) {
      LOG_AT_FN(fn, LV_CRIT, TAG, "passwd=[%s] is invalid, Cannot use [%s]\n", "*", BAD_CHARS);
    }
    if (libpwd_key_prefix_set(c->login_key_prefix.c_str()) != 0) {
      LOG_AT_FN(fn, LV_ERR, TAG,
                "login_key_prefix=[%s] is invalid: 5 printable characters, kept [%s]\n",
                c->login_key_prefix.c_str(), LIBPWD_KEY_PREFIX_DEFAULT);
      c->login_key_prefix = LIBPWD_KEY_PREFIX_DEFAULT;
      (void)libpwd_key_prefix_set(LIBPWD_KEY_PREFIX_DEFAULT);
    }
    const int r = qvsd_conf_set_login(c, user.c_str(), passwd.c_str());
    if (r != 0) return -1;
    qvsd_load_user_conf(c, got.user_conf.c_str());
    return 0;
  });
}

int qvsd_conf_prelogin_max(const qvsd_conf* c) {
  if (c->max_clients <= 0) return c->max_prelogin_clients > 0 ? c->max_prelogin_clients : 0;
  const int n = c->max_prelogin_clients > 0 ? c->max_prelogin_clients : c->max_clients / 2;
  return std::max(1, std::min(n, c->max_clients - 1));
}

int qvsd_conf_user_clients_def(const qvsd_conf* c) {
  return std::max(1, std::min(qvsd_conf_users_room(c) / 4, c->max_clients - 1));
}

int qvsd_conf_user_clients_max(const qvsd_conf* c) {
  if (c->max_user_clients <= 0) return qvsd_conf_user_clients_def(c);
  return std::max(1, std::min(c->max_user_clients, c->max_clients - 1));
}

int qvsd_conf_users_room(const qvsd_conf* c) {
  return std::max(0, c->max_clients - qvsd_conf_prelogin_max(c));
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

uint64_t qvsd_conf_user_job_mem(const qvsd_conf* c) {
  return c->max_user_job_mem != 0 ? c->max_user_job_mem : MEM_USER_JOBS_DEFAULT;
}

uint64_t qvsd_conf_job_mem(const qvsd_conf* c) {
  return c->max_job_mem != 0 ? c->max_job_mem : mem_host_quarter();
}

uint64_t qvsd_conf_cache_mem(const qvsd_conf* c) {
  return c->max_cache_mem != 0 ? c->max_cache_mem : mem_host_quarter();
}

uint64_t qvsd_conf_user_cache_mem(const qvsd_conf* c) {
  if (c->max_user_cache_mem != 0) return c->max_user_cache_mem;
  const uint64_t total = qvsd_conf_cache_mem(c);
  return total == MEM_UNLIMITED ? total : total / 2;
}

int qvsd_conf_fd_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
      rl.rlim_cur > static_cast<rlim_t>(INT32_MAX)) {
    return INT32_MAX;
  }
  return static_cast<int>(rl.rlim_cur);
}

int qvsd_conf_handles_max(const qvsd_conf* c) {
  const int64_t limit = qvsd_conf_fd_limit();
  const int64_t reserve =
      QVSD_FD_RESERVE_BASE + int64_t{QVSD_FD_RESERVE_PER_CLIENT} * std::max(0, c->max_clients);
  // A small limit beside many places still leaves clients a quarter of it.
  const int64_t room = std::max(limit - reserve, limit / 4);
  const int64_t n = c->max_handles > 0 ? std::min<int64_t>(c->max_handles, room) : room;
  return static_cast<int>(std::max<int64_t>(1, n));
}

int qvsd_conf_users_handles(const qvsd_conf* c) {
  const int all = qvsd_conf_handles_max(c);
  return std::max(1, all - all / 4);
}

int qvsd_conf_user_handles_max(const qvsd_conf* c) {
  const int users = qvsd_conf_users_handles(c);
  if (c->max_user_handles > 0) return std::min(c->max_user_handles, users);
  return std::max(1, users / 4);
}

int qvsd_conf_conn_handles_max(const qvsd_conf* c) {
  if (c->max_conn_handles > 0) return c->max_conn_handles;
  return std::max(1, qvsd_conf_user_handles_max(c) / 2);
}

void qvsd_conf_post_load(qvsd_conf* c) {
  if (c->login.load() == nullptr) {
    (void)qvsd_conf_set_login(c, qvsd_conf_user(c), qvsd_conf_passwd(c));
  }
  mem_ledger_set_limits(mem_ledger_jobs(), qvsd_conf_user_job_mem(c), qvsd_conf_job_mem(c));
  mem_ledger_set_limits(mem_ledger_caches(), qvsd_conf_user_cache_mem(c), qvsd_conf_cache_mem(c));
  sd_fd_limits fl;
  fl.conn = static_cast<uint64_t>(qvsd_conf_conn_handles_max(c));
  fl.user = static_cast<uint64_t>(qvsd_conf_user_handles_max(c));
  fl.users = static_cast<uint64_t>(qvsd_conf_users_handles(c));
  fl.total = static_cast<uint64_t>(qvsd_conf_handles_max(c));
  sd_fd_set_limits(fl);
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
    for (char* t : {l->user.get(), l->passwd.get()}) pl_wipe(t, strlen(t));
  }
  c->login_pairs.clear();
}

char* qvsd_conf_dump_rec(qvsd_conf* c) {
  return pl_border<char*>(nullptr, [&]() -> char* {
    std::string s;
    for (const sd_conf_key& k : g_sd_conf_keys) {
      switch (k.show) {
        case sd_conf_show::none:
          break;
        case sd_conf_show::num:
          if (k.u64 != nullptr) {
            const uint64_t v = k.shown_u64 != nullptr ? k.shown_u64(c) : c->*k.u64;
            appendf(s, "%s=%llu\n", k.name,
                    static_cast<unsigned long long>(v == MEM_UNLIMITED ? 0 : v));
          } else {
            appendf(s, "%s=%d\n", k.name, shown_num(c, k));
          }
          break;
        case sd_conf_show::text:
          appendf(s, "%s=%s\n", k.name, quoted(shown_text(c, k)).c_str());
          break;
        case sd_conf_show::secret:
          appendf(s, "%s=%s\n", k.name, *shown_text(c, k) != 0 ? "*" : "");
          break;
      }
    }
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

void qvsd_conf_set_rows(os_opt_kv* out) {
  qvsd_conf* c = qvsd_conf_get();
  for (const sd_conf_key& k : g_sd_conf_keys) {
    if (k.set == 0) continue;
    int32_t* target = k.i32 != nullptr ? &(c->*k.i32) : &(app_option.*k.frame_i32);
    out[k.set - 1] = os_opt_kv{k.name, target, OS_OPT_KV_INT, nullptr};
  }
}
