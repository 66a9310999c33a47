// Glob matching with one backtracking point (the last star): a star first takes nothing, and on a
// later mismatch takes one more text byte and matching restarts after it. One point is enough
// because a later star can always absorb what an earlier one would have taken.
#include "libpal/string/str_glob.h"

#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/env/pl_border.h"

namespace {

inline unsigned char fold(unsigned char c, bool icase) {
  return (icase && c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

int list_match(const char* text, const char* list, bool icase, bool debug) {
  if (text == nullptr || list == nullptr) return 0;
  return pl_border(0, [&] {
    for (const char* p = list;;) {
      const char* bar = strchr(p, '|');
      const std::string pat = bar ? std::string(p, static_cast<size_t>(bar - p)) : std::string(p);
      if (pl_glob_match(pat.c_str(), text, icase, debug)) return 1;
      if (bar == nullptr) return 0;
      p = bar + 1;
    }
  });
}

}  // namespace

int pl_glob_match(const char* pat, const char* text, int icase_flag, int debug) {
  if (pat == nullptr || text == nullptr) return 0;
  const bool icase = icase_flag != 0;
  const char* back_pat = nullptr;
  const char* back_str = nullptr;
  const char* str = text;
  for (;;) {
    unsigned char c = static_cast<unsigned char>(*str++);
    unsigned char d = static_cast<unsigned char>(*pat++);
    bool literal = false;
    switch (d) {
      case '?':
        if (c == '\0') {
          if (debug) LOGD("pal", "Wildcard: anything but nul");
          return 0;
        }
        break;
      case '*':
        if (*pat == '\0') return 1;
        back_pat = pat;
        back_str = --str;  // the star first takes nothing
        break;
      case '[': {
        if (c == '\0') {
          if (debug) LOGD("pal", "Character class: No possible match");
          return 0;
        }
        const bool inverted = *pat == '!';
        const char* cls = pat + (inverted ? 1 : 0);
        bool match = false;
        unsigned char a = static_cast<unsigned char>(*cls++);
        // The first class byte is literal even when it is "]"; a class without its "]" makes the
        // "[" an ordinary byte.
        do {
          unsigned char b = a;
          if (a == '\0') {
            literal = true;
            break;
          }
          if (cls[0] == '-' && cls[1] != ']') {
            b = static_cast<unsigned char>(cls[1]);
            if (b == '\0') {
              literal = true;
              break;
            }
            cls += 2;
          }
          const unsigned char lo = fold(a, icase), hi = fold(b, icase), x = fold(c, icase);
          match = match || (lo <= x && x <= hi);
        } while ((a = static_cast<unsigned char>(*cls++)) != ']');
        if (literal) break;
        if (match != inverted) {
          pat = cls;
          continue;
        }
        goto backtrack;
      }
      case '\\':
        d = static_cast<unsigned char>(*pat++);
        literal = true;
        break;
      default:
        literal = true;
        break;
    }
    if (!literal) continue;
    if (fold(c, icase) == fold(d, icase)) {
      if (d == '\0') return 1;
      continue;
    }
  backtrack:
    if (c == '\0' || back_pat == nullptr) {
      if (debug) {
        LOGD("pal", "d=[%c] c=[%c] back_pat=%d return false", d, c, back_pat ? 1 : 0);
      }
      return 0;
    }
    pat = back_pat;
    str = ++back_str;
  }
}

int pl_glob_match_list(const char* text, const char* list) {
  return list_match(text, list, false, false);
}
int pl_glob_imatch_list(const char* text, const char* list) {
  return list_match(text, list, true, false);
}
int pl_glob_match_list_dbg(const char* text, const char* list) {
  return list_match(text, list, false, true);
}
int pl_glob_imatch_list_dbg(const char* text, const char* list) {
  return list_match(text, list, true, true);
}
