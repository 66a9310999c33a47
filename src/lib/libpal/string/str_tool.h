// The small text tools on which the rest of the string code stands: substrings, fields and tokens
// split at separator sets, case-sensitive and ASCII-case-insensitive comparisons and searches, word
// lists (the boolean words among them), new texts built from old ones, trimming, case conversion
// and in-place deletions. All work on NUL-terminated byte texts. "Blank" means space, TAB, LF, VT,
// FF and CR; no byte above 127 is a blank or a letter. Functions that write into a caller buffer
// take the whole buffer size and use the strict bounded copies unless stated otherwise; new texts
// come from the allocation hooks and are freed by the caller with os_free. No state between calls:
// any thread may call them on its own texts. (The one-line head `str_get_head` is in str_head.h;
// key=value lists are in str_kv.h.)
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/string/str_head.h"

// ---- Substrings, fields and tokens ----

// At most length bytes of s from offset start into buf (cut to bsize - 1, always terminated);
// "" when start is at or past the end. A NULL s or a zero length is a caller fault (assertion
// stop). Returns buf.
char* str_substr_buf(const char* s, size_t start, size_t length, char* buf, size_t bsize);
// The same as a new text; NULL when start is at or past the end or the allocation fails.
char* str_substr(const char* s, size_t start, size_t length);
// s cut to bsize - 1 bytes into buf, then cut at its last occurrence of c (unchanged without one).
// bsize below 2 is a caller fault (assertion stop). Returns buf.
char* str_get_sep_max_substr_buf(const char* s, int c, char* buf, size_t bsize);
// Token n (from 0) of s cut in place with the strtok_r rules (empty tokens skipped), or NULL.
char* str_get_nth_token(char* s, const char* seps, int n);
// The same on a private copy, returned as a new text; NULL when absent.
char* str_get_nth_token_dup(const char* s, const char* seps, int n);
// Field n (from 0) of s into out, empty fields counted; NULL when s has fewer fields or the
// field does not fit out (osize must be at least its length + 1). Returns out.
char* str_get_field(const char* s, const char* seps, int n, char* out, size_t osize);
// Fields 0 and 1 of s ("a=b=c" gives "a" and "b"); 0, or -1 when either is missing or does not fit.
[[nodiscard]] int str_get_key_and_val(const char* s, const char* seps, char* key, size_t ksize,
                                      char* val, size_t vsize);
// Copies s up to its first byte of seps (or its end) into out; returns a pointer to that
// separator or to the terminator of s. When the piece does not fit, logs
// "need_len=%d req_len=%d head=[%s]\n" with the call stack and returns NULL.
const char* str_ctok(const char* s, const char* seps, char* out, size_t osize);
// Token at *cursor cut at the next occurrence of the whole text delim; the cursor moves past it,
// or becomes NULL when delim does not occur (the rest is the token). NULL for a NULL cursor text
// or an empty or NULL delim.
char* str_sep_str(char** cursor, const char* delim);
// For each "\n" line of text whose token a (seps) equals word: a new trimmed copy of its token b;
// NULL when no line supplies one.
char* str_lines_find_col(const char* text, const char* seps, const char* word, int a, int b);
// The first line holding substr: a new trimmed copy of its token n; NULL otherwise.
char* str_lines_find_token(const char* text, const char* substr, const char* seps, int n);

// ---- Comparison, search and word lists ----

// 1 when a and b are equal ignoring ASCII case, else 0.
int str_iequal(const char* a, const char* b);
// 1 when s begins with prefix (exactly / ignoring ASCII case), else 0.
int str_start_with(const char* s, const char* prefix);
int str_istart_with(const char* s, const char* prefix);
// 1 when s ends with suffix (exactly / ignoring ASCII case), else 0.
int str_end_with(const char* s, const char* suffix);
int str_iend_with(const char* s, const char* suffix);
// 1 when s is at least two bytes long, begins with first and ends with last.
int str_is_wrapped(const char* s, int first, int last);
// 1 when s is not empty and every byte is c.
int str_all_chr(const char* s, int c);
// First occurrence of sub ignoring ASCII case, or NULL. NULL arguments are caller faults.
char* str_istr(const char* s, const char* sub);
// Last occurrence of sub, or NULL. NULL arguments are caller faults.
char* str_rstr(const char* s, const char* sub);
// First occurrence of word neither preceded nor followed by a letter, digit or "_"
// (exactly / ignoring ASCII case), or NULL.
char* str_find_word(const char* s, const char* word);
char* str_ifind_word(const char* s, const char* word);
// An occurrence in s of the first byte of set (in set order) that s holds, or NULL.
char* str_find_any(const char* s, const char* set);
// The last byte of s that is in set, or NULL.
char* str_rpbrk(const char* s, const char* set);
// Number of bytes of s equal to c / belonging to set.
size_t str_count_chr(const char* s, int c);
size_t str_count_set(const char* s, const char* set);
// 0 when word equals one item of the sep-separated list (exactly / ignoring ASCII case), else -1.
int str_in_list(const char* word, const char* list, int sep);
int str_in_ilist(const char* word, const char* list, int sep);
// Index of word in a double-NUL list, or -1.
int str_zz_index(const char* zz, const char* word);
// 0 when one trimmed item of s (cut at seps) equals word, else -1.
int str_tokens_has(const char* s, const char* seps, const char* word);
// 1 for a true word ("1,true,t,yes,y,on,up,running,enabled,available"), 0 for a false word
// ("0,false,f,no,n,off,down,unused,disabled,unavailable"), any case; -1 otherwise.
int str_to_bool(const char* v);
// Logs "off=%u %c=%c\n" (error level) for each offset below strlen(a) where a and b differ; 0.
int str_cmp_show_dbg(const char* a, const char* b);

