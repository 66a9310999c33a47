// The open-flag vocabulary of the file layer: the portable open-flag set carried from the wire
// to the OS (`os_pf_flags`) with its name table, and its conversions from the other forms the
// service receives: the system's POSIX-style flags (`os_oflags`), CreateFile-style access and
// disposition words, and comma-separated word lists from URLs and settings. No state; every
// function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Portable open flags (a 32-bit word). RO, WO and RW select the access and are tested in that
// order; the share bits, POPEN, SEQUENTIAL, RANDOM_RW, FORCE_SYNC, BDEV, BAK_VSS, FORCE_OPEN and
// ARGS are carried for drivers and peers and have no effect on the built-in drivers.
enum os_pf_flags : uint32_t {
  OS_PF_RO = 0x1,
  OS_PF_WO = 0x2,
  OS_PF_RW = 0x4,
  OS_PF_CREAT = 0x8,
  OS_PF_APPEND = 0x10,
  OS_PF_TRUNC = 0x20,
  OS_PF_DIRECT = 0x40,
  OS_PF_POPEN = 0x80,
  OS_PF_SHREAD = 0x100,
  OS_PF_SHWRIT = 0x200,
  OS_PF_SHDEL = 0x400,
  OS_PF_SYNC = 0x800,
  OS_PF_SEQUENTIAL = 0x1000,
  OS_PF_RANDOM_RW = 0x2000,
  OS_PF_FORCE_SYNC = 0x4000,
  OS_PF_BDEV = 0x8000,
  OS_PF_BAK_VSS = 0x10000,
  OS_PF_SPARSE_W = 0x20000,
  OS_PF_FORCE_OPEN = 0x40000,
  OS_PF_NAME_ZZ_END = 0x80000,  // the name is a double-NUL list: path, stream type, stream name
  OS_PF_ARGS = 0x100000,
  OS_PF_NAME_NO_FMT = 0x200000,  // the name is used as given (no cleaning)
  OS_PF_EXCL = 0x400000,         // exclusive create; has no row in the name table
};
// How an open reaches the file's bytes: the access (RO, WO, RW) with CREAT, APPEND and TRUNC. A
// level that opens what it stands on read-only keeps the other flags and replaces these.
inline constexpr uint32_t OS_PF_ACCESS_BITS = 0x3f;

// One row of the flag name table.
struct os_pf_flag_name {
  uint64_t value;
  const char* name;
};
// The 22 named flags in bit order, ended by a row whose value is all ones (name NULL).
extern const os_pf_flag_name g_os_pf_flag_names[];

// The service's POSIX-style open flags: access in the low two bits (0 read, 1 write,
// 2 read-write), then the bits below.
enum os_oflags : uint32_t {
  OS_O_RDONLY = 0x0,
  OS_O_WRONLY = 0x1,
  OS_O_RDWR = 0x2,
  OS_O_ACCMODE = 0x3,
  OS_O_CREAT = 0x4,
  OS_O_APPEND = 0x8,
  OS_O_TRUNC = 0x10,
  OS_O_DIRECT = 0x20,
  OS_O_EXCL = 0x40,
  OS_O_NOFOLLOW = 0x80,
  OS_O_NONBLOCK = 0x100,
  OS_O_SYNC = 0x200,
  OS_O_DIRECTORY = 0x800,
  OS_O_CLOEXEC = 0x1000,
  OS_O_LARGEFILE = 0x80000,
};

// CreateFile-style access bits and dispositions understood by os_wopen_flags.
inline constexpr uint32_t OS_W_GENERIC_READ = 0x80000000u;
inline constexpr uint32_t OS_W_GENERIC_WRITE = 0x40000000u;
inline constexpr uint32_t OS_W_GENERIC_EXECUTE = 0x20000000u;
inline constexpr uint32_t OS_W_CREATE_NEW = 1;
inline constexpr uint32_t OS_W_CREATE_ALWAYS = 2;
inline constexpr uint32_t OS_W_OPEN_EXISTING = 3;
inline constexpr uint32_t OS_W_OPEN_ALWAYS = 4;
inline constexpr uint32_t OS_W_TRUNCATE_EXISTING = 5;

// Flags from a list of words separated by any of ",.-" (empty words skipped; case ignored):
// "rw" sets the access to RW, "readonly" to RO (the last access word wins; with neither no
// access bit is set), "direct", "sync", "sparse", "vss", "bdev". Any other word logs
// "flags=[%s] not support\n" at warning level and is ignored. NULL gives 0.
uint32_t os_sflag2pf(const char* text);
// The names of the set bits in table order joined by "|" into buf (strict: an overflow empties
// the text). The exclusive bit has no name. Returns buf.
char* os_pf2str(uint32_t flags, char* buf, size_t size);
// 1 when the low six bits are anything but RO alone, else 0.
int os_pf_is_write(uint32_t flags);
// `os_oflags` to `os_pf_flags`: access 0 RO, 1 WO, 2 RW (3 none); CREAT, APPEND, TRUNC, DIRECT
// and SYNC carried; POPEN always added; EXCL, NOFOLLOW, NONBLOCK, DIRECTORY, CLOEXEC and
// LARGEFILE dropped.
uint32_t os_oflag2pf(uint32_t flags);
// `os_oflags` to the platform's open(2) flags (access 3 becomes read-only; SYNC is O_SYNC).
int os_oflag2posix(uint32_t flags);
// CreateFile-style access and disposition to `os_pf_flags`: read or execute gives RO, or RW
// together with write; write alone WO. Disposition 1 adds CREAT and the exclusive bit, 2 CREAT
// and TRUNC, 3 nothing, 4 CREAT, 5 TRUNC.
uint32_t os_wopen_flags(uint32_t access, uint32_t disposition);
// 1 when the access has any of the bits 0x500d0000, the disposition is 1, 2, 4 or 5, or the
// flags-and-attributes word has delete-on-close (0x04000000); else 0.
int os_wopen_is_write(uint32_t access, uint32_t disposition, uint32_t flags_attrs);
