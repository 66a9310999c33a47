// The client settings file and its saved sessions: finding the file, the values of section
// "conf", reading and writing sessions, a session as a URL, and the path resolver the block
// layer runs on every open.
#include "libqvcli/client.h"
#include "libqvcli/internal/client_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "libconf/conf.h"
#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/env/env_var.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_priv.h"
#include "libpal/os/os_proc.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vec.h"

namespace {

constexpr const char* kTag = "qvcli";
constexpr const char* kClientFile = "qv_client.ini";
constexpr const char* kProxyFile = "qv_proxy.ini";
constexpr const char* kConf = "conf";

// The process-wide paths; an empty settings path means the module is not set up yet.
char g_client_path[4096];
char g_proxy_path[4096];

struct timeout_def {
  const char* name;
  int def;
};
constexpr timeout_def kTimeouts[] = {
    {.name = "connect_timeout", .def = 6},
    {.name = "read_timeout", .def = 15},
    {.name = "write_timeout", .def = 8},
};

// Copies text into out when it fits whole; out is untouched otherwise. No log line: the texts
// copied here may carry a password.
bool copy_whole(char* out, size_t size, const std::string& text) {
  if (size == 0 || text.size() >= size) return false;
  memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

std::string section_of(const char* name) { return std::string("session/") + name; }

// Both paths from dir; logs nothing.
void set_paths(const char* dir) {
  if (path_join(g_client_path, sizeof g_client_path, dir, kClientFile) == nullptr ||
      path_join(g_proxy_path, sizeof g_proxy_path, dir, kProxyFile) == nullptr) {
    g_client_path[0] = '\0';
    g_proxy_path[0] = '\0';
  }
  (void)os_setenv("QV_PROXY_FILE", g_proxy_path, 1);
}

// The settings file, loaded (create: made empty with mode 0600 when missing). A file that group
// or others can read is loaded with a warning when sessions are to be read from it: they hold
// passwords.
conf_ptr settings_load(bool create, bool for_sessions) {
  if (g_client_path[0] == '\0') return nullptr;
  conf_ptr h(create ? conf_create_load(g_client_path) : conf_load(g_client_path));
  struct stat st {};
  if (h && for_sessions && stat(g_client_path, &st) == 0 && (st.st_mode & 0044) != 0) {
    LOGW(kTag, "settings file [%s] is readable by group or others (mode %03o); it holds "
               "session passwords, make it 0600\n",
         g_client_path, static_cast<unsigned>(st.st_mode & 0777));
  }
  return h;
}

// Saves the settings through the safe save with mode 0600 from the first byte; an existing file
// keeps its owner. The same bytes as the configuration layer's own save. 0, or -1 (logged).
int settings_save(conf_handle* h) {
  static constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};
  char* text = conf_dump(h);
  struct stat like {};
  const bool exists = stat(g_client_path, &like) == 0;
  like.st_mode = (like.st_mode & S_IFMT) | 0600;
  const os_save_piece pieces[] = {{kBom, sizeof kBom},
                                  {text != nullptr ? text : "", text ? strlen(text) : 0}};
  os_save_fail fail{};
  const int rc = os_file_save_safe(g_client_path, pieces, 2, exists ? &like : nullptr, &fail);
  const int eno = errno;
  os_free(text);
  if (rc != 0) {
    LOGE(kTag, "save [%s] failed at step %d (tmp [%s]): %s\n", g_client_path,
         static_cast<int>(fail.step), fail.tmp, os_errno_msg(eno));
    return -1;
  }
  if (os_fsync_dir_of(g_client_path, nullptr, 0) != 0) {
    LOGW(kTag, "fsync of the directory of [%s] failed: %s\n", g_client_path, os_errno_str());
  }
  return 0;
}

const char* kind_text(int32_t kind) {
  switch (kind) {
    case QV_CONF_QVP:
      return "qvp";
    case QV_CONF_NET:
      return "net";
    case QV_CONF_LOC:
      return "loc";
    default:
      return nullptr;
  }
}

bool starts_with_nocase(const char* text, const char* prefix) {
  return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

// ---- Set-up ----------------------------------------------------------------------------------

void qv_set_conf_env(const char* dir) {
  set_paths(dir);
  char cache[4096];
  (void)qv_conf_get_str("cache_dir", cache, sizeof cache);
  if (cache[0] != '\0') (void)os_setenv("QV_CACHE", cache, 1);
  LOG_AT(LV_VERB, kTag, "conf_session_file=[%s]\n", g_client_path);
  LOG_AT(LV_VERB, kTag, "conf_proxy_file=[%s]\n", g_proxy_path);
  LOG_AT(LV_VERB, kTag, "conf_wcache_dir=[%s]\n", cache);
}

int qv_conf_env_try(const char* dir) {
  char path[4096];
  if (dir == nullptr || path_join(path, sizeof path, dir, kClientFile) == nullptr) return -1;
  if (os_file_exist(path) != 1) return -1;
  qv_set_conf_env(dir);
  return 0;
}

void qv_conf_env_forget() {
  g_client_path[0] = '\0';
  g_proxy_path[0] = '\0';
}

int qv_conf_env_init() {
  if (g_client_path[0] != '\0') return 0;
  const char* env = os_getenv("QV_ENV_CONF_DIR");
  if (env != nullptr && env[0] != '\0' && qv_conf_env_try(env) == 0) return 0;
  char dir[4096];
  if (os_getcwd(dir, sizeof dir) != nullptr && qv_conf_env_try(dir) == 0) return 0;
  if (os_exe_get_dir(dir, sizeof dir) != 0) return 0;
  if (qv_conf_env_try(dir) == 0) return 0;
  qv_set_conf_env(dir);
  return 0;
}

int qv_conf_set_path(const char* dir) {
  const char* env = os_getenv("QV_ENV_CONF_DIR");
  const char* used = dir;
  if (env != nullptr && env[0] != '\0') {
    used = env;
    LOGD(kTag, "use env_conf_dir=[%s]\n", env);
  }
  LOG_AT(LV_VERB, kTag, "path=[%s] epath=[%s]\n", dir ? dir : "", used ? used : "");
  if (used == nullptr) return 0;
  set_paths(used);
  char cache[4096];
  (void)qv_conf_get_str("cache_dir", cache, sizeof cache);
  (void)os_setenv("QV_CACHE", cache, 1);
  LOG_AT(LV_VERB, kTag, "conf_client=[%s] conf_proxy=[%s]\n", g_client_path, g_proxy_path);
  return 0;
}

// ---- Section "conf" --------------------------------------------------------------------------

int qv_conf_get_timeout(const char* name) {
  for (const timeout_def& t : kTimeouts) {
    if (strcmp(name, t.name) != 0) continue;
    conf_ptr h = settings_load(false, false);
    return h ? conf_get_int2(h.get(), kConf, name, t.def) : t.def;
  }
  return 0;
}

int qv_conf_get_str(const char* name, char* out, size_t size) {
  if (size == 0) return 0;
  out[0] = '\0';
  if (strcmp(name, "cache_dir") == 0) {
    const char* env = os_getenv("QV_CACHE");
    if (env != nullptr && env[0] != '\0') {
      (void)str_safecopy2(out, size, env);
      return 0;
    }
  }
  conf_ptr h = settings_load(false, false);
  if (!h) return 0;
  (void)str_safecopy2(out, size, conf_get2(h.get(), kConf, name, ""));
  path_clean(out);
  return 0;
}

namespace {

int set_value(const char* name, const char* value) {
  conf_ptr h = settings_load(true, false);
  if (!h) {
    LOGE(kTag, "conf_create_load [%s] fail\n", g_client_path);
    return -1;
  }
  if (conf_set2(h.get(), kConf, name, value) != 0) {
    LOGE(kTag, "set [%s] in [%s] refused\n", name, g_client_path);
    return -1;
  }
  if (settings_save(h.get()) != 0) return -1;
  if (strcmp(name, "cache_dir") == 0) (void)os_setenv("QV_CACHE", value, 1);
  return 0;
}

}  // namespace

int qv_conf_set_int(const char* name, int value) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  return set_value(name, text);
}

int qv_conf_set_str(const char* name, const char* value) { return set_value(name, value); }

int qv_conf_url_set_timeouts(char* url) {
  conf_ptr h = settings_load(false, false);
  for (const timeout_def& t : kTimeouts) {
    const int v = h ? conf_get_int2(h.get(), kConf, t.name, t.def) : t.def;
    if (url_set_query_int(url, t.name, v, STR_KV_SET_NOT_EXIST) != 0) return -1;
  }
  return 0;
}

int qv_conf_get_cache_dir(char* out, size_t size) {
  const char* env = os_getenv("QV_CACHE");
  if (env != nullptr && env[0] != '\0') return str_safecopy(out, size, env) == 0 ? 0 : -1;
  if (os_exe_get_dir(out, size) != 0) return -1;
  return path_append(out, size, "var/cache/") == 0 ? 0 : -1;
}

// ---- Saved sessions --------------------------------------------------------------------------

int qv_conf_client_get_info(const char* name, qv_conf_client* out, pl_errp* errp) {
  conf_ptr h = settings_load(false, true);
  if (!h) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "conf_load [%s] failed", g_client_path);
    return -1;
  }
  *out = qv_conf_client{};
  (void)str_safecopy2(out->name, sizeof out->name, name);
  std::string sec;
  if (!pl_border_void([&] { sec = section_of(name); })) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  const char* s = sec.c_str();
  const char* prot = conf_get2(h.get(), s, "prot", nullptr);
  if (prot == nullptr) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "'%s' does not exist", name);
    return -1;
  }
  if (strcmp(prot, "net") == 0) {
    out->prot = QV_CONF_NET;
    return 0;
  }
  if (strcmp(prot, "loc") == 0) {
    out->prot = QV_CONF_LOC;
    return 0;
  }
  if (strcmp(prot, "qvp") != 0) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "Unsupported protocol [%s]", prot);
    return -1;
  }
  out->prot = QV_CONF_QVP;
  const char* ip = conf_get2(h.get(), s, "ip", nullptr);
  if (ip == nullptr) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "Failed to get ip");
    return -1;
  }
  (void)str_safecopy2(out->ip, sizeof out->ip, ip);
  out->use_ssl = conf_get_int2(h.get(), s, "use_ssl", 0) != 0 ? 1 : 0;
  struct field {
    const char* key;
    char* dst;
    size_t size;
    const char* def;
  };
  const field fields[] = {
      {.key = "port", .dst = out->port, .size = sizeof out->port, .def = ""},
      {.key = "user", .dst = out->user, .size = sizeof out->user, .def = ""},
      {.key = "pwd", .dst = out->pwd, .size = sizeof out->pwd, .def = ""},
      {.key = "bs", .dst = out->bs, .size = sizeof out->bs, .def = "2M"},
      {.key = "fmod", .dst = out->fmod, .size = sizeof out->fmod, .def = "644"},
      {.key = "dmod", .dst = out->dmod, .size = sizeof out->dmod, .def = "755"},
      {.key = "proxy", .dst = out->proxy, .size = sizeof out->proxy, .def = ""},
  };
  for (const field& f : fields) {
    (void)str_safecopy2(f.dst, f.size, conf_get2(h.get(), s, f.key, f.def));
  }
  return 0;
}

