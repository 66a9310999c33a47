// The regular expression calls over regcomp/regexec.
#include "libpal/regex/pl_regex.h"

#include <regex.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"

namespace {

// A compiled pattern freed at the end of the scope; ok() tells whether it compiled.
class compiled {
 public:
  compiled(const char* pattern, int flags) : rc_(regcomp(&re_, pattern, flags)) {}
  ~compiled() {
    if (rc_ == 0) regfree(&re_);
  }
  compiled(const compiled&) = delete;
  compiled& operator=(const compiled&) = delete;
  int rc() const { return rc_; }
  const regex_t* get() const { return &re_; }

 private:
  regex_t re_{};
  int rc_;
};

constexpr cns_reg_result kNoMatch = {1, -1, -1};

}  // namespace

bool regmatch(const char* text, const char* pattern) {
  return regmatch_imp(pattern, text, 0);
}

bool regmatch_icase(const char* text, const char* pattern) {
  return regmatch_imp(pattern, text, 1);
}

bool regmatch_imp(const char* pattern, const char* text, int icase) {
  if (pattern == nullptr || text == nullptr) return false;
  compiled re(pattern, REG_EXTENDED | REG_NEWLINE | (icase != 0 ? REG_ICASE : 0));
  if (re.rc() != 0) {
    // regcomp reports through its code, not errno; log errno as the system's callers expect.
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "regcomp");
    return false;
  }
  return regexec(re.get(), text, 0, nullptr, 0) == 0;
}

cns_reg_result cns_reg(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return kNoMatch;
  compiled re(pattern, REG_EXTENDED);
  char msg[128];
  if (re.rc() != 0) {
    (void)regerror(re.rc(), re.get(), msg, sizeof(msg));
    LOGE("pal", "%s: regex '%s'\n", msg, pattern);
    return kNoMatch;
  }
  regmatch_t m[10];
  const int rc = regexec(re.get(), text, 10, m, 0);
  if (rc == REG_NOMATCH) return kNoMatch;
  if (rc != 0) {
    (void)regerror(rc, re.get(), msg, sizeof(msg));
    LOGE("pal", "%s: regcomp('%s')\n", msg, text);
    return kNoMatch;
  }
  return {0, static_cast<int32_t>(m[0].rm_so), static_cast<int32_t>(m[0].rm_eo)};
}

char* reg_replace_all(const char* text, const char* pattern, const char* replacement) {
  if (text == nullptr || pattern == nullptr || replacement == nullptr) return nullptr;
  if (std::strcmp(pattern, replacement) == 0) return os_strdup(text);
  return pl_border<char*>(nullptr, [&]() -> char* {
    std::string cur(text);
    const size_t rlen = std::strlen(replacement);
    size_t pos = 0;
    bool after_match = false;  // pos is where a non-empty match ended
    while (pos <= cur.size()) {
      const cns_reg_result r = cns_reg(cur.c_str() + pos, pattern);
      if (r.status != 0) break;
      const size_t start = pos + static_cast<size_t>(r.start);
      const size_t len = static_cast<size_t>(r.end - r.start);
      if (len == 0 && start == pos && after_match) {
        // An empty match right behind the previous one: step over one character.
        if (pos >= cur.size()) break;
        pos++;
        after_match = false;
        continue;
      }
      cur.replace(start, len, replacement, rlen);
      pos = start + rlen;
      after_match = len != 0;
      if (len == 0) {
        // An empty match is found again at the same place: copy one character past it.
        if (pos >= cur.size()) break;
        pos++;
      }
    }
    return os_strndup(cur.data(), cur.size());
  });
}
