// Reading directories the way the service reports them. A directory handle returns one entry at
// a time as an os_dirent: the portable stat record with the directory reader's type bits, the
// link target of a symbolic link, and on request the entry's extended-attribute list. Around the
// reader: the single-entry form, a test for subdirectories, a pruner that keeps the newest n
// files of a pattern, a recursive delete that never follows a link, and two tree walks (depth
// first and unsorted; breadth first and sorted by name, the one the recursive listing job drives).
//
// A handle is used by one thread at a time. The walks run on the caller's thread and never enter
// a symbolic link or a directory on another device shown as one.
#pragma once

#include <dirent.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libpal/os/os_stat.h"

// Listing flags.
inline constexpr uint32_t OS_DIR_F_LINK_ABS = 0x2;       // link targets made absolute
inline constexpr uint32_t OS_DIR_F_XATTR = 0x4;          // attribute list of each entry
inline constexpr uint32_t OS_DIR_F_SUBDIR = 0x20;        // directories tested for subdirectories
inline constexpr uint32_t OS_DIR_F_HASH = 0x40;          // content and attribute-value hashes
inline constexpr uint32_t OS_DIR_F_NO_DIR = 0x100;       // only entries that are not directories
inline constexpr uint32_t OS_DIR_F_DIR_ONLY = 0x200;     // only directories (both bits: all)
inline constexpr uint32_t OS_DIR_F_XDEV_LINK = 0x10000;  // other device shown as a link to "."

// One entry; valid until the next read on its handle.
struct os_dirent {
  os_stat_info st;   // type from os_entry_type, plus OS_ST_HAS_SUBDIR / the 0x10000 link
  char* xattr_list;  // "%s\tX\t%lld\n" per attribute; owned by the handle; NULL when none
  char link[4096];   // link target ("." for a directory on another device with 0x10000)
  char name[512];
  char hash[64];  // content hash text (flag 0x40)
};

// The directory handle (heap, zeroed at creation); released with os_closedir.
struct os_dir {
  DIR* dir;         // the platform's directory stream
  uint32_t flags;   // listing flags
  int fd;           // the stream's own descriptor (dirfd(dir)): the handle holds one
  char* pattern;    // "|"-separated glob list (heap copy), NULL lists everything
  os_dirent entry;  // the current entry
  char* path;       // the directory path: canonical link target when given a link
  uint64_t dev;     // device number of the directory
  int64_t count;    // entries read so far
  void* hash_ctx;   // content hashing context (flag 0x40)
  // The stop flag of the walk reading the handle (NULL: none): a content hash under way is given
  // up once it is non-zero (mfile_hash_file_at), and the entry keeps no digest.
  const std::atomic<int32_t>* stop;
};

// Opening parameters.
struct os_dir_param {
  uint32_t flags;
  const char* path;
  const char* pattern;
  const char* hash_alg;
  int32_t hash_limit;  // the size limit of content hashing
};

// Type value of a POSIX mode: 1 directory; 3 character or block device, FIFO or socket; 2
// anything else (an unknown kind is logged "dir=[%s] item=[%s] unrecognized mode 0x%x" with dir
// and item, which may be NULL).
uint32_t get_file_type(const char* dir, const char* item, uint32_t mode);
// The type word of a directory entry, from its own lstat record and, for a symbolic link, its
// target's record (NULL when the link leads nowhere): get_file_type of the entry, or for a link of
// its target (2 when none) with OS_ST_LINK; OS_ST_SPARSE for a regular file with fewer allocated
// bytes than its length. dir and item only name the entry in a log line.
uint32_t os_entry_type(const char* dir, const char* item, const struct stat* own,
                       const struct stat* target);

// Opening: the handle, or NULL with errno from the failing call. os_opendir lists everything,
// os_opendir_pattern = os_opendir2 with flags 0. With flag 0x40 the content hashing context is
// made from the algorithm ("crc32c", "crc32c_s", "md5", "xxh3") and the size limit; when it cannot
// be made the open fails.
os_dir* os_opendir(const char* path);
os_dir* os_opendir2(const char* path, const char* pattern, uint32_t flags);
os_dir* os_opendir_pattern(const char* path, const char* pattern);
// A directory handle over the open directory descriptor fd (taken over, closed on failure too),
// named path, with a name pattern and listing flags as os_opendir2 (no content hashing). The
// handle, or NULL with errno set.
os_dir* os_opendir_fd(int fd, const char* path, const char* pattern, uint32_t flags);
os_dir* os_opendir3(const char* path, const char* pattern, const char* hash_alg, int32_t hash_limit,
                    uint32_t flags);
// os_opendir_fd with the content hashing of os_opendir3 (flag 0x40 with hash_alg and hash_limit).
os_dir* os_opendir3_fd(int fd, const char* path, const char* pattern, const char* hash_alg,
                       int32_t hash_limit, uint32_t flags);
