// The embedded HTTP/1.0 and 1.1 server of the operator consoles. It does not listen by itself:
// the embedding program accepts a TCP connection and hands the socket over (or lets
// httpdServerListen do that), the library reads one request, finds the matching entry of its
// content tree, lets the entry answer, and the connection is closed. Log lines go under the tag
// "httpd".
//
// The content tree is built before serving starts and is read without locks afterwards; a
// request is touched by the one thread that serves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "libnet/net_handle.h"

struct httpd_server;
struct httpd_req;
struct httpd_dir;
struct httpd_listener;

// Entry kinds.
inline constexpr int HTTP_FILE = 1;
inline constexpr int HTTP_C_FUNCT = 2;
inline constexpr int HTTP_EMBER_FUNCT = 4;  // static text with "$name" placeholders
inline constexpr int HTTP_WILDCARD = 5;     // every name of a directory, served from files
inline constexpr int HTTP_C_WILDCARD = 6;   // every name of a directory, one handler

// Request methods.
inline constexpr int HTTP_GET = 1;
inline constexpr int HTTP_POST = 2;

// Limits of one request. The request head (request line and header lines) must arrive whole
// within HTTPD_REQUEST_DEADLINE_MS and within HTTPD_MAX_HEAD bytes; a Content-Length above
// HTTPD_MAX_BODY refuses the request (bodies are not read).
inline constexpr int HTTPD_READ_TIMEOUT_MS = 2000;
inline constexpr int HTTPD_REQUEST_DEADLINE_MS = 10000;
inline constexpr size_t HTTPD_MAX_HEAD = 16384;
inline constexpr uint64_t HTTPD_MAX_BODY = 65536;
inline constexpr int HTTPD_MAX_AUTH = 100;  // decoded Basic credentials
// After the answer the input is read and dropped (the request body no route read) for at most
// this long and this many bytes, so closing never resets a connection whose answer is still on
// its way to the client.
inline constexpr int HTTPD_DRAIN_MS = 1000;
inline constexpr size_t HTTPD_DRAIN_MAX = 1 << 20;

using httpd_pre_fn = int (*)(httpd_server* server);
using httpd_handler_fn = void (*)(httpd_server* server, httpd_req* req);
using httpd_error_fn = void (*)(httpd_server* server, httpd_req* req, int code);
// Credential check: 1 when (user, password) may proceed, else 0.
using httpd_auth_fn = int (*)(void* user_arg, const char* user, const char* password);

struct httpd_entry;

// Access-list actions.
inline constexpr int HTTP_ACL_PERMIT = 1;
inline constexpr int HTTP_ACL_DENY = 2;

// One access-list entry: an IPv4 network (address in host order, prefix bits 0-32) and what a
// client inside it gets. Entries are tried in the order they were appended.
struct httpd_acl {
  uint32_t addr;
  uint8_t len;
  uint8_t action;  // HTTP_ACL_PERMIT or HTTP_ACL_DENY
  httpd_acl* next;
};

struct httpd_server {
  int32_t server_sock;  // a descriptor the server may own, or -1
  int32_t start_time;   // seconds since the epoch at creation
  int32_t last_error;   // -3 failed request allocation, 2 refused by the access list
  char file_base_path[1024];
  httpd_dir* content;  // the tree's root, named ""
  httpd_acl* default_acl;
  FILE* access_log;
  FILE* error_log;
  httpd_error_fn error304;
  httpd_error_fn error403;
  httpd_error_fn error404;
  httpd_auth_fn auth_check;  // see httpdAuthCheck
  void* auth_arg;
  int32_t deadline_ms;  // overall time for one request head (HTTPD_REQUEST_DEADLINE_MS)
};

struct httpd_var {
  char* name;
  char* value;
  httpd_var* next_value;     // next value of the same name
  httpd_var* next_variable;  // next name
};

