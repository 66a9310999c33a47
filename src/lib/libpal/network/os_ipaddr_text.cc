// The three address kinds: IPv4, IPv6 and local socket names, with their text forms. The parsers
// are lenient where the system has always been (empty IPv4 octets, leading zeros, a trailing
// single ":" in IPv6) and exact everywhere else; every byte of input is read as unsigned.
#include <cstdlib>
#include <cstring>

#include "libpal/network/os_ipaddr.h"
#include "libpal/basic/pl_check.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr uint8_t kLoopback4[4] = {127, 0, 0, 1};

int hex_value(unsigned c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

bool is_digit(unsigned c) {
  return c >= '0' && c <= '9';
}

// ASCII-only, case-blind prefix test (the C library's would follow the locale).
bool has_prefix_nocase(const unsigned char* s, const char* prefix) {
  for (; *prefix != 0; ++s, ++prefix) {
    unsigned a = *s;
    if (a >= 'A' && a <= 'Z') a += 'a' - 'A';
    if (a != static_cast<unsigned char>(*prefix)) return false;
  }
  return true;
}

void put_v4_tail(uint8_t out[16], const os_ipv4& v4, bool mapped) {
  memset(out, 0, 16);
  if (mapped) out[10] = out[11] = 0xFF;
  memcpy(out + 12, &v4.addr, 4);
}

// The general IPv6 form: up to eight hex groups, at most one "::", an optional zone after the
// last group. Returns false without touching out on any fault.
bool parse_v6_groups(const unsigned char* s, os_ipv6* out) {
  uint32_t groups[8] = {};
  int index = 0;
  bool seen_double = false;
  uint32_t cur = 0;
  // A group that does not fit 16 bits is refused here rather than cut to its low bits.
  auto store = [&]() {
    if (index >= 8 || cur > 0xFFFF) return false;
    groups[index] = cur;
    cur = 0;
    return true;
  };
  uint32_t scope = 0;
  for (const unsigned char* p = s;; ++p) {
    const unsigned c = *p;
    const int d = hex_value(c);
    if (d >= 0) {
      if (cur > 0xFFFF) return false;
      cur = cur * 16 + static_cast<uint32_t>(d);
      continue;
    }
    if (c == ':' && p[1] == ':') {
      if (p[2] == ':' || seen_double || !store()) return false;
      seen_double = true;
      // The groups still to come are told by the colons left, the second one of "::" included.
      int colons = 0;
      for (const unsigned char* q = p + 1; *q != 0; ++q) colons += *q == ':' ? 1 : 0;
      if (colons > 6) return false;
      const int zeros = 8 - (index + 1) - colons;
      if (zeros < 1) return false;
      index = 8 - colons;  // the groups between are already zero
      ++p;
      continue;
    }
    if (c == ':') {
      if (p == s || index >= 8 || !store()) return false;
      ++index;
      continue;
    }
    if (c == '%') {
      if (index != 7 || p[1] == 0 || !store()) return false;
      // A numeric zone is the scope id; an interface name leaves scope 0.
      if (is_digit(p[1])) {
        scope = static_cast<uint32_t>(
            static_cast<int>(strtol(reinterpret_cast<const char*>(p + 1), nullptr, 10)));
      }
      break;
    }
    if (c == 0) {
      if (index != 7 || !store()) return false;
      break;
    }
    return false;
  }
  out->scope_id = scope;
  for (int i = 0; i < 8; i++) {
    out->addr[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    out->addr[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xFF);
  }
  return true;
}

}  // namespace

void os_ipv4_clear(os_ipv4* v4) {
  PL_CHK_ASSERT_VOID("net", v4);
  v4->addr = 0;
}

void os_ipv6_clear(os_ipv6* v6) {
  PL_CHK_ASSERT_VOID("net", v6);
  memset(v6, 0, sizeof(*v6));
}

void os_unixaddr_clear(os_unixaddr* un) {
  PL_CHK_ASSERT_VOID("net", un);
  memset(un->path, 0, sizeof(un->path));
}

bool os_ipv4_is_any(const os_ipv4* v4) {
  PL_CHK_ASSERT("net", v4, true);
  return v4->addr == 0;
}

bool os_ipv4_is_loopback(const os_ipv4* v4) {
  PL_CHK_ASSERT("net", v4, false);
  return memcmp(&v4->addr, kLoopback4, 4) == 0;
}

bool os_ipv4_is_equal(const os_ipv4* a, const os_ipv4* b) {
  PL_CHK_ASSERT("net", a && b, false);
  return a->addr == b->addr;
}

char* os_ipv4_cstr(const os_ipv4* v4, char* buf, size_t maxn) {
  PL_CHK_ASSERT("net", v4 && buf, nullptr);
  PL_CHK_ASSERT("net", maxn >= OS_IPV4_CSTR_MAXN, nullptr);
  uint8_t b[4];
  memcpy(b, &v4->addr, 4);
  (void)str_sprintf_s(buf, maxn, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

bool os_ipv4_cstr_set(os_ipv4* out, const char* text) {
  PL_CHK_ASSERT("net", text, false);
  uint8_t octets[4] = {};
  size_t closed = 0;
  uint32_t cur = 0;
  bool ok = false;
  for (const auto* p = reinterpret_cast<const unsigned char*>(text);; ++p) {
    const unsigned c = *p;
    if (is_digit(c)) {
      if (cur > 255) break;
      cur = cur * 10 + (c - '0');
      continue;
    }
    if ((c != '.' && c != 0) || cur > 255 || closed == 4) break;
    octets[closed++] = static_cast<uint8_t>(cur);
    cur = 0;
    if (c == 0) {
      ok = closed == 4;
      break;
    }
  }
  if (out != nullptr) memcpy(&out->addr, octets, 4);
  return ok;
}

int os_ipv4_same_subnet(const char* a, const char* mask, const char* b) {
  os_ipv4 va{}, vm{}, vb{};
  if (a == nullptr || mask == nullptr || b == nullptr || !os_ipv4_cstr_set(&va, a) ||
      !os_ipv4_cstr_set(&vm, mask) || !os_ipv4_cstr_set(&vb, b)) {
    return -1;
  }
  return (va.addr & vm.addr) == (vb.addr & vm.addr) ? 1 : 0;
}

bool os_ipv6_is_any(const os_ipv6* v6) {
  PL_CHK_ASSERT("net", v6, true);
  static constexpr uint8_t kZero[16] = {};
  return memcmp(v6->addr, kZero, 16) == 0;
}

bool os_ipv6_is_loopback(const os_ipv6* v6) {
  PL_CHK_ASSERT("net", v6, true);
  static constexpr uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return memcmp(v6->addr, kOne, 16) == 0;
}

bool os_ipv6_is_linklocal(const os_ipv6* v6) {
  PL_CHK_ASSERT("net", v6, true);
  return v6->addr[0] == 0xFE && (v6->addr[1] & 0xC0) == 0x80;
}

bool os_ipv6_is_sitelocal(const os_ipv6* v6) {
  PL_CHK_ASSERT("net", v6, true);
  return v6->addr[0] == 0xFE && v6->addr[1] >= 0xC0;
}

bool os_ipv6_is_multicast(const os_ipv6* v6) {
  PL_CHK_ASSERT("net", v6, true);
  return v6->addr[0] == 0xFF;
}

bool os_ipv6_is_mc_linklocal(const os_ipv6* v6) {
  PL_CHK_ASSERT("net", v6, true);
  return v6->addr[0] == 0xFF && (v6->addr[1] & 0x0F) == 0x02;
}

bool os_ipv6_is_equal(const os_ipv6* a, const os_ipv6* b) {
  PL_CHK_ASSERT("net", a && b, false);
  if (memcmp(a->addr, b->addr, 16) != 0) return false;
  if (os_ipv6_is_linklocal(a) || os_ipv6_is_mc_linklocal(a)) return a->scope_id == b->scope_id;
  return true;
}

char* os_ipv6_cstr(const os_ipv6* v6, char* buf, size_t maxn) {
  PL_CHK_ASSERT("net", v6 && buf, nullptr);
  PL_CHK_ASSERT("net", maxn >= OS_IPV6_CSTR_MAXN, nullptr);
  unsigned g[8];
  for (int i = 0; i < 8; i++) g[i] = (unsigned{v6->addr[2 * i]} << 8) | v6->addr[2 * i + 1];
  int n = str_sprintf_s(buf, maxn, "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x", g[0], g[1], g[2],
                        g[3], g[4], g[5], g[6], g[7]);
  if (n > 0 && (os_ipv6_is_linklocal(v6) || os_ipv6_is_mc_linklocal(v6))) {
    (void)str_sprintf_s(buf + n, maxn - static_cast<size_t>(n), "%%%u", v6->scope_id);
  }
  return buf;
}

bool os_ipv6_cstr_set(os_ipv6* out, const char* text) {
  PL_CHK_ASSERT("net", out && text, false);
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  os_ipv4 v4{};
  if (has_prefix_nocase(s, "::ffff:") && os_ipv4_cstr_set(&v4, text + 7)) {
    put_v4_tail(out->addr, v4, true);
    return true;
  }
  if (s[0] == ':' && s[1] == ':' && os_ipv4_cstr_set(&v4, text + 2)) {
    put_v4_tail(out->addr, v4, false);
    return true;
  }
  return parse_v6_groups(s, out);
}

bool os_unixaddr_is_abstract(const os_unixaddr* un) {
  PL_CHK_ASSERT("net", un, false);
  return un->abstract != 0;
}

bool os_unixaddr_is_equal(const os_unixaddr* a, const os_unixaddr* b) {
  PL_CHK_ASSERT("net", a && b, false);
  return strncmp(a->path, b->path, sizeof(a->path)) == 0;
}

char* os_unixaddr_cstr(const os_unixaddr* un, char* buf, size_t maxn) {
  PL_CHK_ASSERT("net", un && buf, nullptr);
  PL_CHK_ASSERT("net", maxn >= OS_UNIXADDR_CSTR_MAXN, nullptr);
  const size_t n = strnlen(un->path, sizeof(un->path) - 1);
  memcpy(buf, un->path, n);
  buf[n] = 0;
  return buf;
}

bool os_unixaddr_cstr_set(os_unixaddr* out, const char* text, int abstract) {
  PL_CHK_ASSERT("net", out && text, false);
  const size_t n = strnlen(text, sizeof(out->path));
  if (n >= sizeof(out->path)) return false;
  out->abstract = abstract != 0 ? 1 : 0;
  memset(out->path, 0, sizeof(out->path));
  memcpy(out->path, text, n);
  return true;
}
