// The portable stat record that directory listings, stat requests and the service's replies
// carry, the attribute record that batch copies apply to re-created files, the conversions from
// and to the platform's stat, and the short mode texts of long listings. No state; any thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

struct os_file;

// Type bits of os_stat_info.type (the low byte is the kind).
inline constexpr uint32_t OS_ST_DIR = 1;              // directory
inline constexpr uint32_t OS_ST_FILE = 2;             // anything else
inline constexpr uint32_t OS_ST_DEV = 3;              // device, FIFO or socket (directory reader)
inline constexpr uint32_t OS_ST_LINK = 0x100;         // symbolic link (calls that do not follow)
inline constexpr uint32_t OS_ST_JUNCTION = 0x200;     // junction (os_file_attr only)
inline constexpr uint32_t OS_ST_SPARSE = 0x400;       // sparse file
inline constexpr uint32_t OS_ST_WIN_ATTR = 0x800;     // mode holds Windows attribute bits
inline constexpr uint32_t OS_ST_HAS_SUBDIR = 0x1000;  // directory has subdirectories

// The portable stat record; the service reports each field under the key in brackets.
struct os_stat_info {
  uint32_t type;     // [type]
  uint32_t mode;     // [attrib_mode]
  uint32_t uid;      // [uid]
  uint32_t gid;      // [gid]
  uint64_t size;     // [len]
  int64_t atime;     // [time_access] seconds
  int64_t atime_ns;  // [time_access_ns]
  int64_t mtime;     // [time_write]
  int64_t mtime_ns;  // [time_write_ns]
  int64_t ctime;     // [time_create]: the platform's status-change time
  int64_t ctime_ns;  // [time_create_ns]
  uint64_t nlink;    // [st_nlink]
  uint64_t dev;      // [st_dev]
  uint64_t rdev;     // [st_rdev]
  uint64_t ino;      // [st_ino]
  int64_t blksize;   // [st_blksize]
  int64_t blocks;    // [st_blocks]: allocated 512-byte blocks
};

// Attributes to apply to, or re-create with, a file system object.
struct os_file_attr {
  char* link_target;  // symbolic link target, or NULL
  uint32_t type;      // low byte 1 directory; OS_ST_LINK, OS_ST_JUNCTION; OS_ST_WIN_ATTR: use mode2
  uint32_t mode;
  uint32_t mode2;  // second mode word
  uint32_t uid;
  uint32_t gid;
  int64_t atime;  // seconds
  int64_t mtime;
  int64_t ctime;
};

// Fills out from the platform's stat: type 1 for a directory else 2, plus OS_ST_LINK for a
// symbolic link; the other fields copied.
void os_stat_from_platform(const struct stat* st, os_stat_info* out);
// The reverse; with OS_ST_WIN_ATTR the mode becomes 040775 (directory) or 0100775.
void os_stat_to_platform(const os_stat_info* in, struct stat* st);

// Applies times (access, write; create ignored), permission bits and owner to the open file.
// Failures log "futime err: ", "fchmod mode=0x%x err: " and "fchown uid=%u gid=%u err: " with
// errno's text at error level. The owner is set before the mode, so that set-uid and set-gid
// bits survive the owner change; a failed owner change drops those bits from the mode (as the
// path form does) and the mode is still set. 0, or -1 when any step failed.
int os_set_file_fstat(os_file* file, const os_file_attr* attr);
// The same on a path, without following a symbolic link at the path: times ("lutime [%s] err: "),
// owner ("lchown [%s] uid=%u gid=%u err: "; then the set-uid and set-gid bits are dropped from
// the mode), mode ("lchmod [%s] mode=0x%x err: ", -1 at once). A link's own mode cannot be set
// on this platform and is skipped. 0, or -1.
int os_set_file_lstat(const char* path, const os_file_attr* attr);
// 1 when both paths can be examined (following links) and name the same inode on the same
// device, else 0.
int os_same_file(const char* a, const char* b);
// The storage's own mark of the very file or disk open on fd, which a new one given the same
// device and inode numbers does not share: for a file, a digest of the handle its file system
// names it by for exports (inode number and generation), else of its generation and birth time;
// for a block device, its disk sequence number (new at every attach of a disk, a loop device
// included). 0 when the storage gives none, or when fd is not the file of device dev and inode
// ino (the caller's word for it).
uint64_t os_fd_mark(int fd, uint64_t dev, uint64_t ino);

// 10-character long-listing text of a mode ("-rwsr-xr-x") into buf (at least 11 bytes, else
// cut); returns buf.
char* os_mode_str(uint32_t mode, char* buf, size_t size);
// 9-character text of Windows attribute bits ("ar-------"); -1 gives all dashes. Returns buf.
char* os_attrib_str(uint32_t attrib, char* buf, size_t size);
// os_attrib_str of the mode when the type has OS_ST_WIN_ATTR, else os_mode_str. Returns buf.
char* os_stat_mode_str(const os_stat_info* st, char* buf, size_t size);
