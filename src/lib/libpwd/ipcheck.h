// The per-address lock-out table (hipchk) and the login record file behind the user table.
//
// Each client address that tries to log in gets an entry counting its failures; an address that
// reached login_fail_count failures is refused until its lock time has passed, and the next check
// after that starts its count again. A success takes back the failures recorded for the same user
// name only (the address is forgotten once none are left): failures at other users' passwords
// from that address keep counting, so a known low-right login cannot reset a guesser's count.
// IPv6 addresses, with or without the brackets of the address-and-port form, are counted by
// their /64 network (an IPv4-mapped address as its IPv4 address), since one host commonly holds a
// whole /64; other texts are counted as given. When the table is full the entries that failed
// least recently go first, all of them at once; a locked entry goes only when every entry is
// locked.
//
// Every success and failure is appended to the login record file when there is one: a line with
// the local time "%04d-%02d-%02d %02d:%02d:%02d", a blank and the record text; control characters
// of the user and address are written as "\xNN". The file is created with mode 0600 (an existing
// file keeps its mode and owner) and is kept under its maximum size by replacing it, through a
// synced new file renamed over it, with the lines inside its newest half.
//
// With login_fail_count 0 nothing is counted or locked and no address table exists; the record
// file still gets its lines. All calls are safe from several threads at once.
#pragma once

#include <cstddef>

#include "libpwd/libpwd.h"

// A new lock-out table from the lock-out fields of p (login_file, login_file_size,
// login_fail_count, lock_minutes, ipcheck_max). A record file that cannot be opened is logged and
// left out. NULL only without memory.
hipchk* ipcheck_init(const libpwd_param* p);
// Frees the table and closes the record file; NULL is ignored.
void ipcheck_exit(hipchk* h);
// 0 when the address may try to log in; LIBPWD_LOGIN_LOCKED with "Login failed %d times, Please
// try again in %0.2f minutes" in reason (LIBPWD_REASON_SIZE bytes, may be NULL) when it is locked.
[[nodiscard]] int ipcheck_check(hipchk* h, const char* ip, char* reason);
// Records a successful login of user from ip: the record line, and the address's failures for
// that user are taken back (none while the address is locked); an address left without failures
// is forgotten.
void ipcheck_ok(hipchk* h, const char* ip, const char* user);
// Records a failed login of user: the record line, and one more failure for an address that has
// an entry.
void ipcheck_fail(hipchk* h, const char* ip, const char* user);
// The text an address is counted under (the lock-out's key; also what the service counts its
// connections per address by) into out (size bytes, cut to fit; "" on failure): an IPv4 address
// (IPv4-mapped too) as its dotted text, an IPv6 address, in brackets or not, as its /64 network
// "<prefix>::/64", anything else as given. Returns out.
char* ipcheck_addr_group(const char* ip, char* out, size_t size);
