// URL-like names of everything the system opens or reaches: block devices and disk images (local
// paths with query options such as "sector_size" or "key"), remote servers ("qvp://host:port"),
// log sinks ("udp://host:514"), debug-shell endpoints, proxies, memory disks ("mem://..."), and
// saved sessions ("///name/path"). A forgiving parser, not a validator: a text without "://" is a
// local path (scheme "file"). Also the query part (items of key, "=" and value separated by "&",
// values percent-escaped): reading, and editing in place in the URL's own 8192-byte buffer.
//
// URL texts are handled in 8192-byte buffers throughout. Texts that may carry credentials (user
// information, "key", "alg", passwords, proxy and cookie options) are never logged as they stand:
// messages show them masked. All functions work on caller buffers; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/string/str_kv.h"

struct str_map;

// Size of the system's URL buffers.
inline constexpr size_t URL_BUF_SIZE = 8192;

// A parsed URL. Every text points into data (or at a constant text: the empty text, and the
// schemes "file" and "name" that the parser gives itself) and is never NULL; an absent part is "".
// The texts are read-only for callers. The record and its buffer belong to the caller.
struct str_url {
  char* protocol;  // scheme, case kept ("file" for a local path, "name" for "///")
  char* user;
  char* passwd;
  char* host;      // an IPv6 address without its brackets
  uint16_t port;   // 0 when none was given
  char* path;
  char* query;     // after "?", without it
  char* hash;      // the fragment
  char* data;      // the caller's buffer holding the texts
  uint64_t data_size;
};

// Class numbers of url_get_type.
enum url_type : int {
  URL_TYPE_OTHER = 0,
  URL_TYPE_FILE = 1,
  URL_TYPE_TCP = 2,
  URL_TYPE_UDP = 3,
  URL_TYPE_HTTP = 20,
  URL_TYPE_FTP = 21,
  URL_TYPE_NAME = 100,
  URL_TYPE_DEV = 101,
  URL_TYPE_NET = 102,
  URL_TYPE_QVP = 110,
};

// ---- Parsing and formatting ----

// Zeroes the record, attaches buf (bsize bytes, normally 8192; cleared) and parses text: 0, or -1
// for a NULL argument, a text that does not fit, a port above 65535, or a failed consistency check.
// "@" ends the user information only inside the authority (before the path and the query), and
// "[...]" holds an IPv6 host.
[[nodiscard]] int url_parser(str_url* url, char* buf, size_t bsize, const char* text);
// The parse itself on a record whose buffer is attached; 0 or -1.
[[nodiscard]] int url_parser_imp(str_url* url, const char* text);
// The URL as text into out (8192 bytes): "file://" and the path for a local path; else scheme,
// "://", user (":passwd") "@", host (in brackets when it holds ":"), ":port", path, "?query",
// "#hash". Returns out.
char* url_fmt(const str_url* url, char* out);
// text re-formatted for logs into out (8192 bytes): no password, and the values of credential
// items ("key", "alg", "passwd", "password", "pwd", "token", "cookie", "proxy_url" and other
// "proxy_*" options, keys compared trimmed and ignoring case) replaced by "_"; "url parser error"
// when parsing fails, "" when there is no memory for the text. Returns out.
char* url_safe_fmt(const char* text, char* out);
// A command line for logs into out (8192 bytes, cut to fit): every blank-separated word that holds
// "://" or "?" shown as url_safe_fmt shows it, and in every other word the values of credential items
// ("key=value" items joined by "&", the keys of url_safe_fmt) replaced by "_". Returns out.
char* url_safe_line(const char* line, char* out);
// A masked outline into out (8192 bytes; NULL is a caller fault): scheme ("" for "file", "///" for
// "name"), "user:pwd@" or "user@" when a user is present, "host", ":port", the path, "?" and the
// query (credential values masked as by url_safe_fmt), "#hash"; "" for NULL text, "url parser
// error" when parsing fails, "" when there is no memory for the text. Returns out.
char* url_safe_hide_fmt(const char* text, char* out);
// Prints each non-empty field to standard output ("protocol=%s\n", ...); the password as "***".
void url_dump(const str_url* url);

// ---- Parts of a URL text (each parses into its own buffer) ----

