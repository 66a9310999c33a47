// The owner uid of a TCP socket: the kernel's answer for that one socket, else its socket
// tables; and whether an address is one of this machine's own.
#include "libpal/network/os_socket_owner.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "libpal/env/clock.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/os_sysinfo.h"

namespace {

// An address in one form for comparing: 16 bytes (IPv4 as its IPv4-mapped IPv6 form) and the
// port.
struct end_point {
  uint8_t a[16];
  unsigned port;
};

bool to_end_point(const os_ipaddr* in, end_point* out) {
  if (in == nullptr || os_ipaddr_is_empty(in)) return false;
  memset(out->a, 0, sizeof(out->a));
  out->port = static_cast<unsigned>(os_ipaddr_port(in));
  switch (os_ipaddr_family(in)) {
    case OS_FAMILY_IPV4:
      out->a[10] = 0xff;
      out->a[11] = 0xff;
      memcpy(out->a + 12, &in->u.v4.addr, 4);
      return true;
    case OS_FAMILY_IPV6:
      memcpy(out->a, in->u.v6.addr, 16);
      return true;
    default:
      return false;
  }
}

// One "ADDR:PORT" field of a table line. The address is printed as 32-bit words of the bytes as
// they lie in memory, each as a number of this machine's byte order: storing each word back in
// this machine's order gives the bytes again, whatever the order.
bool parse_end_point(const char* text, end_point* out) {
  const char* colon = strchr(text, ':');
  if (colon == nullptr) return false;
  const size_t hex = static_cast<size_t>(colon - text);
  if (hex != 8 && hex != 32) return false;
  uint8_t raw[16];
  for (size_t w = 0; w < hex / 8; ++w) {
    char word[9];
    memcpy(word, text + 8 * w, 8);
    word[8] = '\0';
    char* end = nullptr;
    const auto v = static_cast<uint32_t>(strtoul(word, &end, 16));
    if (end != word + 8) return false;
    memcpy(raw + 4 * w, &v, 4);
  }
  memset(out->a, 0, sizeof(out->a));
  if (hex == 8) {
    out->a[10] = 0xff;
    out->a[11] = 0xff;
    memcpy(out->a + 12, raw, 4);
  } else {
    memcpy(out->a, raw, 16);
  }
  char* end = nullptr;
  out->port = static_cast<unsigned>(strtoul(colon + 1, &end, 16));
  return end != colon + 1;
}

bool same(const end_point& x, const end_point& y) {
  return x.port == y.port && memcmp(x.a, y.a, sizeof(x.a)) == 0;
}

// TCP_ESTABLISHED in the kernel's numbering of states.
constexpr unsigned kEstablished = 1;

// What a socket the kernel lists says of its owner (the results of os_tcp_socket_uid). Only a
// socket a process holds has an inode, and only such a socket names its owner: the uid listed for
// any other is no one's, and kernels fill it differently (the uid of the user that made it, or 0,
// root's, for every socket no process holds), so it is never read. Without an inode, an
// established connection waits in its listener's queue; a socket in any other state has been
// closed by its owner (whichever closing state it is in, FIN_WAIT1 and CLOSING with bytes still
// unsent, LAST_ACK, FIN_WAIT2, TIME_WAIT) or was never made whole (SYN_RECV).
int holder(unsigned state, uint64_t inode) {
  if (inode != 0) return 0;
  return state == kEstablished ? 2 : 1;
}

// What one reading of a table lists for the pair.
struct table_line {
  unsigned state;
  uint32_t uid;
  uint64_t inode;
};

// Reads one table line by line, calling each(local, remote, line) for each socket it lists
// until each returns false. false when the table cannot be read.
template <typename Each>
bool read_table(const char* table, Each each) {
  FILE* f = fopen(os_sysinfo_proc_path(table), "re");
  if (f == nullptr) return false;
  char line[512];
  // The heading line names the columns; each later line is
  // "sl: local rem st tx:rx tr:when retrnsmt uid timeout inode ...".
  if (fgets(line, sizeof(line), f) != nullptr) {
    bool more = true;
    while (more && fgets(line, sizeof(line), f) != nullptr) {
      char local[64], rem[64];
      unsigned st = 0, owner = 0;
      unsigned long inode = 0;
      if (sscanf(line, " %*u: %63s %63s %x %*s %*s %*s %u %*d %lu", local, rem, &st, &owner,
                 &inode) != 5) {
        continue;
      }
      end_point l{}, r{};
      if (!parse_end_point(local, &l) || !parse_end_point(rem, &r)) continue;
      more = each(l, r, table_line{st, owner, inode});
    }
  }
  fclose(f);
  return true;
}

// Reads one table and looks for the pair's line: 1 with *out filled, 0 when the pair is not
// listed, -1 when the table cannot be read.
int read_line(const char* table, const end_point& self, const end_point& remote, table_line* out) {
  int found = 0;
  const bool read = read_table(table, [&](const end_point& l, const end_point& r,
                                          const table_line& t) {
    if (!same(l, self) || !same(r, remote)) return true;
    *out = t;
    found = 1;
    return false;
  });
  return read ? found : -1;
}

// Judges a held socket's first reading by a later one (NULL: none lists the pair): the result of
// holder, 0 with *uid set or 1.
//
// The kernel prints a line field by field from the live socket: its inode, then its uid. Some
// kernels answer the uid of a socket no file holds with 0, root's, so a socket its owner closes
// between the two is listed with the inode it had and root as its owner. Its later readings can
// no longer list that inode (a socket never gets a file back once closed), so a first reading's
// uid counts only when a later reading still lists the same inode: the socket was then held when
// its uid was read. Otherwise the socket is taken as closed by its owner.
int held_through(const table_line& first, const table_line* again, uint32_t* uid) {
  if (again == nullptr || again->inode != first.inode) return 1;
  *uid = first.uid;
  return 0;
}

// A table is read in pieces, each piece resuming at its place in a hash chain of the kernel's; a
// socket of that chain gone between two pieces moves that place on by one, and one reading then
// passes over a line that is there all along. Another connection's close can so hide a held
// socket from one reading, never from readings one after the other: a pair a reading does not
// list is looked for again, up to kReadings readings, before it is taken as not there.
constexpr int kReadings = 3;

// Reads the table again while it does not list the pair, up to kReadings readings: as read_line.
int read_line_again(const char* table, const end_point& self, const end_point& remote,
                    table_line* out) {
  int found = 0;
  for (int i = 0; i < kReadings && found == 0; ++i) found = read_line(table, self, remote, out);
  return found;
}

// The pair's owner from the line a first reading of the table lists for it (the results of
// holder, *uid set for 0): a held socket's uid is judged by a later reading (held_through).
int judge(const char* table, const end_point& self, const end_point& remote,
          const table_line& first, uint32_t* uid) {
  const int found = holder(first.state, first.inode);
  if (found != 0) return found;
  table_line again{};
  return held_through(first, read_line_again(table, self, remote, &again) == 1 ? &again : nullptr,
                      uid);
}

bool mapped(const end_point& e) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(e.a, kMapped, sizeof(kMapped)) == 0;
}

