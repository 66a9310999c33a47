// The web debug tool: a browser page over the embedded HTTP server with a console that runs shell
// commands, a live view of the log records and a table of the shell's settable variables. Log
// lines go under the tag "dbg".
//
// Every route but the icon needs the Basic credentials of the tool's login (realm "mavex"); the
// routes that change state ("cmd", "config", "update", and "log", whose reads take the records
// away from every other reader) also need POST and the token the page of this start carries, so
// a page of another origin cannot drive them. They are also refused when the browser names another
// origin than the tool's own in Origin or Referer. Answers that carry outside text are JSON,
// escaped and sent as such; the page's own values are HTML-escaped.
#pragma once

#include <cstddef>
#include <cstdint>

struct libpwd_ctx;
struct hipchk;
struct httpd_server;
struct httpd_req;

// The tool's settings. Texts are copied by debug_http_server_set_conf.
struct dbg_http_conf {
  libpwd_ctx* pwd;     // user table checked with its own lock-out, or NULL: the login below
  const char* title;   // page title
  const char* user;    // login user; empty: nobody gets in
  const char* passwd;  // its password, plain or "{SHA}" and the base64 SHA-1 digest; empty: nobody
  const char* prompt;  // the console prompt
  // When set, asked at every check for the login in force (user and password buffers of 128
  // bytes each) in place of user and passwd.
  void (*login_get)(char* user, char* passwd);
  // The lock-out table the login's failures are counted in, shared with the service's own logins
  // (it must outlive the tool). NULL: a table of the tool's own from the two fields below.
  hipchk* lockout;
  int32_t login_fail_count;  // failed logins that lock a client address; 0: no lock-out
  int32_t lock_minutes;      // how long the lock lasts; 0: 60
};

// Stores the settings (they apply to the next check and the next page). 0.
int debug_http_server_set_conf(const dbg_http_conf* conf);
// Starts the tool on addr (handed to the network layer's bind as it is; NULL or empty: the
// loopback addresses) and port: loads "debug.html" from the working directory when it can be
// read (else the built-in page), opens the log reader, draws this start's token, registers the
// routes and binds the listener. Port 0 starts nothing and returns 0. 0, or -1 (nothing left
// running).
int debug_http_server_init(const char* addr, int port);
// Stops the listener (waiting for the requests being served), frees the server, closes the log
// reader and frees a loaded page. Safe to call when nothing runs.
void dbg_http_server_stop();
// Runs before every route but the icon: 0 when the request may proceed, 1 after the challenge
// was sent.
int is_need_auth(httpd_server* server, httpd_req* req);
// Runs one shell line in a fresh text session; when it printed anything, reply (size bytes)
// holds [{"resp":"<output, JSON-escaped>"}], else "" (also when that does not fit). The shell's
// status.
int http_exec_cmd(const char* cmd, char* reply, size_t size);

// The log reader shared by all clients: 0 or -1.
int http_log_init();
int http_log_exit();
// The records written since the previous read, as [{"log":"...","level":"..."},...] into reply
// (size bytes). Reading stops while at most 1472 bytes are free; an entry that does not fit is
// dropped. The last read result.
int http_log_read_json(const char* token, char* reply, size_t size);
// The reader's statistics as new text (os_free), or NULL.
char* http_log_stats();
// Registers the "log" record type (name unused); starts nothing: -1.
int debug_bsv_pipe_srv_init(const char* name);
int debug_bsv_pipe_srv_exit();
