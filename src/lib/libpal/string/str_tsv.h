// Typed separated values: numeric and text fields written or read by a "|"-separated type list
// ("u64", "x64", "u32", "x32", "int", "str", and for reading also "estr", a text with backslash
// escapes) and a separator. Used by the service's text sub-commands, the client's reply parsing and
// directory-listing lines. No state between calls.
#pragma once

#include <cstdarg>
#include <cstddef>

// Writes the values, each followed by the whole separator text, into out (osize bytes, strict);
// the last separator is removed. Every numeric value is passed as one 64-bit integer (32-bit types
// print the low half); "str" takes a const char*. Returns the number of values written; -1 for an
// unknown type ("invalid param [%s]", errno from status -2, a trailing separator removed from what
// was written) or when the text does not fit.
int str_sprintf_sep_val_imp(char* out, size_t osize, const char* sep, const char* types,
                            va_list ap);
int str_sprintf_sep_val(char* out, size_t osize, const char* sep, const char* types, ...);

// Splits text at every byte of seps (empty items kept) and stores the items, paired in order with
// the types (up to the shorter list), through the destination pointers that follow: uint64_t* for
// "u64"/"x64", uint32_t* for "u32"/"x32", int* for "int", char** for "str" and "estr". With sized
// non-zero each pointer is followed by the destination's size in bytes (size_t), checked for the
// numeric types (soft assertion, -1). copy non-zero works on a private copy ("str"/"estr" results
// are new heap texts the caller frees; an empty "estr" gives NULL); copy 0 cuts text in place
// ("str" points into it, "estr" is decoded in place). Returns the number of values stored; -1 for
// a NULL destination or an unknown type (errno from status -2); values stored before stay.
int str_scanf_sep_val_imp(char* text, int copy, const char* seps, int sized, const char* types,
                          va_list ap);
int str_scanf_sep_val_dup(const char* text, const char* seps, int sized, const char* types, ...);
int str_scanf_sep_val(char* text, const char* seps, int sized, const char* types, ...);
