// Fuzz target of the address text parsers (bind addresses and peers named in settings and
// requests): every family of the address setter, and for every text that parses, the printed
// form must read back to the same value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/network/os_ipaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* t = text.c_str();  // stops at the first NUL byte, as every caller's text does

  for (int family = OS_FAMILY_NONE; family <= OS_FAMILY_UNIX; family++) {
    os_ipaddr a{};
    if (os_ipaddr_set(&a, t, 8080, family) != 1) continue;
    char shown[OS_UNIXADDR_CSTR_MAXN];
    if (os_ipaddr_cstr(&a, shown, sizeof(shown)) == nullptr) abort();
    char part[OS_UNIXADDR_CSTR_MAXN];
    if (os_ipaddr_ip_cstr(&a, part, sizeof(part)) == nullptr) abort();
    os_ipaddr back{};
    if (os_ipaddr_set(&back, part, 8080, os_ipaddr_family(&a)) != 1) abort();
    if (!os_ipaddr_is_equal(&a, &back)) abort();
    os_sockaddr ss;
    if (os_ipaddr_family(&a) != OS_FAMILY_UNIX && os_sockaddr_load(&ss, &a) == 0) abort();
  }
  os_ipv4 v4{};
  (void)os_ipv4_cstr_set(&v4, t);
  os_ipv6 v6{};
  if (os_ipv6_cstr_set(&v6, t)) {
    char full[OS_IPV6_CSTR_MAXN];
    os_ipv6 again{};
    if (os_ipv6_cstr(&v6, full, sizeof(full)) == nullptr || !os_ipv6_cstr_set(&again, full) ||
        memcmp(again.addr, v6.addr, 16) != 0 || !os_ipv6_is_equal(&v6, &again)) {
      abort();
    }
  }
  return 0;
}
