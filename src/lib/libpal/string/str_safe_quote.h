// Quoting of texts for the system's own text formats (variable dumps, URLs and paths in messages,
// ini-style project files) and for POSIX shell words. The conditional forms wrap a text in quotes
// only when it holds a character that calls for them; every result goes into a caller buffer with
// the strict bounded forms, so a result that does not fit leaves the buffer empty and logs the
// strict truncation line.
#pragma once

#include <cstddef>

// Copies into out (len bytes) and returns out: a NULL or empty text gives two quote characters; a
// text that holds a character of set and does not begin with q gives q, the text, q; any other text
// is copied unchanged.
char* str_quote_if(const char* text, const char* set, char q, char* out, size_t len);
// str_quote_if with '"' and the set blank, TAB, ";".
char* str_dquote(const char* text, char* out, size_t len);
// str_quote_if with '\'' and the set blank, TAB, ";".
char* str_squote(const char* text, char* out, size_t len);
// str_quote_if with '\'' and the set blank, TAB, "$", "%", ";".
char* str_squote_vars(const char* text, char* out, size_t len);
// str_quote_if with '"' and the set blank, TAB, "$", "%", ";".
char* str_dquote_vars(const char* text, char* out, size_t len);
// str_quote_if with '"' and the set blank, "#", ";" (values of ini-style project files).
char* str_dquote_conf(const char* text, char* out, size_t len);

// Writes into out (size bytes) a text that a POSIX shell reads back as the one word src: runs of
// other bytes in single quotes, a lone single quote as \', longer runs of single quotes in double
// quotes. Returns out, or NULL when the result does not fit (out is then unusable).
char* str_shell_quote(const char* src, char* out, size_t size);

// In place: trims blanks at both ends and removes surrounding pairs of double and single quotes
// until nothing changes; returns text.
char* str_unquote(char* text);
