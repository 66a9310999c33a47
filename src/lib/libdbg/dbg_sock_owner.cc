// The owner uid of a TCP socket, as the OS layer's lookup gives it (libpal/network/
// os_socket_owner.h): the debug shells' names for it.
#include "libdbg/internal/dbg_sock_owner.h"

#include "libpal/network/os_socket_owner.h"

bool dbg_addr_is_loopback(const os_ipaddr* a) { return os_ipaddr_is_loopback_net(a); }

int dbg_tcp_socket_uid_query(const os_ipaddr* self, const os_ipaddr* remote, uint32_t* uid) {
  return os_tcp_socket_uid_query(self, remote, uid);
}

int dbg_tcp_socket_uid_tables(const os_ipaddr* self, const os_ipaddr* remote, uint32_t* uid) {
  return os_tcp_socket_uid_tables(self, remote, uid);
}

int dbg_tcp_socket_uid(const os_ipaddr* self, const os_ipaddr* remote, uint32_t* uid) {
  return os_tcp_socket_uid(self, remote, uid);
}

int dbg_tcp_peer_uid(uint64_t sock, uint32_t* uid, os_ipaddr* peer) {
  return os_tcp_peer_uid(sock, uid, peer);
}
