// Test helper: the kernel's socket tables as a test writes them itself, under a fixture root of
// the OS layer (os_sysinfo_set_roots): the heading, one socket's line in the form the kernel
// prints, and the root set for the life of an object.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "libpal/network/os_ipaddr.h"
#include "libpal/os/os_sysinfo.h"

namespace qv_test {

inline constexpr char kSocketTableHeading[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// An address as the tables print it: each 32-bit word of its bytes as they lie in memory, as a
// number of this machine's byte order; then the port.
inline std::string socket_table_addr(const os_ipaddr& a) {
  const uint8_t* bytes = os_ipaddr_family(&a) == OS_FAMILY_IPV4
                             ? reinterpret_cast<const uint8_t*>(&a.u.v4.addr)
                             : a.u.v6.addr;
  const size_t words = os_ipaddr_family(&a) == OS_FAMILY_IPV4 ? 1 : 4;
  std::string out;
  char hex[16];
  for (size_t w = 0; w < words; ++w) {
    uint32_t v = 0;
    memcpy(&v, bytes + 4 * w, 4);
    snprintf(hex, sizeof(hex), "%08X", v);
    out += hex;
  }
  snprintf(hex, sizeof(hex), ":%04X", static_cast<unsigned>(os_ipaddr_port(&a)));
  return out + hex;
}

// One line of a table for the socket whose own end is self and whose far end is remote.
inline std::string socket_table_line(int sl, const os_ipaddr& self, const os_ipaddr& remote,
                                     unsigned state, unsigned uid, unsigned long inode) {
  char line[256];
  snprintf(line, sizeof(line),
           "%4d: %s %s %02X 00000000:00000000 00:00000000 00000000 %5u        0 %lu 1 "
           "0000000000000000 20 4 30 10 -1\n",
           sl, socket_table_addr(self).c_str(), socket_table_addr(remote).c_str(), state, uid,
           inode);
  return line;
}

// The fixture root of the OS layer's "/proc" for the object's life ("net/tcp" and "net/tcp6"
// under it are the tables).
struct proc_root {
  explicit proc_root(std::string dir) : root(std::move(dir)) {
    os_sysinfo_set_roots(root.c_str(), nullptr);
  }
  ~proc_root() { os_sysinfo_set_roots(nullptr, nullptr); }
  proc_root(const proc_root&) = delete;
  proc_root& operator=(const proc_root&) = delete;
  std::string root;
};

}  // namespace qv_test
