// Outgoing TCP connections and the small socket calls around them. sock_tcp_connect resolves a
// host, creates the socket, applies the buffer sizes and TCP_NODELAY and connects within the
// connect time-out, waiting in 200 ms slices so that the caller's abort hook can stop it; with
// proxy settings in the options the connection goes through the proxy (net_proxy.h). Every
// failure is described in the caller's error record (NULL is allowed) and leaves no socket open.
// Log lines go under the tag "net".
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verror.h"
#include "libpal/network/os_ipaddr.h"

struct net_abort_hook;

// Proxy kinds.
enum proxy_type : int32_t {
  PROXY_NONE = 0,
  PROXY_HTTP = 1,
  PROXY_SOCKS4 = 2,
  PROXY_SOCKS5 = 3,
};

// Proxy settings of a connection.
struct proxy_info {
  int32_t type;       // proxy_type
  char proto[32];     // the protocol word of the proxy file (conf_proxy_load only)
  char host[1024];
  int32_t port;
  char user[4096];
  char passwd[4096];
};

// Connect options; a zero-filled record means time-out 0, platform buffer sizes, polled connect,
// no proxy, no hook. One record must not serve two connects at the same time (a proxy connect
// changes the proxy type while it runs).
struct net_connect_opt {
  int32_t connect_timeout;  // ms
  int32_t buff_size;        // send and receive buffer sizes when non-zero
  int32_t block_connect;    // non-zero: one connect call, the socket returned in progress
  proxy_info proxy;
  net_abort_hook* abort_hook;
};

// A connected socket handle, or 0 (see above). opt may be NULL (a zero-filled record).
[[nodiscard]] uint64_t sock_tcp_connect(const char* host, int port, net_connect_opt* opt,
                                        pl_errp* errp);
// A datagram socket connected to host and port, or 0.
[[nodiscard]] uint64_t sock_udp_open(const char* host, int port, pl_errp* errp);
// Shuts the socket down (0 receiving, 1 sending, else both): 0, or -1.
int sock_shutdown(uint64_t sock, int direction);
// Shuts both directions down, then closes the socket; 0 is ignored.
void sock_close(uint64_t sock);
[[nodiscard]] int sock_send(uint64_t sock, const void* data, size_t len);
[[nodiscard]] int sock_recv(uint64_t sock, void* buf, size_t len);
[[nodiscard]] int sock_recvfrom(uint64_t sock, os_ipaddr* from, void* buf, size_t len);
[[nodiscard]] int sock_sendto(uint64_t sock, const os_ipaddr* to, const void* data, size_t len);
