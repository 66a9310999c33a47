// Path tests, splitting and building.
#include "libpal/string/str_path.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <strings.h>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/comm/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_var.h"
#include "libpal/utils/guid.h"

namespace {

inline bool is_sep(char c) { return c == '/' || c == '\\'; }
inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

const char* last_sep(const char* s) {
  const char* last = nullptr;
  for (const char* p = s; *p != '\0'; p++) {
    if (is_sep(*p)) last = p;
  }
  return last;
}

// Copies the cleaned form of text into buf (PATH_BUF_SIZE); false when it does not fit.
bool cleaned(const char* text, char* buf) {
  return path_clean_copy(text ? text : "", buf, PATH_BUF_SIZE) != nullptr;
}

}  // namespace

int path_is_absolute(const char* path) {
  PL_CHK_ASSERT("pal", path, 0);
  if (is_sep(path[0])) return 1;
  if (is_alpha(path[0]) && path[1] == ':') return 1;
  return strstr(path, "://") != nullptr || strstr(path, ":\\\\") != nullptr;
}

int path_is_relative(const char* text) {
  if (text == nullptr) return 1;
  const char* p = text;
  while (is_alpha(*p) || (*p >= '0' && *p <= '9') || *p == '+' || *p == '-' || *p == '.') p++;
  if (p > text && strncmp(p, "://", 3) == 0) return 0;
  if (is_sep(text[0])) return 0;
  if (is_alpha(text[0]) && text[1] == ':' && is_sep(text[2])) return 0;
  return 1;
}

int path_is_root(const char* text) {
  if (text == nullptr) return 0;
  char buf[8];
  const size_t n = strnlen(text, sizeof buf);
  if (n >= sizeof buf) return 0;
  for (size_t i = 0; i <= n; i++) buf[i] = text[i] == '\\' ? '/' : text[i];
  static constexpr const char* kRoots[] = {"/", "//", "///", "//./", "//?/"};
  for (const char* r : kRoots) {
    if (strcmp(buf, r) == 0) return 1;
  }
  return 0;
}

int path_is_dos(const char* text) {
  if (text == nullptr) return 0;
  return (text[0] != '\0' && text[1] == ':') || text[0] == '\\';
}

int path_has_sep_tail(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  return is_sep(text[strlen(text) - 1]);
}

int path_has_sep_head(const char* text) { return text != nullptr && is_sep(text[0]); }

int path_has_no_sep(const char* text) { return text == nullptr || last_sep(text) == nullptr; }

int path_count_sep(const char* text) {
  int n = 0;
  for (const char* p = text; p != nullptr && *p != '\0'; p++) n += is_sep(*p);
  return n;
}

int path_is_same_dir(const char* a, const char* b) {
  char da[PATH_BUF_SIZE], db[PATH_BUF_SIZE];
  if (str_safecopy(da, sizeof da, a ? a : "") != 0 || str_safecopy(db, sizeof db, b ? b : "") != 0) {
    return 0;
  }
  path_clean(path_dirname_sep(da));
  path_clean(path_dirname_sep(db));
  return strcmp(da, db) == 0;
}

int path_cmp(const char* a, const char* b) {
  char ca[PATH_BUF_SIZE], cb[PATH_BUF_SIZE];
  if (!cleaned(a, ca)) ca[0] = '\0';
  if (!cleaned(b, cb)) cb[0] = '\0';
  return strcmp(ca, cb);
}

int path_icmp(const char* a, const char* b) {
  char ca[PATH_BUF_SIZE], cb[PATH_BUF_SIZE];
  if (!cleaned(a, ca)) ca[0] = '\0';
  if (!cleaned(b, cb)) cb[0] = '\0';
  return strcasecmp(ca, cb);
}

char* path_basename(const char* text) {
  if (text == nullptr) return nullptr;
  const char* s = last_sep(text);
  return const_cast<char*>(s ? s + 1 : text);
}

char* path_get_ext(const char* text) {
  if (text == nullptr) return nullptr;
  const char* name = path_basename(text);
  const char* dot = strrchr(name, '.');
  const char* end = name + strlen(name);
  if (dot == nullptr || dot == name || dot + 1 == end) return const_cast<char*>(end);
  return const_cast<char*>(dot + 1);
}

char* path_get_stem(const char* text, char* out, size_t osize) {
  if (out == nullptr || osize == 0) return out;
  out[0] = '\0';
  char buf[PATH_BUF_SIZE];
  if (!cleaned(text, buf)) return out;
  char* name = path_basename(buf);
  if (name[0] == '.') return out;
  char* ext = path_get_ext(name);
  if (*ext != '\0') ext[-1] = '\0';
  str_safecopy2(out, osize, name);
  return out;
}

char* path_dirname(char* text) {
  if (text == nullptr) return text;
  char* s = const_cast<char*>(last_sep(text));
  if (s != nullptr) *s = '\0';
  return text;
}

char* path_dirname_sep(char* text) {
  if (text == nullptr) return text;
  char* s = const_cast<char*>(last_sep(text));
  if (s != nullptr) {
    s[1] = '\0';
  } else {
    text[0] = '\0';
  }
  return text;
}

char* path_dirname_static(const char* text) {
  static char buf[PATH_BUF_SIZE];
  if (str_safecopy(buf, sizeof buf, text ? text : "") != 0) return buf;
  return path_dirname_sep(buf);
}

char* path_remove_ext(char* text) {
  if (text == nullptr) return text;
  char* dot = strrchr(path_basename(text), '.');
  if (dot != nullptr) *dot = '\0';
  return text;
}

