// The JSON-path filter: path queries such as "$.dev[0].name" or "$.dev[@.size > 10].name" on a
// JSON document, answered as text. A query is a path from the document root ("$") or from the
// current value ("@") through member names (".name", "['name']"), wildcards (".*", "[*]"),
// array indexes ("[2]", "[-1]" from the end) and bracket tests built from comparisons ("=",
// "!=", "<", "<=", ">", ">=", "~" for a regular-expression match), "&&", "||", "!", parentheses
// and unions (","). Documents are parsed and printed (spaced style) by json-c; "~" uses the C
// library's POSIX regular expressions. Log tag "jsonpath".
//
// Hostile input ends in an error, never in unbounded work on the stack: a document nested deeper
// than JP_MAX_DEPTH does not parse, and neither does a query nested deeper than that.
//
// Results are texts: one line per matched value (a string without its quotes, a JSON null adds
// nothing, anything else its JSON text), the last line without its "\n". No locks: a handle is
// used by one thread at a time.
#pragma once

#include <cstdint>

struct json_object;
struct str_map;

// The deepest nesting accepted in a document (json-c's tokener depth) and in a query.
inline constexpr int JP_MAX_DEPTH = 64;

// Lexer errors of a query (negative); a syntax error is the positive mask of the token kinds
// that would have been accepted where it was found (bit i for kind i, bit 0 for the end).
inline constexpr int32_t JP_ERR_UNTERMINATED = -1;  // string or expression without its end
inline constexpr int32_t JP_ERR_BAD_ESCAPE = -2;    // bad escape, or "-" without a digit
inline constexpr int32_t JP_ERR_TOO_LONG = -3;      // label, string or expression over 127 bytes
inline constexpr int32_t JP_ERR_BAD_CHAR = -4;      // a character that starts no token

// Token kinds of the path language (the bits of a syntax-error mask).
enum jp_kind : int32_t {
  JP_END = 0,
  JP_AND = 1,       // "&&"
  JP_OR = 2,        // "||"
  JP_UNION = 3,     // ","
  JP_EQ = 4,        // "="
  JP_NE = 5,        // "!="
  JP_GT = 6,        // ">"
  JP_GE = 7,        // ">="
  JP_LT = 8,        // "<"
  JP_LE = 9,        // "<="
  JP_MATCH = 10,    // "~"
  JP_NOT = 11,      // "!"
  JP_LABEL = 12,    // a name
  JP_ROOT = 13,     // "$"
  JP_THIS = 14,     // "@"
  JP_DOT = 15,      // "."
  JP_WILD = 16,     // "*"
  JP_LBRACK = 17,   // "["
  JP_RBRACK = 18,   // "]"
  JP_BOOL = 19,     // true, false
  JP_NUMBER = 20,   // decimal, optional "-"
  JP_STRING = 21,   // '...' or "..."
  JP_REGEX = 22,    // /.../ with flags i, s, e
  JP_LPAREN = 23,   // "("
  JP_RPAREN = 24,   // ")"
};

struct json_filter;

// Parses the JSON text into a new handle; NULL when it does not parse (logged at debug level
// "parse_json Failed error: %s\n" with the tokener's text). A text that ends inside a value is
// the tokener's end-of-data error.
json_filter* json_filter_open_string(const char* text);
// The file read whole, then json_filter_open_string; NULL when it cannot be read or parsed.
json_filter* json_filter_open_file(const char* path);
// The first match of the path as text, owned by the handle and valid until its next query or its
// close; NULL for no match, a JSON null, or a bad path (logged).
const char* json_filter_get(json_filter* f, const char* path);
// A new map (flags 0x10001: key and value texts copied; free with str_map_free) of the member
// names of the first matched object to the JSON text of their values; NULL when the first
// non-null match among the first 5 is not an object, or nothing matches.
str_map* json_filter_get_map(json_filter* f, const char* path);
// Frees the document, the last result and the handle; NULL is ignored.
void json_filter_close(json_filter* f);

// The first match of the path in the JSON text as a new text (os_free), or NULL; a text that
// does not parse logs "Failed to parse json data: %s\n".
char* json_get_val(const char* text, const char* path);
// At most limit matches of the path in the document as a new text (os_free); NULL when nothing
// (or only nulls) matched, and for a bad path ("jp_parse error_code=%d\n").
char* filter_json(json_object* doc, const char* path, int limit);

// Parses a query only: 0, a negative lexer error or a positive syntax mask; *pos (may be NULL)
// gets the byte offset of the offending token. For tests and diagnostics.
int32_t json_path_check(const char* path, uint32_t* pos);
