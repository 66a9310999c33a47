// Running other programs: the command runner (the system's own popen) with its child record,
// the output collector that drains standard output and standard error together, exit-status
// decoding, waits for and kills of children, and the shell-command calls.
//
// Every child is started with posix_spawn and inherits only its three standard streams: every
// descriptor above 2 is closed in it, whatever its number. Argument lists are split in the
// parent; nothing allocates, logs or locks in the child.
//
// A child started here is reaped only by the code that started it: os_waitpid_all leaves it
// alone (its pid sits in a small registry until its own waiter has collected it).
#pragma once

#include <cstdint>

// One running command (from os_popen_imp, freed by os_pclose). Belongs to one thread at a time.
struct os_perrno {
  char* command;  // copy of the command text; the label of status log lines
  int32_t pid;    // the child, -1 when its program could not be started
  int32_t fd;     // mode "r": read end of its standard output; mode "w": write end of its input
  int32_t efd;    // read end of its standard error
  int32_t exited;  // 1 once reaped (or never started)
  int32_t code;    // the decoded result once exited (os_waitpid_status_2_eno)
};

// Starts command through "/bin/sh -c" (use_shell) or as an argument list split at blanks with
// quotes grouping (the program searched on PATH). mode "r" captures its standard output, "w"
// feeds its standard input; its standard error is always captured. NULL with errno EINVAL for
// another mode or an empty argument list, or with errno from the failing call. A program that
// cannot be executed still gives a record: exited 1 with code = the errno of the failed start
// (2 for a program not found), its streams at their ends.
os_perrno* os_popen_imp(int use_shell, const char* command, const char* mode);
os_perrno* os_popen(const char* command, const char* mode);
os_perrno* os_popen_args(const char* command, const char* mode);
// Reads the descriptor in pieces of 4096 bytes until a read gives 0 or fails; the text (freed
// with os_free), or NULL when nothing was read.
char* os_fd_read_all(int fd);
char* os_perrno_read_stdout(os_perrno* p);
char* os_perrno_read_stderr(os_perrno* p);
// One look at the child without blocking: 0 while it runs, its code once it has ended, -1 on a
// wait failure ("waitpid pid=%d error: " at verbose level).
int os_perrno_get(os_perrno* p);
// Waits up to timeout_ms (1 ms steps) for the child: its code, or -1 on a failure or when the
// time is up ("waitpid pid=%d timeout_ms=%u..." at error level; the child keeps running).
int os_perrno_wait(os_perrno* p, uint32_t timeout_ms);
// Closes both descriptors, waits up to 1000 ms for the child (it is not killed; one still running
// is left for os_waitpid_all), frees the record. 0; NULL is ignored.
int os_pclose(os_perrno* p);

// The overall time os_popen_output gives a command: output drained and exit collected.
inline constexpr uint32_t OS_POPEN_DEADLINE_MS = 300000;
// Runs command (way 1: through the shell; else as an argument list), drains its standard output
// and standard error together and hands each out as a heap text (NULL when empty; either out
// pointer may be NULL), then waits up to 1000 ms for its end. Returns the exit code, the signal
// number of a killed child, or -1 when it could not start, did not end in time ("waitpid pid=%d
// timeout_ms=%u..." logged), or its output could not be held (errno ENOMEM). The child leads a
// process group of its own: when the 1000 ms or the overall deadline run out, the whole group is
// killed (what the child started goes with it, whether it holds the pipes or not) and the child
// reaped, so nothing is left behind. What the child started and left running after an exit in
// time is left alone.
int os_popen_output(const char* command, int way, char** out, char** err);
// os_popen_output with an overall deadline of deadline_ms instead of OS_POPEN_DEADLINE_MS.
int os_popen_output_deadline(const char* command, int way, char** out, char** err,
                             uint32_t deadline_ms);
// Runs the program at the absolute path argv[0] (never searched, never through a shell) with the
// words of argv (NULL-ended) as its arguments, and collects it as os_popen_output_deadline does.
// When the program cannot be executed at all the result is -1 and *start_errno (when given)
// receives the errno of the failed start (EINVAL for a path that is not absolute); it is 0 for a
// program that started.
int os_exec_argv_output(const char* const* argv, char** out, char** err, uint32_t deadline_ms,
                        int* start_errno);
// os_popen_output through the shell / as an argument list; the second word has no effect.
int os_system_get_output(const char* command, int unused, char** out, char** err);
int os_exec_get_output(const char* command, int unused, char** out, char** err);

// ---- Exit statuses, waits, kills ----

// A normal exit gives its code; a death by signal the signal number ("[%s] pid=%d killed by the
// %d signal" at error level when pid > 0); a stop the stop signal ("[%s] pid=%d stop by the %d
// signal"); anything else -1 ("[%s] pid=%d wait_ret status=0x%x"). label may be NULL ("").
int os_waitpid_status_2_eno(int pid, int status, const char* label);
// Polls pid every 10 ms: 0 once it has ended (its decoded result in *result when given, without
// log lines), -2 when timeout_ms (-1: no limit) has passed, -1 on a wait failure.
int os_waitpid(int pid, int timeout_ms, int* result);
// Reaps every child of the process that has already ended, without blocking, except the ones
// whose starters wait for them; the last decoded result (-1 when none was reaped).
int os_waitpid_all();
// Sends SIGKILL: 1 when delivered, else 0. A pid below 1 is refused (0): it would name a process
// group or every process.
int os_kill_pid(int pid);
// Ends the session sid: SIGKILL to every live process whose session id is sid, whatever process
// group it is in (found in /proc; the look is repeated until none is left, for about a second at
// most, so processes started meanwhile end too). Zombies are left to their parents. Call it
// before the session's leader is reaped: the leader's pid keeps the session id from being taken.
// The number of signals sent; a sid below 2 is refused (0).
int os_kill_session(int sid);
// Runs "pgrep -P %u | xargs kill -TERM" through the shell: SIGTERM to the direct children of
// pid. 1; a pid below 2 is refused (nothing runs, 0): it would name the kernel's or init's
// children.
int os_kill_tree(int pid);
uint32_t os_self_pid();
// The raw wait status of "/bin/sh -c command", or -1 ("system [%s] error: " at error level).
int os_system1(const char* command);
// os_system1 decoded without log lines, or its negative result. The second word has no effect.
int os_system_eno(const char* command, int unused);
// Type 0 "halt", 1 "poweroff", 2 "reboot" through os_system_eno: 1 when that gives 0, else 0.
int os_power_action(int type);
