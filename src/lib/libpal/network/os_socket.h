// The thin socket layer under the network handles, servers, clients and the poller: creation by
// kind, protocol and family, socket pairs, options by control code, non-blocking connect, bind,
// listen and accept, the local and peer address, shutdown and close, stream and datagram
// transfer (plain and vectored), and the one-socket readiness wait. Every socket is non-blocking
// and close-on-exec from birth; callers build blocking transfers with time-outs from the wait.
// The layer keeps no state: a socket is a handle value the caller owns, and one reader and one
// writer may use a handle at the same time.
//
// A socket handle is the platform descriptor plus 1; 0 means no socket and is what every creating
// call gives on failure. Failing platform calls leave errno set for the caller. Log lines go
// under the tag "net"; soft checks log "expr[%s]: chk_assert failed" and give the failure value.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "libpal/network/os_ipaddr.h"

// Type word: the kind in bits 8 and up (0x100 stream, 0x200 datagram, 0x300 raw), the protocol in
// the low byte (1 TCP, 2 UDP, 3 ICMP or ICMPv6 by family).
inline constexpr int OS_SOCKET_TCP = 0x101;
inline constexpr int OS_SOCKET_UDP = 0x202;

// Control codes of os_socket_ctrl.
enum os_socket_ctrl_code : unsigned long {
  OS_SOCKET_CTRL_SET_BLOCK = 0,            // flag (low byte): non-zero blocking, 0 non-blocking
  OS_SOCKET_CTRL_GET_BLOCK = 1,            // uint8_t*: 1 when blocking
  OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE = 2,   // size (SO_RCVBUF)
  OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE = 3,   // uint64_t* (0 stored on failure)
  OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE = 4,   // size (SO_SNDBUF)
  OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE = 5,   // uint64_t* (0 stored on failure)
  OS_SOCKET_CTRL_SET_TCP_NODELAY = 6,      // flag
  OS_SOCKET_CTRL_GET_TCP_NODELAY = 7,      // uint8_t* (0 stored on failure)
  OS_SOCKET_CTRL_SET_KEEPALIVE_INTVL = 8,  // seconds
  OS_SOCKET_CTRL_SET_KEEPALIVE = 9,        // flag
  OS_SOCKET_CTRL_SET_NOSIGPIPE = 10,       // flag; no such option here, always fails
  OS_SOCKET_CTRL_SET_KEEPALIVE_IDLE = 11,  // seconds
  OS_SOCKET_CTRL_SET_KEEPALIVE_CNT = 12,   // count
  OS_SOCKET_CTRL_ADD_MEMBERSHIP = 13,      // const char*: IPv4 group as dotted text
  // seconds, on a listening TCP socket: a connection is handed to accept once its peer has sent
  // data, or once that long has passed without any (0: at once)
  OS_SOCKET_CTRL_SET_DEFER_ACCEPT = 14,
};

// Prepares the process for sockets: SIGPIPE is ignored, so writing to a closed connection fails
// with EPIPE instead of ending the process. 1, or 0 when the disposition cannot be set. Run once
// by the platform start before any thread writes to a socket.
[[nodiscard]] int os_socket_init_env();

