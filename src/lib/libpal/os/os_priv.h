// Process-level services: finding processes by their executable, another process's executable
// and command line, programs on PATH, user and group ids behind names, the root test and a
// privilege drop and restore pair, the resource limits raised at start, and thin wrappers around
// access, fopen, getcwd, chdir and the temporary directory. Only the privilege pair keeps state
// (the saved ids, process-wide: meant for single-threaded use); the rest is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct vec_u32;

// ---- Processes and programs ----

// True when "/proc/<pid>/" is a directory.
bool os_pid_exists(uint32_t pid);
// The target of "/proc/<pid>/exe" into buf (4096 bytes); 0, or -1.
int os_pid_exe(uint32_t pid, char* buf);
// The command line of pid: its non-empty arguments joined by one space, an argument holding a
// space, tab or quote written in double quotes with '"' and '\' escaped by '\'; cut to size - 1.
// 0, or -1 when "/proc/<pid>/cmdline" cannot be read.
int os_pid_cmdline(uint32_t pid, char* buf, size_t size);
// A new vector (vec_u32_free) of every process running the executable at path (resolved with
// os_which; compared by device and inode), or NULL when the path cannot be resolved or "/proc/"
// cannot be listed.
vec_u32* os_pid_find_by_exe(const char* path);
// The real path of program (absolute, or the first PATH directory where it is executable) into
// buf; 0, or -1 with the program text in buf when it is not found.
int os_which(const char* program, char* buf, size_t size);
// The command with its first word (in double quotes when quoted) replaced by its resolved path,
// quoted when it holds a blank, tab or ";"; an absolute first word leaves the command unchanged.
// 0, or -1 when the program is not found.
int os_cmd_resolve(const char* command, char* buf, size_t size);

// ---- Users and privileges ----

// The id from the password / group database, -1 when there is no such name.
int64_t os_get_uid_by_name(const char* name);
int64_t os_get_gid_by_name(const char* name);
// True when the effective user id is 0.
bool os_is_root();
// Drops to the real user and group: for good (permanent != 0) or, saving the effective ids and
// the supplementary groups, until os_priv_restore. Aborts the process when a change or its
// check fails, so it never returns half-changed.
void os_priv_drop(int permanent);
void os_priv_restore();

// ---- Resource limits ----

// Raises one limit to unlimited, or else to its hard value ("rlim.rlim_max=%d\n" at verbose
// level). 0, or -1 ("getrlimit [%d] error:" / "setrlimit [%d] error:" at error level) leaving the
// old limit.
int os_ulimit(int resource);
// Raises the limits on open files, file size and file locks, and sets the file-creation mask to
// 022. 0.
int os_limits_init();

// ---- Wrappers ----

int os_access(const char* path, int mode);
// fopen opened close-on-exec; the two have the same effect.
FILE* os_fopen(const char* path, const char* mode);
FILE* os_fopen2(const char* path, const char* mode);
// getcwd into buf; NULL on error.
char* os_getcwd(char* buf, size_t size);
int os_chdir(const char* path);
// The first non-empty of TMPDIR, TMP and TEMP, else "/tmp", into buf (strict copy) without one
// trailing separator. 0.
int os_get_tmp_dir(char* buf, size_t size);
