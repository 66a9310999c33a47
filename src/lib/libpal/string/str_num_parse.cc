// The parser of numbers written as in program source: prefixes choose the base, suffixes and the
// value choose the integer type, and fractions and exponents give doubles (decimal ones through
// strtod, binary-exponent ones from their mantissa). The result is a typed value.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

constexpr size_t kParseBuf = 8192;
constexpr size_t kTokenMax = 1024;

int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

struct parse_ctx {
  const char* text;  // the trimmed text, for messages
  int log;

  void fail(const char* fmt) const __attribute__((format(printf, 2, 0))) {
    if (!log) return;
    LOG_AT(LV_ERR, "pal", fmt, text);
    pl_dump_stack();
  }
};

void set_error(value2* out) {
  out->type = VT2_U64;
  out->v.u64 = 0;
}

// Decimal fraction or exponent: digits, ".", digits, [eE[+-]digits], read with strtod.
bool parse_decimal_float(const parse_ctx& ctx, const char* p, value2* out) {
  const char* s = p;
  while (*p >= '0' && *p <= '9') ++p;
  if (*p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9') ++p;
  }
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!(*p >= '0' && *p <= '9')) {
      ctx.fail("[%s] exponent digits\n");
      return false;
    }
    while (*p >= '0' && *p <= '9') ++p;
  }
  char num[kParseBuf];
  size_t n = static_cast<size_t>(p - s);
  memcpy(num, s, n);
  num[n] = '\0';
  out->type = VT2_DOUBLE;
  out->v.d = strtod(num, nullptr);
  return true;
}

// Binary-exponent form: mantissa digits in the base, ".", fraction digits, then p/P[+-]digits.
bool parse_binary_float(const parse_ctx& ctx, const char* p, int base, value2* out) {
  const int bits = base == 16 ? 4 : (base == 8 ? 3 : 1);
  uint64_t mant = 0;
  long scale = 0;  // power of two to apply besides the written exponent
  auto add_digit = [&](int d, bool fraction) {
    if ((mant >> (64 - bits)) != 0) {
      // No room left in 64 bits: an integer digit still scales the value, a fraction digit is
      // below the precision kept.
      if (!fraction) scale += bits;
      return;
    }
    mant = (mant << bits) | static_cast<uint64_t>(d);
    if (fraction) scale -= bits;
  };
  for (int d; (d = digit_value(static_cast<unsigned char>(*p))) < base; ++p) add_digit(d, false);
  if (*p == '.') {
    ++p;
    for (int d; (d = digit_value(static_cast<unsigned char>(*p))) != 99; ++p) {
      if (d >= base) {
        ctx.fail("[%s] invalid digit\n");
        return false;
      }
      add_digit(d, true);
    }
  }
  if (*p != 'p' && *p != 'P') {
    ctx.fail("[%s] exponent\n");
    return false;
  }
  ++p;
  bool eneg = false;
  if (*p == '+' || *p == '-') eneg = *p++ == '-';
  if (!(*p >= '0' && *p <= '9')) {
    ctx.fail("[%s] exponent digits\n");
    return false;
  }
  long exp = 0;
  for (; *p >= '0' && *p <= '9'; ++p)
    if (exp < 100000) exp = exp * 10 + (*p - '0');  // far beyond any double's range
  out->type = VT2_DOUBLE;
  out->v.d = std::ldexp(static_cast<double>(mant), static_cast<int>((eneg ? -exp : exp) + scale));
  return true;
}

// Integer token (digits only) in base; suffixes follow at p.
bool parse_integer(const parse_ctx& ctx, const char* tok, size_t len, int base, const char* p,
                   value2* out, bool* unsigned_by_suffix) {
  if (base == 10 && len > 0 && tok[0] == '0') {  // C rule: a leading 0 is octal
    base = 8;
    ++tok;
    --len;
  }
  uint64_t v = 0;
  bool wrapped = false;
  for (size_t i = 0; i < len; ++i) {
    int d = digit_value(static_cast<unsigned char>(tok[i]));
    if (d >= base) {
      ctx.fail("[%s] invalid digit\n");
      return false;
    }
    unsigned __int128 next = static_cast<unsigned __int128>(v) * static_cast<unsigned>(base) +
                             static_cast<unsigned>(d);
    if (next > UINT64_MAX) wrapped = true;
    v = static_cast<uint64_t>(next);
  }
  if (wrapped) ctx.fail("[%s] integer constant overflow");
  bool is_unsigned, is_64;
  if (v < (1ULL << 31)) {
    is_unsigned = false, is_64 = false;
  } else if (v < (1ULL << 32)) {
    is_unsigned = true, is_64 = false;
  } else if (v < (1ULL << 63)) {
    is_unsigned = false, is_64 = true;
  } else {
    is_unsigned = true, is_64 = true;
  }
  int nu = 0, nl = 0;
  for (; *p == 'u' || *p == 'U' || *p == 'l' || *p == 'L'; ++p)
    ((*p == 'u' || *p == 'U') ? nu : nl)++;
  if (nu > 1 || nl > 2) return false;  // not logged
  if (nu == 1) is_unsigned = true;
  if (nl == 2) is_64 = true;
  *unsigned_by_suffix = nu == 1;
  if (is_64) {
    out->type = is_unsigned ? VT2_U64 : VT2_I64;
    out->v.u64 = v;
  } else {
    out->type = is_unsigned ? VT2_U32 : VT2_I32;
    out->v.u64 = 0;
    out->v.u32 = static_cast<uint32_t>(v);
  }
  return true;
}

}  // namespace

