// The registry of callable functions: the shell's "call" command runs a function registered here
// by name with its session, the argument count and the arguments after the command name.
// Descriptors belong to the registering code. No lock (registration at start-up).
#pragma once

struct str_vector;

// Descriptor of one callable function, owned by the registering code.
struct fvar_item {
  const char* name;
  const char* desc;
  // The shell passes its session, the argument count and the argument list after the name.
  int (*func)(void* session, int argc, char** argv);
};

struct fvar_mgr;

// New empty registry, or NULL.
fvar_mgr* fvar_mgr_new();
// Frees the registry (descriptors untouched); 0. NULL is ignored.
int fvar_mgr_free(fvar_mgr* m);
// 0; -1 (logged) for a taken name, a descriptor without function, or when memory runs out.
[[nodiscard]] int fvar_mgr_add(fvar_mgr* m, fvar_item* item);
// 1 when registered, else 0.
int fvar_mgr_exist(const fvar_mgr* m, const char* name);
// The function's result; -12 for an unknown name.
int fvar_mgr_call(fvar_mgr* m, const char* name, void* session, int argc, char** argv);
// New text with "%s %s -- %s\n" (prefix, name, description) per function; NULL when empty.
char* fvar_mgr_help(const fvar_mgr* m, const char* prefix);
// New string vector of the names in registration order, or NULL.
str_vector* fvar_mgr_get_names(const fvar_mgr* m);
