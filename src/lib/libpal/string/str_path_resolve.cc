// Normalising and resolving paths to absolute form ("." and ".." applied, the base or working
// directory joined, "~" the home directory, drive letters kept or mapped to directories).
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/comm/verror.h"
#include "libpal/env/pl_owner.h"
#include "libpal/env/env_var.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr size_t kMaxComponents = 255;

inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct component {
  size_t start;  // output position where the component (with its leading "/") began
  bool dotdot;   // a kept ".." of a relative path
};

// Home directory: $HOME, else the password entry of the current user, else "".
void home_dir(char* buf, size_t size) {
  buf[0] = '\0';
  const char* h = os_getenv("HOME");
  if (h != nullptr && str_safecopy(buf, size, h) == 0) return;
  passwd pw{};
  passwd* res = nullptr;
  constexpr size_t kEntrySize = 16384;
  const qv::heap_ptr<char> tmp(static_cast<char*>(os_malloc(kEntrySize)));
  if (tmp != nullptr && getpwuid_r(getuid(), &pw, tmp.get(), kEntrySize, &res) == 0 &&
      res != nullptr && res->pw_dir != nullptr) {
    str_safecopy2(buf, size, res->pw_dir);
  }
}

char* too_long(char* out, const char* text) {
  LOGE("pal", "path_normalize_imp [%s] error", text);
  pl_dump_stack();
  out[0] = '\0';
  os_set_errno_verr(PATH_E_TOO_LONG);
  return nullptr;
}

}  // namespace

char* path_normalize_imp(char* out, size_t size, const char* path) {
  if (out == nullptr || size == 0 || path == nullptr) return nullptr;
  const bool abs = path[0] == '/';
  component stack[kMaxComponents];
  size_t depth = 0;
  size_t w = 0;
  auto put = [&](const char* s, size_t n) {
    if (w + n > size - 1) return false;
    memcpy(out + w, s, n);
    w += n;
    return true;
  };
  if (abs && !put("/", 1)) return nullptr;
  for (const char* p = path; *p != '\0';) {
    while (*p == '/') p++;
    if (*p == '\0') break;
    const char* e = strchr(p, '/');
    const size_t n = e ? static_cast<size_t>(e - p) : strlen(p);
    const char* name = p;
    p += n;
    if (n == 1 && name[0] == '.') continue;
    const bool dotdot = n == 2 && name[0] == '.' && name[1] == '.';
    if (dotdot && depth > 0 && !stack[depth - 1].dotdot) {
      w = stack[--depth].start;
      continue;
    }
    if (dotdot && abs) continue;  // nothing above the root
    if (depth == kMaxComponents) return nullptr;
    stack[depth++] = {w, dotdot};
    const bool sep = w > 0 && !(abs && w == 1);
    if ((sep && !put("/", 1)) || !put(name, n)) return nullptr;
  }
  if (w == 0) {
    if (size < 2) return nullptr;
    out[w++] = '.';
  }
  out[w] = '\0';
  return out;
}

char* path_resolve_mode(int mode, const char* text, const char* base, char* out, size_t size) {
  if (text == nullptr || out == nullptr || size == 0) return nullptr;
  out[0] = '\0';
  char buf[PATH_BUF_SIZE];
  if (path_is_absolute(text)) {
    const bool bare_drive = is_alpha(text[0]) && text[1] == ':' && text[2] == '\0';
    if (bare_drive || strncmp(text, "\\\\.\\", 4) == 0) {
      return str_safecopy(out, size, text) == 0 ? out : too_long(out, text);
    }
    if (str_safecopy(buf, sizeof buf, text) != 0) return too_long(out, text);
  } else if (text[0] == '~') {
    char home[PATH_BUF_SIZE];
    home_dir(home, sizeof home);
    const int n = str_sprintf_s(buf, sizeof buf, "%s%s", home, text + 1);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return too_long(out, text);
  } else {
    char cwd[PATH_BUF_SIZE];
    if (base == nullptr) {
      if (getcwd(cwd, sizeof cwd) == nullptr) {
        LOGE("pal", "getcwd failed: %s", strerror(errno));
        return nullptr;
      }
      base = cwd;
    }
    if (path_join_imp(buf, sizeof buf, base, text) == nullptr) return too_long(out, text);
  }
  if (mode == 1) {
    if (path_to_unix_inplace(buf, sizeof buf) == nullptr) return too_long(out, text);
    return path_normalize_imp(out, size, buf) ? out : too_long(out, text);
  }
  path_clean(buf);
  if (is_alpha(buf[0]) && buf[1] == ':') {
    if (size < 3) return too_long(out, text);
    out[0] = buf[0];
    out[1] = buf[1];
    return path_normalize_imp(out + 2, size - 2, buf + 2) ? out : too_long(out, text);
  }
  return path_normalize_imp(out, size, buf) ? out : too_long(out, text);
}

char* path_resolve(const char* text, const char* base, char* out, size_t size) {
  return path_resolve_mode(0, text, base, out, size);
}

char* path_resolve_unix(const char* text, const char* base, char* out, size_t size) {
  return path_resolve_mode(1, text, base, out, size);
}

char* path_normalize_unix(char* out, size_t size, const char* text) {
  if (out == nullptr || size == 0) return out;
  out[0] = '\0';
  if (text == nullptr) return out;
  const bool name = strncmp(text, "///", 3) == 0;
  const char* prefix = name ? "///" : "";
  const size_t plen = strlen(prefix);
  char buf[PATH_BUF_SIZE];
  bool ok = size > plen + 1 && path_to_unix(text + plen, buf, sizeof buf) != nullptr;
  if (ok) {
    memcpy(out, prefix, plen);
    ok = path_normalize_imp(out + plen, size - plen, buf) != nullptr;
  }
  if (!ok) str_safecopy2(out, size, name ? "///" : "/");
  return out;
}

char* os_realpath_raw(const char* path, char* out) {
  static_assert(PATH_MAX <= PATH_BUF_SIZE, "realpath writes up to PATH_MAX bytes");
  if (path == nullptr || out == nullptr) return nullptr;
  return realpath(path, out);
}