value2* str_parse_all_number_s(value2* out, const char* text, int base, int log) {
  set_error(out);
  if (text == nullptr) return out;
  if (os_strnlen(text, kParseBuf) >= kParseBuf) {
    // Too long for the copy; refused here so that nothing is logged unless asked.
    if (log) {
      char head[64];
      str_safecopy2(head, sizeof(head), text);
      LOGE("pal", "[%s] number too long\n", head);
      pl_dump_stack();
    }
    return out;
  }
  char buf[kParseBuf];
  (void)str_safecopy(buf, sizeof(buf), text);
  char* t = str_trim(buf);
  parse_ctx ctx{t, log};

  auto has_prefix = [](const char* s, char lower) {
    return s[0] == '0' && (s[1] | 0x20) == lower;
  };
  if (base == 0) {
    if (has_prefix(t, 'x'))
      base = 16;
    else if (has_prefix(t, 'b'))
      base = 2;
    else if (t[0] == '0')
      base = 8;
    else
      base = 10;
  }
  if (base != 2 && base != 8 && base != 10 && base != 16) return out;
  const char* p = t;
  bool neg = false;
  if (*p == '-') {
    neg = true;
    ++p;
  }
  if (*p == '\0') return out;
  if (has_prefix(p, 'x')) {
    base = 16;
    p += 2;
  } else if (has_prefix(p, 'b')) {
    base = 2;
    p += 2;
  }

  const char* tok = p;
  while (digit_value(static_cast<unsigned char>(*p)) < base) ++p;
  size_t len = static_cast<size_t>(p - tok);
  if (len > kTokenMax) {
    ctx.fail("[%s] number too long\n");
    return out;
  }

  bool ok;
  bool unsigned_by_suffix = false;
  if ((*p == '.' || *p == 'e' || *p == 'E') && base == 10) {
    ok = parse_decimal_float(ctx, tok, out);
  } else if (*p == '.' || ((*p == 'p' || *p == 'P') && base != 10)) {
    ok = parse_binary_float(ctx, tok, base, out);
  } else if (len == 0) {
    ok = false;  // no digits: the empty number
  } else {
    ok = parse_integer(ctx, tok, len, base, p, out, &unsigned_by_suffix);
  }
  if (!ok) {
    set_error(out);
    return out;
  }
  if (!neg) return out;

  // "-" before a magnitude that the value alone made unsigned: the number is the negative
  // signed 64-bit value whenever it fits (-3000000000 stays -3000000000, not a wrapped u32).
  if (!unsigned_by_suffix && (out->type == VT2_U32 || out->type == VT2_U64)) {
    uint64_t mag = out->type == VT2_U32 ? out->v.u32 : out->v.u64;
    if (mag <= (1ULL << 63)) {
      out->type = VT2_I64;
      out->v.i64 = mag == (1ULL << 63) ? INT64_MIN : -static_cast<int64_t>(mag);
      return out;
    }
  }
  if (value2_minus(out) == -2 && log) {
    LOGE("pal", "overflow [%s]", t);
    pl_dump_stack();
  }
  return out;
}

uint64_t str_parse_u64(const char* text) {
  value2 v;
  return value2_get_u64(str_parse_all_number_s(&v, text, 10, 0));
}

int64_t str_parse_i64(const char* text) {
  value2 v;
  return value2_get_i64(str_parse_all_number_s(&v, text, 10, 0));
}

double str_parse_double(const char* text) {
  value2 v;
  return value2_get_double(str_parse_all_number_s(&v, text, 10, 0));
}

uint64_t str_parse_hex_u64(const char* text) {
  value2 v;
  return value2_get_u64(str_parse_all_number_s(&v, text, 16, 0));
}
