// Path rules: building a rule set from the per-user lists, matching one path, the rights checks
// and the check of a client's path against the logged-in user's set.
#include "libqvsd/sd_rule.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_url.h"
#include "liblog/liblog.h"
#include "libqvsd/sd_conf.h"

namespace {

constexpr const char* TAG = "sdsrv";

std::string trim(std::string s) {
  const char* blanks = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

void add_unique(std::vector<std::string>& v, std::string item) {
  if (std::find(v.begin(), v.end(), item) == v.end()) v.push_back(std::move(item));
}

// Splits one comma list into the file and directory lists of the set.
void split_list(const char* text, bool exclude, sd_rule_set* set) {
  if (text == nullptr || *text == 0) return;
  std::string all(text);
  size_t start = 0;
  for (;;) {
    const size_t comma = all.find(',', start);
    std::string item = all.substr(start, comma == std::string::npos ? std::string::npos
                                                                    : comma - start);
    std::replace(item.begin(), item.end(), '\\', '/');
    item = trim(std::move(item));
    if (!item.empty()) {
      if (item.back() == '/') {
        while (!item.empty() && item.back() == '/') item.pop_back();
        add_unique(exclude ? set->dir.exclude : set->dir.include, std::move(item));
      } else {
        add_unique(exclude ? set->file.exclude : set->file.include, std::move(item));
      }
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

void set_mode(sd_rule* r) {
  r->mode = (r->include.empty() ? 0u : 1u) | (r->exclude.empty() ? 0u : 2u);
}

bool ascii_ieq(char a, char b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  return lower(static_cast<unsigned char>(a)) == lower(static_cast<unsigned char>(b));
}

// A directory pattern covers the directory itself and everything below it; the empty pattern
// (the item "/") covers every absolute path.
bool dir_covers(const std::string& pat, const char* path, bool nocase) {
  const size_t n = pat.size();
  if (strlen(path) < n) return false;
  for (size_t i = 0; i < n; i++) {
    if (nocase ? !ascii_ieq(pat[i], path[i]) : pat[i] != path[i]) return false;
  }
  return path[n] == 0 || path[n] == '/' || n == 0;
}

bool pattern_matches(const std::string& pat, const char* path, int flags, bool exclude) {
  if (flags & SD_CHK_DIR) return dir_covers(pat, path, exclude);
  return exclude ? pl_glob_imatch_list(path, pat.c_str()) != 0
                 : pl_glob_match_list(path, pat.c_str()) != 0;
}

const std::string* first_match(const std::vector<std::string>& pats, const char* path, int flags,
                               bool exclude) {
  for (const auto& p : pats) {
    if (pattern_matches(p, path, flags, exclude)) return &p;
  }
  return nullptr;
}

// The path the kernel will open for text taken against cwd, into out (PATH_MAX bytes). A missing
// last name is taken against its resolved directory. -1 when the path cannot be resolved
// safely: its directory is missing too (the lexically cleaned text would be a guess, and a link
// before a ".." makes it a wrong one), a dangling symbolic link is the last name (an open that
// creates would create its target), or it does not fit.
int resolve_open_path(const char* cwd, const char* text, std::string& out) {
  std::string abs;
  if (text[0] == '/') {
    abs = text;
  } else {
    char wd[PATH_MAX];
    if (cwd == nullptr || *cwd == 0) {
      if (getcwd(wd, sizeof wd) == nullptr) return -1;
      cwd = wd;
    }
    abs = std::string(cwd) + "/" + text;
  }
  if (abs.size() >= PATH_MAX) return -1;
  char buf[PATH_MAX];
  if (realpath(abs.c_str(), buf) != nullptr) {
    out = buf;
    return 0;
  }
  if (errno != ENOENT) return -1;
  struct stat st {};
  if (lstat(abs.c_str(), &st) == 0) return -1;  // a dangling link
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  const size_t slash = abs.rfind('/');
  const std::string dir = slash == 0 ? "/" : abs.substr(0, slash);
  const std::string base = abs.substr(slash + 1);
  if (base != "." && base != ".." && realpath(dir.c_str(), buf) != nullptr) {
    out = buf;
    if (out.back() != '/') out += '/';
    out += base;
    return out.size() < PATH_MAX ? 0 : -1;
  }
  return -1;
}

int refuse_rule(pl_errp* errp) {
  ERRP_SET(errp, VERR_PERMISSION_DENIED, "Permission denied (blocked by rule)");
  return 0;
}

int copy_out(const char* text, char* out, size_t size, pl_errp* errp) {
  const size_t n = strlen(text);
  if (n >= size) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "path is too long");
    return 0;
  }
  memcpy(out, text, n + 1);
  return 1;
}

}  // namespace

sd_rule_set* sd_rule_set_new(const char* allow, const char* deny) {
  return pl_border<sd_rule_set*>(nullptr, [&] {
    auto set = std::make_unique<sd_rule_set>();
    split_list(allow, false, set.get());
    split_list(deny, true, set.get());
    set_mode(&set->file);
    set_mode(&set->dir);
    return set.release();
  });
}

void sd_rule_set_free(sd_rule_set* set) { delete set; }

int rule_match(const sd_rule* list, const char* path, int flags, int* out, const char* kind,
               int debug) {
  *out = 0;
  const bool dir = (flags & SD_CHK_DIR) != 0;
  if (list->mode == 0) {
    if (debug) LOGD(TAG, "%s D_need path=[%s]", kind, path);
    return 1;
  }
  if (list->mode & 2) {
    if (const std::string* p = first_match(list->exclude, path, flags, true)) {
      if (debug) {
        if (dir) LOGD(TAG, "[%s] E_istartwith rule=[%s] path=[%s]", kind, p->c_str(), path);
        else LOGD(TAG, "[%s] E_imatch path=[%s] rule=[%s]", kind, path, p->c_str());
      }
      *out = 2;
      return 0;
    }
  }
  if (list->mode & 1) {
    if (const std::string* p = first_match(list->include, path, flags, false)) {
      if (debug) {
        if (dir) LOGD(TAG, "[%s] I_startwith rule=[%s] path=[%s]", kind, p->c_str(), path);
        else LOGD(TAG, "[%s] I_match path=[%s] rule=[%s]", kind, path, p->c_str());
      }
      *out = 1;
      return 1;
    }
  }
  if (list->mode == 1) {
    if (debug) LOGD(TAG, "%s I_drop path=[%s]", kind, path);
    return 0;
  }
  if (list->mode == 2) {
    if (debug) LOGD(TAG, "%s E_need path=[%s]", kind, path);
    return 1;
  }
  if (debug) LOGD(TAG, "%s X_drop path=[%s]", kind, path);
  return 0;
}

int sd_rule_set_allows(const sd_rule_set* set, const char* path, int flags, int debug) {
  if (set == nullptr) return 1;
  int ok = 1;
  int matched = 0;
  if (set->file.mode == 0 && set->dir.mode != 0) {
    ok = rule_match(&set->dir, path, flags | SD_CHK_DIR, &matched, "dir", debug);
  } else if (set->file.mode != 0) {
    ok = rule_match(&set->file, path, flags, &matched, "file", debug);
    if (matched == 0 && set->dir.mode != 0) {
      ok = rule_match(&set->dir, path, flags | SD_CHK_DIR, &matched, "dir", debug);
    }
  }
  if (debug) LOGD(TAG, "[%s] %s", path, ok ? "Allow" : "No Allow");
  return ok;
}

char* sd_rule_set_dump(const sd_rule_set* set, const char* user) {
  if (set == nullptr) return nullptr;
  return pl_border<char*>(nullptr, [&]() -> char* {
    std::string s;
    auto one = [&](const char* what, const std::vector<std::string>& v) {
      s += "[";
      s += user;
      s += what;
      s += "]\n";
      for (size_t i = 0; i < v.size(); i++) {
        s += std::to_string(i) + "=[" + v[i] + "]\n";
      }
      s += "\n";
    };
    one("_file_include_rule", set->file.include);
    one("_file_exclude_rule", set->file.exclude);
    one("_dir_include_rule", set->dir.include);
    one("_dir_exclude_rule", set->dir.exclude);
    return os_strdup(s.c_str());
  });
}

int sd_check_write(const qvsd_conf* conf, const sd_user_rights* rights, pl_errp* errp) {
  if (conf != nullptr && conf->readonly.load(std::memory_order_relaxed)) {
    ERRP_SET(errp, VERR_WRITE_PROTECT, "qvsd config is in read-only mode");
    return 0;
  }
  if (rights == nullptr || !rights->write_enable) {
    ERRP_SET(errp, VERR_WRITE_PROTECT, "Permission denied (blocked by config)");
    return 0;
  }
  return 1;
}

int sd_check_lsblk(const sd_user_rights* rights, pl_errp* errp) {
  errp_clear(errp);
  if (rights == nullptr || !rights->lsblk_enable) {
    ERRP_SET(errp, VERR_PERMISSION_DENIED, "Permission denied (blocked by config)");
    return 0;
  }
  return 1;
}

int sd_check_shell(const sd_user_rights* rights, pl_errp* errp) {
  errp_clear(errp);
  if (rights == nullptr || !rights->shell_enable) {
    ERRP_SET(errp, VERR_PERMISSION_DENIED, "Permission denied (blocked by config)");
    return 0;
  }
  return 1;
}

int sd_open_check_flags(uint32_t pf_flags) {
  int flags = (pf_flags & 0x3f) != SD_PF_RO ? SD_CHK_READ | SD_CHK_WRITE : SD_CHK_READ;
  if (pf_flags & SD_PF_NAME_NO_FMT) flags |= SD_CHK_NO_FMT;
  return flags;
}

int sd_check_path(const qvsd_conf* conf, const sd_user_rights* rights, const char* cwd,
                  const char* path, int flags, char* out, size_t size, pl_errp* errp) {
  errp_clear(errp);
  if (rights == nullptr) return refuse_rule(errp);
  return pl_border(0, [&]() -> int {
    std::string text(path != nullptr ? path : "");
    // A URL is handed on as it is: cleaning would fold the "//" after its scheme.
    const bool is_url = !url_is_plain_path(text.c_str()) || text.rfind("///", 0) == 0;
    if (!(flags & SD_CHK_NO_FMT) && !is_url) {
      text.push_back(0);
      path_clean(text.data());
      text.resize(strlen(text.c_str()));
    }
    if ((flags & SD_CHK_WRITE) && !sd_check_write(conf, rights, errp)) return 0;
    const sd_rule_set* set = rights->rules;
    if (!sd_rights_confined(rights)) {
      // No rules: what the client names is opened, a relative path against its own directory.
      if (is_url || text.empty() || text[0] == '/' || cwd == nullptr || *cwd == 0) {
        return copy_out(text.c_str(), out, size, errp);
      }
      std::string joined = std::string(cwd) + (cwd[strlen(cwd) - 1] == '/' ? "" : "/") + text;
      return copy_out(joined.c_str(), out, size, errp);
    }
    if (is_url || (flags & SD_CHK_NO_FMT) || text.empty()) {
      if (rights->path_rule_debug_enable) LOGD(TAG, "[%s] %s", text.c_str(), "No Allow");
      return refuse_rule(errp);
    }
    std::string real;
    if (resolve_open_path(cwd, text.c_str(), real) != 0) {
      if (rights->path_rule_debug_enable) LOGD(TAG, "[%s] %s", text.c_str(), "No Allow");
      return refuse_rule(errp);
    }
    if (!sd_rule_set_allows(set, real.c_str(), flags, rights->path_rule_debug_enable)) {
      return refuse_rule(errp);
    }
    return copy_out(real.c_str(), out, size, errp);
  });
}
