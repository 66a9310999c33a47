// The address value as a whole and its address part: family changes (widening IPv4 into its
// IPv4-mapped IPv6 form and narrowing it back), setters from text and bytes, equality across
// families, and the text forms with and without the port.
#include "libpal/network/os_ipaddr.h"

#include <cstring>

#include "libpal/basic/pl_check.h"
#include "libpal/string/str_safe.h"

namespace {

int fam_of(const os_ipaddr* a) {
  return a->fam & OS_IPADDR_FAMILY_MASK;
}

bool is_set(const os_ipaddr* a) {
  return (a->fam & OS_IPADDR_SET_BIT) != 0;
}

bool is_ip(int family) {
  return family == OS_FAMILY_IPV4 || family == OS_FAMILY_IPV6;
}

void set_family_bits(os_ipaddr* a, int family, bool set) {
  a->fam = static_cast<uint8_t>((family & OS_IPADDR_FAMILY_MASK) | (set ? OS_IPADDR_SET_BIT : 0));
}

bool is_v4_mapped(const os_ipv6& v6) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(v6.addr, kPrefix, sizeof(kPrefix)) == 0;
}

// The stored IPv4 rewritten in place as ::ffff:a.b.c.d (scope 0). The word shares its bytes with
// the scope id, so it is taken out first.
void widen(os_ipaddr* a) {
  const os_ipv4 v4 = a->u.v4;
  os_ipv6 v6{};
  v6.addr[10] = v6.addr[11] = 0xFF;
  memcpy(v6.addr + 12, &v4.addr, 4);
  a->u.v6 = v6;
}

}  // namespace

void os_ipaddr_clear(os_ipaddr* addr) {
  PL_CHK_ASSERT_VOID("net", addr);
  addr->fam = 0;
  addr->port = 0;
}

void os_ipaddr_copy(os_ipaddr* dst, const os_ipaddr* src) {
  PL_CHK_ASSERT_VOID("net", dst && src);
  if (dst != src) memcpy(dst, src, sizeof(*dst));
}

bool os_ipaddr_is_empty(const os_ipaddr* addr) {
  PL_CHK_ASSERT("net", addr, true);
  return !is_set(addr);
}

bool os_ipaddr_is_equal(const os_ipaddr* a, const os_ipaddr* b) {
  PL_CHK_ASSERT("net", a && b, false);
  return a->port == b->port && os_ipaddr_ip_is_equal(a, b);
}

int os_ipaddr_set(os_ipaddr* addr, const char* text, int port, int family) {
  PL_CHK_ASSERT("net", addr, 0);
  addr->port = family == OS_FAMILY_UNIX ? 0 : static_cast<uint16_t>(port);
  return os_ipaddr_ip_cstr_set(addr, text, family);
}

int os_ipaddr_family(const os_ipaddr* addr) {
  PL_CHK_ASSERT("net", addr, 0);
  return fam_of(addr);
}

void os_ipaddr_family_set(os_ipaddr* addr, int family) {
  PL_CHK_ASSERT_VOID("net", addr);
  const int old = fam_of(addr);
  if (old == OS_FAMILY_IPV4 && family == OS_FAMILY_IPV6) {
    widen(addr);
  } else if ((old == OS_FAMILY_UNIX && is_ip(family)) || (is_ip(old) && family == OS_FAMILY_UNIX)) {
    PL_ASSERT("net", 0);
  }
  const bool keep = (family & OS_IPADDR_FAMILY_MASK) != 0 && is_set(addr);
  set_family_bits(addr, family, keep);
}

int os_ipaddr_port(const os_ipaddr* addr) {
  PL_CHK_ASSERT("net", addr, 0);
  return addr->port;
}

void os_ipaddr_port_set(os_ipaddr* addr, int port) {
  PL_CHK_ASSERT_VOID("net", addr);
  addr->port = static_cast<uint16_t>(port);
}

