// Process facilities of the OS layer: the executable's own path and directory, dynamic loading,
// environment variables with formatted, integer and size values, the key=value option tables
// behind the command-line option "-s", running host commands with captured output, the OS
// layer's start and stop, and the end of the process.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Executable and configuration paths ----

// The target of "/proc/self/exe" (cut to size - 1) into buf; when it cannot be read,
// os_exe_get_name. 0 or -1.
[[nodiscard]] int os_exe_get_path(char* buf, size_t size);
// The executable's path made from the first command-line argument: an absolute one as it is,
// else the working directory joined with it and its directory resolved. 0 or -1 (logged).
[[nodiscard]] int os_exe_get_name(char* buf, size_t size);
// os_exe_get_path cut after its last "/" (the separator stays). 0 or -1 ("os_exe_get_name
// error:" logged at warning level).
[[nodiscard]] int os_exe_get_dir(char* buf, size_t size);
// Changes the working directory to the executable's directory; 0 or -1 with errno.
[[nodiscard]] int os_chdir_exe_dir();
// out (4096 bytes): the executable directory joined with "conf" and name when the directory
// "conf" exists beside the executable, else the executable directory joined with name.
char* os_conf_dir_path(char* out, const char* name);
// The arguments joined into one command line (quoted where needed), strict copy into out.
char* os_args_join(int argc, const char* const* argv, char* out, size_t size);

// ---- Dynamic loading ----

// Loads the library with lazy binding; NULL on failure. A NULL path fails the soft check "name".
void* os_dlopen(const char* path);
// Logs "dll=%s" at verbose level, then os_dlopen; a failure logs "os_dlopen %s error: ".
void* os_dlopen2(const char* path);
// Address of the symbol, or NULL. A missing handle or name fails the soft check "h && name".
void* os_dlsym(void* h, const char* name);
// Closes the library; a loader error afterwards is logged as the failed check "!dlerror()" and the
// process goes on. A NULL handle fails the soft check "h".
void os_dlclose(void* h);
// The loader's last error text, or NULL.
const char* os_dlerror();
// Address of name in the library at path, which stays loaded; NULL when either is missing.
void* os_dlopen_sym(const char* path, const char* name);

// ---- Environment (os_getenv/os_setenv/os_unsetenv: libpal/os/os_debug.h) ----

// Formats the value into 256 bytes (strict) and sets it, replacing an existing one. 0 or -1.
int os_setenv_fmt(const char* name, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The value read as a decimal integer; 0 when unset.
int32_t os_getenv_int(const char* name);
// The value read as a size with unit suffixes ("1M"), truncated to 32 bits; 0 when unset.
int32_t os_getenv_size(const char* name);

// ---- Option tables of "-s" ----

// Value type of an option row that holds a 32-bit integer; every other type is a text.
inline constexpr int64_t OS_OPT_KV_INT = 22;
// The text type the command-line table uses.
inline constexpr int64_t OS_OPT_KV_STR = 28;

// One row of a key=value option table; the table ends with a row whose key is NULL. The target is
// an int32_t for OS_OPT_KV_INT, else a char* that receives a heap copy (the earlier text is not
// freed: it may be a built-in default).
struct os_opt_kv {
  const char* key;
  void* target;
  int64_t type;
  char* value;  // stored text (heap), NULL until set
};

// One "-s" setting "key=value": stores a copy of the value in the row of that key (ASCII case
// ignored). "list" prints the keys and ends the process with status 0. 0, or -1 for a text
// without key and value ("%s syntax error Example: k=v") or an unknown key ("unsupported key
// [%s]"), both logged at error level.
[[nodiscard]] int os_opt_kv_get(os_opt_kv* table, const char* text);
// Writes every stored value into its target. 0.
int os_opt_kv_apply(os_opt_kv* table);
// Writes value straight into the target of the row of key (case ignored). 0, or -1 when no row
// has the key ("unsupported key=[%s] val=[%s]" at debug level).
[[nodiscard]] int os_opt_kv_set2(os_opt_kv* table, const char* key, const char* value);
// Frees the stored values. 0.
int os_opt_kv_free(os_opt_kv* table);

// ---- Host commands ----

// Runs the command as an argument list (split at blanks, quotes group; no shell), its standard
// output and error captured as heap texts (*out / *err, NULL when empty; freed with os_free;
// either pointer may be NULL). Returns the exit code, the signal number of a killed child, the
// errno of a program that cannot be started (2 for one not on PATH), or -1 when nothing could
// be started. The second word has no effect.
int os_system_out(const char* cmd, int unused, char** out, char** err);
// As os_system_out; the output is copied (strict) into out of *len bytes and *len becomes the
// text length + 1; the error text is copied into err (4096 bytes) and trimmed.
int os_system_out_buf(const char* cmd, int unused, char* out, size_t* len, char* err);
// As os_system_out, logging "cmd=[%s] ret=%d", "info=[%s]" and "err=[%s]" at debug level.
int os_system_dbg(const char* cmd, int unused);
// Runs the command line through "/bin/sh -c"; the decoded exit result (exit code or signal
// number), or -1 when the shell cannot be run.
int os_system_status(const char* cmd);
// Formats the command into 8192 bytes (strict), then os_system_status.
int os_system_fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The raw wait status of "/bin/sh -c cmd", or -1 ("system [%s] error: " logged).
int os_system_raw(const char* cmd);

// ---- OS layer start and stop, end of the process ----

// Start of the OS layer inside pl_init: raises the resource limits and sets the file-creation
// mask 022 (os_limits_init), seeds the platform's generator and the library's system and
// xorshift generators from the current time in seconds, creates the layer's process-wide mutex
// and installs the signal handling (os_sig_install). The result of the mutex creation.
int os_init();
// Stop of the OS layer inside pl_exit: frees the layer's mutex. 0.
int os_exit();
// Ends the process through the normal exit path (exit handlers run).
[[noreturn]] void os_process_exit(int status);
// Ends the process at once, without exit handlers.
[[noreturn]] void os_process_exit_now(int status);
// Sort algorithm 0 of pl_qsort_r: leaves the array unchanged.
void pl_sort_none(void* array);

// A callback record: the function and its user pointer.
struct os_callback {
  long (*func)(void* a, void* b, void* user, os_callback* rec);
  void* user;
};
// Calls rec->func(a, b, rec->user, rec); -1 when the record or its function is missing.
long os_callback_thunk(os_callback* rec, void* a, void* b);