int qv_conf_client_set_info(void* /*unused*/, const qv_conf_client* rec) {
  if (rec->prot != QV_CONF_QVP && rec->prot != QV_CONF_NET) {
    // Only remote servers and the network are stored; "loc" is the built-in "localhost".
    LOGE(kTag, "cc->prot=%d error\n", rec->prot);
    return -1;
  }
  conf_ptr h = settings_load(true, false);
  if (!h) {
    LOGE(kTag, "conf_load [%s] failed\n", g_client_path);
    return -1;
  }
  std::string sec;
  if (!pl_border_void([&] { sec = section_of(rec->name); })) return -1;
  const char* s = sec.c_str();
  int rc = conf_set2(h.get(), s, "prot", kind_text(rec->prot));
  if (rec->prot == QV_CONF_QVP) {
    rc |= conf_set_int2(h.get(), s, "use_ssl", rec->use_ssl);
    const std::pair<const char*, const char*> texts[] = {
        {"ip", rec->ip},     {"port", rec->port}, {"user", rec->user}, {"pwd", rec->pwd},
        {"bs", rec->bs},     {"fmod", rec->fmod}, {"dmod", rec->dmod}, {"proxy", rec->proxy},
    };
    for (const auto& [key, value] : texts) rc |= conf_set2(h.get(), s, key, value);
  }
  if (rc != 0) {
    // The values themselves are not shown: one of them is the password.
    LOGE(kTag, "session [%s]: a value was refused, nothing saved\n", rec->name);
    return -1;
  }
  return settings_save(h.get());
}

