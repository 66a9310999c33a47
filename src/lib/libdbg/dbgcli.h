// The client of the debug shells ("-e"): sends command lines to a running daemon's TCP or
// named-pipe debug shell and prints the replies.
//
// Commands go one at a time: a line typed or given as command text is split at ";" outside
// quotes, and each command is sent with its NUL byte and its reply (up to the shell's NUL
// end-of-command marker, CR removed) read before the next one is sent, so every reply belongs to
// the command it is printed for. The shell sends a marker for every line, also for one that ran
// no command, so no wait is left open.
//
// Over TCP nothing is sent before the far end of the connection is known, from the kernel's
// socket table, to be a socket of root or of the calling user on this host: a port another user
// took first gets no command line ("belongs to uid N, neither root nor this user: nothing sent",
// -1). The far end names its owner once the shell has taken the connection from its listener's
// queue, which is waited for (up to 5 s); a far end that is not taken in that time, or that its
// owner has already closed (a shell closes at once a connection it refuses), names no owner: the
// exchange fails with nothing sent and nothing read (-1). A shell that does not serve this client
// and still holds the connection when it is checked answers its first command with its refusal
// line in place of a reply (dbgsrv.h): nothing ran, and the exchange fails with that line (-1).
// Every failure that ends an exchange (the URL, the connection or pipe, any refusal, a command
// that could not be sent or whose reply never came) is logged and also told on standard error,
// so that "-e", which runs with its console log off, can say why it exits 1. The default output
// shows control bytes other than tab and line break as "?", so a reply cannot drive the
// terminal.
//
// Any thread; one exchange per call. Log lines go under the tag "dbg".
#pragma once

#include <cstddef>
#include <cstdint>

// Longest reply, and longest interactive line, without the NUL.
inline constexpr int DBGCLI_LINE_MAX = 16383;

struct dbgcli_param {
  const char* prompt;    // interactive prompt; NULL: "<program name>>", or ">"
  const char* cmd;       // command text; NULL or "sh": interactive
  int32_t timeout_ms;    // reply time-out; 0: 60000
  int32_t use_lineedit;  // interactive lines through the console's line editor
  // Next interactive line into buf (size bytes with its NUL): its length, or -1 at end of input.
  // NULL: the prompt, then a line of standard input.
  int (*read_proc)(void* user, char* buf, int size);
  // One reply (CR removed, one trailing LF dropped). NULL: a non-empty reply, its control bytes
  // other than tab and line break shown as "?", and a newline on standard output.
  void (*out_proc)(void* user, const char* text);
  void* user;
  char* reply;  // when set: only the first command runs and its reply lands here
  size_t reply_size;
};

// Runs the exchange with the server at url ("tcp://host:port" or "pipe://./name"). A line "quit"
// or "q" ends it on the client side only. 0 when that happens or when every
// command was sent and answered or timed out (a time-out is logged and the next command goes on);
// with a reply buffer the reply's length, or -1 when it does not fit; -1 when the URL, the
// connection or a transfer fails, or when the shell refuses this client.
[[nodiscard]] int dbgcli_exec(const char* url, dbgcli_param* p);
// dbgcli_exec with default parameters, the command text cmd and an optional reply buffer.
[[nodiscard]] int dbgcli_exec_cmd(const char* url, const char* cmd, char* reply, size_t size);
// The application frame's "-e" hook: a non-empty pipe_name gives "pipe://./<pipe_name>", else a
// non-zero port "tcp://127.0.0.1:<port>"; with neither, "error: No debugging interface defined"
// goes to standard error in bold red and the result is -1.
int dbgcli_connet_cmd(const char* pipe_name, int port, const char* cmd);