int os_ipaddr_bin_set(os_ipaddr* addr, const void* bytes, size_t len, int family) {
  PL_CHK_ASSERT("net", addr, 0);
  return os_ipaddr_ip_bin_set(addr, bytes, len, family);
}

char* os_ipaddr_cstr(const os_ipaddr* addr, char* buf, size_t maxn) {
  PL_CHK_ASSERT("net", addr && buf, nullptr);
  PL_CHK_ASSERT("net", maxn >= OS_IPADDR_CSTR_MAXN, nullptr);
  if (!is_set(addr)) {
    (void)str_sprintf_s(buf, maxn, "0.0.0.0:%u", unsigned{addr->port});
    return buf;
  }
  if (fam_of(addr) == OS_FAMILY_UNIX) return os_unixaddr_cstr(&addr->u.un, buf, maxn);
  char ip[OS_IPV6_CSTR_MAXN];
  if (os_ipaddr_ip_cstr(addr, ip, sizeof(ip)) == nullptr) return nullptr;
  const bool v6 = fam_of(addr) == OS_FAMILY_IPV6;
  (void)str_sprintf_s(buf, maxn, "%s%s%s:%u", v6 ? "[" : "", ip, v6 ? "]" : "",
                      unsigned{addr->port});
  return buf;
}

char* os_ipaddr_host_cstr(const os_ipaddr* addr, char* buf, size_t maxn) {
  if (os_ipaddr_cstr(addr, buf, maxn) == nullptr) return nullptr;
  char* colon = strrchr(buf, ':');
  if (colon != nullptr) *colon = 0;
  return buf;
}

void os_ipaddr_ip_clear(os_ipaddr* addr) {
  PL_CHK_ASSERT_VOID("net", addr);
  addr->fam &= OS_IPADDR_FAMILY_MASK;
}

bool os_ipaddr_ip_is_empty(const os_ipaddr* addr) {
  PL_CHK_ASSERT("net", addr, true);
  return !is_set(addr);
}

bool os_ipaddr_ip_is_any(const os_ipaddr* addr) {
  PL_CHK_ASSERT("net", addr, true);
  if (!is_set(addr)) return true;
  switch (fam_of(addr)) {
    case OS_FAMILY_IPV4:
      return os_ipv4_is_any(&addr->u.v4);
    case OS_FAMILY_IPV6:
      return os_ipv6_is_any(&addr->u.v6);
    case OS_FAMILY_UNIX:
      return false;
    default:
      return true;
  }
}

bool os_ipaddr_ip_is_loopback(const os_ipaddr* addr) {
  PL_CHK_ASSERT("net", addr, true);
  switch (fam_of(addr)) {
    case OS_FAMILY_IPV4:
      return os_ipv4_is_loopback(&addr->u.v4);
    case OS_FAMILY_IPV6:
      return os_ipv6_is_loopback(&addr->u.v6);
    default:
      return false;
  }
}

bool os_ipaddr_ip_is_equal(const os_ipaddr* a, const os_ipaddr* b) {
  PL_CHK_ASSERT("net", a && b, false);
  if (!is_set(a) || !is_set(b)) return !is_set(a) && !is_set(b);
  const int fa = fam_of(a);
  const int fb = fam_of(b);
  if (fa == fb) {
    switch (fa) {
      case OS_FAMILY_IPV4:
        return a->u.v4.addr == b->u.v4.addr;
      case OS_FAMILY_IPV6:
        return os_ipv6_is_equal(&a->u.v6, &b->u.v6);
      case OS_FAMILY_UNIX:
        return os_unixaddr_is_equal(&a->u.un, &b->u.un);
      default:
        break;
    }
  } else if ((fa == OS_FAMILY_UNIX && is_ip(fb)) || (is_ip(fa) && fb == OS_FAMILY_UNIX)) {
    return false;
  } else if (is_ip(fa) && is_ip(fb)) {
    const os_ipaddr* v4 = fa == OS_FAMILY_IPV4 ? a : b;
    const os_ipaddr* v6 = fa == OS_FAMILY_IPV4 ? b : a;
    return is_v4_mapped(v6->u.v6) && memcmp(v6->u.v6.addr + 12, &v4->u.v4.addr, 4) == 0;
  }
  PL_ASSERT("net", 0);
  return false;
}

