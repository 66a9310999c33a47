// The typed value: text access for variable storage, the numeric getters and negation. Every
// conversion is range-checked first, so no input reaches an undefined conversion or negation.
#include "libpal/value/value2.h"

#include <cmath>
#include <cstdint>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"

namespace {

// 2^63 and 2^64 as doubles (exact).
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

void log_unsupported(uint32_t type) {
  LOGE("pal", "unsupport type=%d\n", static_cast<int>(type));
  pl_dump_stack();
}

void log_range(double d) {
  LOGE("pal", "overflow [%g]\n", d);
  pl_dump_stack();
}

}  // namespace

int value2_set_str(value2* val, const char* text) {
  if (val->type == VT2_INT) {
    val->v.i = str_atoi(text);
    return 0;
  }
  if (val->type == VT2_PINT) {
    PL_CHK_ASSERT("pal", val->v.pi != nullptr, -1);
    *val->v.pi = str_atoi(text);
    return 0;
  }
  LOGE("pal", "unsupport type=%d\n", static_cast<int>(val->type));
  return -1;
}

int value2_get_str(const value2* val, char* buf, size_t size) {
  if (val->type == VT2_INT) {
    str_sprintf_s(buf, size, "%d", val->v.i);
    return 0;
  }
  if (val->type == VT2_PINT) {
    PL_CHK_ASSERT("pal", val->v.pi != nullptr, -1);
    str_sprintf_s(buf, size, "%d", *val->v.pi);
    return 0;
  }
  LOGE("pal", "unsupport type=%d\n", static_cast<int>(val->type));
  return -1;
}

namespace {

// The integer members converted to T as a plain cast does (sign-extending the signed ones);
// false for any other type.
template <typename T>
bool int_member_as(const value2* val, T* out) {
  switch (val->type) {
    case VT2_I32:
      *out = static_cast<T>(val->v.i32);
      return true;
    case VT2_U32:
      *out = static_cast<T>(val->v.u32);
      return true;
    case VT2_I64:
      *out = static_cast<T>(val->v.i64);
      return true;
    case VT2_U64:
      *out = static_cast<T>(val->v.u64);
      return true;
    default:
      return false;
  }
}

}  // namespace

uint64_t value2_get_u64(const value2* val) {
  uint64_t r;
  if (int_member_as(val, &r)) return r;
  if (val->type == VT2_DOUBLE) {
    double d = val->v.d;
    if (!(d > -1.0 && d < kTwo64)) {
      log_range(d);
      return static_cast<uint64_t>(-1);
    }
    return static_cast<uint64_t>(d);
  }
  log_unsupported(val->type);
  return static_cast<uint64_t>(-1);
}

int64_t value2_get_i64(const value2* val) {
  int64_t r;
  if (int_member_as(val, &r)) return r;
  if (val->type == VT2_DOUBLE) {
    double d = val->v.d;
    if (!(d >= -kTwo63 && d < kTwo63)) {
      log_range(d);
      return -1;
    }
    return static_cast<int64_t>(d);
  }
  log_unsupported(val->type);
  return -1;
}

double value2_get_double(const value2* val) {
  double r;
  if (int_member_as(val, &r)) return r;
  if (val->type == VT2_DOUBLE) return val->v.d;
  log_unsupported(val->type);
  return -1;
}

int value2_minus(value2* val) {
  switch (val->type) {
    case VT2_I32: {
      int32_t x = val->v.i32;
      if (x == INT32_MIN) return -2;  // no positive twin: left unchanged
      val->v.i32 = -x;
      return x < 0 ? -2 : 0;
    }
    case VT2_I64: {
      int64_t x = val->v.i64;
      if (x == INT64_MIN) return -2;
      val->v.i64 = -x;
      return x < 0 ? -2 : 0;
    }
    case VT2_U32:
      val->v.u32 = 0u - val->v.u32;
      return 0;
    case VT2_U64:
      val->v.u64 = 0u - val->v.u64;
      return 0;
    case VT2_DOUBLE: {
      bool neg = std::signbit(val->v.d);
      val->v.d = -val->v.d;
      return neg ? -2 : 0;
    }
    default:
      log_unsupported(val->type);
      return -1;
  }
}
