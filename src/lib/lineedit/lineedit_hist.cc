// The history ring (the newest 256 lines, slot = count mod 256), its files and its pattern
// search, and the completion records the hooks fill.
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lineedit/lineedit.h"
#include "lineedit/internal/lineedit_int.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"

namespace {

struct history_ring {
  char slots[LINEEDIT_HISTORY_SLOTS][LINEEDIT_LINE_MAX];
  uint32_t count;
};

// Process-wide; 1 MiB, so it lives in static storage, not on a stack.
history_ring g_hist;

// Bounded copy that cuts instead of failing: a history slot or the cut buffer keeps the head of
// an overlong text.
void copy_cut(char* dst, size_t size, std::string_view src) {
  size_t n = src.size() < size - 1 ? src.size() : size - 1;
  memcpy(dst, src.data(), n);
  dst[n] = 0;
}

// Case-insensitive substring test.
bool contains_nocase(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (strncasecmp(hay.data() + i, needle.data(), needle.size()) == 0) return true;
  }
  return false;
}

struct pattern {
  std::string text;
  bool negate;
};

// Splits the search text: words separated by spaces, "-" negates, double quotes group.
std::vector<pattern> parse_patterns(const char* text) {
  std::vector<pattern> out;
  const char* p = text != nullptr ? text : "";
  while (*p != 0 && out.size() < 16) {
    while (*p == ' ') ++p;
    if (*p == 0) break;
    pattern pt{"", false};
    if (*p == '-' && p[1] != 0 && p[1] != ' ') {
      pt.negate = true;
      ++p;
    }
    if (*p == '"') {
      ++p;
      while (*p != 0 && *p != '"') pt.text.push_back(*p++);
      if (*p == '"') ++p;
    } else {
      while (*p != 0 && *p != ' ') pt.text.push_back(*p++);
    }
    out.push_back(std::move(pt));
  }
  return out;
}

bool match_all(const std::vector<pattern>& pats, const char* line) {
  for (const pattern& pt : pats) {
    if (contains_nocase(line, pt.text) == pt.negate) return false;
  }
  return true;
}

// Visits the held lines oldest first; the visitor returns false to stop.
template <class F>
void for_each_line(F&& visit) {
  uint32_t n = g_hist.count;
  uint32_t first = n > LINEEDIT_HISTORY_SLOTS ? n - LINEEDIT_HISTORY_SLOTS : 0;
  for (uint32_t i = first; i < n; ++i) {
    const char* line = g_hist.slots[i % LINEEDIT_HISTORY_SLOTS];
    if (line[0] == 0) continue;
    if (!visit(line)) return;
  }
}

}  // namespace

void lineedit_history_clear() {
  memset(&g_hist, 0, sizeof(g_hist));
}

void lineedit_history_add(const char* line) {
  if (line == nullptr || line[0] == 0 || strcmp(line, "history") == 0) return;
  if (g_hist.count > 0) {
    const char* newest = g_hist.slots[(g_hist.count - 1) % LINEEDIT_HISTORY_SLOTS];
    if (strcmp(newest, line) == 0) return;
  }
  copy_cut(g_hist.slots[g_hist.count % LINEEDIT_HISTORY_SLOTS], LINEEDIT_LINE_MAX, line);
  ++g_hist.count;
}

uint32_t lineedit_history_count() { return g_hist.count; }

// The line n steps back from the newest (0 = newest), or NULL past the oldest held line.
const char* lineedit_history_back(uint32_t n) {
  uint32_t held = g_hist.count < LINEEDIT_HISTORY_SLOTS ? g_hist.count : LINEEDIT_HISTORY_SLOTS;
  if (n >= held) return nullptr;
  return g_hist.slots[(g_hist.count - 1 - n) % LINEEDIT_HISTORY_SLOTS];
}

uint32_t lineedit_history_held() {
  return g_hist.count < LINEEDIT_HISTORY_SLOTS ? g_hist.count : LINEEDIT_HISTORY_SLOTS;
}

int lineedit_history_load(const char* path) {
  qv::unique_file f(fopen(path, "re"));
  if (!f) return -1;
  return pl_border(-1, [&] {
    std::string line;
    int c;
    while ((c = fgetc(f.get())) != EOF) {
      if (c == '\n') {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        lineedit_history_add(line.c_str());
        line.clear();
      } else {
        line.push_back(static_cast<char>(c));
      }
    }
    while (!line.empty() && line.back() == '\r') line.pop_back();
    lineedit_history_add(line.c_str());
    return 0;
  });
}

int lineedit_history_save(const char* path) {
  qv::unique_file f(fopen(path, "we"));
  if (!f) return -1;
  bool ok = true;
  for_each_line([&](const char* line) {
    ok = fprintf(f.get(), "%s\n", line) >= 0;
    return ok;
  });
  if (fflush(f.get()) != 0) ok = false;
  return ok ? 0 : -1;
}

int lineedit_pattern_match(const char* patterns, const char* line) {
  return pl_border(0, [&] { return match_all(parse_patterns(patterns), line) ? 1 : 0; });
}

int lineedit_history_show(FILE* out, int numbered, const char* pattern, int select, int paging) {
  return pl_border(-1, [&] {
    std::vector<struct pattern> pats = parse_patterns(pattern);
    int n = 0;
    if (paging != 0) lineedit_page_start();
    for_each_line([&](const char* line) {
      if (!match_all(pats, line)) return true;
      ++n;
      if (select > 0 || out == nullptr) return true;
      char num[16];
      snprintf(num, sizeof(num), "%4d  ", n);
      return lineedit_page_print(out, numbered != 0 ? num : "", line, paging != 0);
    });
    return n;
  });
}

int lineedit_history_pick(const char* pattern, int select, char* out, size_t size) {
  return pl_border(-1, [&] {
    std::vector<struct pattern> pats = parse_patterns(pattern);
    int n = 0;
    int rc = -1;
    for_each_line([&](const char* line) {
      if (!match_all(pats, line)) return true;
      if (++n != select) return true;
      copy_cut(out, size, line);
      rc = 0;
      return false;
    });
    return rc;
  });
}

int lineedit_completion_add(lineedit_completions* lc, const char* word, uint32_t word_color,
                            const char* help, uint32_t help_color) {
  if (lc == nullptr || word == nullptr || lc->count >= LINEEDIT_COMP_MAX || lc->count < 0) return -1;
  int i = lc->count++;
  copy_cut(lc->words[i], LINEEDIT_COMP_WORD, word);
  lc->word_color[i] = word_color;
  if (help != nullptr) {
    copy_cut(lc->helps[i], LINEEDIT_COMP_HELP, help);
    lc->help_color[i] = help_color;
  } else {
    lc->helps[i][0] = 0;
    lc->help_color[i] = 0;
  }
  return 0;
}

void lineedit_completion_hint(lineedit_completions* lc, const char* hint, uint32_t color) {
  if (lc == nullptr) return;
  copy_cut(lc->hint, LINEEDIT_COMP_HINT, hint != nullptr ? hint : "");
  lc->hint_color = color;
}

void lineedit_copy_cut(char* dst, size_t size, const char* src) {
  copy_cut(dst, size, src != nullptr ? src : "");
}
