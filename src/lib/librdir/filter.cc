// Listing rules.
#include "librdir/filter.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "liblog/liblog.h"
#include "libpal/env/pl_border.h"
#include "libpal/os/os_dir.h"
#include "libpal/string/str_glob.h"

namespace {

void add_rules(std::vector<std::string>& list, const char* text) {
  if (text == nullptr || text[0] == '\0') return;
  std::string_view rest(text);
  for (;;) {
    const size_t tab = rest.find('\t');
    std::string rule(rest.substr(0, tab));
    if (std::find(list.begin(), list.end(), rule) == list.end()) list.push_back(std::move(rule));
    if (tab == std::string_view::npos) break;
    rest = rest.substr(tab + 1);
  }
}

uint32_t half_mode(const rdir_filter_half& h) {
  return (h.include.empty() ? 0u : 1u) | (h.exclude.empty() ? 0u : 2u);
}

// The rule text begins with path, letters compared without case.
bool rule_starts_with(const std::string& rule, const char* path) {
  const size_t n = std::strlen(path);
  return rule.size() >= n && strncasecmp(rule.c_str(), path, n) == 0;
}

// The first rule of list that matches path; 'I' or 'E' names the list in the trace.
bool list_match(const std::vector<std::string>& list, int half, const char* path, char which,
                bool trace) {
  const char* kind = half == 1 ? "dir" : "file";
  for (const std::string& rule : list) {
    if (half == 1 && rule_starts_with(rule, path)) {
      if (trace)
        LOGD("rdir", "[%s] %c_istartwith rule=[%s] path=[%s]", kind, which, rule.c_str(), path);
      return true;
    }
    if (pl_glob_imatch_list(path, rule.c_str())) {
      if (trace)
        LOGD("rdir", "[%s] %c_imatch path=[%s] rule=[%s]", kind, which, path, rule.c_str());
      return true;
    }
  }
  return false;
}

}  // namespace

int rdir_filter_init(rdir_filter* f, const char* fil, const char* fel, const char* dil,
                     const char* del) {
  add_rules(f->half[0].include, fil);
  add_rules(f->half[0].exclude, fel);
  add_rules(f->half[1].include, dil);
  add_rules(f->half[1].exclude, del);
  for (rdir_filter_half& h : f->half) h.mode = half_mode(h);
  return 0;
}

int filter_rule_match(const rdir_filter* f, int half, const char* path, bool trace) {
  const rdir_filter_half& h = f->half[half == 1 ? 1 : 0];
  const char* kind = half == 1 ? "dir" : "file";
  switch (h.mode) {
    case 0:
      if (trace) LOGD("rdir", "[%s] D_need path=[%s]", kind, path);
      return 1;
    case 1:
      if (list_match(h.include, half, path, 'I', trace)) return 1;
      if (trace) LOGD("rdir", "[%s] I_drop path=[%s]", kind, path);
      return 0;
    case 2:
      if (list_match(h.exclude, half, path, 'E', trace)) return 0;
      if (trace) LOGD("rdir", "[%s] E_need path=[%s]", kind, path);
      return 1;
    default:
      if (list_match(h.exclude, half, path, 'E', trace)) return 0;
      if (list_match(h.include, half, path, 'I', trace)) return 1;
      if (trace) LOGD("rdir", "[%s] X_drop path=[%s]", kind, path);
      return 0;
  }
}

int lsdir_entry_keep(const rdir_filter* f, const char* rel, os_dirent* e, bool trace) {
  if (std::strcmp(e->name, ".") == 0 || std::strcmp(e->name, "..") == 0) return 0;
  const bool dir = (e->st.type & 0x1ff) == 1;
  const bool pass = pl_border(false, [&] {
    std::string path = rel != nullptr ? rel : "";
    path += '/';
    path += e->name;
    if (dir) path += '/';
    std::replace(path.begin(), path.end(), '\\', '/');
    return filter_rule_match(f, dir ? 1 : 0, path.c_str(), trace) != 0;
  });
  if (!pass) return 0;
  if (e->st.type & 0x100) e->st.size = 0;
  return 1;
}