// ---- Copies and new texts ----

// len bytes copied into buf and terminated; len >= bsize logs "len >= bsize len=%u bsize=%u"
// with the call stack and copies bsize - 1. Returns buf.
char* str_copy_from_mem(char* buf, size_t bsize, const void* bytes, size_t len);
// New text a followed by b (a copy of a when b is NULL); NULL when a is NULL.
char* str_concat_dup(const char* a, const char* b);
// New text s followed by c; NULL for a NULL s or c == 0.
char* str_dup_add_chr(const char* s, int c);
// New text in which every LF, CR LF and lone CR is CR LF; NULL when allocation fails.
char* str_crlf_dup(const char* s);
// s past a leading UTF-8 byte-order mark, or s itself.
char* str_skip_bom(const char* s);

// ---- In-place edits (each returns its text unless stated otherwise) ----

// Removes blanks at both ends; a byte of 128 or more stops the trim on its side.
char* str_trim(char* s);
// Removes single and double quote characters at both ends.
char* str_trim_quote(char* s);
// Removes c at both ends.
char* str_trim_chr(char* s, int c);
// Removes trailing bytes of set.
char* str_rtrim_set(char* s, const char* set);
// str_rtrim_set with space, TAB, VT, FF.
char* str_rtrim_blank(char* s);
// Removes every trailing c.
char* str_rtrim_chr(char* s, int c);
// ASCII case conversion.
char* str_tolower(char* s);
char* str_toupper(char* s);
// Overwrites the text with zero bytes over its length (passwords); NULL is ignored.
void str_wipe(char* s);
// Deletes every byte that is in set.
char* str_remove_chars(char* s, const char* set);
// Deletes every c.
char* str_delchar(char* s, int c);
// str_delchar for each byte of set.
char* str_delchars(char* s, const char* set);
// Deletes the last c; a NULL s is a caller fault (assertion stop).
char* str_rdelchar(char* s, int c);
// Collapses every run of c into one.
char* str_squeeze_chr(char* s, int c);
// Removes the first and the last byte (a text of two bytes or less becomes empty).
char* str_strip_ends(char* s);
// str_strip_ends when s is at least two bytes long and begins with first and ends with last.
char* str_strip_pair(char* s, int first, int last);
// Cuts suffix off when s ends with it.
char* str_remove_suffix(char* s, const char* suffix);
// Removes the first occurrence of sub; 1 when removed (or sub is empty), else 0.
int str_remove_first(char* s, const char* sub);
// Removes count bytes at offset (fewer at the end; nothing when offset is at or past the end).
char* str_cut(char* s, size_t offset, size_t count);
// out = s without those bytes (out holds at least strlen(s) + 1 bytes); returns out.
char* str_cut_copy(char* out, const char* s, size_t offset, size_t count);
// Reverses the bytes.
char* str_reverse(char* s);
// Splits s at every byte of seps (empty pieces kept) and joins the pieces again with the whole
// seps text between them, within the original length of s (strict appends: stops when full).
// s stays as it is when there is no memory for the work copy.
char* str_rejoin(char* s, const char* seps);
// Makes s end with c: an empty text becomes c; a text whose last byte differs gets c appended or,
// when the buffer is full, its last byte replaced. 0, or -1 (soft assertion
// "len+1 <= slen || slen >= 2") when the buffer is below two bytes and the text does not fit.
int str_add_chr_not_exist_tail(char* s, size_t size, int c);