// The platform protocol for the protocol byte of a type word and an os_ipaddr family; -1 for a
// byte outside the table. ICMP with a family other than 1, 2 and 3 is a hard check "0".
int os_socket_proto(int proto, int family);
// A new non-blocking socket of the type word (see above) and os_ipaddr family (2 IPv6, 3 local
// with protocol 0, any other value IPv4). Returns the handle, or 0.
[[nodiscard]] uint64_t os_socket_init(int type, int family);
// A connected non-blocking pair of local sockets of the type word's kind (protocol ignored); each
// slot of pair gets a handle. 1, or 0.
[[nodiscard]] int os_socket_pair(int type, uint64_t pair[2]);
// Sets or reads an option by control code; arg is the value or, for the GET codes, a pointer
// (and for ADD_MEMBERSHIP a text pointer) cast to an integer. 1 on success, 0 on failure; an
// unknown code logs "unknown socket ctrl: %lu" at error level.
[[nodiscard]] int os_socket_ctrl(uint64_t sock, unsigned long code, uint64_t arg);
// SO_REUSEADDR then SO_REUSEPORT, each failure logged at debug level.
void os_socket_reuse_addr_port(uint64_t sock);
// Binds to addr (an IPv6 socket is made IPv6-only first). 1, or 0.
[[nodiscard]] int os_socket_bind(uint64_t sock, const os_ipaddr* addr);
// 1, or 0.
[[nodiscard]] int os_socket_listen(uint64_t sock, int backlog);
// Accepts one pending connection as a non-blocking close-on-exec socket with TCP_NODELAY set;
// the peer goes to *peer when given. The new handle, or 0 when nothing is pending (errno EAGAIN)
// or the call fails.
[[nodiscard]] uint64_t os_socket_accept(uint64_t sock, os_ipaddr* peer);
// Starts or completes a connect: 1 connected (also when already connected), 0 in progress (wait
// for writability, then call again), -1 failed (errno kept).
[[nodiscard]] int os_socket_connect(uint64_t sock, const os_ipaddr* addr);
// The socket's own / its peer's address into *addr when given. 1, or 0.
[[nodiscard]] int os_socket_local(uint64_t sock, os_ipaddr* addr);
[[nodiscard]] int os_socket_peer(uint64_t sock, os_ipaddr* addr);
// Shuts the socket down: direction 0 receiving, 1 sending, anything else both. 1, or 0.
int os_socket_kill(uint64_t sock, int direction);
// Closes the socket. 1, or 0.
int os_socket_exit(uint64_t sock);

// Transfers. A non-negative platform result comes back unchanged (0 on a stream that was ready:
// the peer closed); "interrupted" and "try again" give 0; any other failure gives -1 with errno.
// One call moves at most INT_MAX bytes (longer lengths are cut, never turned negative), so the
// count always fits the result. A length of 0 gives 0 at once.
[[nodiscard]] int os_socket_recv(uint64_t sock, void* data, size_t len);
[[nodiscard]] int os_socket_send(uint64_t sock, const void* data, size_t len);
// Whether a stream socket has something to read, without taking it or waiting: 1 bytes wait,
// 0 nothing yet, -1 the peer has closed or reset the connection (or the call fails).
[[nodiscard]] int os_socket_pending(uint64_t sock);
// The first bytes waiting on a stream socket, copied into data (at most len) and left in place,
// without waiting: the count copied, 0 nothing yet, -1 the peer has closed or reset the
// connection with nothing waiting (or the call fails).
[[nodiscard]] int os_socket_peek(uint64_t sock, void* data, size_t len);
// The bytes waiting to be read on a stream socket, or -1.
[[nodiscard]] int64_t os_socket_queued(uint64_t sock);
// Whether the peer of a stream socket has ended its sending side (closed, or reset the
// connection), whatever bytes still wait: 1 ended, 0 not, -1 the call fails.
[[nodiscard]] int os_socket_peer_ended(uint64_t sock);
// Readiness for reading (the waits and pollers of this layer) is reported once at least bytes
// wait, or the peer has ended the connection, instead of at the first byte (SO_RCVLOWAT). A
// reader that takes whatever comes sets it back to 1. 1, or 0.
[[nodiscard]] int os_socket_wake_at(uint64_t sock, int bytes);
// Datagram receive; the sender goes to *from when given (emptied when the platform names none).
[[nodiscard]] int os_socket_urecv(uint64_t sock, os_ipaddr* from, void* data, size_t len);
// Datagram send to a set address.
[[nodiscard]] int os_socket_usend(uint64_t sock, const os_ipaddr* to, const void* data, size_t len);
// Vectored forms over size entries.
[[nodiscard]] int os_socket_recvv(uint64_t sock, const iovec* list, int size);
[[nodiscard]] int os_socket_sendv(uint64_t sock, const iovec* list, int size);
[[nodiscard]] int os_socket_urecvv(uint64_t sock, os_ipaddr* from, const iovec* list, int size);
[[nodiscard]] int os_socket_usendv(uint64_t sock, const os_ipaddr* to, const iovec* list, int size);

// Waits up to ms (negative: without limit; 0: looks once) for readability (flags bit 0) and/or
// writability (bit 1) of one socket. Returns the ready bits (1 readable, 2 writable), 0 on
// time-out or an interrupted wait, -1 on failure or a pending socket error (errno ECONNREFUSED
// for a refused connect). Any descriptor number works.
[[nodiscard]] int os_socket_wait_impl(uint64_t sock, int flags, int ms);
