// Owners of sockets, in both senses. qv::unique_sock owns a socket handle (the descriptor plus
// one; 0 holds nothing): it shuts the socket down in both directions and closes it at the end of
// its scope, as the connection's own close does, so an accept, a connect or a listener with
// several ways out releases its socket on each.
//
// The functions below it tell who owns the other end of a TCP connection made on this machine:
// the kernel knows every TCP socket of this network namespace with its address pair and the uid
// of the user that made it. It is asked for the one socket (the socket-diagnostics netlink query
// by the exact address pair, as "ss" makes it); where that query has no answer (no socket
// diagnostics), its tables /proc/net/tcp and /proc/net/tcp6 are read, as "ss -tne" shows them.
// Only a socket a process holds (listed with an inode) names its owner; as the kernel prints a
// table's line field by field, the inode before the uid, an owner read from a table counts only
// when a later reading still lists the socket with the same inode. A table is read in pieces, and
// one reading can pass over a socket while others come and go: a pair one reading leaves out is
// looked for in the next, up to three readings. The uid listed for a socket no process holds is
// no one's, and kernels fill it differently: the uid of the user that made it, or 0 for every
// such socket, whatever its state. So no answer here ever depends on that uid:
// a socket its owner has closed, in whichever state it closes, is told apart from root's, and so
// is a connection its listener has yet to take. The debug shells serve only root and their own
// user by it, and the service counts a connection from the machine itself by its local account.
#pragma once

#include <cstdint>
#include <utility>

#include "libpal/network/os_ipaddr.h"
#include "libpal/network/os_socket.h"

namespace qv {

class unique_sock {
 public:
  unique_sock() noexcept = default;
  explicit unique_sock(uint64_t sock) noexcept : sock_(sock) {}
  unique_sock(unique_sock&& o) noexcept : sock_(o.release()) {}
  unique_sock& operator=(unique_sock&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  unique_sock(const unique_sock&) = delete;
  unique_sock& operator=(const unique_sock&) = delete;
  ~unique_sock() { reset(); }

  uint64_t get() const noexcept { return sock_; }
  explicit operator bool() const noexcept { return sock_ != 0; }
  // Gives the socket up without closing it (to a handle or a record that owns it from now on).
  uint64_t release() noexcept { return std::exchange(sock_, 0); }
  // Shuts down and closes what is held, then takes sock.
  void reset(uint64_t sock = 0) noexcept {
    if (sock_ != 0 && sock_ != sock) {
      (void)os_socket_kill(sock_, 2);
      (void)os_socket_exit(sock_);
    }
    sock_ = sock;
  }

 private:
  uint64_t sock_ = 0;
};

}  // namespace qv

// True for 127.0.0.0/8, ::1 and the IPv4-mapped form of 127.0.0.0/8.
bool os_ipaddr_is_loopback_net(const os_ipaddr* a);
// True when a is one of this machine's own addresses: the loopback network, or an address of one
// of its interfaces (read again once a second old, so an address added meanwhile counts from
// then). Any thread.
bool os_ipaddr_is_own(const os_ipaddr* a);

// The owner uid of the TCP socket of this host whose own end is `self` and whose remote end is
// `remote` (an IPv4 address and its IPv4-mapped IPv6 form count as the same):
//    0  a process holds it: *uid is its owner;
//    1  no process holds it: its owner has closed it (or it was never made whole), and it names
//       no owner;
//    2  an established connection that no process holds yet: it waits in its listener's queue
//       and names no owner until it is taken;
//   -1  there is no such socket, or neither the kernel nor its tables can be asked.
// *uid is written only for 0.
int os_tcp_socket_uid(const os_ipaddr* self, const os_ipaddr* remote, uint32_t* uid);
// The two sources of os_tcp_socket_uid, each alone, with its results: the kernel's answer for
// the one socket (-1 also when there is no socket diagnostics here), and its tables.
int os_tcp_socket_uid_query(const os_ipaddr* self, const os_ipaddr* remote, uint32_t* uid);
int os_tcp_socket_uid_tables(const os_ipaddr* self, const os_ipaddr* remote, uint32_t* uid);
// The owner of the far end of the connected TCP socket handle sock (the socket on this host
// whose own end is the connection's remote address and whose remote end is ours), with the
// results of os_tcp_socket_uid; when peer is not NULL and the handle's addresses can be read,
// the remote address goes to *peer.
int os_tcp_peer_uid(uint64_t sock, uint32_t* uid, os_ipaddr* peer);
// The owner of the connecting socket of a connection this host accepted (sock: the accepted
// end, peer: its remote address as the accept gave it), with the results of os_tcp_socket_uid,
// for a listener's accepts as fast as a flood makes them: where the kernel's diagnostics have
// found sockets before, one they do not find now names no owner (-1) without a read of the
// tables, which costs a pass over every socket of the host. Where they cannot be asked (a kernel
// without them, an emulator that passes no such socket) it answers OS_TCP_OWNER_TABLES: the
// owner is in a reading of the tables made after the accept (os_tcp_owners_connecting), one of
// which names the owners of every accept that waits for it.
inline constexpr int OS_TCP_OWNER_TABLES = 3;
int os_tcp_connecting_uid(uint64_t sock, const os_ipaddr* peer, uint32_t* uid);

// One reading of the socket tables, both families: the owner of every TCP socket they list, as
// os_tcp_socket_uid_tables finds one (each table read in three passes, one after the other: a
// socket is taken from the first of the first two passes that lists it, and an owner counts when
// a later pass still lists its socket with the same inode). A reading costs three passes over
// every socket of the host, however many lookups it answers.
struct os_tcp_owners;
// A reading begun now; NULL when no table can be read, or without memory. Freed with
// os_tcp_owners_free (NULL is ignored).
os_tcp_owners* os_tcp_owners_read();
void os_tcp_owners_free(os_tcp_owners* o);
// The monotonic ms at which the reading began: it lists every socket made before then that was
// still there.
uint64_t os_tcp_owners_read_ms(const os_tcp_owners* o);
// The owner of the socket whose own end is self and whose remote end is remote, with the results
// of os_tcp_socket_uid (-1: the reading does not list it).
int os_tcp_owners_find(const os_tcp_owners* o, const os_ipaddr* self, const os_ipaddr* remote,
                       uint32_t* uid);
// The same for the connecting socket of an accepted connection, as os_tcp_connecting_uid.
int os_tcp_owners_connecting(const os_tcp_owners* o, uint64_t sock, const os_ipaddr* peer,
                             uint32_t* uid);
// Makes n sockets for the kernel's diagnostics queries ahead, kept for the queries of any thread
// (one a query; a query that finds none free makes one for itself alone), and gives n back. A
// listener that asks at every accept reserves one for each of its accepting threads at its start
// and gives them back at its stop, so that the process holds the same descriptors before its
// first connection and after.
void os_tcp_owner_reserve(int n);
void os_tcp_owner_unreserve(int n);