// An end point in the form of a socket-diagnostics identity: an IPv4 address in the first word.
void to_diag(const end_point& e, bool v4, __be16* port, __be32 addr[4]) {
  *port = htons(static_cast<uint16_t>(e.port));
  memset(addr, 0, 16);
  memcpy(addr, v4 ? e.a + 12 : e.a, v4 ? 4 : 16);
}

// Whether the kernel's socket diagnostics have found a TCP socket in this process: from then
// on an answer that names no socket means there is none, and not that TCP has no diagnostics
// here (the kernel answers both with ENOENT).
std::atomic<bool> g_diag_found{false};

// Asks the kernel for the one TCP socket whose own end is self and whose remote end is remote
// (the socket-diagnostics netlink query by the exact address pair, as "ss" makes it): a lookup of
// that socket, which no other connection coming or going meanwhile can hide, as it can hide a
// line of the tables read in pieces. The result of holder for it (*uid set for 0), -2 when the
// kernel answered that there is no such socket (or no diagnostics for TCP), or -1 for no answer.
// Sockets made ahead for the kernel's diagnostics queries (os_tcp_owner_reserve): a query takes
// one and gives it back, so that a listener's accepting threads ask at every accept without
// making a socket, and the process holds the same descriptors before its first connection and
// after. A query that finds none free makes one for itself alone. Taking and giving back
// allocate nothing: the list has room for every socket reserved.
struct diag_reserve {
  qv::mutex mu;
  std::vector<int> free GUARDED_BY(mu);
  int reserved GUARDED_BY(mu) = 0;
};

