// The registry of settable variables: the shell's "set" command, the variable dump and the web
// tool's settings page reach every variable that a module registered here at start-up (the
// logger's "log.level", the service's debug settings). The registry keeps pointers to
// descriptors owned by the registering code, which must outlive it. No lock: registration happens
// on one thread during start-up; later users only read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/value/value2.h"

struct str_vector;

inline constexpr uint32_t DVAR_T_STRING = 0;  // any free text value
inline constexpr uint32_t DVAR_T_ENUM = 1;    // one of the words of range

inline constexpr size_t DVAR_ERR_SIZE = 4096;  // error text buffer of a set
inline constexpr size_t DVAR_VAL_SIZE = 8192;  // value buffer of a get

// Descriptor of one variable, owned by the registering code.
struct dvar_item {
  const char* name;
  uint32_t type;         // DVAR_T_ENUM or a free value
  const char* range;     // allowed words separated by "|", or NULL
  const char* desc;
  // Sets the variable from a text; writes a reason into err (DVAR_ERR_SIZE bytes) on failure.
  int (*set)(const char* value, char* err);
  // Writes the value as text into buf (size DVAR_VAL_SIZE).
  int (*get)(char* buf, size_t size);
  value2 val;            // typed storage (type VT2_INT or VT2_PINT), used without callbacks
};

struct dvar_mgr;

// New empty registry, or NULL.
dvar_mgr* dvar_mgr_new();
// Frees the registry (descriptors untouched); 0. NULL is ignored.
int dvar_mgr_free(dvar_mgr* m);
// 0 when added; -1 (logged) when the name is taken or the descriptor has neither a set callback
// nor typed storage, or when memory runs out.
[[nodiscard]] int dvar_mgr_add(dvar_mgr* m, dvar_item* item);
// 1 when a variable of that name is registered, else 0.
int dvar_mgr_exist(const dvar_mgr* m, const char* name);
// The value as text into buf (DVAR_VAL_SIZE bytes): the get callback's result; else, with typed
// storage, value2_get_str; else "error: not support" in buf and -1.
int dvar_mgr_get(const dvar_item* item, char* buf);
// Sets the named variable: the set callback's result, else value2_set_str with typed storage,
// else -1. An unknown name gives -12 with the reason in err (DVAR_ERR_SIZE bytes).
int dvar_mgr_set(dvar_mgr* m, const char* name, const char* value, char* err);
// New text (os_free) with "set %s [%s] -- %s\n" per variable; NULL when empty.
char* dvar_mgr_help(const dvar_mgr* m);
// New string vector of the names in registration order (str_vector_free), or NULL.
str_vector* dvar_mgr_get_names(const dvar_mgr* m);
// New string vector of the range's words; NULL for an unknown name (or no range).
str_vector* dvar_mgr_get_range(const dvar_mgr* m, const char* name);
// New text with "%s=%s\n" per variable, values holding a blank, tab or ";" in single quotes;
// NULL when empty.
char* dvar_mgr_dump(const dvar_mgr* m);
// New JSON array text of {"desc","name","value","type"[,"range"]} objects, every text escaped;
// "[]" for an empty registry; NULL when memory runs out.
char* dvar_mgr_dump_json(const dvar_mgr* m);