char* path_strip_dot_tail(char* text) {
  if (text == nullptr) return text;
  const size_t n = strlen(text);
  if (strcmp(text, ".") == 0 || strcmp(text, "..") == 0) return text;
  if (n >= 2 && strcmp(text + n - 2, "/.") == 0) {
    text[n - 2] = '\0';
  } else if (n >= 3 && strcmp(text + n - 3, "/..") == 0) {
    if (n == 3) {
      text[1] = '\0';
    } else if (n == 5 && is_alpha(text[0]) && text[1] == ':') {
      text[3] = '\0';
    } else {
      text[n - 3] = '\0';
    }
  }
  return text;
}

int path_add_sep_not_exist_tail2(char* text, size_t olen, int sep) {
  if (text == nullptr) return -1;
  const size_t len = strlen(text);
  if (len > 0 && is_sep(text[len - 1])) return 0;
  // Client paths reach this: no room is an error for the caller, not a process stop.
  PL_CHK_ASSERT_T("pal", len + 2 <= olen, "len+2<=olen", -1);
  text[len] = static_cast<char>(sep);
  text[len + 1] = '\0';
  return 0;
}

int path_add_sep_tail(char* text, size_t size) { return path_add_sep_not_exist_tail2(text, size, '/'); }

int path_append(char* buf, size_t size, const char* part) {
  if (buf == nullptr || size == 0 || part == nullptr) return -2;
  const size_t len = strlen(buf);
  if ((len == 0 || !is_sep(buf[len - 1])) && str_safecat(buf, size, "/") != 0) {
    os_set_errno_verr(PATH_E_TOO_LONG);
    return PATH_E_TOO_LONG;
  }
  if (is_sep(part[0])) part++;
  if (str_safecat(buf, size, part) != 0) {
    os_set_errno_verr(PATH_E_TOO_LONG);
    return PATH_E_TOO_LONG;
  }
  return 0;
}

int path_append2(char* buf, size_t size, const char* part) { return path_append(buf, size, part); }

int path_append_all(char* buf, size_t size, ...) {
  va_list ap;
  va_start(ap, size);
  int rc = 0;
  for (const char* part; rc == 0 && (part = va_arg(ap, const char*)) != nullptr;) {
    rc = path_append(buf, size, part);
  }
  va_end(ap);
  return rc;
}

char* path_join_imp(char* out, size_t size, const char* dir, const char* name) {
  if (out == nullptr || size == 0) return nullptr;
  out[0] = '\0';
  if (dir != nullptr && dir[0] != '\0' && str_safecopy(out, size, dir) != 0) {
    os_set_errno_verr(PATH_E_TOO_LONG);
    return nullptr;
  }
  if (path_append(out, size, name ? name : "") != 0) return nullptr;
  return out;
}

char* path_join(char* out, size_t size, const char* dir, const char* name) {
  return path_join_imp(out, size, dir, name);
}

char* path_build_unescape_name(char* out, size_t size, const char* path, const char* ename) {
  if (out == nullptr || size == 0) return nullptr;
  out[0] = '\0';
  if (path == nullptr || str_safecopy(out, size, path) != 0) return nullptr;
  if (ename == nullptr || ename[0] == '\0') {
    // No name: the directory itself, ending with its separator.
    if (path_add_sep_tail(out, size) != 0) {
      out[0] = '\0';
      return nullptr;
    }
    return out;
  }
  size_t dlen = 0;
  char* name = str_unescape_cstr_dup(ename, &dlen);
  if (name == nullptr || name[0] == '\0') {
    os_free(name);
    out[0] = '\0';
    return nullptr;
  }
  const char* n = is_sep(name[0]) ? name + 1 : name;
  const size_t len = strlen(out);
  const size_t sep = (len > 0 && is_sep(out[len - 1])) ? 0 : 1;
  if (len + sep + strlen(n) + 1 > size) {
    LOGE("pal", "path=[%s] escape_name=[%s] error: too long!!", path, ename);
    pl_dump_stack();
    out[0] = '\0';
    os_free(name);
    os_set_errno_verr(PATH_E_TOO_LONG);
    return nullptr;
  }
  if (sep) strcat(out, "/");
  strcat(out, n);
  os_free(name);
  return out;
}

char* path_expand_dir(const char* text, char* out, size_t size) {
  return path_expand_dir_imp(text, out, size, str_var_get_env, nullptr);
}

char* path_expand_dir_imp(const char* text, char* out, size_t size,
                          char* (*get)(const char* name, void* user), void* user) {
  if (out == nullptr || size == 0) return nullptr;
  char* exp = str_expand_vars_imp(text ? text : "", get, user);
  if (exp == nullptr || str_safecopy(out, size, exp) != 0) {
    os_free(exp);
    out[0] = '\0';
    os_set_errno_verr(PATH_E_TOO_LONG);
    return nullptr;
  }
  os_free(exp);
  path_clean(out);
  if (path_add_sep_tail(out, size) != 0) {
    out[0] = '\0';
    os_set_errno_verr(PATH_E_TOO_LONG);
    return nullptr;
  }
  return out;
}

char* path_make_tmp_name(const char* path, char* out) {
  if (out == nullptr) return nullptr;
  out[0] = '\0';
  if (path == nullptr || str_safecopy(out, PATH_BUF_SIZE, path) != 0) {
    os_set_errno_verr(PATH_E_TOO_LONG);
    return nullptr;
  }
  path_remove_ext(out);
  char guid[PL_GUID_MAX_STR];
  guid_get_str(guid, sizeof guid);
  if (str_safecat(out, PATH_BUF_SIZE, guid) != 0) {
    os_set_errno_verr(PATH_E_TOO_LONG);
    return nullptr;
  }
  return out;
}
