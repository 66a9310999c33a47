// Key=value lists: option strings, query arguments and "key=value" lines of command output. Items
// are separated by the bytes of a separator set; in an item the first key separator (normally
// "=") divides key from value, blanks around both are trimmed, and keys are compared exactly. No
// state between calls: any thread may call them on its own texts.
#pragma once

#include <cstddef>

// Edit modes of str_kv_set and of the URL query editor (the names appear in messages).
enum str_kv_mode : int {
  STR_KV_SET_ALWAYS = 1,     // "set_always": replace or add
  STR_KV_SET_NOT_EXIST = 2,  // "set_not_exist": add only when absent
  STR_KV_SET_EXIST = 3,      // "set_exist": replace only when present
  STR_KV_DEL_EXIST = 4,      // "del_exist": remove when present
};
// Name of a mode for messages ("set_always", ...; "unknown" for other values).
const char* str_kv_mode_name(int mode);

// true when key (trimmed, ASCII case ignored) names a credential whose value logs must not show:
// "key", "alg", "passwd", "password", "pwd", "token", "cookie", "cookies" and "proxy_*" options.
bool str_kv_key_is_secret(const char* key);

// Looks key up among the items of text (separator set seps, key separator kv_sep): 0 with the
// trimmed value copied into out (strict), or -1 (out empty). Empty items and items without the
// key separator are skipped; an item of 8192 bytes or more ends the search with -1 (logged). For a
// credential key (str_kv_key_is_secret) a value that does not fit is logged by size only.
[[nodiscard]] int str_kv_get_imp(const char* text, const char* seps, int kv_sep, const char* key,
                                 char* out, size_t osize);
// str_kv_get_imp with "=".
[[nodiscard]] int str_kv_get(const char* text, const char* seps, const char* key, char* out,
                             size_t osize);
// str_kv_get over lines (item separators "\r\n").
[[nodiscard]] int str_kv_get_line(const char* text, const char* key, char* out, size_t osize);
// str_kv_get_imp, then a value wrapped in two single quotes, two double quotes or "[" and "]"
// loses its first and last byte.
[[nodiscard]] int str_kv_get_unwrap(const char* text, const char* seps, int kv_sep,
                                    const char* key, char* out, size_t osize);
// str_kv_get_unwrap over "\n" lines with "=".
[[nodiscard]] int str_kv_get_line_unwrap(const char* text, const char* key, char* out,
                                         size_t osize);
// The value of key in "\n" lines, then the text between its first "[" and the last "]" after
// it; -1 when absent, without brackets or when out is smaller than that text + 1.
[[nodiscard]] int str_kv_get_bracket(const char* text, const char* key, char* out, size_t osize);
// Reverse lookup: the trimmed key of the first item whose trimmed value equals value; 0 or -1.
// Items without the key separator are skipped.
[[nodiscard]] int str_kv_find_key(const char* text, const char* seps, int kv_sep,
                                  const char* value, char* out, size_t osize);
// The value of key among "&"-separated items, percent-unescaped into out; 0, or -1 when absent.
[[nodiscard]] int str_args_get(const char* args, const char* key, char* out, size_t osize);
// Appends "&" when text is not empty, then "key=value" with the value percent-escaped (strict,
// tsize bytes); returns text.
char* str_args_add(char* text, size_t tsize, const char* key, const char* value);
// Rewrites the list in text (size bytes, items separated by the bytes of sep, empty items
// dropped) by mode for key (Algorithms of the modes above); every item is written back followed
// by the whole sep text and the last one loses it. 0, or -1 when memory runs out or the result
// does not fit.
[[nodiscard]] int str_kv_set(char* text, size_t size, const char* sep, int mode, const char* key,
                             const char* value);
