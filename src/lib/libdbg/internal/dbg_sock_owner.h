// Who owns the other end of a loopback TCP connection: the kernel knows every TCP socket of this
// network namespace with its address pair and the uid of the user that made it. It is asked for
// the one socket (the socket-diagnostics netlink query by the exact address pair, as "ss" makes
// it); where that query has no answer (no socket diagnostics), its tables /proc/net/tcp and
// /proc/net/tcp6 are read, as "ss -tne" shows them. A socket whose owner has closed it may live
// on in a small record that keeps no owner (listed for uid 0): it is told apart, never taken for
// root's. Both debug shell ends use it: the server to
// serve only root and its own user, the client to talk only to a shell of root or of its own
// user.
#pragma once

#include <cstdint>

#include "libpal/network/os_ipaddr.h"

// True for 127.0.0.0/8, ::1 and the IPv4-mapped form of 127.0.0.0/8.
bool dbg_addr_is_loopback(const os_ipaddr* a);

// The owner uid of the TCP socket of this host whose own end is `self` and whose remote end is
// `remote` (an IPv4 address and its IPv4-mapped IPv6 form count as the same). 0 with *uid set;
// 1 when the socket is there but its owner has closed it and is no longer known (*uid
// untouched); -1 when there is no such socket or neither the kernel nor its tables can be asked.
int dbg_tcp_socket_uid(const os_ipaddr* self, const os_ipaddr* remote, uint32_t* uid);

// The owner of the far end of the connected TCP socket handle sock (the socket on this host
// whose own end is the connection's remote address and whose remote end is ours): 0 with *uid
// set and, when peer is not NULL, the remote address in *peer; 1 when its owner has closed it and
// is no longer known; -1 when it is not on this host or cannot be found.
int dbg_tcp_peer_uid(uint64_t sock, uint32_t* uid, os_ipaddr* peer);
