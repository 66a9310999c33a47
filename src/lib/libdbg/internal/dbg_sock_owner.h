// Who owns the other end of a loopback TCP connection, as the OS layer's lookup tells it
// (libpal/network/os_socket_owner.h: the kernel's socket diagnostics, else its socket tables read
// twice; a socket no process holds names no owner). Both debug shell ends use it: the server to
// serve only root and its own user, the client to talk only to a shell of root or of its own user.
#pragma once

#include <cstdint>

#include "libpal/network/os_ipaddr.h"

// True for 127.0.0.0/8, ::1 and the IPv4-mapped form of 127.0.0.0/8.
bool dbg_addr_is_loopback(const os_ipaddr* a);

// The owner uid of the TCP socket of this host whose own end is `self` and whose remote end is
// `remote` (an IPv4 address and its IPv4-mapped IPv6 form count as the same):
//    0  a process holds it: *uid is its owner;
//    1  no process holds it: its owner has closed it (or it was never made whole), and it names
//       no owner;
//    2  an established connection that no process holds yet: it waits in its listener's queue
//       and names no owner until it is taken;
//   -1  there is no such socket, or neither the kernel nor its tables can be asked.
// *uid is written only for 0.
int dbg_tcp_socket_uid(const os_ipaddr* self, const os_ipaddr* remote, uint32_t* uid);
// The two sources of dbg_tcp_socket_uid, each alone, with its results: the kernel's answer for
// the one socket (-1 also when there is no socket diagnostics here), and its tables.
int dbg_tcp_socket_uid_query(const os_ipaddr* self, const os_ipaddr* remote, uint32_t* uid);
int dbg_tcp_socket_uid_tables(const os_ipaddr* self, const os_ipaddr* remote, uint32_t* uid);

// The owner of the far end of the connected TCP socket handle sock (the socket on this host
// whose own end is the connection's remote address and whose remote end is ours), with the
// results of dbg_tcp_socket_uid; when peer is not NULL and the handle's addresses can be read,
// the remote address goes to *peer.
int dbg_tcp_peer_uid(uint64_t sock, uint32_t* uid, os_ipaddr* peer);
