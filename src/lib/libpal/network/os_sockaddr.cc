// Conversion between the address value and the platform's socket address, and host-name
// resolution through the C library's thread-safe resolver calls.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "libpal/network/os_ipaddr.h"
#include "libpal/basic/pl_check.h"
#include "libpal/string/str_safe.h"

namespace {

bool scope_counts(const os_ipv6& v6) {
  return os_ipv6_is_linklocal(&v6) || os_ipv6_is_mc_linklocal(&v6);
}

struct addrinfo_free {
  void operator()(addrinfo* ai) const noexcept { freeaddrinfo(ai); }
};

}  // namespace

socklen_t os_sockaddr_load(os_sockaddr* saddr, const os_ipaddr* ipaddr) {
  PL_CHK_ASSERT("net", saddr && ipaddr, 0);
  memset(saddr, 0, sizeof(*saddr));
  const bool wildcard = os_ipaddr_ip_is_any(ipaddr);
  switch (os_ipaddr_family(ipaddr)) {
    case OS_FAMILY_IPV6: {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(saddr);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(ipaddr->port);
      if (!wildcard) {
        memcpy(&s6->sin6_addr, ipaddr->u.v6.addr, 16);
        if (scope_counts(ipaddr->u.v6)) s6->sin6_scope_id = ipaddr->u.v6.scope_id;
      }
      return sizeof(sockaddr_in6);
    }
    case OS_FAMILY_UNIX: {
      auto* addru = reinterpret_cast<sockaddr_un*>(saddr);
      addru->sun_family = AF_UNIX;
      const size_t n = strnlen(ipaddr->u.un.path, sizeof(ipaddr->u.un.path));
      if (ipaddr->u.un.abstract == 0) {
        PL_CHK_ASSERT("net", n < sizeof(addru->sun_path), 0);
        memcpy(addru->sun_path, ipaddr->u.un.path, n);
      } else {
        // The abstract name follows a zero byte; the rest of sun_path stays zero and belongs
        // to the name, so peers must use the same padded length.
        PL_CHK_ASSERT("net", n < sizeof(addru->sun_path) - 1, 0);
        memcpy(addru->sun_path + 1, ipaddr->u.un.path, n);
      }
      return sizeof(sockaddr_un);
    }
    case OS_FAMILY_IPV4: {
      auto* s4 = reinterpret_cast<sockaddr_in*>(saddr);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(ipaddr->port);
      if (!wildcard) memcpy(&s4->sin_addr, &ipaddr->u.v4.addr, 4);
      return sizeof(sockaddr_in);
    }
    default:
      PL_ASSERT("net", 0);
      return 0;
  }
}

socklen_t os_sockaddr_save(os_ipaddr* ipaddr, const os_sockaddr* saddr) {
  PL_CHK_ASSERT("net", ipaddr && saddr, 0);
  os_ipaddr_clear(ipaddr);
  switch (saddr->ss_family) {
    case AF_INET: {
      const auto* s4 = reinterpret_cast<const sockaddr_in*>(saddr);
      memcpy(&ipaddr->u.v4.addr, &s4->sin_addr, 4);
      ipaddr->port = ntohs(s4->sin_port);
      ipaddr->fam = OS_FAMILY_IPV4 | OS_IPADDR_SET_BIT;
      return sizeof(sockaddr_in);
    }
    case AF_INET6: {
      const auto* s6 = reinterpret_cast<const sockaddr_in6*>(saddr);
      memcpy(ipaddr->u.v6.addr, &s6->sin6_addr, 16);
      ipaddr->u.v6.scope_id = scope_counts(ipaddr->u.v6) ? s6->sin6_scope_id : 0;
      ipaddr->port = ntohs(s6->sin6_port);
      ipaddr->fam = OS_FAMILY_IPV6 | OS_IPADDR_SET_BIT;
      return sizeof(sockaddr_in6);
    }
    case AF_UNIX: {
      const auto* addru = reinterpret_cast<const sockaddr_un*>(saddr);
      const char* name = addru->sun_path;
      size_t room = sizeof(addru->sun_path);
      const bool abstract = name[0] == 0;
      if (abstract) {
        name++;
        room--;
      }
      const size_t n = strnlen(name, room);
      if (abstract) {
        PL_CHK_ASSERT("net", n < sizeof(addru->sun_path) - 1, 0);
      } else {
        PL_CHK_ASSERT("net", n < sizeof(addru->sun_path), 0);
      }
      memset(ipaddr->u.un.path, 0, sizeof(ipaddr->u.un.path));
      memcpy(ipaddr->u.un.path, name, n);
      ipaddr->u.un.abstract = abstract ? 1 : 0;
      ipaddr->fam = OS_FAMILY_UNIX | OS_IPADDR_SET_BIT;
      return sizeof(sockaddr_un);
    }
    default:
      PL_ASSERT("net", 0);
      return 0;
  }
}

bool os_addrinfo_addr(const char* name, os_ipaddr* addr) {
  PL_CHK_ASSERT("net", name && addr, false);
  addrinfo hints{};
  switch (os_ipaddr_family(addr)) {
    case OS_FAMILY_IPV4:
      hints.ai_family = AF_INET;
      break;
    case OS_FAMILY_IPV6:
      hints.ai_family = AF_INET6;
      break;
    default:
      hints.ai_family = AF_UNSPEC;
      break;
  }
  hints.ai_socktype = SOCK_STREAM;
  char service[8];
  const char* serv = nullptr;
  if (addr->port != 0) {
    (void)str_sprintf_s(service, sizeof(service), "%u", unsigned{addr->port});
    hints.ai_flags = AI_NUMERICSERV;
    serv = service;
  }
  addrinfo* res = nullptr;
  if (getaddrinfo(name, serv, &hints, &res) != 0) return false;
  std::unique_ptr<addrinfo, addrinfo_free> answer(res);
  PL_CHK_ASSERT("net", answer && answer->ai_addr, false);
  os_sockaddr ss{};
  memcpy(&ss, answer->ai_addr, std::min<size_t>(answer->ai_addrlen, sizeof(ss)));
  return os_sockaddr_save(addr, &ss) != 0;
}

char* os_addrinfo_name(const os_ipaddr* addr, char* name, size_t maxn) {
  PL_CHK_ASSERT("net", addr && name && maxn, nullptr);
  os_sockaddr ss;
  const socklen_t saddrlen = os_sockaddr_load(&ss, addr);
  PL_CHK_ASSERT("net", saddrlen, nullptr);
  const auto len = static_cast<socklen_t>(std::min<size_t>(maxn, 1025));
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), saddrlen, name, len, nullptr, 0,
                  NI_NAMEREQD) != 0) {
    return nullptr;
  }
  return name;
}
