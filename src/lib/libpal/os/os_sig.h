// Signals, panic dumps and daemonising: how the process reacts to the nine signals it handles,
// how it leaves evidence when it crashes, and how it detaches from its terminal.
//
// The stop signals (SIGINT, SIGQUIT, SIGTERM) and SIGUSR1 are blocked in every thread from the
// platform start on; one thread of the OS layer takes them with sigwaitinfo and runs the
// handler's logic there, on a normal thread, where the service's hook may stop servers, log
// and end the process. The fault signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) keep a real
// handler on the faulting thread: a best-effort log line, then a core dump or exit status 254.
//
// Child processes inherit the blocked set across exec; whoever starts a program gives it an
// empty signal mask (os_sig_child_mask, or POSIX_SPAWN_SETSIGMASK with an empty set).
#pragma once

#include <csignal>
#include <cstdint>

// The frame's view of the service's signal hook: called first for every handled signal with its
// number; 0 means the signal is fully handled, anything else lets the handler go on.
using os_sig_hook_fn = int (*)(int signo);
// Called in the fault path after the identity line; no arguments, no result.
using os_panic_hook_fn = void (*)();

// Installs the handling of the nine signals and SIGPIPE ignored: blocks the stop signals and
// SIGUSR1 in the calling thread (threads started later inherit that), starts the thread that
// takes them, and sets the fault handler. Called by os_init inside pl_init. In the child of a
// fork (which has no such thread) a second call starts one for the new process; otherwise a
// second call does nothing. 0, or -1 when the thread cannot be started (logged).
int os_sig_install();
// The handler's logic for one signal (see the .cc file for the order of steps). Runs on the
// signal thread for the stop signals and SIGUSR1, on the faulting thread for the fault signals.
void app_sig_handler(int signo);
// True for SIGINT, SIGQUIT and SIGTERM only.
bool os_sig_is_exit(int signo);
// Registration from the application frame above this layer: the hook (a function that reads the
// service's current hook) and the address of the version text the fault path logs. Either may be
// NULL.
void os_sig_set_app(os_sig_hook_fn hook, const char* const* app_ver);
// Stores the panic hook (NULL clears it).
void os_panic_set_hook(os_panic_hook_fn fn);
// Fills set with the signals the signal thread takes (SIGINT, SIGQUIT, SIGTERM, SIGUSR1).
void os_sig_wait_set(sigset_t* set);
// For a child between fork and exec: unblocks every signal. Async-signal-safe. 0 or -1.
int os_sig_child_mask();

// Start-up preparation of the panic dump directory. Logs "[%s][%s]==>" (verbose). Not root: -1,
// nothing changed. An absent or empty directory: 0. Otherwise os_panic_init_core_dump(dir), then
// at most 10 "*.core" files are kept in it (the names that sort first are deleted); 0.
int os_painc_set_dump_dir(const char* dir, const char* name);
// Switches the process to core dumps into dir: core-size limit unlimited, the host's
// "/proc/sys/kernel/core_pattern" rewritten to dir + "/%e-%p-%t-%c.core" (a failed write is
// logged and the set-up goes on). The directory must be absolute and hold neither "%" nor a line
// break, and the pattern must fit 1024 bytes: otherwise "panic dump dir [%s] refused" is logged
// and nothing changes (-1). -1 also when the limit cannot be raised ("setrlimit error: ").
// The host-wide pattern stays after the process ends.
int os_panic_init_core_dump(const char* dir);
// True once os_panic_init_core_dump has run to its end.
bool os_panic_core_dump_ready();

// When non-zero, os_daemonize also closes every inherited descriptor (one without
// close-on-exec) above the standard three, up to the descriptor limit. The start-up option table
// key "daemon_close_all_fd" sets it.
extern int32_t daemon_close_all_fd;

// Detaches the process: fork (the parent ends with status 0 through exit), setsid, SIGHUP
// ignored, fork again (the intermediate process ends with status 0), file-creation mask 022,
// descriptors 0, 1 and 2 pointed at "/dev/null". A descriptor the process owns (every one it
// opens is close-on-exec: the log file, the sinks' sockets) is never closed, also not in a
// standard slot. The new process gets its own signal thread. 0 in the detached process, -1 when a
// fork fails ("can't fork" logged). The working directory stays.
int os_daemonize();
