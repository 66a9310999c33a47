// Variable expansion in texts: dollar references ("$NAME", where "\", "-", "/", ":", "=" or "$"
// ends the name, and "${NAME}") and percent references ("%NAME%") replaced by a getter's values,
// by default the environment. Builds log file names and directories; the wild getter turns a
// file-name template into a glob pattern. New texts are freed by the caller with os_free.
#pragma once

#include <cstddef>

struct str_tbuf;

// A getter: a new heap text (freed by the expander) for the variable name, or NULL when unknown.
using str_var_getter = char* (*)(const char* name, void* user);

// The text with its dollar references replaced (never NULL but when memory runs out: "" when
// empty). An unknown variable is logged and stays as "${NAME}"; an unclosed "${" is logged as
// "[%s] syntax error" and stays.
char* str_expand_vars_imp(const char* text, str_var_getter get, void* user);
// With the environment getter.
char* str_expand_vars(const char* text);
// str_expand_vars copied into out (strict); returns out.
char* str_expand_vars_buf(const char* text, char* out, size_t osize);
// Every reference replaced by "?*".
char* str_expand_vars_wild(const char* text);
char* str_expand_vars_wild_buf(const char* text, char* out, size_t osize);
// Appends the getter's value of name to out, or logs "[%s] var=[%s] get_failed" and appends
// "${name}". 0, or -1 when out cannot grow.
int str_var_get(const char* text, str_tbuf* out, str_var_getter get, const char* name, void* user);
// The text with its percent references replaced: an unknown name stays "%NAME%", "%%" gives
// nothing, an unclosed "%" stays with the text after it.
char* str_expand_pct_vars_imp(const char* text, str_var_getter get, void* user);
char* str_expand_pct_vars(const char* text);
char* str_expand_pct_vars_buf(const char* text, char* out, size_t osize);
// Getters: a heap copy of the environment variable (NULL when unset); a heap copy of "?*".
char* str_var_get_env(const char* name, void* user);
char* str_var_get_wild(const char* name, void* user);
