// Regular expressions over the C library's POSIX extended syntax: a yes/no match with or
// without case (the "match" operators of the rule expressions), a first-match search that gives
// the match's byte range, and a replace-all built on that search. Every call compiles its pattern
// afresh and frees it before returning; nothing is cached, so every call is thread-safe.
#pragma once

#include <cstdint>

// Result of cns_reg: status 0 with the byte range [start, end) of the whole match, or status 1
// (no match, or an error that was logged) with start and end -1.
struct cns_reg_result {
  int32_t status;
  int32_t start;
  int32_t end;
};

// True when text contains a match of pattern (case-sensitive). Note the order: text first.
bool regmatch(const char* text, const char* pattern);
// The same ignoring case.
bool regmatch_icase(const char* text, const char* pattern);
// pattern compiled with the extended syntax and the newline option ("." and bracket expressions
// do not match a line feed; "^" and "$" also match after and before one), case folded when icase
// is set. A pattern that does not compile logs "regcomp" at error level and gives false.
bool regmatch_imp(const char* pattern, const char* text, int icase);
// First match of pattern (extended syntax, no newline option) in text. A pattern that does not
// compile logs "%s: regex '%s'\n", a failed search "%s: regcomp('%s')\n", both at error level.
cns_reg_result cns_reg(const char* text, const char* pattern);
// A new heap text (freed with os_free) with every match of pattern replaced by replacement,
// left to right; the text after an inserted replacement is searched as if it began a text, and
// the replacement itself is never searched again. An empty match inserts the replacement and
// steps over one character (an empty match right where a non-empty one ended is not replaced),
// so every pattern ends. A copy of the text when nothing matches or when the pattern text equals
// the replacement; NULL for a NULL argument or when memory runs out.
char* reg_replace_all(const char* text, const char* pattern, const char* replacement);