int qv_conf_client_is_exist(const char* name) {
  conf_ptr h = settings_load(true, false);
  if (!h) return -1;
  return conf_has_key(h.get(), section_of(name).c_str(), "prot") ? 1 : 0;
}

int qv_conf_client_del(const char* name) {
  conf_ptr h = settings_load(false, false);
  if (!h) return -1;
  (void)conf_del_section(h.get(), section_of(name).c_str());
  return settings_save(h.get());
}

int qv_conf_client_copy_move(const char* old_name, const char* new_name) {
  conf_ptr h = settings_load(false, false);
  if (!h) return -1;
  if (conf_rename_section(h.get(), section_of(old_name).c_str(), section_of(new_name).c_str()) !=
      0) {
    return -1;
  }
  return settings_save(h.get());
}

int qv_conf_walk_item(void (*cb)(void* user, const char* name, int32_t kind), void* user) {
  std::string names;
  {
    conf_ptr h = settings_load(true, false);
    if (!h) {
      LOGE(kTag, "conf_load [%s] failed\n", g_client_path);
      return -1;
    }
    if (conf_set2(h.get(), "session/localhost", "prot", "loc") != 0 ||
        conf_set2(h.get(), "session/network", "prot", "net") != 0 ||
        settings_save(h.get()) != 0) {
      return -1;
    }
    str_vector* v = conf_get_sections_match(h.get(), "session/*");
    if (v == nullptr) return 0;
    const bool listed = pl_border_void([&] {
      for (int64_t i = 0; i < v->top; ++i) {
        names.append(v->items[i] + strlen("session/"));
        names.push_back('\0');
      }
    });
    str_vector_free(v);
    if (!listed) return -1;
  }
  // Each session is read by the reader callers use, after the file is released.
  for (size_t at = 0; at < names.size(); at += strlen(names.c_str() + at) + 1) {
    const char* name = names.c_str() + at;
    if (strcmp(name, "network") == 0 || strcmp(name, "_Quick_Connection") == 0) continue;
    qv_conf_client rec;
    if (qv_conf_client_get_info(name, &rec, nullptr) == 0) cb(user, name, rec.prot);
  }
  return 0;
}