struct httpd_req {
  net_handle nc;
  char client_addr[80];
  int32_t read_count;  // bytes left in the read buffer
  struct {
    int32_t method;  // 0 none, HTTP_GET, HTTP_POST
    int32_t auth_length;
    int32_t version;  // 1 "HTTP/1.0", 2 anything else
    uint8_t gzip;
    char path[1024];
    char query[1024];
    char host[1024];
    char auth_user[128];
    char auth_password[128];
    char origin[1024];   // the Origin header value, "" when none was sent
    char referer[1024];  // the Referer header value, "" when none was sent
    uint8_t target_too_long;  // the request target did not fit path (answered 414)
  } request;
  uint32_t bytes_sent;
  httpd_entry* entry;
  struct {
    uint8_t headers_sent;
    char headers[1024];
    char response[1024];
    char content_type[1024];
  } response;
  httpd_var* variables;
  char read_buf[4097];
  int32_t read_pos;
  int64_t deadline;  // monotonic ms by which the request head must be read
};

// ---- Server and content tree ----

// An empty tree whose root is named "", start time now; NULL when memory runs out.
httpd_server* httpdServerNew();
// Frees every node and entry of the tree and the record. NULL is ignored.
void httpdServerFree(httpd_server* server);
// Shuts the server's own socket down both ways, closes it and sets -1.
void httpdServerCloseSocket(httpd_server* server);
void httpdSetDocumentRoot(httpd_server* server, const char* root);
// code 304, 403 or 404: 0; any other code is logged to the error log: -1.
int httpdSetErrorHandler(httpd_server* server, int code, httpd_error_fn fn);
// Installs the credential check that httpdAuthCheck applies.
void httpdSetAuthCheck(httpd_server* server, httpd_auth_fn fn, void* arg);

// Registration: 0, or -1 when memory runs out. dir is a path of names split at "/"; missing
// nodes are created. Entries are kept newest first.
int httpdAddCallbackEntry(httpd_server* server, const char* dir, const char* name, int index,
                          httpd_pre_fn pre, httpd_handler_fn fn);
int httpdAddCallbackWildcard(httpd_server* server, const char* dir, httpd_pre_fn pre,
                             httpd_handler_fn fn);
// The text is referenced, not copied.
int httpdAddTextEntry(httpd_server* server, const char* dir, const char* name, int index,
                      httpd_pre_fn pre, const char* text);
// A path not beginning with "/" is put after the document root.
int httpdAddFileEntry(httpd_server* server, const char* dir, const char* name, int index,
                      httpd_pre_fn pre, const char* path);
int httpdAddFileWildcard(httpd_server* server, const char* dir, httpd_pre_fn pre,
                         const char* path);

// Appends an entry to the server's access list: text is four decimal octets below 256 separated
// by "." with an optional "/" and prefix bits (at most 32; none: 32), action HTTP_ACL_PERMIT or
// HTTP_ACL_DENY. list is the head returned by the previous call (NULL at first); entries always
// go to the server's own list, which the server owns and frees. That list's head; NULL on bad input ("Invalid IP address format"
// or "Invalid acl action" to the error log) or without memory, the list unchanged.
httpd_acl* httpdAclAppend(httpd_server* server, httpd_acl* list, const char* text, int action);

// ---- Requests ----

// A request record over the accepted socket (descriptor plus 1, now the request's), read
// time-out 2000 ms, the peer's address text; NULL (socket closed, last error -3) when memory runs
// out. When the server's access list is not empty, a client it does not admit (a deny entry, no
// entry matching, or an address that is no IPv4 text) gets the forbidden answer, "Access denied by
// ACL" goes to the error log, the server's last error becomes 2, the connection is closed and
// NULL is returned.
httpd_req* httpdAccpetConnection(uint64_t sock, httpd_server* server);
// Reads and parses one request head: 0, or -1 (nothing usable, an unknown method, a head over
// its limits or past its deadline, or a request target longer than path holds, which is answered
// "414 Request-URI Too Long": a cut target is never served).
int httpdReadRequest(httpd_server* server, httpd_req* req);
// Finds the entry and lets it answer.
void httpdProcessRequest(httpd_server* server, httpd_req* req);
// Frees the variables, closes the connection and frees the record. NULL is ignored. Before the
// close the sending side is shut down and the unread input drained (HTTPD_DRAIN_MS,
// HTTPD_DRAIN_MAX), so the client reads the whole answer.
void httpdRequestFree(httpd_req* req);
// Exactly len bytes through the request's input buffer: 1, or 0 when the input ends first.
int httpdReadBytes(httpd_req* req, void* buf, int len);
// Cleans a request path in place: "//" -> "/", "/./" -> "/", "/x/../" -> "/"; ".." never climbs
// above the root and a final "/." or "/.." is resolved the same way.
void httpdCleanPath(char* path);

