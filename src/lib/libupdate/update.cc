// The update check and the update tool's actions.
#include "libupdate/update.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "libconf/conf.h"
#include "liblog/liblog.h"
#include "libnet/net_http.h"
#include "libpal/basic/vec_typed.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_owner.h"
#include "libpal/hash/sha256.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_identity.h"
#include "libpal/os/os_priv.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_proc_run.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_ver.h"

namespace {

constexpr const char* TAG = "update";

bool has_text(const char* s) { return s != nullptr && s[0] != '\0'; }

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The digest of a "sha256:<64 hex digits>" fragment; false for any other text.
bool parse_digest(const char* frag, uint8_t* out) {
  static constexpr char kKey[] = "sha256:";
  if (strncmp(frag, kKey, sizeof kKey - 1) != 0) return false;
  const char* hex = frag + sizeof kKey - 1;
  if (strlen(hex) != 2 * PL_SHA256_DIGEST_LEN) return false;
  for (size_t i = 0; i < PL_SHA256_DIGEST_LEN; ++i) {
    const int hi = hex_val(hex[2 * i]);
    const int lo = hex_val(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Action 7: SIGKILL to every process of that executable but this one.
int kill_all(const char* path) {
  vec_u32* pids = os_pid_find_by_exe(path);
  if (pids == nullptr) {
    LOGE(TAG, "kill_all [%s]: the process list cannot be made\n", path);
    return 2;
  }
  int status = 0;
  const uint32_t self = os_self_pid();
  for (uint64_t i = 0; i < pids->count; ++i) {
    const uint32_t pid = pids->items[i];
    if (pid == self) continue;
    if (os_kill_pid(static_cast<int>(pid)) != 1) {
      LOGE(TAG, "kill_all: pid=%u not killed\n", pid);
      status = 1;
    }
  }
  vec_u32_free(pids);
  return status;
}

}  // namespace

int update_get_new_ver(const char* url, int timeout_ms, char* out, size_t size) {
  char shown[URL_BUF_SIZE];
  const qv::heap_ptr<char> body(http_bcat_str(url, timeout_ms, nullptr));
  if (!body) {
    LOGE(TAG, "get [%s] failed", url_safe_fmt(url, shown));
    return 1;
  }
  const conf_ptr h(conf_load_str(body.get(), 0));
  if (!h) {
    LOGE(TAG, "conf_load failed");
    return 1;
  }
  const char* ver = conf_get(h.get(), "update:ver", "");
  if (ver == nullptr || ver[0] == '\0') {
    LOGE(TAG, "conf_get ver failed");
    return 1;
  }
  if (out != nullptr && size > 0) {
    if (str_safecopy(out, size, ver) != 0) out[0] = '\0';
  }
  return 0;
}

int update_download(const char* url, const char* path, int timeout_ms) {
  char shown[URL_BUF_SIZE];
  (void)url_safe_fmt(url, shown);
  char base[URL_BUF_SIZE];
  if (str_safecopy(base, sizeof base, url) != 0) {
    LOGE(TAG, "[%s] refused: too long\n", shown);
    return 1;
  }
  uint8_t want[PL_SHA256_DIGEST_LEN];
  bool have_digest = false;
  if (char* hash = strchr(base, '#'); hash != nullptr) {
    *hash = '\0';
    if (!parse_digest(hash + 1, want)) {
      LOGE(TAG, "[%s] refused: the fragment is not sha256:<64 hex digits>\n", shown);
      return 1;
    }
    have_digest = true;
  }
  // Without a digest only a server the TLS layer has verified is believed.
  if (!have_digest && strncasecmp(base, "https://", 8) != 0) {
    LOGE(TAG, "[%s] refused: neither a sha256 fragment nor https\n", shown);
    return 1;
  }
  size_t len = 0;
  const qv::heap_ptr<void> body(http_bcat(base, &len, timeout_ms, nullptr));
  if (!body) {
    LOGE(TAG, "get [%s] failed", shown);
    return 1;
  }
  if (have_digest) {
    uint8_t got[PL_SHA256_DIGEST_LEN];
    pl_sha256_sum(body.get(), len, got);
    if (memcmp(got, want, sizeof got) != 0) {
      LOGE(TAG, "[%s] refused: its sha256 differs from the one asked for\n", shown);
      return 1;
    }
  }
  // The target's owner and mode when it exists; a new file stays its owner's alone.
  struct stat like {};
  const bool keep = stat(path, &like) == 0 && S_ISREG(like.st_mode);
  const os_save_piece piece{body.get(), len};
  os_save_fail fail{};
  if (os_file_save_safe(path, &piece, 1, keep ? &like : nullptr, &fail) != 0) {
    LOGE(TAG, "[%s] -> [%s] save failed at step %d: %s\n", shown, path,
         static_cast<int>(fail.step), strerror(errno));
    return 1;
  }
  (void)os_fsync_dir_of(path, nullptr, 0);
  return 0;
}

int update_tool_action(const update_tool_opts* o, const char* current) {
  if (o->show_app_info != 0) {
    printf("plat=%s\n", g_pl_identity.os_name != nullptr ? g_pl_identity.os_name : "linux");
    printf("arch=%s\n", g_pl_identity.arch_name != nullptr ? g_pl_identity.arch_name : "");
    fflush(stdout);
    return 0;
  }
  if (has_text(o->in_file) && has_text(o->out_file)) {
    return update_download(o->in_file, o->out_file, UPDATE_TIMEOUT_MS);
  }
  if (has_text(o->new_wconf) && has_text(o->old_rconf)) {
    return conf_merge(o->new_wconf, o->old_rconf) == 0 ? 0 : 1;
  }
  if (has_text(o->update_check_url)) {
    char ver[32];
    if (update_get_new_ver(o->update_check_url, UPDATE_TIMEOUT_MS, ver, sizeof ver) != 0) return 1;
    return str_ver_cmp(ver, current) > 0 ? 2 : 0;
  }
  if (has_text(o->conf_file) && has_text(o->conf_get_key)) {
    const conf_ptr h(conf_load(o->conf_file));
    if (!h) return 1;
    const char* v = conf_get(h.get(), o->conf_get_key, "");
    printf("%s\n", v != nullptr ? v : "");
    fflush(stdout);
    return 0;
  }
  if (has_text(o->ver_cmp1) && has_text(o->ver_cmp2)) {
    return str_ver_cmp(o->ver_cmp1, o->ver_cmp2) < 0 ? 1 : 0;
  }
  if (has_text(o->kill_all)) return kill_all(o->kill_all);
  return -1;
}

void update_tool_run(const update_tool_opts* o, const char* current) {
  const int status = update_tool_action(o, current);
  if (status >= 0) os_process_exit(status);
}
