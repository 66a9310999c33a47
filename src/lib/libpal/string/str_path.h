// Path texts as they reach the system from clients, settings and the command line, in Unix and
// Windows spellings: slashes or backslashes, drive letters ("C:\data"), a "file://" prefix,
// quotes, "~" for the home directory. Cleaning, joining, splitting, resolving to absolute
// normalised paths, and mapping drive letters onto a Unix tree ("C:" becomes the directory "/C_").
// Every function works on caller buffers (path buffers are 4096 bytes) with the strict bounded
// copies. A path that does not fit its buffer is an error: the call logs it, sets errno to
// ENAMETOOLONG and reports the failure (NULL or a negative status), never an empty text that a
// later step would read as the current directory. No state between calls except
// path_dirname_static.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of the system's path buffers.
inline constexpr size_t PATH_BUF_SIZE = 4096;
// Status of a path that does not fit its buffer ("The filename or extension is too long.").
inline constexpr int PATH_E_TOO_LONG = -120;

// ---- Tests ----

// 1 when text begins with "/" or "\", is a drive path, or holds "://" or ":\\" anywhere; else 0.
// A NULL text is the soft assertion "path" (0).
int path_is_absolute(const char* path);
// 0 for a URL (letters, digits, "+", "-", "." then "://"), a text beginning with a separator, and
// a drive path followed by a separator; else 1 ("X:name" is relative).
int path_is_relative(const char* text);
// 1 when text, with backslashes read as "/", is "/", "//", "///", "//./" or "//?/".
int path_is_root(const char* text);
// 1 when text matches "?:*" or begins with "\".
int path_is_dos(const char* text);
// 1 when text ends / begins with "/" or "\" (0 for an empty text).
int path_has_sep_tail(const char* text);
int path_has_sep_head(const char* text);
// 1 when text holds neither "/" nor "\".
int path_has_no_sep(const char* text);
// Number of separators ("/" or "\").
int path_count_sep(const char* text);
// 1 when both directory parts (path_dirname_sep, then path_clean) are equal byte for byte.
int path_is_same_dir(const char* a, const char* b);
// strcmp / strcasecmp order of the two cleaned paths.
int path_cmp(const char* a, const char* b);
int path_icmp(const char* a, const char* b);

// ---- Splitting ----

// The last name (after the last "/" or "\"), or the whole text.
char* path_basename(const char* text);
// The extension of the last name (after its last "."), or "" when the name has no "." that is
// neither its first nor its last byte.
char* path_get_ext(const char* text);
// The last name of the cleaned text without its extension, cut to osize - 1 ("" for a name that
// begins with "."). Returns out.
char* path_get_stem(const char* text, char* out, size_t osize);
// In place: cut at the last separator (removed); unchanged without one. Returns text.
char* path_dirname(char* text);
// In place: cut after the last separator (kept); "" without one. Returns text.
char* path_dirname_sep(char* text);
// path_dirname_sep of a copy in one static 4096-byte buffer, which it returns (not reentrant).
char* path_dirname_static(const char* text);
// In place: the last name cut at its last ".". Returns text.
char* path_remove_ext(char* text);
// In place: a trailing "/." removed ("/." alone becomes ""); a trailing "/.." removed, except
// "X:/.." becomes "X:/" and "/.." becomes "/"; "." and ".." alone stay. Returns text.
char* path_strip_dot_tail(char* text);

// ---- Building ----

