// Validating text-to-integer functions and the texts of rates and counts.
#include "libpal/string/str_num.h"

#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/string/str_conv_check.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

constexpr size_t kNumBuf = 4096;

// Signed decimal with an optional sign, within [lo, hi].
int64_t parse_signed(const char* s, int64_t lo, int64_t hi) {
  char buf[kNumBuf];
  (void)str_safecopy(buf, sizeof(buf), s);  // a longer text ends up empty
  char* t = str_trim(buf);
  if (t[0] == '\0') {
    LOGW("pal", "null str [%s]", s);
    return 0;
  }
  bool neg = false;
  const char* d = t;
  if (*d == '+' || *d == '-') neg = *d++ == '-';
  if (!str_check_chars(d, STR_CHK_DIGIT)) {
    LOGW("pal", "illegal char [%s]", t);
    return 0;
  }
  if (*d == '\0') return 0;  // a sign without digits
  // Magnitude limit for this sign: hi, or -lo (as unsigned, so INT64_MIN has its magnitude).
  uint64_t limit = neg ? static_cast<uint64_t>(-(lo + 1)) + 1 : static_cast<uint64_t>(hi);
  uint64_t mag = 0;
  for (; *d; ++d) {
    uint64_t digit = static_cast<uint64_t>(*d - '0');
    if (mag > (limit - digit) / 10) {
      LOGE("pal", "overflow [%s]", t);
      pl_dump_stack();
      return 0;
    }
    mag = mag * 10 + digit;
  }
  if (!neg) return static_cast<int64_t>(mag);
  return mag == 0 ? 0 : -static_cast<int64_t>(mag - 1) - 1;
}

// Unsigned decimal (base 10) or hexadecimal (base 16) of at most max, read from the last digit.
uint64_t parse_unsigned(const char* s, int base, uint64_t max) {
  PL_ASSERT_T("pal", s != nullptr, "s!=NULL");
  char buf[kNumBuf];
  (void)str_safecopy(buf, sizeof(buf), s);
  char* t = str_trim(buf);
  if (t[0] == '\0') {
    LOGW("pal", "null str [%s]", s);
    return 0;
  }
  if (!str_check_chars(t, base == 16 ? STR_CHK_XDIGIT : STR_CHK_DIGIT)) {
    LOGW("pal", "illegal char [%s]", t);
    return 0;
  }
  unsigned __int128 sum = 0;
  unsigned __int128 place = 1;  // base^position while it fits the type
  bool place_fits = true;
  for (size_t i = strlen(t); i-- > 0;) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (digit != 0) {
      if (!place_fits || digit * place > max) {
        LOGE("pal", "overlimit [%s]", t);
        pl_dump_stack();
        return static_cast<uint64_t>(sum);
      }
      sum += digit * place;
      if (sum > max) {
        LOGE("pal", "overflow [%s]", t);
        pl_dump_stack();
        return 0;
      }
    }
    if (place_fits) {
      place *= static_cast<unsigned>(base);
      if (place > max) place_fits = false;
    }
  }
  return static_cast<uint64_t>(sum);
}

}  // namespace

int32_t str_atoi(const char* s) {
  PL_ASSERT_T("pal", s != nullptr, "s!=NULL");
  return static_cast<int32_t>(parse_signed(s, INT32_MIN, INT32_MAX));
}

int64_t str_atoll(const char* s) {
  PL_ASSERT_T("pal", s != nullptr, "s!=NULL");
  return parse_signed(s, INT64_MIN, INT64_MAX);
}

uint64_t str_ato64u(const char* s) { return parse_unsigned(s, 10, UINT64_MAX); }
uint32_t str_ato32u(const char* s) {
  return static_cast<uint32_t>(parse_unsigned(s, 10, UINT32_MAX));
}
uint16_t str_ato16u(const char* s) {
  return static_cast<uint16_t>(parse_unsigned(s, 10, UINT16_MAX));
}
uint8_t str_ato8u(const char* s) { return static_cast<uint8_t>(parse_unsigned(s, 10, UINT8_MAX)); }
uint64_t str_ato64x(const char* s) { return parse_unsigned(s, 16, UINT64_MAX); }
uint32_t str_ato32x(const char* s) {
  return static_cast<uint32_t>(parse_unsigned(s, 16, UINT32_MAX));
}
uint16_t str_ato16x(const char* s) {
  return static_cast<uint16_t>(parse_unsigned(s, 16, UINT16_MAX));
}
uint8_t str_ato8x(const char* s) { return static_cast<uint8_t>(parse_unsigned(s, 16, UINT8_MAX)); }

char* str_fmt_rate(double v, char* out, size_t size) {
  constexpr double kKi = 1024.0, kMi = 1048576.0, kGi = 1073741824.0;
  if (v > kGi)
    str_sprintf_s(out, size, "%0.3fGB/S", v / kGi);
  else if (v > kMi)
    str_sprintf_s(out, size, "%0.2fMB/S", v / kMi);
  else if (v > kKi)
    str_sprintf_s(out, size, "%0.1fKB/S", v / kKi);
  else
    str_sprintf_s(out, size, "%0.0fB/S", v);
  return out;
}

char* str_fmt_count(uint64_t n, char* out, size_t size) {
  double v = static_cast<double>(n);
  if (n >= 100000000ULL)
    str_sprintf_s(out, size, "%0.2f Y", v / 1e8);
  else if (n >= 10000ULL)
    str_sprintf_s(out, size, "%0.2f W", v / 1e4);
  else if (n >= 1000ULL)
    str_sprintf_s(out, size, "%0.2f Q", v / 1e3);
  else
    str_sprintf_s(out, size, "%d B", static_cast<int>(n));
  return out;
}
