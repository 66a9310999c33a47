// Remote shell sessions: a logged-in connection handed over to a shell on the host. After the
// switch the connection carries session messages in both directions until the session ends
// (layout: doc/formats/nc_session.md). The shell runs on a pseudo-terminal (interactive use,
// window size) or on three pipes (separate standard output and standard error and an exit
// status).
//
// Threads of a session: the caller's (the message loop: the shell's input, window changes),
// "pty_reader" in terminal mode, or "sh_stdout", "sh_stderr" and "sh_wait" in pipe mode. Every
// use of the connection, reads included, runs under the session's one mutex, and reads never
// wait under it: a TLS session allows one call at a time.
//
// The child is prepared whole before the fork (account, groups, argument vector, program path,
// working directory); between fork and exec it only changes session, terminal, descriptors,
// signals, identity and then directory, and it inherits nothing above descriptor 2. The account is
// switched only when one is named; a session that must not run as root (need_account) is refused
// unless it names an existing account other than root. The shell starts where the account may go,
// entered as the account: the working directory named (a relative one taken from the account's
// home), else the account's home, else "/"; never the folder the daemon runs in. A working
// directory that is not there leaves the shell at the home or "/", one the account may not enter
// refuses the session.
//
// A session ends when the connection fails or ends, when the caller's stop test says so, when
// the shell has ended and everything it wrote has been sent, or when the registry of live
// sessions (nc_srv_init) removes it. Its message loop then closes it, whoever ended it: the close
// ends every process of the shell's session (the shell leads one of its own; background jobs in
// groups of their own belong to it too), reaps the shell and joins every thread before the loop
// returns and before anything is freed.
//
// Log lines go under the tag "nc_srv".
#pragma once

#include <cstddef>
#include <cstdint>

struct net_handle;
struct nc_session;

// Message types, host to client.
inline constexpr uint8_t NC_MSG_STATUS = 1;
inline constexpr uint8_t NC_MSG_EXIT = 2;
inline constexpr uint8_t NC_MSG_STDOUT = 3;
inline constexpr uint8_t NC_MSG_STDERR = 4;
// Message types, client to host.
inline constexpr uint8_t NC_MSG_STDIN = 16;
inline constexpr uint8_t NC_MSG_RESIZE = 17;
inline constexpr uint8_t NC_MSG_EXEC_CLOSE = 18;
inline constexpr uint8_t NC_MSG_HEARTBEAT = 19;

// The most output bytes one message carries.
inline constexpr size_t NC_OUT_CHUNK = 4096;
// The input buffer never grows to this many bytes: a longer announced length ends the session.
inline constexpr size_t NC_IN_MAX = 0x4000000;
// Descriptors a session holds at most, while its child starts: its wake pipe, the child's three
// pipes (both ends until the child has them; a terminal takes two) and the start's status pipe.
inline constexpr uint64_t NC_SESSION_FDS = 2 + 6 + 2;

// Output callback: (user pointer, data, count); count 0 for the exit message.
using nc_output_fn = void (*)(void* user, const void* data, int count);

// What the caller hands to a session. Texts may be NULL (empty).
struct nc_session_param {
  net_handle* nc;             // the connection; NULL only with an output callback
  nc_output_fn output;        // NULL: messages go to the connection
  void* output_user;
  bool denied;                // the user lacks the shell right
  bool need_account;          // the session must run as a named account other than root
  const char* user;           // the account to run as ("" or NULL: the daemon's own)
  const char* user2;          // accepted and left aside
  const char* shell;          // "" or NULL: "sh"
  const char* wdir;           // "$VAR" and "${VAR}" expanded
  int use_pty;                // 1: pseudo-terminal; anything else: pipes
  const char* command;        // pipe mode: the command the shell runs
  // Non-zero when the session must end (a server stop, the context freed); polled on the
  // session's own threads. NULL: never.
  int (*should_stop)(void* user);
  void* stop_user;
};

// Opens the session and runs its message loop until it ends, then closes it. The answer to the
// switch is the session's own status message; nothing else is sent.
void libnc_srv_run(const nc_session_param* param);
// The session, started and answered with status "OK"; or NULL, the failure already sent to the
// client as a status text and everything freed.
nc_session* libnc_pty_open(const nc_session_param* param);
// Sends one host-to-client message under the session mutex; count -1 sends the text with its
// NUL. 0, or -1 when the write failed.
int nc_srv_send(nc_session* s, int type, const void* data, int count);
// Sets the terminal's window size and sends the shell SIGWINCH. 0, or -1.
int libnc_pty_resize(nc_session* s, uint32_t cols, uint32_t rows);
// Ends every process of the shell's session, reaps the shell, joins the threads, closes the
// descriptors and frees the session. NULL is ignored.
void pty_close_session(nc_session* s);

// The process-wide registry of live sessions. While it exists, a session enters it when its
// message loop starts and leaves it when the loop has closed it. nc_srv_init creates it: 0, or -1
// when one exists already. nc_srv_exit destroys it: every session still in it has its loop ended,
// and it returns once each of those loops has closed its session (each once, also when a loop
// ends on its own at the same time), so that nothing of them writes to a connection any more and
// their callers have their connections back; without a registry it does nothing. Any thread may
// call them but a session's own loop.
int nc_srv_init();
void nc_srv_exit();

// One message in the host-to-client layout (usable both ways): type, u32 little-endian length,
// data. 0, or -1.
int nc_send_msg(net_handle* nc, int type, const void* data, uint32_t len);
// A RESIZE message: type 17, length 8, cols and rows (u32 little-endian). 0, or -1.
int nc_send_resize(net_handle* nc, uint32_t cols, uint32_t rows);
