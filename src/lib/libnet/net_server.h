// The listening side: servers on lists of addresses, the one event loop of the process whose
// thread "listen" waits on every listening socket and accepts for all of them, watched connected
// sockets with first-receive and idle time-outs, and a thread-per-connection server whose
// connection contexts come from its pool "sock_ctx".
//
// Callbacks run on the thread "listen" and must not block for long: every listener waits while
// one of them runs. Log lines go under the tag "net".
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnet/net_handle.h"
#include "libpal/comm/verror.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/os/os_thread.h"

// Context types: the first word of every record the event loop dispatches.
inline constexpr uint32_t SOCKET_TYPE_UDP = 1;
inline constexpr uint32_t SOCKET_TYPE_TCP = 2;
inline constexpr uint32_t SOCKET_TYPE_EVENT = 3;
// Listening sockets of one server.
inline constexpr int SOCK_SERVER_MAX_SOCKS = 32;
// Accepting threads of one server (sock_bind_opt::accept_threads).
inline constexpr int SOCK_SERVER_MAX_ACCEPTERS = 8;

// Accept callback: (accepted socket, peer address, user); the result is not used. The callback
// owns the socket.
using sock_accept_fn = int (*)(uint64_t sock, os_ipaddr* peer, void* user);
// Datagram callback: (socket, NULL, user), once per readiness; it reads the datagram.
using sock_udp_fn = int (*)(uint64_t sock, void* unused, void* user);
// Handler of a watched socket: (socket, event bits, argument); negative asks for removal.
using sock_event_fn = int (*)(uint64_t sock, uint64_t events, void* arg);

// Options of a TCP bind (the port and the error record are written).
struct sock_bind_opt {
  const char* name;
  uint32_t log;            // log every bound address at debug level
  uint32_t reuse;          // SO_REUSEADDR on each listening socket
  int32_t recv_buf_size;   // applied when non-zero
  int32_t send_buf_size;
  int32_t backlog;         // 0 means 16
  sock_accept_fn accept_cb;
  os_thread_func work_proc;  // thread procedure taking the socket, when there is no callback
  int32_t port;            // written: the port bound
  pl_errp errp;
  void* user;
  // 0: the event loop's thread "listen" accepts, as for every other listener. n (at most
  // SOCK_SERVER_MAX_ACCEPTERS): n threads "<name>_acc" of the server's own accept from its
  // sockets, each waiting on all of them, so that a flood of connects is taken as fast as the
  // kernel makes them, while each listening socket stays the one of its port (no second socket,
  // of this process or another, shares the port). The accept callback then runs on any of them
  // at once and must be safe for that.
  int32_t accept_threads;
  // Non-zero: a connection is handed to the accept callback only once its peer has sent data,
  // or once this many seconds have passed without any (for protocols whose client speaks
  // first: connects that say nothing wait in the kernel and take no place of the server's).
  int32_t defer_accept_s;
};

// Options of a UDP bind.
struct sock_udp_opt {
  const char* name;
  uint32_t log;
  sock_udp_fn callback;
  int32_t port;  // written
  pl_errp errp;
  void* user;
};

struct sock_accepter;

// A listening server (heap, released by sock_server_free).
struct sock_server {
  uint32_t type;  // SOCKET_TYPE_UDP or SOCKET_TYPE_TCP
  char name[128];
  void* callback;  // sock_accept_fn or sock_udp_fn
  os_thread_func work_proc;
  void* user;
  int32_t count;
  uint64_t socks[SOCK_SERVER_MAX_SOCKS];
  // Its own accepting threads (none when the event loop accepts for it), and their stop word.
  int32_t accepters_count;
  sock_accepter* accepters;
  uint32_t accept_stop;
};

// A watched connected socket (from the pool "events").
struct sock_event_ctx {
  uint32_t type;  // SOCKET_TYPE_EVENT
  sock_event_fn handler;
  void* arg;
  uint64_t sock;
  uint64_t last;       // monotonic ms of the last activity
  uint8_t never_recv;  // 1 until the first event
  uint8_t req_del;     // to be removed by the next sweep
};

// Time-outs of watched sockets (ms, 0 = none) and the idle callback run after every sweep.
struct sock_event_opts {
  int32_t first_recv_timeout;
  int32_t idle_timeout;
  void (*idle_cb)(void* user);
  void* idle_user;
};

// ---- Library start and stop ----

// Creates the process's TLS client configuration; 0.
int libnet_init();
// Frees the TLS client configuration, then stops and frees the event loop.
void libnet_exit();

