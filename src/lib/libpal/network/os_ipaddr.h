// Socket addresses: the one fixed-size address value of the system (IPv4, IPv6 or local socket,
// with a port), its text forms in both directions, its predicates, the conversion to and from the
// platform's socket address, and host-name resolution. Everything works on caller-owned values:
// nothing allocates (except inside the resolver) and nothing is shared, so any thread may use
// these on its own values.
//
// Checks on caller faults follow the platform's two forms: a soft check logs
// "expr[%s]: chk_assert failed" under the tag "net" and makes the function return the failure
// value named below; a hard check logs "expr[%s]: assert failed" and stops the process. Where a
// contract below says "missing: X", a null pointer argument is a soft check that gives X.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// Address families of os_ipaddr (7 bits).
inline constexpr int OS_FAMILY_NONE = 0;
inline constexpr int OS_FAMILY_IPV4 = 1;
inline constexpr int OS_FAMILY_IPV6 = 2;
inline constexpr int OS_FAMILY_UNIX = 3;

// Smallest text buffers the text functions accept (terminator included).
inline constexpr size_t OS_IPADDR_CSTR_MAXN = 80;     // address with port
inline constexpr size_t OS_IPV4_CSTR_MAXN = 16;       // dotted IPv4
inline constexpr size_t OS_IPV6_CSTR_MAXN = 60;       // eight full groups and a scope
inline constexpr size_t OS_UNIXADDR_CSTR_MAXN = 108;  // local socket path

// An IPv4 address: one word in network order (the first octet is the first byte in memory).
struct os_ipv4 {
  uint32_t addr;
};

// An IPv6 address: the scope id (host order; it counts only for link-local and multicast
// link-local addresses) and the 16 address bytes in network order.
struct os_ipv6 {
  uint32_t scope_id;
  uint8_t addr[16];
};

// A local socket name: a path of at most 107 characters, or with abstract set a name of the
// abstract namespace (at most 106 characters: the platform address spends one byte on the
// leading zero).
struct os_unixaddr {
  uint8_t abstract;
  char path[108];
};

// The address value, copied whole. The first byte holds the family in its low 7 bits and the
// set flag in its top bit: the address part is valid only while the set flag is 1, and an
// address whose set flag is 0 is empty whatever family and port say. The port is in host order
// (0 when none, never used for the local family).
struct os_ipaddr {
  uint8_t fam;
  uint16_t port;
  union {
    os_ipv4 v4;
    os_ipv6 v6;
    os_unixaddr un;
  } u;
};

inline constexpr uint8_t OS_IPADDR_FAMILY_MASK = 0x7F;
inline constexpr uint8_t OS_IPADDR_SET_BIT = 0x80;

// The platform socket address buffer, large enough for every family.
using os_sockaddr = sockaddr_storage;

// ---- whole address ----

// Family 0, set flag 0, port 0; the address bytes stay. Missing: nothing.
void os_ipaddr_clear(os_ipaddr* addr);
// Makes dst exactly src (an empty source gives an empty destination). Missing: nothing.
void os_ipaddr_copy(os_ipaddr* dst, const os_ipaddr* src);
// True when the set flag is 0 (the port is not looked at). Missing: true.
bool os_ipaddr_is_empty(const os_ipaddr* addr);
// True when the ports are equal and os_ipaddr_ip_is_equal holds. Missing: false.
bool os_ipaddr_is_equal(const os_ipaddr* a, const os_ipaddr* b);
// Stores the port (0 for the local family), then os_ipaddr_ip_cstr_set(addr, text, family) and
// returns its result; the port stays stored when the text fails. Missing address: 0.
[[nodiscard]] int os_ipaddr_set(os_ipaddr* addr, const char* text, int port, int family);
// The family bits (also of an empty address). Missing: 0.
int os_ipaddr_family(const os_ipaddr* addr);
// Changes the family: IPv4 to IPv6 widens the stored address in place to ::ffff:a.b.c.d (scope
// 0); a change between the local family and an IP family is a hard check "0" (an address of
// family 0 may take any family); otherwise only the family bits change. A resulting family 0
// clears the set flag. Missing: nothing.
void os_ipaddr_family_set(os_ipaddr* addr, int family);
// The port / stores the port. Missing: 0 / nothing.
int os_ipaddr_port(const os_ipaddr* addr);
void os_ipaddr_port_set(os_ipaddr* addr, int port);
// os_ipaddr_ip_bin_set with the address required. Missing address: 0.
[[nodiscard]] int os_ipaddr_bin_set(os_ipaddr* addr, const void* bytes, size_t len, int family);
// The address with its port as text into buf of size bytes (at least OS_IPADDR_CSTR_MAXN; a
// local address needs OS_UNIXADDR_CSTR_MAXN): "a.b.c.d:port", "[ipv6]:port", the local path
// alone, or "0.0.0.0:port" for an empty address. Returns buf; missing or too small: NULL.
char* os_ipaddr_cstr(const os_ipaddr* addr, char* buf, size_t size);
// os_ipaddr_cstr cut at its last ":" (IPv6 keeps its brackets; "0.0.0.0" for an empty address).
char* os_ipaddr_host_cstr(const os_ipaddr* addr, char* buf, size_t size);