// The next entry ("." and ".." included unless filtered), or NULL at the end (errno 0) or on an
// error (errno set). An entry that cannot be examined comes back with its name only.
os_dirent* os_readdir(os_dir* d);
// As os_readdir without the attribute list and the content hash (its stat record, type and link
// target only): a first look that costs a stat, not a read of the file.
os_dirent* os_readdir_brief(os_dir* d);
// The entry name of the directory described as os_readdir would describe it now (the same record,
// overwritten by the next read), or NULL when the handle's selection flags leave it out (errno 0)
// or memory ran out (errno ENOMEM).
os_dirent* os_dir_describe(os_dir* d, const char* name);
// Releases everything of the handle; NULL is ignored. 0.
int os_closedir(os_dir* d);
// Entries read so far.
int64_t os_telldir(os_dir* d);
// Moves so that n entries have been read (backwards restarts the listing). 0 / -1.
int os_seekdir(os_dir* d, int64_t n);
// The stored directory path (owned by the handle).
const char* os_dir_get_path(os_dir* d);

// The entry of path itself, without following it: its stat record with the entry's type word
// (os_entry_type), last name, link target (0x2: absolute) and, with 0x20, the subdirectory bit.
// 0 / -1.
int os_ldirent(const char* path, uint32_t flags, os_dirent* entry);
// 1 when the directory holds a real directory other than "." and "..", 0 when not, -1 when it
// cannot be opened.
int os_dir_is_has_subdir(const char* path);
// Keeps the n last (byte order) regular files of dir matching the pattern list and removes the
// others. 0, or -1 when the directory cannot be listed, a removal failed or memory ran out.
int os_dir_prune_files(const char* dir, const char* pattern, int n);
// Removes path and everything below it without following any symbolic link: a link at path is
// removed as a link. Stops at the first failure (the rest stays). force has no effect. 0 / -1.
// It holds at most OS_REMOVE_TREE_FDS descriptors at once, at any depth: the top, the deepest
// OS_REMOVE_TREE_LEVELS levels, and one more while a level opens.
int os_remove_tree(const char* path, int force, uint64_t reserved);
inline constexpr int OS_REMOVE_TREE_LEVELS = 16;
inline constexpr int OS_REMOVE_TREE_FDS = 1 + OS_REMOVE_TREE_LEVELS + 1;

// Walk events.
inline constexpr int OS_LSDIR_BEGIN = 0;     // a directory begins
inline constexpr int OS_LSDIR_OPEN_ERR = 1;  // it could not be opened (status of errno)
inline constexpr int OS_LSDIR_ENTRY = 2;     // one entry (os_dirent*)
inline constexpr int OS_LSDIR_END = 3;       // the directory ends (status of the last read)
inline constexpr int OS_LSDIR_DONE = 4;      // the sorted walk ends (int64_t* dropped names)
// An OS_LSDIR_ENTRY callback returning this for a directory keeps the walk out of it.
inline constexpr int OS_LSDIR_SKIP = -3;
// Any callback of the sorted walk returning this ends the walk at once (no further event).
inline constexpr int OS_LSDIR_STOP = -4;

// Walk callback: (directory path, event, status code, entry or counter, user) -> int.
using os_lsdir_proc = int (*)(const char* dir, int event, int status, void* arg, void* user);

// Depth first, unsorted: every directory begins, its entries but "." and "..", ends. 0, or -1
// (errno ENOMEM) when memory ran out (the walk stops there).
int os_lsdir_iterative(const char* path, os_lsdir_proc proc, void* user);
// Breadth first and sorted: each directory begins, reports its subdirectories sorted by name,
// then its other entries sorted by name, ends; level by level; then OS_LSDIR_DONE with path and
// the count of subdirectories dropped because their path did not fit. Entries are read with
// flags (and the hash algorithm and limit of os_opendir3). A directory is read in two passes:
// its names (and which are directories) first, held compactly for the sort, then each entry is
// described as it is reported, so a directory of many entries holds little more than their
// names. 0, or -1 (errno ENOMEM) when memory ran out (the walk stops there).
int os_lsdir_iterative_sort(const char* path, uint32_t flags, const char* hash_alg,
                            int32_t hash_limit, os_lsdir_proc proc, void* user);

// The sorted walk with its hooks.
struct os_lsdir_sort_param {
  const char* path;
  uint32_t flags;
  const char* hash_alg;
  int32_t hash_limit;
  os_lsdir_proc proc;
  void* user;
  // Opens each directory of the walk (sub 0 for path itself, 1 below it) read-only as a
  // directory: the descriptor, or -1 with errno set. NULL: opened by path as os_opendir3 does.
  int (*open_dir)(const char* path, int sub, void* user);
  // Read before every directory entry and every event, and between the pieces of an entry's
  // content hash: non-zero ends the walk at once.
  const std::atomic<int32_t>* stop;
};
// os_lsdir_iterative_sort with the hooks: 0, -1 (errno ENOMEM) when memory ran out, or -1 with
// errno ECANCELED when the stop flag or a callback's OS_LSDIR_STOP ended the walk.
int os_lsdir_iterative_sort2(const os_lsdir_sort_param* p);
