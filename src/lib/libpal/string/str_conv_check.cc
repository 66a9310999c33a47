// Character-class and name checks, and the random password generator.
#include "libpal/string/str_conv_check.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "libpal/env/pl_border.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/random.h"

namespace {

// The name set: characters a plain login word or name may not hold.
constexpr const char kNameSet[] = ";/\\\"'?:@# ";

bool has_any(const char* text, const char* set) {
  return text != nullptr && strpbrk(text, set) != nullptr;
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_xdigit(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr const char kPwdDigits[] = "3456789";
constexpr const char kPwdLower[] = "abcdefghjkmnpqrstuvwxy";
constexpr const char kPwdUpper[] = "ABCDEFGHJKLMNPQRSTUVWXY";
constexpr const char kPwdSymbols[] = "!$&()*+,-._~";

// Uniform index below n from the kernel's random source, by rejection sampling (no modulo bias).
// -1 when the source fails.
int64_t rand_below(uint32_t n) {
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % n);  // accept values below limit
  for (;;) {
    uint32_t r;
    if (pl_random_fill(&r, sizeof(r)) != 0) return -1;
    if (r < limit) return r % n;
  }
}

bool has_class(const char* pwd, uint32_t cls, const char* extra) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(pwd); *p; ++p) {
    switch (cls) {
      case STR_PWD_DIGIT:
        if (is_digit(*p)) return true;
        break;
      case STR_PWD_LOWER:
        if (*p >= 'a' && *p <= 'z') return true;
        break;
      case STR_PWD_UPPER:
        if (*p >= 'A' && *p <= 'Z') return true;
        break;
      case STR_PWD_SYMBOL:
        if (strchr(kPwdSymbols, *p) != nullptr) return true;
        break;
      case STR_PWD_EXTRA:
        if (strchr(extra, *p) != nullptr) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

int str_is_digits(const char* text) {
  if (text == nullptr) return 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (!is_digit(*p)) return 0;
  return 1;
}

int str_maybe_ipv6(const char* text) {
  if (text == nullptr) return 0;
  const char* first = strchr(text, ':');
  return first != nullptr && strchr(first + 1, ':') != nullptr ? 1 : 0;
}

int str_is_plain_word(const char* text) { return has_any(text, kNameSet) ? 0 : 1; }

int str_is_plain_kv_word(const char* text) {
  return has_any(text, kNameSet) || has_any(text, "&=") ? 0 : 1;
}

int str_has_no_amp(const char* text) { return has_any(text, "&") ? 0 : 1; }

int str_check_name(const char* text, uint32_t flags, char* err) {
  const char* t = text != nullptr ? text : "";
  const char* bad = nullptr;
  if ((flags & STR_NAME_NOT_EMPTY) && t[0] == '\0') {
    if (err != nullptr) (void)str_safecopy(err, 4096, "Can't be empty");
    return 0;
  }
  if ((flags & STR_NAME_PLAIN) && has_any(t, kNameSet))
    bad = kNameSet;
  else if ((flags & STR_NAME_NO_KV) && has_any(t, "&="))
    bad = "&=";
  else if ((flags & STR_NAME_NO_AMP) && has_any(t, "&"))
    bad = "&";
  else if ((flags & STR_NAME_NO_BRACKET) && has_any(t, "[]"))
    bad = "[]";
  if (bad == nullptr) return 1;
  if (err != nullptr) str_sprintf_s(err, 4096, "Can't Contain [%s]", bad);
  return 0;
}

int str_check_chars(const char* text, uint32_t classes) {
  if (text == nullptr) return 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    bool ok = ((classes & STR_CHK_ALPHA) && is_alpha(*p)) ||
              ((classes & STR_CHK_DIGIT) && is_digit(*p)) ||
              ((classes & STR_CHK_XDIGIT) && is_xdigit(*p));
    if (!ok) return 0;
  }
  return 1;
}

char* str_rand_passwd(char* out, size_t size, const char* extra, uint32_t classes) {
  if (out == nullptr || size < 2) return nullptr;
  out[0] = '\0';
  if (extra != nullptr) {
    if (extra[0] == '\0') return nullptr;  // an empty extra set could never be met
    classes |= STR_PWD_EXTRA;
  } else {
    classes &= ~STR_PWD_EXTRA;
  }
  // Only the pool of characters is built on the heap; without memory there is no password.
  return pl_border<char*>(nullptr, [&]() -> char* {
    std::string pool;
    int nclasses = 0;
    const struct {
      uint32_t bit;
      const char* chars;
    } sets[] = {{STR_PWD_DIGIT, kPwdDigits},
                {STR_PWD_LOWER, kPwdLower},
                {STR_PWD_UPPER, kPwdUpper},
                {STR_PWD_SYMBOL, kPwdSymbols},
                {STR_PWD_EXTRA, extra}};
    for (const auto& s : sets) {
      if ((classes & s.bit) == 0) continue;
      pool += s.chars;
      ++nclasses;
    }
    // Each chosen class needs a character of its own; fewer places would redraw for ever.
    if (nclasses == 0 || size - 1 < static_cast<size_t>(nclasses) || pool.size() > UINT32_MAX)
      return nullptr;
    const uint32_t n = static_cast<uint32_t>(pool.size());
    // A draw misses a class only with a probability well below 1 once every class has a place;
    // the cap keeps a pathological extra set from spinning without end.
    for (int attempt = 0; attempt < 100000; ++attempt) {
      for (size_t i = 0; i + 1 < size; ++i) {
        int64_t k = rand_below(n);
        if (k < 0) {
          pl_wipe(out, size);
          return nullptr;
        }
        out[i] = pool[static_cast<size_t>(k)];
      }
      out[size - 1] = '\0';
      bool all = true;
      for (const auto& s : sets)
        if ((classes & s.bit) && !has_class(out, s.bit, extra)) all = false;
      if (all) return out;
    }
    pl_wipe(out, size);
    return nullptr;
  });
}