// ---- address part (the port is never touched) ----

// Clears the set flag only. Missing: nothing.
void os_ipaddr_ip_clear(os_ipaddr* addr);
// True when the set flag is 0. Missing: true.
bool os_ipaddr_ip_is_empty(const os_ipaddr* addr);
// Empty: true; IPv4: the word is 0; IPv6: all 16 bytes 0 (scope ignored); local: false; a set
// address of no known family: true. Missing: true.
bool os_ipaddr_ip_is_any(const os_ipaddr* addr);
// IPv4 exactly 127.0.0.1, IPv6 exactly ::1, by family and bytes (the set flag is not looked at).
// Missing: true.
bool os_ipaddr_ip_is_loopback(const os_ipaddr* addr);
// Two empty addresses are equal, an empty and a set one are not; same family by value (IPv6 by
// os_ipv6_is_equal, local by path text); IPv4 equals an IPv4-mapped IPv6 of the same address;
// local never equals an IP family. A set address of family 0 is a hard check "0". Missing: false.
bool os_ipaddr_ip_is_equal(const os_ipaddr* a, const os_ipaddr* b);
// The address part as text: dotted IPv4, full IPv6, the local path; an empty address gives
// "0.0.0.0", "::" or "" by its family. Family 0 is a hard check "0". buf must hold the family's
// maximum (a smaller one is a hard check for an empty address, a soft check giving NULL for a set
// one). Returns buf; missing: NULL.
char* os_ipaddr_ip_cstr(const os_ipaddr* addr, char* buf, size_t size);
// Parses text as the given family (1 IPv4, 2 IPv6, 3 local path, any other value IPv4 then IPv6).
// Success replaces the address part and family and sets the set flag (the port stays): 1.
// Failure leaves the address untouched: 0. With no address it only validates; with no text it
// sets the family bits, clears the set flag and gives 1. Both missing: hard check.
[[nodiscard]] int os_ipaddr_ip_cstr_set(os_ipaddr* addr, const char* text, int family);
// Family 1 with 4 bytes or family 2 with 16 bytes (scope 0): stores them, sets the family and
// the set flag (the port stays), 1; any other pair: 0. No bytes: sets the family bits and clears
// the set flag, 1. With no address it only validates. Both missing: hard check.
[[nodiscard]] int os_ipaddr_ip_bin_set(os_ipaddr* addr, const void* bytes, size_t len, int family);
// Copies other's address part and family (whether or not other is set) and sets the set flag;
// NULL other clears the set flag. A family outside 1..3 is a hard check "0". Missing: nothing.
void os_ipaddr_ip_set(os_ipaddr* addr, const os_ipaddr* other);
// The IPv4 of a set IPv4 address (a set IPv4-mapped IPv6 address is first narrowed in place);
// otherwise NULL. Missing: NULL.
os_ipv4* os_ipaddr_ipv4(os_ipaddr* addr);
// Stores v4 with family 1 and the set flag; NULL v4 clears the set flag. Missing: nothing.
void os_ipaddr_ipv4_set(os_ipaddr* addr, const os_ipv4* v4);
// The IPv6 of a set IPv6 address (a set IPv4 address is first widened in place to
// ::ffff:a.b.c.d, scope 0); a local or empty address gives NULL. Missing: NULL.
os_ipv6* os_ipaddr_ipv6(os_ipaddr* addr);
// Stores scope and bytes with family 2 and the set flag. Missing: nothing.
void os_ipaddr_ipv6_set(os_ipaddr* addr, const os_ipv6* v6);
// The local name of a set local address, else NULL / stores it with family 3 and the set flag.
os_unixaddr* os_ipaddr_unix(os_ipaddr* addr);
void os_ipaddr_unix_set(os_ipaddr* addr, const os_unixaddr* un);
// Stores the path (at most 107 characters) and the abstract flag with family 3 and the set flag,
// keeping the port: 1; 0 (address untouched) when the path is too long. Missing: 0.
[[nodiscard]] int os_ipaddr_unix_set_cstr(os_ipaddr* addr, const char* path, int abstract);
// True and *v4 when v6 is ::ffff:a.b.c.d; else false. Missing: hard check.
bool os_ipaddr_ipv6_to_ipv4(const os_ipv6* v6, os_ipv4* v4);
// True when the text parses as an IPv4 / IPv6 address.
bool os_ipaddr_is_ipv4_cstr(const char* text);
bool os_ipaddr_is_ipv6_cstr(const char* text);