diag_reserve& reserve() {
  // Made in place, never destroyed: an accepting thread may still ask at exit.
  alignas(diag_reserve) static unsigned char room[sizeof(diag_reserve)];
  static auto* r = new (room) diag_reserve();
  return *r;
}

// The queries' sequence numbers: an answer is told from a late answer to an earlier query on the
// same socket by its number.
std::atomic<uint32_t> g_diag_seq{0};

int make_diag() {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  const timeval tv{1, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// A socket of the reserve for one query, or one of its own; back to the reserve at its end
// while the reserve wants it, else closed.
class diag_lease {
 public:
  diag_lease() {
    diag_reserve& r = reserve();
    {
      const qv::lock g(r.mu);
      if (!r.free.empty()) {
        fd_ = r.free.back();
        r.free.pop_back();
      }
    }
    if (fd_ < 0) fd_ = make_diag();
  }
  ~diag_lease() {
    if (fd_ < 0) return;
    diag_reserve& r = reserve();
    {
      const qv::lock g(r.mu);
      if (static_cast<int>(r.free.size()) < r.reserved && r.free.size() < r.free.capacity()) {
        r.free.push_back(fd_);
        return;
      }
    }
    close(fd_);
  }
  diag_lease(const diag_lease&) = delete;
  diag_lease& operator=(const diag_lease&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

int ask_kernel(const end_point& self, const end_point& remote, uint32_t* uid) {
  const diag_lease lease;
  const int nl = lease.fd();
  if (nl < 0) return -1;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } q{};
  const bool v4 = mapped(self) && mapped(remote);
  q.head.nlmsg_len = sizeof(q);
  q.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  q.head.nlmsg_flags = NLM_F_REQUEST;
  q.head.nlmsg_seq = g_diag_seq.fetch_add(1, std::memory_order_relaxed) + 1;
  q.req.sdiag_family = v4 ? AF_INET : AF_INET6;
  q.req.sdiag_protocol = IPPROTO_TCP;
  q.req.idiag_states = ~0u;
  to_diag(self, v4, &q.req.id.idiag_sport, q.req.id.idiag_src);
  to_diag(remote, v4, &q.req.id.idiag_dport, q.req.id.idiag_dst);
  q.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  q.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(nl, &q, sizeof(q), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
      static_cast<ssize_t>(sizeof(q))) {
    return -1;
  }
  // The answer to this query: an earlier query's that came after its wait ended is passed over.
  for (;;) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = -1;
    do {
      n = recv(nl, buf, sizeof(buf), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return -1;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != q.head.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
          static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT) {
        return -2;  // no such socket, or no diagnostics for TCP
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return -1;  // another error
      }
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The answer is the socket asked for, not a listener the lookup fell back to.
      if (m->id.idiag_sport != q.req.id.idiag_sport || m->id.idiag_dport != q.req.id.idiag_dport ||
          memcmp(m->id.idiag_src, q.req.id.idiag_src, 16) != 0 ||
          memcmp(m->id.idiag_dst, q.req.id.idiag_dst, 16) != 0) {
        return -1;
      }
      g_diag_found.store(true, std::memory_order_relaxed);
      const int found = holder(m->idiag_state, m->idiag_inode);
      if (found == 0) *uid = m->idiag_uid;
      return found;
    }
  }
}

}  // namespace

void os_tcp_owner_reserve(int n) {
  diag_reserve& r = reserve();
  const qv::lock g(r.mu);
  // Room for every socket reserved first: giving one back then allocates nothing (without the
  // room, queries make sockets of their own).
  const auto room = static_cast<size_t>(r.reserved + n);
  std::vector<int> grown;
  if (pl_border_void([&] { grown.reserve(room); })) {
    grown.insert(grown.end(), r.free.begin(), r.free.end());  // within its room
    r.free.swap(grown);
  }
  r.reserved += n;
  for (int i = 0; i < n && r.free.size() < r.free.capacity(); i++) {
    const int fd = make_diag();
    if (fd < 0) break;
    r.free.push_back(fd);
  }
}

void os_tcp_owner_unreserve(int n) {
  diag_reserve& r = reserve();
  const qv::lock g(r.mu);
  r.reserved = std::max(0, r.reserved - n);
  while (static_cast<int>(r.free.size()) > r.reserved) {
    close(r.free.back());
    r.free.pop_back();
  }
}

bool os_ipaddr_is_loopback_net(const os_ipaddr* a) {
  end_point e{};
  if (!to_end_point(a, &e)) return false;
  static constexpr uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (mapped(e)) return e.a[12] == 127;
  return memcmp(e.a, kOne, sizeof(kOne)) == 0;
}

int os_tcp_socket_uid_query(const os_ipaddr* self, const os_ipaddr* remote, uint32_t* uid) {
  end_point s{}, r{};
  if (uid == nullptr || !to_end_point(self, &s) || !to_end_point(remote, &r)) return -1;
  return std::max(ask_kernel(s, r, uid), -1);
}

int os_tcp_socket_uid_tables(const os_ipaddr* self, const os_ipaddr* remote, uint32_t* uid) {
  end_point s{}, r{};
  if (uid == nullptr || !to_end_point(self, &s) || !to_end_point(remote, &r)) return -1;
  // An IPv4 connection is listed in the IPv4 table, or in the IPv6 one when the socket was made
  // for IPv6 and speaks to an IPv4-mapped address.
  for (int i = 0; i < kReadings; ++i) {
    bool read = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      table_line first{};
      const int listed = read_line(table, s, r, &first);
      read |= listed >= 0;
      if (listed == 1) return judge(table, s, r, first, uid);
    }
    if (!read) break;
  }
  return -1;
}

