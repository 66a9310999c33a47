// The debug shells of a running daemon: a TCP server with one shell session (NET_MODE) per
// connection on a thread of its own, and a named-pipe server with one session (PIPE_MODE) on the
// FIFO pair "/tmp/<name>_0" (commands) and "/tmp/<name>_1" (replies). Each command line arrives
// with a NUL byte after it; each reply is the command's output ("\n" sent as "\r\n") and one NUL
// byte, the shell's end-of-command marker.
//
// The TCP shell binds the loopback addresses 127.0.0.1 and ::1 unless an address list is given,
// and serves at most DBG_SHELL_MAX_SESSIONS sessions at a time: a connection beyond that gets one
// error line with its marker and is closed. The shell has no login: it serves only connections
// made on this host by root or by the daemon's own user, as the kernel's socket table tells by the
// owner of the connection's far end. Any other peer (another user, or any address that is not a
// loopback address when a wider address list is bound) gets one line with its marker that says
// why and how to reach the shell (as root on the host, or through the named pipe), and is closed;
// nothing it sends is read. The pipe shell keeps its command FIFO open for
// writing itself, so a client that goes away is no end of input: the next client is served by
// the same session. "exit" in any session only calls the shell's exit hook; stopping a server
// is the job of whoever owns it, never of one of its own sessions.
//
// Start and stop are for the daemon's start-up thread; log lines go under the tag "dbg".
#pragma once

#include <cstdint>

// Sessions one TCP debug shell serves at the same time.
inline constexpr int DBG_SHELL_MAX_SESSIONS = 8;

// A running debug shell server (TCP or named pipe); opaque.
struct dbgsrv;

// Starts the daemon's TCP debug shell (kept in process-wide state) on addr (an address list as
// the network layer's bind takes it; NULL or "" means the loopback addresses only) and port
// (0: chosen by the system). 0, or -1 (nothing left running; also when it already runs).
[[nodiscard]] int debug_shell_server_init(const char* addr, int port);
// The port the daemon's TCP debug shell is bound to, or 0 when it does not run.
int debug_shell_server_port();
// Stops the daemon's TCP debug shell: the listener first, then each live session is asked to stop
// and waited for. 0; -1 when called from one of its own sessions (which would wait for itself).
int debug_shell_server_exit();

// Starts a server from a URL: "tcp://host:port" (an empty host binds the loopback addresses) or
// "pipe://./name" ("/" and "\" are removed from the path; the name "stdio" runs a console
// session on the standard streams instead of a pipe). The record, or NULL ("url_parse error\n",
// "not supprot [%s]" or the failure of the bind or the pipe logged).
dbgsrv* dbgsrv_open(const char* url);
// The bound port of a TCP server, 0 for a pipe server.
int dbgsrv_port(const dbgsrv* s);
// Stops the server and frees the record. A pipe session is asked to stop and waited for up to
// 1000 ms; one that is still busy is left to finish on its own with its record. 0; -1 for NULL
// or when called from one of the server's own sessions.
int dbgsrv_close(dbgsrv* s);
