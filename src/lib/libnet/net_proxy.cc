// Proxy settings and the proxy file.
#include "libnet/net_proxy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "libconf/conf.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/env_var.h"
#include "libpal/env/pl_owner.h"
#include "libpal/string/str_conv_hex.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vec.h"
#include "liblog/liblog.h"

char g_proxy_file[4096];

namespace {

constexpr struct {
  const char* word;
  int type;
} kProxyWords[] = {{"http", PROXY_HTTP}, {"socks4", PROXY_SOCKS4}, {"socks5", PROXY_SOCKS5}};

const char* proxy_word(int type) {
  for (const auto& w : kProxyWords) {
    if (w.type == type) return w.word;
  }
  return "unkown";
}

// The proxy file holds passwords: whatever mode it had, it ends readable by its owner alone.
void make_owner_only(const char* path) {
  qv::unique_fd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) (void)fchmod(fd.get(), 0600);
}

}  // namespace

int conf_proxy_2_id(const char* word, pl_errp* errp) {
  for (const auto& w : kProxyWords) {
    if (strcmp(word, w.word) == 0) return w.type;
  }
  ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy protocol [%s] Unsupported\n", word);
  return -1;
}

int conf_proxy_get(const char* proxy_url, const char* proxy_name, proxy_info* out,
                   pl_errp* errp) {
  char buf[URL_BUF_SIZE];
  str_url u;
  proxy_info loaded{};
  const char *scheme, *host, *user, *passwd;
  int port = 0;
  if (proxy_url != nullptr && *proxy_url != '\0') {
    if (url_parser(&u, buf, sizeof(buf), proxy_url) != 0) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy url [%s] invalid", proxy_url);
      return -1;
    }
    scheme = u.protocol, host = u.host, user = u.user, passwd = u.passwd, port = u.port;
  } else if (proxy_name != nullptr && *proxy_name != '\0') {
    const char* file = os_getenv("QV_PROXY_FILE");
    if (file == nullptr) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "%%QV_ENV_PROXY_FILE%% Is NULL");
      return -1;
    }
    if (conf_proxy_load(file, proxy_name, &loaded, buf, errp) != 0) return -1;
    LOGD("net", "use proxy=%s [%s://%s:%d]\n", proxy_name, loaded.proto, loaded.host, loaded.port);
    scheme = loaded.proto, host = loaded.host, user = loaded.user, passwd = loaded.passwd;
    port = loaded.port;
  } else {
    const char* env = os_getenv("http_proxy");
    if (env == nullptr) return 1;
    if (url_parser(&u, buf, sizeof(buf), env) != 0) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "env url [%s] invalid", env);
      return -1;
    }
    char safe[URL_BUF_SIZE];
    LOGD("net", "use http_proxy=%s\n", url_safe_fmt(env, safe));
    scheme = u.protocol, host = u.host, user = u.user, passwd = u.passwd, port = u.port;
  }
  const int type = conf_proxy_2_id(scheme, errp);
  if (type < 0) return -1;
  if (*host == '\0') {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy ip is empty");
    return -1;
  }
  if (port == 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy port is empty");
    return -1;
  }
  out->type = type;
  str_safecopy2(out->host, sizeof(out->host), host);
  out->port = port;
  str_safecopy2(out->user, sizeof(out->user), user);
  str_safecopy2(out->passwd, sizeof(out->passwd), passwd);
  return 0;
}

int conf_proxy_load(const char* path, const char* name, proxy_info* out, char* url_out,
                    pl_errp* errp) {
  char hex[256];
  {
    conf_ptr h(conf_load(path));
    if (!h) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "conf_load [%s] failed", path);
      return -1;
    }
    if (conf_has_section(h.get(), name) == 0) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy name [%s] does not exist", name);
      return -1;
    }
    str_safecopy2(out->proto, sizeof(out->proto), conf_get2(h.get(), name, "proto", ""));
    out->type = conf_proxy_2_id(out->proto, errp);
    if (out->type < 0) return -1;
    str_safecopy2(out->host, sizeof(out->host), conf_get2(h.get(), name, "ip", ""));
    out->port = conf_get_int2(h.get(), name, "port", 0);
    str_safecopy2(out->user, sizeof(out->user), conf_get2(h.get(), name, "user", ""));
    str_safecopy2(hex, sizeof(hex), conf_get2(h.get(), name, "pwd", ""));
  }
  if (str_hex_decode_bin(hex, 1, out->passwd, sizeof(out->passwd)) < 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy pwd [%s] invalid", name);
    return -1;
  }
  if (url_out != nullptr) {
    if (out->user[0] != '\0' && out->passwd[0] != '\0') {
      str_sprintf_s2(url_out, URL_BUF_SIZE, "%s://%s:%s@%s:%d", out->proto, out->user, out->passwd,
                     out->host, out->port);
    } else {
      str_sprintf_s2(url_out, URL_BUF_SIZE, "%s://%s:%d", out->proto, out->host, out->port);
    }
  }
  return 0;
}

int conf_proxy_save(const char* path, const char* name, const proxy_info* info) {
  conf_ptr h(conf_create_load(path));
  if (!h) {
    LOGE("net", "conf_create_load %s failed\n", path);
    return -1;
  }
  char hex[256];
  if (str_bin_encode_hex(info->passwd, -1, hex, sizeof(hex)) < 0) {
    LOGE("net", "encode data failed\n");
    return -1;
  }
  if (conf_set2(h.get(), name, "proto", proxy_word(info->type)) != 0 ||
      conf_set2(h.get(), name, "ip", info->host) != 0 ||
      conf_set_int2(h.get(), name, "port", info->port) != 0 ||
      conf_set2(h.get(), name, "user", info->user) != 0 ||
      conf_set2(h.get(), name, "pwd", hex) != 0) {
    return -1;
  }
  int r = conf_save(h.get());
  make_owner_only(path);
  return r;
}

str_vector* conf_proxy_list() {
  conf_ptr h(conf_load(g_proxy_file));
  if (!h) return nullptr;
  return conf_get_sections(h.get());
}

char* conf_proxy_name_at(int index, char* name) {
  name[0] = '\0';
  if (index <= 0) return name;
  str_vector* v = conf_proxy_list();
  if (v == nullptr) return name;
  if (index <= v->top) str_safecopy2(name, 256, v->items[index - 1]);
  str_vector_free(v);
  return name;
}

int conf_proxy_check(const char* name, char* url_out) {
  proxy_info scratch{};
  return conf_proxy_load(g_proxy_file, name, &scratch, url_out, nullptr);
}

char* conf_proxy_load_at(int index, char* name, proxy_info* info) {
  conf_proxy_name_at(index, name);
  if (name[0] != '\0' && info != nullptr) {
    char url[URL_BUF_SIZE];
    (void)conf_proxy_load(g_proxy_file, name, info, url, nullptr);
  }
  return name;
}

int conf_proxy_rename(const char* old_name, const char* new_name, const proxy_info* info) {
  if (old_name != nullptr && *old_name != '\0' && strcmp(old_name, new_name) != 0) {
    conf_ptr h(conf_load(g_proxy_file));
    if (h && conf_rename_section(h.get(), old_name, new_name) == 0) {
      (void)conf_save(h.get());
      make_owner_only(g_proxy_file);
    }
  }
  return conf_proxy_save(g_proxy_file, new_name, info);
}