char* os_ipaddr_ip_cstr(const os_ipaddr* addr, char* buf, size_t maxn) {
  PL_CHK_ASSERT("net", addr && buf, nullptr);
  const bool set = is_set(addr);
  switch (fam_of(addr)) {
    case OS_FAMILY_IPV4:
      if (set) return os_ipv4_cstr(&addr->u.v4, buf, maxn);
      PL_ASSERT("net", maxn >= OS_IPV4_CSTR_MAXN);
      (void)str_safecopy(buf, maxn, "0.0.0.0");
      return buf;
    case OS_FAMILY_IPV6:
      if (set) return os_ipv6_cstr(&addr->u.v6, buf, maxn);
      PL_ASSERT("net", maxn >= OS_IPV6_CSTR_MAXN);
      (void)str_safecopy(buf, maxn, "::");
      return buf;
    case OS_FAMILY_UNIX:
      if (set) return os_unixaddr_cstr(&addr->u.un, buf, maxn);
      PL_ASSERT("net", maxn >= OS_UNIXADDR_CSTR_MAXN);
      buf[0] = 0;
      return buf;
    default:
      PL_ASSERT("net", 0);
      return nullptr;
  }
}

int os_ipaddr_ip_cstr_set(os_ipaddr* addr, const char* text, int family) {
  PL_ASSERT("net", addr || text);
  if (text == nullptr) {
    set_family_bits(addr, family, false);
    return 1;
  }
  os_ipaddr parsed{};
  int got = OS_FAMILY_NONE;
  switch (family) {
    case OS_FAMILY_IPV4:
      if (os_ipv4_cstr_set(&parsed.u.v4, text)) got = OS_FAMILY_IPV4;
      break;
    case OS_FAMILY_IPV6:
      if (os_ipv6_cstr_set(&parsed.u.v6, text)) got = OS_FAMILY_IPV6;
      break;
    case OS_FAMILY_UNIX:
      if (os_unixaddr_cstr_set(&parsed.u.un, text, 0)) got = OS_FAMILY_UNIX;
      break;
    default:
      if (os_ipv4_cstr_set(&parsed.u.v4, text)) {
        got = OS_FAMILY_IPV4;
      } else {
        parsed.u.v6 = os_ipv6{};
        if (os_ipv6_cstr_set(&parsed.u.v6, text)) got = OS_FAMILY_IPV6;
      }
      break;
  }
  if (got == OS_FAMILY_NONE) return 0;
  if (addr != nullptr) {
    addr->u = parsed.u;
    set_family_bits(addr, got, true);
  }
  return 1;
}

int os_ipaddr_ip_bin_set(os_ipaddr* addr, const void* bytes, size_t len, int family) {
  PL_ASSERT("net", addr || bytes);
  if (bytes == nullptr) {
    set_family_bits(addr, family, false);
    return 1;
  }
  const bool v4 = family == OS_FAMILY_IPV4 && len == 4;
  const bool v6 = family == OS_FAMILY_IPV6 && len == 16;
  if (!v4 && !v6) return 0;
  if (addr == nullptr) return 1;
  if (v4) {
    memcpy(&addr->u.v4.addr, bytes, 4);
  } else {
    addr->u.v6.scope_id = 0;
    memcpy(addr->u.v6.addr, bytes, 16);
  }
  set_family_bits(addr, family, true);
  return 1;
}