int qv_conf_client_to_url(const qv_conf_client* rec, char* out, size_t size) {
  return pl_border(-1, [&] {
    if (rec->prot == QV_CONF_NET) {
      return copy_whole(out, size, std::string("net://") + rec->name) ? 0 : -1;
    }
    if (rec->prot == QV_CONF_LOC) return copy_whole(out, size, "loc://") ? 0 : -1;
    if (rec->prot != QV_CONF_QVP) return -1;
    const std::string scheme = rec->use_ssl ? "qvps://" : "qvp://";
    std::string host = rec->ip;
    for (char& c : host) c = c == '_' ? ':' : c;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const bool default_port = (!rec->use_ssl && strcmp(rec->port, "QVP_DEF_PORT") == 0) ||
                              (rec->use_ssl && strcmp(rec->port, "QVPS_DEF_PORT") == 0);
    if (rec->port[0] != '\0' && !default_port) host += std::string(":") + rec->port;
    // The query is edited before the credentials go in, so that no message of the URL editor can
    // show them.
    char base[URL_BUF_SIZE];
    if (!copy_whole(base, sizeof base, scheme + host)) return -1;
    if (rec->proxy[0] != '\0' && url_set_query_val(base, "proxy", rec->proxy) != 0) return -1;
    // The texts that hold the password take their whole size at once (no copy left behind by a
    // growth) and are wiped when they go.
    qv::wiped_string url;
    url.s.reserve(scheme.size() + strlen(rec->user) + strlen(rec->pwd) + 2 + strlen(base));
    url.s = scheme;
    if (rec->user[0] != '\0') {
      url.s += rec->user;
      if (rec->pwd[0] != '\0') {
        url.s += ':';
        url.s += rec->pwd;
      }
      url.s += '@';
    }
    url.s += base + scheme.size();
    return copy_whole(out, size, url.s) ? 0 : -1;
  });
}

