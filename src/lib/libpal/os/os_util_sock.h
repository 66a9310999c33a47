// Full sends and receives on socket handles, the readiness wait they use, and the connected UDP
// socket of the network log sinks. A socket handle is the descriptor plus one; 0 is no socket.
#pragma once

#include <cstddef>
#include <cstdint>

// os_socket_wait_impl of the socket layer (libpal/network/os_socket.h): waits up to ms (-1
// without limit, 0 looks once) for readability (events bit 0) and/or writability (bit 1).
// Returns the ready bits (1 readable, 2 writable), 0 on time-out or an interrupted wait, -1 on
// failure or a pending socket error (errno ECONNREFUSED for a refused connection). A handle of 0
// fails the soft check "sock".
int os_socket_wait(uint64_t sock, int events, int ms);
// Moves exactly len bytes, waiting without limit whenever nothing can move now. 1 when the whole
// length moved; 0 when the peer closed first or an error occurred.
int os_socket_recv_all(uint64_t sock, void* buf, size_t len);
int os_socket_send_all(uint64_t sock, const void* buf, size_t len);
// A close-on-exec datagram socket connected to the first address host and port resolve to; the
// handle, or 0 ("failed to resolve name %s port %s error: " logged at warning level when the name
// does not resolve).
uint64_t os_udp_open(const char* host, int port);
// os_udp_open without the log line, for callers that must not call into the logger (the network
// log sinks). *unresolved (when given) tells whether a failure was the name not resolving.
uint64_t os_udp_open_quiet(const char* host, int port, bool* unresolved = nullptr);
// Closes the socket of os_udp_open (0 is ignored).
void os_udp_close(uint64_t sock);
// Sends one datagram; the bytes sent, or -1.
int os_udp_send(uint64_t sock, const void* data, size_t len);