int os_tcp_socket_uid(const os_ipaddr* self, const os_ipaddr* remote, uint32_t* uid) {
  const int asked = os_tcp_socket_uid_query(self, remote, uid);
  return asked >= 0 ? asked : os_tcp_socket_uid_tables(self, remote, uid);
}

int os_tcp_peer_uid(uint64_t sock, uint32_t* uid, os_ipaddr* peer) {
  os_ipaddr mine{}, theirs{};
  if (os_socket_local(sock, &mine) == 0 || os_socket_peer(sock, &theirs) == 0) return -1;
  if (peer != nullptr) os_ipaddr_copy(peer, &theirs);
  return os_tcp_socket_uid(&theirs, &mine, uid);
}

int os_tcp_connecting_uid(uint64_t sock, const os_ipaddr* peer, uint32_t* uid) {
  os_ipaddr mine{};
  end_point s{}, r{};
  if (uid == nullptr || os_socket_local(sock, &mine) == 0 || !to_end_point(peer, &s) ||
      !to_end_point(&mine, &r)) {
    return -1;
  }
  const int asked = ask_kernel(s, r, uid);
  if (asked >= 0) return asked;
  // Where the diagnostics work, one they do not find names no owner: the tables would not
  // either (a socket closed meanwhile), and reading them costs a pass over every socket.
  if (asked == -2 && g_diag_found.load(std::memory_order_relaxed)) return -1;
  // Without them, a reading of the tables names the owners of many accepts at once.
  return OS_TCP_OWNER_TABLES;
}

// ---- One reading of the tables ----

namespace {

struct listed_socket {
  end_point self, remote;
  table_line line;
};

bool key_less(const end_point& a1, const end_point& a2, const end_point& b1,
              const end_point& b2) {
  if (const int c = memcmp(a1.a, b1.a, sizeof a1.a); c != 0) return c < 0;
  if (a1.port != b1.port) return a1.port < b1.port;
  if (const int c = memcmp(a2.a, b2.a, sizeof a2.a); c != 0) return c < 0;
  return a2.port < b2.port;
}

bool listed_less(const listed_socket& x, const listed_socket& y) {
  return key_less(x.self, x.remote, y.self, y.remote);
}

// Every socket both tables list, sorted by its address pair. false when neither can be read.
bool read_all(std::vector<listed_socket>* out) {
  bool any = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    any |= read_table(table, [&](const end_point& l, const end_point& r, const table_line& t) {
      out->push_back({l, r, t});
      return true;
    });
  }
  std::sort(out->begin(), out->end(), listed_less);
  return any;
}

const table_line* find_listed(const std::vector<listed_socket>& v, const end_point& self,
                              const end_point& remote) {
  const listed_socket key{self, remote, {}};
  const auto it = std::lower_bound(v.begin(), v.end(), key, listed_less);
  if (it == v.end() || !same(it->self, self) || !same(it->remote, remote)) return nullptr;
  return &it->line;
}

}  // namespace

