// The small typed value of the platform library: the result of the number parser and the typed
// storage of a settable variable in the variable registry. A type code and an 8-byte union.
#pragma once

#include <cstddef>
#include <cstdint>

// Type codes of value2::type.
inline constexpr uint32_t VT2_I32 = 8;
inline constexpr uint32_t VT2_U32 = 10;
inline constexpr uint32_t VT2_I64 = 12;
inline constexpr uint32_t VT2_U64 = 14;
inline constexpr uint32_t VT2_DOUBLE = 26;
inline constexpr uint32_t VT2_INT = 22;    // an int stored in place (variable storage)
inline constexpr uint32_t VT2_PINT = 23;   // pointer to an int owned elsewhere (variable storage)

struct value2 {
  uint32_t type;
  union {
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    double d;
    int i;
    int* pi;
  } v;
};

// Types 22 and 23: the text read with str_atoi stored in place or through the pointer; 0.
// Other types: "unsupport type=%d" at error level, -1.
int value2_set_str(value2* val, const char* text);
// Types 22 and 23: the int as "%d" into buf (strict bounded write); 0. Others: -1, logged.
int value2_get_str(const value2* val, char* buf, size_t size);
// The value as unsigned 64 bits: 8 sign-extended, 10, 12, 14 as they are, 26 cut to an integer.
// A double that has no unsigned 64-bit value (NaN, -1 or below, 2^64 or above) and any other type
// are logged with the call stack and give -1 (all bits set).
uint64_t value2_get_u64(const value2* val);
// The value as signed 64 bits; a double is cut to an integer. A double outside the signed range
// (or NaN) and any other type are logged and give -1.
int64_t value2_get_i64(const value2* val);
// The value as a double (12 signed, 14 unsigned). Others: logged, -1.
double value2_get_double(const value2* val);
// Negates in place. 8 and 12: -2 when the value was negative before (the most negative value,
// which has no positive twin, stays unchanged), else 0. 10 and 14: modulo 2^32 / 2^64, 0.
// 26: sign flipped, -2 when it was negative before, else 0. Others: logged, -1.
int value2_minus(value2* val);