int qv_conf_session_url(const char* name, char* out, pl_errp* errp) {
  qv_conf_client rec;
  if (qv_conf_client_get_info(name, &rec, errp) != 0) return -1;
  if (qv_conf_client_to_url(&rec, out, URL_BUF_SIZE) != 0) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "the URL of session '%s' does not fit", name);
    return -1;
  }
  return 0;
}

int qv_conf_session_url2(const char* name, char* out, pl_errp* errp) {
  if (name[0] == '\0') {
    out[0] = '\0';
    return 0;
  }
  return qv_conf_session_url(name, out, errp);
}

int qv_conf_resolve_url(const char* in, char* out, pl_errp* errp) {
  char buf[URL_BUF_SIZE];
  if (!copy_whole(buf, sizeof buf, in)) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "path too long");
    return -1;
  }
  path_unquote(buf);
  if (strncmp(buf, "///", 3) != 0) return copy_whole(out, URL_BUF_SIZE, in) ? 0 : -1;
  std::unique_ptr<char[]> nm_buf(new (std::nothrow) char[URL_BUF_SIZE]());
  std::unique_ptr<char[]> rest_buf(new (std::nothrow) char[URL_BUF_SIZE]());
  if (!nm_buf || !rest_buf) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  char* nm = nm_buf.get();
  char* rest = rest_buf.get();
  (void)url_split_name_path(buf, nm, rest, 1);
  char url[URL_BUF_SIZE];
  if (qv_conf_session_url2(nm, url, errp) != 0) return -1;
  if (starts_with_nocase(url, "loc://")) url[0] = '\0';
  char* q = strchr(rest, '?');
  if (q != nullptr) {
    *q = '\0';
    if (q[1] != '\0' && url_append_query(url, q + 1) != 0) {
      ERRP_SET(errp, VERR_GENERAL_FAILURE, "the URL of '%s' does not fit", nm);
      return -1;
    }
  }
  if (url_append_path(url, rest) != 0) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "the URL of '%s' does not fit", nm);
    return -1;
  }
  path_unquote(url);
  memcpy(out, url, strlen(url) + 1);
  return 0;
}

int qv_conf_resolve_url_inplace(char* text, pl_errp* errp) {
  char out[URL_BUF_SIZE] = {};
  if (qv_conf_resolve_url(text, out, errp) != 0) return -1;
  memcpy(text, out, sizeof out);
  return 0;
}