// ---- the three kinds ----

void os_ipv4_clear(os_ipv4* v4);
void os_ipv6_clear(os_ipv6* v6);
// Clears the path only; the abstract flag stays.
void os_unixaddr_clear(os_unixaddr* un);

// The word is 0. Missing: true.
bool os_ipv4_is_any(const os_ipv4* v4);
// Exactly 127.0.0.1 (not the whole 127/8 net). Missing: false.
bool os_ipv4_is_loopback(const os_ipv4* v4);
// The words are equal. Missing: false.
bool os_ipv4_is_equal(const os_ipv4* a, const os_ipv4* b);
// "%u.%u.%u.%u" into buf (at least OS_IPV4_CSTR_MAXN). Returns buf; missing or too small: NULL.
char* os_ipv4_cstr(const os_ipv4* v4, char* buf, size_t size);
// Parses dotted decimal text: exactly four octets of at most 255, decimal only (010 is 10), an
// octet without digits counts as 0 (1..2.3 is 1.0.2.3). The word assembled so far is stored
// through out (when given) also when the text fails. Missing text: false.
bool os_ipv4_cstr_set(os_ipv4* out, const char* text);
// 1 when (a & mask) == (b & mask), 0 when not, -1 when any text is not an IPv4 address.
int os_ipv4_same_subnet(const char* a, const char* mask, const char* b);

// Predicates on the bytes. Missing: true.
bool os_ipv6_is_any(const os_ipv6* v6);
bool os_ipv6_is_loopback(const os_ipv6* v6);
bool os_ipv6_is_linklocal(const os_ipv6* v6);     // fe80::/10
bool os_ipv6_is_sitelocal(const os_ipv6* v6);     // fec0::/10
bool os_ipv6_is_multicast(const os_ipv6* v6);     // ff00::/8
bool os_ipv6_is_mc_linklocal(const os_ipv6* v6);  // ffX2::/16
// The bytes are equal and, when a is link-local or multicast link-local, the scope ids too.
// Missing: false.
bool os_ipv6_is_equal(const os_ipv6* a, const os_ipv6* b);
// Eight groups of four lower-case hex digits joined by ":", never compressed; a link-local or
// multicast link-local address gets "%" and its decimal scope id. buf at least
// OS_IPV6_CSTR_MAXN. Returns buf; missing or too small: NULL.
char* os_ipv6_cstr(const os_ipv6* v6, char* buf, size_t size);
// Parses IPv6 text: "::ffff:" or "::" followed by dotted IPv4 (mapped / compatible forms; the
// scope id is then not written), else up to eight hex groups with at most one "::" and an
// optional zone after the last group ("%" and a decimal scope id; an interface name gives 0).
// Writes scope and bytes only on success. out must be given. Missing: false.
bool os_ipv6_cstr_set(os_ipv6* out, const char* text);

bool os_unixaddr_is_abstract(const os_unixaddr* un);
// The path texts are equal (the abstract flag is not compared). Missing: false.
bool os_unixaddr_is_equal(const os_unixaddr* a, const os_unixaddr* b);
// The path text (no mark for an abstract name) into buf (at least OS_UNIXADDR_CSTR_MAXN).
char* os_unixaddr_cstr(const os_unixaddr* un, char* buf, size_t size);
// Stores the flag and the text: true; false (nothing stored) when the text has more than 107
// characters.
bool os_unixaddr_cstr_set(os_unixaddr* out, const char* text, int abstract);

// ---- platform conversion and resolution ----

// Fills the zeroed platform address from addr: IPv4 (16), IPv6 (28; the scope id only for
// link-local and multicast link-local), or local (110, the whole structure, so an abstract name
// is padded with zero bytes). An empty or "any" IP address gives the wildcard. Returns the
// length, 0 on failure (a local name too long). Family 0 is a hard check "0".
socklen_t os_sockaddr_load(os_sockaddr* saddr, const os_ipaddr* addr);
// The reverse: clears addr and fills it from the platform address; 16, 28 or 110, 0 on failure.
// Any other platform family is a hard check "0".
socklen_t os_sockaddr_save(os_ipaddr* addr, const os_sockaddr* saddr);
// Resolves a name (or numeric text) into addr; addr's family picks the lookup (1 IPv4 only, 2
// IPv6 only, else any) and its non-zero port is kept. The first answer is used. True on success.
bool os_addrinfo_addr(const char* name, os_ipaddr* addr);
// The host name of addr by reverse lookup (a numeric answer is not accepted) into buf; buf, or
// NULL when no name is found.
char* os_addrinfo_name(const os_ipaddr* addr, char* buf, size_t size);
