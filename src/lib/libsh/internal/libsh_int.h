// State and helpers the shell's files share.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "libsh/libsh.h"

inline constexpr const char* LIBSH_TAG = "dove";

struct libsh_state {
  bool inited;
  bool exited;  // libsh_exit took the state down: nothing sets it up again
  char prompt[32];
  dvar_mgr* dvars;
  rvar_mgr* rvars;
  fvar_mgr* fvars;
  void (*exit_proc)();
  const libsh_cmd* app_cmds;
  int app_count;
  int builtin_count;
  const char* ver;
  const char* ver_date;
  const char* x_cmds;    // the "-x" text, NULL when none
  int x_counter;         // next field of x_cmds
  void (*redirect_before)(str_writer* err);
  void (*redirect_after)();
};
extern libsh_state g_sh;

extern const libsh_cmd g_libsh_builtins[];

// Every alias as (name, text), bucket 0 to 38 in chain order (a copy taken under the lock).
// Throws std::bad_alloc: for callers inside the border.
namespace qv {
std::vector<std::pair<std::string, std::string>> alias_list();
}  // namespace qv
// Every environment entry "NAME=value" (a copy taken under the lock).
std::vector<std::string> env_list();

void libsh_add_views();
void libsh_add_test_funcs();
void libsh_add_completers();