// Appends sep unless text already ends with "/" or "\" (an empty text becomes sep). 0, or -1 with
// the soft assertion "len+2<=olen" when there is no room.
[[nodiscard]] int path_add_sep_not_exist_tail2(char* text, size_t olen, int sep);
// The same with "/".
[[nodiscard]] int path_add_sep_tail(char* text, size_t size);
// Appends "/" unless buf ends with a separator (an empty buf becomes "/"), then part without one
// leading separator. 0, or PATH_E_TOO_LONG (logged, buf emptied) when it does not fit.
[[nodiscard]] int path_append(char* buf, size_t size, const char* part);
[[nodiscard]] int path_append2(char* buf, size_t size, const char* part);
// path_append of each part in turn, up to a NULL part; stops at the first failure.
[[nodiscard]] int path_append_all(char* buf, size_t size, ...);
// out = dir, then path_append of name; an empty dir gives "/name". Returns out, or NULL (logged,
// out empty) when the result does not fit.
char* path_join_imp(char* out, size_t size, const char* dir, const char* name);
char* path_join(char* out, size_t size, const char* dir, const char* name);
// out = path, a "/" unless it ends with a separator, and the name decoded from backslash escapes
// without one leading separator. A NULL or empty escaped name gives the path ending with a "/"; a
// name that decodes to nothing empties out (NULL); a result that does not fit logs
// "path=[%s] escape_name=[%s] error: too long!!" and empties out (NULL). Returns out.
char* path_build_unescape_name(char* out, size_t size, const char* path, const char* ename);
// Environment references expanded ("$VAR", "${VAR}"), cleaned, and a "/" added. Returns out, or
// NULL when it does not fit.
char* path_expand_dir(const char* text, char* out, size_t size);
// path_expand_dir with the values of the getter get (str_var.h) in place of the environment's.
char* path_expand_dir_imp(const char* text, char* out, size_t size,
                          char* (*get)(const char* name, void* user), void* user);
// out (4096 bytes) = path without its extension followed by a new GUID text: the name of a probe
// file next to the path. Returns out, or NULL when it does not fit.
char* path_make_tmp_name(const char* path, char* out);

// ---- Cleaning and converting ----

// In place: blanks at both ends and surrounding quotes removed, "\" turned into "/", a text of
// only "/" becomes "/", a leading "file://" removed, runs of "/" collapsed. Returns text.
char* path_clean(char* text);
// Copy then path_clean; returns out, or NULL when text does not fit.
char* path_clean_copy(const char* text, char* out, size_t size);
// In place: the other separator turned into sep, then runs of sep collapsed. Returns text.
char* path_sep_normalize(char* text, int sep);
char* path_to_slash(char* text);
// In place on 32-bit characters: "/" turned into "\" and runs of "\" collapsed. Returns text.
wchar_t* wcs_path_to_backslash(wchar_t* text);
// In place (size bytes): trimmed, "\" turned into "/", runs of "/" collapsed, then "/X:..." becomes
// "/X_..." and "X:..." becomes "/X_...". Returns text, or NULL when the drive directory does not
// fit (text unchanged past the first steps).
char* path_to_unix_inplace(char* text, size_t size);
// Copy then path_to_unix_inplace; returns out, or NULL.
char* path_to_unix(const char* text, char* out, size_t size);
// In place (size bytes): "X:rest" becomes "/X_rest"; the new length, or -1 when it does not fit.
int path_drive_to_dir(char* text, size_t size);
// In place / into out: str_dquote (quotes added when the text holds a blank, TAB or ";").
char* str_dquote_inplace(char* text, size_t size);
char* str_dquote_buf(const char* text, char* out, size_t size);
// In place: str_unquote, then every backslash becomes "/". Returns text.
char* path_unquote(char* text);
char* url_unquote(char* text);

// ---- Resolving ----

// The normalised path ("." dropped, ".." applied, runs of "/" read as one, no trailing "/" but
// for "/" alone, "" giving ".") into out; NULL when out is too small, the path holds more than 255
// remembered components, an argument is NULL or size is 0.
char* path_normalize_imp(char* out, size_t size, const char* path);
// An absolute normalised path into out: a bare drive "X:" and "\\.\..." are copied as they are;
// other absolute texts are taken as they are; "~" is the home directory; other texts are joined
// to base (or the working directory). mode 1 maps drive letters to directories; mode 0 keeps
// them. Returns out, or NULL with out empty (logged, errno ENAMETOOLONG when too long).
char* path_resolve_mode(int mode, const char* text, const char* base, char* out, size_t size);
char* path_resolve(const char* text, const char* base, char* out, size_t size);
char* path_resolve_unix(const char* text, const char* base, char* out, size_t size);
// path_to_unix_inplace on a copy, then normalised; a "///" prefix is kept and the rest
// normalised; when normalising fails the result is "/" (or "///"). Returns out.
char* path_normalize_unix(char* out, size_t size, const char* text);
// The platform's realpath into out (4096 bytes): out, or NULL when the path does not exist.
char* os_realpath_raw(const char* path, char* out);
// In place: one trailing separator removed unless the text is one byte long. Returns text.
char* path_del_sep_tail(char* text);
