// Backslash escapes read from texts sent inside tab-separated messages, and the words of command
// lines: cutting and replacing the first word, joining arguments into one line, and splitting a
// line into an argument vector with the quoting rules of the system's command lines. No state
// between calls.
#pragma once

#include <cstddef>

// ---- Backslash escapes (read only) ----

// The next decoded byte value of the text at *cursor, the cursor moved past it; -1 at the
// terminator (cursor unchanged). Escapes: \a \b \e \f \n \r \t \v, \" \' \? \\, one to three octal
// digits, and \x \u \U with any number of hex digits (none gives 0); octal and hex values may
// exceed 255 (callers keep the low 8 bits). Another character after "\" is returned as itself
// after logging "unknown escape sequence"; a "\" that ends the text is logged with value 0 and
// ends it (-1).
int str_unescape_get_chr(const char** cursor);
// Decodes text into buf (bsize bytes); *len (when given) receives the decoded length + 1. A NULL
// text gives "" and 1. When buf is too small, logs "blen=%d error: too small" with the call stack,
// empties buf and sets *len to 1. Returns buf.
char* str_unescape_cstr_buf(const char* text, char* buf, size_t bsize, size_t* len);
// Decodes into a new text (free with os_free), or NULL when the result is empty or memory runs
// out; *len (when given) receives the decoded length + 1.
char* str_unescape_cstr_dup(const char* text, size_t* len);
// Decodes text over itself (the decoded form is never longer); *len as above; returns text.
char* str_unescape_cstr_inplace(char* text, size_t* len);

// ---- Words and command lines ----

// Ends the first word of text in place: after the closing double quote when text begins with one
// (the word keeps its quotes), else at the first space. Returns the new terminator's position, or
// NULL when there is no closing quote or no space.
char* str_cut_first_word(char* text);
// The text up to its first space into out, cut to osize - 1; the whole text (strict copy) when
// it has no space. Returns out.
char* str_get_first_word(const char* text, char* out, size_t osize);
// out = word followed by text from its first space (strict); returns out.
char* str_replace_first_word(const char* text, const char* word, char* out, size_t osize);
// out = each argument ("\"%s\"" when it holds a space) followed by one space (the last too);
// strict appends. 0, or -1 when the line does not fit (out then holds what fitted).
int str_join_args(int argc, const char* const* argv, char* out, size_t osize);
// One pass of the command-line splitter over line. With argv and area given, stores each word
// (terminated) in area and its address in argv, then a NULL pointer. *count receives the number
// of words + 1 (the NULL slot), *total the bytes written to area (texts and terminators).
void str_split_args_imp(const char* line, char** argv, char* area, int* count, size_t* total);
// One block holding the argument pointers, the NULL pointer and the texts (free with os_free);
// *count receives the number of words + 1. NULL for a NULL line or when memory runs out.
char** str_split_args(const char* line, int* count);
// In place on a text in an 8192-byte buffer: str_dquote / str_squote (quotes added when it holds
// a blank, TAB or ";"); the text stays as it is when there is no memory for the work copy.
// Returns text.
char* str_dquote_url(char* text);
char* str_squote_url(char* text);
// text (size bytes) = prefix followed by the old text (strict). 0, or 34 when it does not fit
// (text then empty), or 12 (ENOMEM) when there is no memory for the work copy (text unchanged).
int str_prepend(char* text, size_t size, const char* prefix);
