// The owner uid of a TCP socket from the kernel's socket tables.
#include "libdbg/internal/dbg_sock_owner.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "libpal/network/os_socket.h"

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

// Looks for the pair in one table: 1 found, 0 not there, -1 the table cannot be read.
int find_in(const char* table, const end_point& self, const end_point& remote, uint32_t* uid) {
  FILE* f = fopen(table, "re");
  if (f == nullptr) return -1;
  char line[512];
  int found = 0;
  // The heading line names the columns; each later line is
  // "sl: local rem st tx:rx tr:when retrnsmt uid timeout inode ...".
  if (fgets(line, sizeof(line), f) != nullptr) {
    while (found == 0 && fgets(line, sizeof(line), f) != nullptr) {
      char local[64], rem[64];
      unsigned st = 0, owner = 0;
      if (sscanf(line, " %*u: %63s %63s %x %*s %*s %*s %u", local, rem, &st, &owner) != 4) {
        continue;
      }
      end_point l{}, r{};
      if (!parse_end_point(local, &l) || !parse_end_point(rem, &r)) continue;
      if (same(l, self) && same(r, remote)) {
        *uid = owner;
        found = 1;
      }
    }
  }
  fclose(f);
  return found;
}

}  // namespace

bool dbg_addr_is_loopback(const os_ipaddr* a) {
  end_point e{};
  if (!to_end_point(a, &e)) return false;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (memcmp(e.a, kMapped, sizeof(kMapped)) == 0) return e.a[12] == 127;
  return memcmp(e.a, kOne, sizeof(kOne)) == 0;
}

int dbg_tcp_socket_uid(const os_ipaddr* self, const os_ipaddr* remote, uint32_t* uid) {
  end_point s{}, r{};
  if (uid == nullptr || !to_end_point(self, &s) || !to_end_point(remote, &r)) return -1;
  // An IPv4 connection is listed in the IPv4 table, or in the IPv6 one when the socket was made
  // for IPv6 and speaks to an IPv4-mapped address.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (find_in(table, s, r, uid) == 1) return 0;
  }
  return -1;
}

int dbg_tcp_peer_uid(uint64_t sock, uint32_t* uid, os_ipaddr* peer) {
  os_ipaddr mine{}, theirs{};
  if (os_socket_local(sock, &mine) == 0 || os_socket_peer(sock, &theirs) == 0) return -1;
  if (peer != nullptr) os_ipaddr_copy(peer, &theirs);
  return dbg_tcp_socket_uid(&theirs, &mine, uid);
}
