// The registry of read-only views: the shell's "show" command asks a view registered here by name
// for a text made on demand. Descriptors belong to the registering code. No lock.
#pragma once

struct str_vector;

// Descriptor of one view, owned by the registering code.
struct rvar_item {
  const char* name;
  const char* desc;
  // Returns a new heap text (os_free) or NULL; receives its own descriptor.
  char* (*func)(rvar_item* self);
};

struct rvar_mgr;

// New empty registry, or NULL.
rvar_mgr* rvar_mgr_new();
// Frees the registry (descriptors untouched); 0. NULL is ignored.
int rvar_mgr_free(rvar_mgr* m);
// 0; -1 (logged) for a taken name, a descriptor without function, or when memory runs out.
[[nodiscard]] int rvar_mgr_add(rvar_mgr* m, rvar_item* item);
// 1 when registered, else 0.
int rvar_mgr_exist(const rvar_mgr* m, const char* name);
// The view's new text (caller frees with os_free), or NULL for an unknown name or no text.
char* rvar_mgr_show(rvar_mgr* m, const char* name);
// New text with "show %s -- %s\n" per view; NULL when empty.
char* rvar_mgr_help(const rvar_mgr* m);
// New string vector of the names in registration order, or NULL.
str_vector* rvar_mgr_get_names(const rvar_mgr* m);
