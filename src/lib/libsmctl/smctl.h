// The disk-health tool runner: the host's smartctl, started with an argument vector (never through
// a shell) for a client's argument text; its standard output is the answer and its standard error
// the error text. Log tag "smctl".
//
// The program is resolved once, at the daemon's start (smctl_init): the executable's directory
// followed by "tool/smartctl/smartctl", then by "smartctl", then each absolute folder of PATH. A
// candidate is taken only when it is a regular executable file that root or the daemon's own user
// owns and that group and others cannot write, in a folder of the same kind; links are resolved
// first, so the path run is the checked one. The working directory is never searched: a client
// can change it, and a client with the write right could leave a program of that name there.
// When the first program cannot be started at all the next one is tried; a program that ran is
// never run again for an empty output.
//
// The client's words pass an allow-list before anything runs: the read-only options -i -H -A -a
// -x -c -j, "-l NAME", "-d TYPE", "--scan" and "--smart=on", the self-test words "-t TEST" and
// "-X" that the system's client sends, and at most one device, which the caller's check must
// accept (the service accepts only a device of the host listing that the user's rules allow).
//
// Output and error are drained together under one deadline; a program still running then is
// killed and reaped.
//
// Thread safety: smctl_init and smctl_exit run at start and stop only; runs may go on on any
// number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

struct pl_errp;

// The time one run may take, output drained and exit collected (ms).
inline constexpr uint32_t SMCTL_DEADLINE_MS = 10000;
// The longest argument text; a longer one is taken as empty.
inline constexpr size_t SMCTL_ARGS_MAX = 4096;

// Resolves the programs from the executable's directory and PATH. The number of programs found
// (0: every run fails with ENOENT's status).
int smctl_init();
// As smctl_init with the directory (ending in "/", or "" for none) and the search path given.
int smctl_init_dirs(const char* exe_dir, const char* path_env);
// Forgets the programs.
void smctl_exit();
// The i-th resolved program (absolute path), or NULL past the last.
const char* smctl_program(int i);

// The caller's check of the device word: 1 allowed, 0 refused with the status in errp.
using smctl_dev_check = int (*)(void* user, const char* device, pl_errp* errp);

// Runs smartctl with the client's argument text. out receives the standard output (out_len in:
// its size; out: the text's length + 1; an output that does not fit counts as none); errp's text
// receives the standard error, trimmed. 0 when the program printed something, or printed nothing
// and exited with 0; -1 with the status in errp otherwise: -2 for a word outside the allow-list
// or a second device, the check's status for a refused device, -10 for a device without a check,
// the OS status of the failed start when no program starts, -40 when the deadline passed, -41
// for an output larger than out, -1 with the error text for a program that failed.
int smctl_run_cmd(const char* args, char* out, size_t* out_len, pl_errp* errp,
                  smctl_dev_check check, void* user);
// As smctl_run_cmd with the deadline given (ms).
int smctl_run_cmd_deadline(const char* args, char* out, size_t* out_len, pl_errp* errp,
                           smctl_dev_check check, void* user, uint32_t deadline_ms);