// kReadings passes over every table, one after the other: a socket is taken from the first of
// the passes before the last that lists it (one pass may pass over it), and an owner read there
// counts when a later pass still lists its socket with the same inode (see held_through).
struct os_tcp_owners {
  uint64_t read_ms = 0;
  std::vector<listed_socket> passes[kReadings];
};

os_tcp_owners* os_tcp_owners_read() {
  return pl_border(static_cast<os_tcp_owners*>(nullptr), [] {
    auto o = std::make_unique<os_tcp_owners>();
    o->read_ms = os_clock_ms();
    for (std::vector<listed_socket>& pass : o->passes) {
      if (!read_all(&pass)) return static_cast<os_tcp_owners*>(nullptr);
    }
    return o.release();
  });
}

void os_tcp_owners_free(os_tcp_owners* o) { delete o; }

uint64_t os_tcp_owners_read_ms(const os_tcp_owners* o) { return o->read_ms; }

int os_tcp_owners_find(const os_tcp_owners* o, const os_ipaddr* self, const os_ipaddr* remote,
                       uint32_t* uid) {
  end_point s{}, r{};
  if (o == nullptr || uid == nullptr || !to_end_point(self, &s) || !to_end_point(remote, &r)) {
    return -1;
  }
  const table_line* first = nullptr;
  int at = 0;
  while (first == nullptr && at + 1 < kReadings) first = find_listed(o->passes[at++], s, r);
  if (first == nullptr) return -1;
  const int found = holder(first->state, first->inode);
  if (found != 0) return found;
  const table_line* again = nullptr;
  while (again == nullptr && at < kReadings) again = find_listed(o->passes[at++], s, r);
  return held_through(*first, again, uid);
}

int os_tcp_owners_connecting(const os_tcp_owners* o, uint64_t sock, const os_ipaddr* peer,
                             uint32_t* uid) {
  os_ipaddr mine{};
  if (os_socket_local(sock, &mine) == 0) return -1;
  return os_tcp_owners_find(o, peer, &mine, uid);
}

namespace {

// This machine's own addresses (those of its interfaces), read again once they are a second
// old: an address added meanwhile counts as another machine's until then.
struct own_addresses {
  qv::shared_mutex mu;
  std::vector<end_point> addrs GUARDED_BY(mu);
  uint64_t read_ms GUARDED_BY(mu) = 0;
};

own_addresses& own() {
  // Never destroyed: an accepting thread may still ask at exit.
  static auto* o = new own_addresses();
  return *o;
}

constexpr uint64_t kOwnFreshMs = 1000;

// The interfaces' addresses, port 0. Empty when the kernel does not answer.
std::vector<end_point> read_own() {
  std::vector<end_point> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  (void)pl_border_void([&] {
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr) continue;
      end_point e{};
      if (i->ifa_addr->sa_family == AF_INET) {
        e.a[10] = e.a[11] = 0xff;
        memcpy(e.a + 12, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        memcpy(e.a, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      } else {
        continue;
      }
      out.push_back(e);
    }
  });
  freeifaddrs(list);
  return out;
}

bool listed(const std::vector<end_point>& addrs, const end_point& e) {
  for (const end_point& a : addrs) {
    if (memcmp(a.a, e.a, sizeof e.a) == 0) return true;
  }
  return false;
}

// Whether e is listed among the machine's addresses, read again when a second old.
bool is_own(const end_point& e) {
  own_addresses& o = own();
  const uint64_t now = os_clock_ms();
  {
    const qv::read_lock g(o.mu);
    if (o.read_ms != 0 && now - o.read_ms < kOwnFreshMs) return listed(o.addrs, e);
  }
  std::vector<end_point> fresh = read_own();
  const qv::write_lock g(o.mu);
  if (o.read_ms == 0 || now - o.read_ms >= kOwnFreshMs) {
    o.addrs.swap(fresh);
    o.read_ms = now;
  }
  return listed(o.addrs, e);
}

}  // namespace

bool os_ipaddr_is_own(const os_ipaddr* a) {
  end_point e{};
  if (!to_end_point(a, &e)) return false;
  if (os_ipaddr_is_loopback_net(a)) return true;
  return pl_border(false, [&] { return is_own(e); });
}