// The scheme into out (4096 bytes): 0, or -1 when parsing fails.
[[nodiscard]] int url_get_scheme(const char* text, char* out);
// out (4096 bytes) = scheme followed by "://", or "file://" when parsing fails. Returns out.
char* url_get_scheme_prefix(const char* text, char* out);
// The class of the scheme (ASCII case ignored; url_type), 0 for others or a parse failure.
int url_get_type(const char* text);
// The host into out (4096 bytes): 0, or -1 when parsing fails or the host is empty.
[[nodiscard]] int url_get_host(const char* text, char* out);
// The path into out (emptied first): 0, or -1 when parsing fails or the path is empty or does not
// fit.
[[nodiscard]] int url_get_path(const char* text, char* out, size_t osize);
// The last name of the path as a pointer into out; out (empty) when the path cannot be had.
char* url_get_path_name(const char* text, char* out, size_t osize);
// port when not 0, else 80 for "http", 443 for "https" (ASCII case ignored), else 0.
int url_get_port(const str_url* url);
// true when the scheme is exactly "tcp", "tcps", "http", "https", "qvp" or "qvps".
bool url_is_net_scheme(const str_url* url);
// true when the scheme is exactly "tcps", "https" or "qvps".
bool url_is_tls_scheme(const str_url* url);
// true when text (after path_unquote) holds no "://".
bool url_is_plain_path(const char* text);
// true when text (after path_unquote) holds "://", begins with "/" or has ":" second.
bool url_or_abs_path(const char* text);
// true when text begins with one decimal digit and ":" (a volume index such as "2:").
bool path_has_vol_idx(const char* text);
// Splits a "///name/rest" text: name (8192) = the text after "///" up to the next "/"; rest (8192)
// = the text from that "/" (keep set) or after it (keep clear); "" or "/" when none follows.
// Without the prefix name is "" and rest the whole text. 0.
int url_split_name_path(const char* text, char* name, char* rest, int keep);
// out (8192 bytes) = "mem://%p_%zu" of the address and size; returns out.
char* mem_url_fmt(char* out, const void* addr, size_t size);
// Reads "mem://%p_%zu" back: 0 when both were read, else -1.
[[nodiscard]] int mem_url_scan(const char* text, void** addr, size_t* size);

// ---- Query reading (the query is the text after the first "?", or the whole text) ----

// The unescaped value of key into out (strict), or the default ("" for NULL) when the key is
// absent; items without "=" are passed over. _imp returns 0 when found, -1 when the default was
// used; url_get_query_val returns out.
int url_get_query_val_imp(const char* text, const char* key, const char* def, char* out,
                          size_t osize);
char* url_get_query_val(const char* text, const char* key, const char* def, char* out,
                        size_t osize);
// A new heap copy of the value or of the default (a value of 4096 bytes or more becomes ""); NULL
// only when memory runs out.
char* url_get_query_dup(const char* text, const char* key, const char* def);
// str_atoi / str_atoll / str_parse_size of the value; the default when absent or empty.
int url_get_query_int(const char* text, const char* key, int def);
int64_t url_get_query_int64(const char* text, const char* key, int64_t def);
uint64_t url_get_query_size(const char* text, const char* key, uint64_t def);
// 1 when an item key=value with that key exists, else 0; the "2" form gives 0 when text holds no
// "?".
int url_has_query_key(const char* text, const char* key);
int url_has_query_key2(const char* text, const char* key);
// A new str_map (flags 0x10001) of every query item with its unescaped value (free with
// str_map_free); items without "=" are logged and passed over. NULL when parsing fails or the
// query is empty.
str_map* url_get_query_map(const char* text);

// ---- Query editing (url is an 8192-byte buffer; 0, or -1 with the url unchanged) ----

// Sets key to value by mode (str_kv_mode), escaping the value when escape is non-zero. Refuses a
// NULL or empty key, a key holding one of ";/\"'?:@# &=", with escaping off a value holding "&",
// an empty value (except del_exist), and a result that does not fit; refusals are logged with the
// url, key and value (credential values masked).
[[nodiscard]] int url_set_query(char* url, const char* key, const char* value, int escape, int mode);
[[nodiscard]] int url_set_query_esc(char* url, const char* key, const char* value, int mode);
[[nodiscard]] int url_set_query_val(char* url, const char* key, const char* value);
[[nodiscard]] int url_set_query_val2(char* url, const char* key, const char* value);
[[nodiscard]] int url_set_query_raw(char* url, const char* key, const char* value);
[[nodiscard]] int url_set_query_int(char* url, const char* key, int value, int mode);
[[nodiscard]] int url_put_query_int(char* url, const char* key, int value);
[[nodiscard]] int url_put_query_int2(char* url, const char* key, int value);
[[nodiscard]] int url_set_query_long(char* url, const char* key, long value, int mode);
[[nodiscard]] int url_put_query_long(char* url, const char* key, long value);
[[nodiscard]] int url_put_query_long2(char* url, const char* key, long value);
// The value is the base64 (standard / URL-safe) of text including its terminator, then escaped.
[[nodiscard]] int url_set_query_base64(char* url, const char* key, const char* text);
[[nodiscard]] int url_set_query_base64url(char* url, const char* key, const char* text);
// kv is "key=value" (split at "="); escaped / raw, set_always.
[[nodiscard]] int url_set_query_kv(char* url, const char* kv);
[[nodiscard]] int url_set_query_kv_raw(char* url, const char* kv);
// Removes the key's items.
[[nodiscard]] int url_del_query(char* url, const char* key);
// Appends "?item" when url holds no "?", else "&item".
[[nodiscard]] int url_append_query(char* url, const char* item);
// Inserts part before the query: a "/" first unless part begins with "/" or "\" (no "/" is added
// when url has no query).
[[nodiscard]] int url_append_path(char* url, const char* part);

// true when the query key names a credential whose value logs must not show.
bool url_query_key_is_secret(const char* key);