// ---- Variables ----

void httpdVarAdd(httpd_req* req, const char* name, const char* value);
void httpdVarSet(httpd_req* req, const char* name, const char* value);
httpd_var* httpdVarFind(httpd_req* req, const char* name);
httpd_var* httpdVarFindPrefix(httpd_req* req, const char* prefix);
httpd_var* httpdVarNextPrefix(httpd_var* var, const char* prefix);
httpd_var* httpdVarFindPrefixSuffix(httpd_req* req, const char* prefix, const char* rest);
void httpdVarDump(httpd_req* req);

// ---- Replies ----

void httpdReplyStatus(httpd_req* req, const char* text);
void httpdReplyContentType(httpd_req* req, const char* text);
void httpdReplyAddHeader(httpd_req* req, const char* line);
void httpdReplyCookie(httpd_req* req, const char* name, const char* value);
void httpdReplyHeaders(httpd_req* req);
void httpdReplyBytes(httpd_req* req, const void* data, int len);
void httpdReplyText(httpd_req* req, const char* text);
void httpdReplyFormat(httpd_req* req, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void httpdReplyTemplate(httpd_req* req, const char* text);
void httpdReplyRaw(httpd_req* req, const char* text);
// 1 when credentials were sent, else 0 after the challenge was sent.
int httpdRequireAuth(httpd_req* req, const char* realm);
void httpdAuthChallenge(httpd_req* req, const char* realm);
// 1 when the server's credential check admits the request's Basic credentials; 0 when no
// credentials were sent, no check is installed, or the check refuses them.
int httpdAuthCheck(httpd_server* server, httpd_req* req);
// Compares a stored credential with a given password in constant time: the stored text is the
// plain password, or "{SHA}" and the 28-character base64 text of the password's SHA-1 digest
// (any other text, also one beginning "{SHA}", is a plain password). The given password is
// always plain. 1 equal, else 0 (also for an empty stored text).
int httpdCredentialMatch(const char* stored, const char* given);
const char* httpdMethodName(const httpd_req* req);
// 1 when the request comes from the server's own origin as far as the browser tells: neither an
// Origin nor a Referer header was sent (a client that is no page), or the Origin is exactly
// "http://" and the Host header, or (without Origin) the Referer is that origin followed by "/",
// "?" or nothing. 0 otherwise, also for an Origin of "null" or a request without Host. Host
// names compare without regard to case.
int httpdSameOrigin(const httpd_req* req);

// New heap texts (os_free), NULL when memory runs out.
char* httpdUrlEscape(const char* text);
char* httpdUrlEscapePlus(const char* text);

// ---- Listening ----

// Binds a TCP listener on addrs (a list as the network layer's bind takes it; NULL or empty:
// the loopback addresses 127.0.0.1 and ::1) at port (0: chosen by the system) and serves every
// accepted connection on its own thread "http_cli": one request, answered, then closed. At most
// max_conns connections are served at once (<= 0: HTTPD_MAX_CONNS); a connection over the cap is
// closed at once. The listener, or NULL when nothing could be bound.
inline constexpr int HTTPD_MAX_CONNS = 32;
httpd_listener* httpdServerListen(httpd_server* server, const char* addrs, int port,
                                  int max_conns);
// The bound port.
int httpdListenerPort(const httpd_listener* listener);
// Connections being served now.
int httpdListenerActive(const httpd_listener* listener);
// Stops accepting, waits for the connections being served (their reads end within the request
// deadline) and frees the listener. NULL is ignored.
void httpdListenerFree(httpd_listener* listener);