// ---- Listening servers ----

// Binds every address of the list (fields split at ";" and ",", at most 32; none or empty: the
// IPv4 and IPv6 wildcard addresses) at port (0 or 1: chosen by the system, then shared by every
// later address) and registers the sockets with the event loop, which is created on first use.
// kind SOCKET_TYPE_TCP takes a sock_bind_opt, SOCKET_TYPE_UDP a sock_udp_opt. The server, or NULL
// when nothing was bound (the options' error record holds the last failure).
sock_server* sock_server_bind(const char* addrs, int port, int kind, void* opt);
sock_server* sock_tcp_server_bind(const char* addrs, int port, sock_bind_opt* opt);
sock_server* sock_udp_server_bind(const char* addrs, int port, sock_udp_opt* opt);
// Takes the sockets out of the event loop (or ends the server's accepting threads: not from its
// own accept callback), closes them and frees the record once no thread can dispatch for it any
// more. From a callback on the thread "listen", the record is freed after the current pass.
// NULL is ignored.
void sock_server_free(sock_server* srv);
// The first listening socket, or 0.
uint64_t sock_server_first_sock(const sock_server* srv);
// One listening IPv4 TCP socket, not registered with the event loop: TCP_NODELAY, SO_REUSEADDR
// when reuse is set, both buffer sizes buf_size (when non-zero); the chosen port to *port_out
// when port is 0. The socket, or 0.
uint64_t sock_server2(const char* addr, int port, int* port_out, int reuse, int buf_size,
                      int backlog);
uint64_t sock_server_open(const char* addr, int port, int reuse, int buf_size, int backlog);

// ---- First-connection calls ----

struct sock_accept_ctx;
sock_accept_ctx* sock_accept_bind(const char* addrs, int port, sock_bind_opt* opt);
sock_accept_ctx* sock_accept_bind_range(const char* addrs, int first, int end, sock_bind_opt* opt);
int sock_accept_record(uint64_t sock, os_ipaddr* peer, void* rec);
// Up to count waits of 1 ms for the first connection: its socket (now the caller's), or 0.
uint64_t sock_accept_wait(sock_accept_ctx* rec, int count);
void sock_accept_free(sock_accept_ctx* rec);

// ---- Event loop ----

// Creates the event loop when none exists; 0. It returns at once: the first bind serves as soon
// as it is made.
int sock_env_init();
// Stops and frees the event loop; a later bind creates a new one.
void sock_env_exit();
// Watches a connected socket: the context, or NULL (the socket shut down and closed).
sock_event_ctx* sock_event_add(uint64_t sock, uint64_t events, sock_event_fn handler, void* arg);
// Asks the next sweep to remove the context (the socket is not closed); 0.
int sock_del_event_proc(sock_event_ctx* ctx);
int sock_event_set_timeouts(const sock_event_opts* opts);

// ---- Thread-per-connection server ----

// The library's header at the start of every connection context; the caller's fields follow.
struct sock_tcp_ctx;
struct sock_tcp_conn {
  net_handle nc;       // kind 0, the accepted socket; req_stop 2 while the server stops
  os_thread* thread;
  sock_tcp_ctx* tctx;
};

struct sock_tcp_param {
  const char* name;
  int32_t ctx_size;                   // at least sizeof(sock_tcp_conn)
  void (*exit_cb)(void* ctx);         // when a connection ends normally
  os_thread_func thread_proc;         // runs the connection; ends with sock_tcp_ctx_close
};

sock_tcp_ctx* sock_tcp_ctx_init(const sock_tcp_param* param);
// A new context whose thread already runs the thread procedure, or NULL (socket untouched).
sock_tcp_conn* sock_tcp_ctx_open(sock_tcp_ctx* srv, uint64_t sock);
sock_tcp_conn* sock_tcp_ctx_alloc(sock_tcp_ctx* srv, uint64_t sock);
int sock_tcp_ctx_thread(sock_tcp_ctx* srv, sock_tcp_conn* ctx);
// The last step of every connection thread.
void sock_tcp_ctx_close(sock_tcp_ctx* srv, sock_tcp_conn* ctx);
int sock_tcp_ctx_count(sock_tcp_ctx* srv);
// Stops every connection (stop flagged, sockets shut down, threads joined without the lock)
// and frees the server. Exit callbacks do not run.
void sock_tcp_ctx_exit(sock_tcp_ctx* srv);
