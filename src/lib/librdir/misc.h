// The stat line of the listing streams and its reader.
//
// A stat line is 17 tab-separated fields ending with "\n" (the recursive style puts "D " or "F "
// before it): name, link target, type word, mode, attribute word, size, change, write and access
// times, uid, gid, link count, reserved word, inode, device, extended-attribute list and hash
// text. Name, link target and attribute list are tab-escaped (backslash escapes of "\" and the
// control bytes), so a line never holds a tab, a line feed or a NUL of its texts.
//
// str_2_stat reads the lines of a one-level listing back into entry records (mstat.h): the names
// it stores are escaped NAME_ZZ_END texts, "<escaped name>\0\0" with a literal backslash and 0.
// No state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct os_dirent;
struct str_tbuf;
struct mstat;
struct mstat_hl;

// Bytes of the buffers in which name and link target are escaped; an escaped text that does not
// fit is written as an empty field.
inline constexpr size_t LIBRDIR_ESC_BUF = 8192;

// Appends the stat line of e to line, after prefix (NULL or "" for none; "D " / "F " in the
// recursive style). 0, or -1 when the buffer cannot grow.
[[nodiscard]] int librdir_stat_line(str_tbuf* line, const os_dirent* e, const char* prefix);

// Parser options.
struct libdir_stat_opts {
  uint8_t windows_target;   // drop what a Windows file system cannot hold
  uint8_t find_hardlinks;   // turn later entries of one (device, inode) into hard links
  uint64_t* dropped_files;  // counters of dropped entries (may be NULL)
  uint64_t* dropped_dirs;
  const char* base;  // prefix of the names stored for hard links
  mstat_hl* hl;      // the hard-link table (kept across calls by the caller)
};

// 1 when a Windows target cannot hold the entry (a "\" in its escaped name, or a device type).
int libdir_stat_is_drop(const char* name, uint32_t type, uint32_t mode);

// Reads every non-empty line of text into pool entries. opts may be NULL. 0, or -1 at the first
// line with fewer than 16 fields (the entries made before it stay in the pool).
int str_2_stat(const char* text, const libdir_stat_opts* opts, mstat* pool);