void os_ipaddr_ip_set(os_ipaddr* addr, const os_ipaddr* other) {
  PL_CHK_ASSERT_VOID("net", addr);
  if (other == nullptr) {
    os_ipaddr_ip_clear(addr);
    return;
  }
  const int family = fam_of(other);
  switch (family) {
    case OS_FAMILY_IPV4:
      addr->u.v4 = other->u.v4;
      break;
    case OS_FAMILY_IPV6:
      addr->u.v6 = other->u.v6;
      break;
    case OS_FAMILY_UNIX:
      addr->u.un = other->u.un;
      break;
    default:
      PL_ASSERT("net", 0);
  }
  set_family_bits(addr, family, true);
}

os_ipv4* os_ipaddr_ipv4(os_ipaddr* addr) {
  PL_CHK_ASSERT("net", addr, nullptr);
  if (!is_set(addr)) return nullptr;
  if (fam_of(addr) == OS_FAMILY_IPV4) return &addr->u.v4;
  if (fam_of(addr) != OS_FAMILY_IPV6 || !is_v4_mapped(addr->u.v6)) return nullptr;
  os_ipv4 v4{};
  memcpy(&v4.addr, addr->u.v6.addr + 12, 4);
  addr->u.v4 = v4;
  set_family_bits(addr, OS_FAMILY_IPV4, true);
  return &addr->u.v4;
}

void os_ipaddr_ipv4_set(os_ipaddr* addr, const os_ipv4* v4) {
  PL_CHK_ASSERT_VOID("net", addr);
  if (v4 == nullptr) {
    os_ipaddr_ip_clear(addr);
    return;
  }
  addr->u.v4 = *v4;
  set_family_bits(addr, OS_FAMILY_IPV4, true);
}

os_ipv6* os_ipaddr_ipv6(os_ipaddr* addr) {
  PL_CHK_ASSERT("net", addr, nullptr);
  if (!is_set(addr)) return nullptr;
  if (fam_of(addr) == OS_FAMILY_IPV4) {
    widen(addr);
    set_family_bits(addr, OS_FAMILY_IPV6, true);
  }
  return fam_of(addr) == OS_FAMILY_IPV6 ? &addr->u.v6 : nullptr;
}

void os_ipaddr_ipv6_set(os_ipaddr* addr, const os_ipv6* v6) {
  PL_CHK_ASSERT_VOID("net", addr && v6);
  addr->u.v6 = *v6;
  set_family_bits(addr, OS_FAMILY_IPV6, true);
}

os_unixaddr* os_ipaddr_unix(os_ipaddr* addr) {
  PL_CHK_ASSERT("net", addr, nullptr);
  return is_set(addr) && fam_of(addr) == OS_FAMILY_UNIX ? &addr->u.un : nullptr;
}

void os_ipaddr_unix_set(os_ipaddr* addr, const os_unixaddr* un) {
  PL_CHK_ASSERT_VOID("net", addr && un);
  addr->u.un = *un;
  set_family_bits(addr, OS_FAMILY_UNIX, true);
}

int os_ipaddr_unix_set_cstr(os_ipaddr* addr, const char* path, int abstract) {
  PL_CHK_ASSERT("net", addr && path, 0);
  os_unixaddr un{};
  if (!os_unixaddr_cstr_set(&un, path, abstract)) return 0;
  os_ipaddr_unix_set(addr, &un);
  return 1;
}

bool os_ipaddr_ipv6_to_ipv4(const os_ipv6* v6, os_ipv4* v4) {
  PL_ASSERT("net", v6 && v4);
  if (!is_v4_mapped(*v6)) return false;
  memcpy(&v4->addr, v6->addr + 12, 4);
  return true;
}

bool os_ipaddr_is_ipv4_cstr(const char* text) {
  return os_ipv4_cstr_set(nullptr, text);
}

bool os_ipaddr_is_ipv6_cstr(const char* text) {
  os_ipv6 v6{};
  return os_ipv6_cstr_set(&v6, text);
}
