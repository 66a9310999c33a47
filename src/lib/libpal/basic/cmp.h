// Comparators of the platform library's containers, chosen by value type code. An even code names
// a value passed itself in the pointer argument (8-bit values widened to 32 bits); the next odd
// code names an element passed by its address, the form that sorts and searches use. Every
// comparator returns a negative, zero or positive int; each descending twin returns the opposite
// order as 1 or -1. All comparators are pure functions, callable from any thread.
#pragma once

#include <cstdint>

// Comparator of two values or of two element addresses.
using cmp_proc = int (*)(const void* a, const void* b);

// Value type codes of the comparator table.
inline constexpr int CMP_VT_U16_ELEM = 7;   // no comparator
inline constexpr int CMP_VT_U32_ELEM = 11;  // no comparator
inline constexpr int CMP_VT_U64 = 14;
inline constexpr int CMP_VT_U64_ELEM = 15;
inline constexpr int CMP_VT_U8 = 16;
inline constexpr int CMP_VT_U8_ELEM = 17;
inline constexpr int CMP_VT_INT = 22;
inline constexpr int CMP_VT_INT_ELEM = 23;
inline constexpr int CMP_VT_PTR = 24;
inline constexpr int CMP_VT_PTR_ELEM = 25;
inline constexpr int CMP_VT_STR = 28;
inline constexpr int CMP_VT_STR_ELEM = 29;

// Flags of a string list read by the string comparator lookups.
inline constexpr int CMP_F_KEY_STR = 0x1;  // keys are texts (also 0x10)
inline constexpr int CMP_F_KEY_STR2 = 0x10;
inline constexpr int CMP_F_BY_ADDR = 0x20;  // order elements by their pointer values
inline constexpr int CMP_F_BY_REC = 0x40;   // elements point to records whose first field is a text
inline constexpr int CMP_F_NOCASE = 0x80;   // ASCII-case-insensitive text order

// Code 28 (text values, strcmp order) and 29 (elements holding text pointers).
int cmp_str(const void* a, const void* b);
int cmp_str_desc(const void* a, const void* b);
int cmp_pstr(const void* a, const void* b);
int cmp_pstr_desc(const void* a, const void* b);
// Code 16 (8-bit values widened to 32 bits) and 17 (8-bit elements).
int cmp_u8(const void* a, const void* b);
int cmp_u8_desc(const void* a, const void* b);
int cmp_pu8(const void* a, const void* b);
int cmp_pu8_desc(const void* a, const void* b);
// Code 22 (signed 32-bit values) and 23 (signed 32-bit elements).
int cmp_int(const void* a, const void* b);
int cmp_int_desc(const void* a, const void* b);
int cmp_pint(const void* a, const void* b);
int cmp_pint_desc(const void* a, const void* b);
// Code 14 (64-bit unsigned values) and 15 (64-bit unsigned elements).
int cmp_u64(const void* a, const void* b);
int cmp_u64_desc(const void* a, const void* b);
int cmp_pu64(const void* a, const void* b);
int cmp_pu64_desc(const void* a, const void* b);
// Code 24 (pointer values) and 25 (elements holding pointers), by address.
int cmp_ptr(const void* a, const void* b);
int cmp_ptr_desc(const void* a, const void* b);
int cmp_pptr(const void* a, const void* b);
int cmp_pptr_desc(const void* a, const void* b);

// Outside the table: signed 64-bit values and elements.
int cmp_s64(const void* a, const void* b);
int cmp_s64_desc(const void* a, const void* b);
int cmp_ps64(const void* a, const void* b);
int cmp_ps64_desc(const void* a, const void* b);
// ASCII-case-insensitive texts by value and by element.
int cmp_stri(const void* a, const void* b);
int cmp_stri_desc(const void* a, const void* b);
int cmp_pstri(const void* a, const void* b);
int cmp_pstri_desc(const void* a, const void* b);
// Elements pointing to records whose first field is a text: the texts compared, case-sensitive and
// not.
int cmp_prec_str(const void* a, const void* b);
int cmp_prec_str_desc(const void* a, const void* b);
int cmp_prec_stri(const void* a, const void* b);
int cmp_prec_stri_desc(const void* a, const void* b);

// The comparator of a value type code, ascending or (desc non-zero) descending; NULL for a code
// without one, after logging "val_type=%d not support\n" at error level with the call stack.
cmp_proc cmp_val_get_proc(int val_type, int desc);
// Order of two texts of a string list: strcasecmp order when flags hold 0x80, else strcmp order.
cmp_proc cmp_str_get_proc(int flags);
// Order of two elements of a string list: cmp when not NULL; else by flags (0x20 the element
// pointers by address, 0x40 the first-field texts of the records they point to, otherwise the
// element texts; 0x80 case-insensitive), ascending or descending.
cmp_proc cmp_strv_get_proc(int flags, cmp_proc cmp, int desc);
// Order of two keys: cmp when not NULL; else strcmp order of two texts when flags hold 0x1 or 0x10,
// otherwise the address order of two pointers.
cmp_proc cmp_key_get_proc(int flags, cmp_proc cmp);
// -1, 0 or 1 by the sign of v.
int cmp_sign(int v);
