// Path-level operations of the OS layer: existence and type tests, real paths and link targets,
// permission, owner and time changes, renames, creation of files, directories, nodes and links,
// re-creation of an object from an attribute record (also of an extended attribute named by a
// double-NUL list), unique temporary files, safe replacement of a file's content, removal, directory creation with parents,
// extended-attribute calls, free-space checks, and the per-client working directory that the
// service keeps for each connection without touching the process's own working directory.
//
// Result style: 0 (or a count) on success, -1 with errno set on failure, unless a function says
// otherwise. Paths are texts of at most 4096 bytes including the NUL. Every path may come from a
// client: the creating calls never write through a symbolic link planted at the final name, and
// the calls named "l..." never follow one. No state but the process-wide mutex; any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "libpal/os/os_file.h"
#include "libpal/os/os_stat.h"

// ---- Process-wide mutex of the layer ---------------------------------------------------------

// Creates / frees the layer's mutex (start-up and exit of the library). 0.
int os_global_mutex_init();
int os_global_mutex_exit();

// ---- Tests and names --------------------------------------------------------------------------

// Follows links. 0 a directory, 1 exists and is not a directory, 2 missing (ENOENT or ENOTDIR),
// -1 another error (errno).
int os_file_exist(const char* path);
// Follows links. 1 a directory, 0 something else, -1 cannot be examined.
int os_is_dir(const char* path);
// The canonical absolute path into out (size bytes; the system's buffers are 4096). Returns out;
// on failure out is "" and errno is set (ERANGE when it does not fit).
char* os_realpath(const char* path, char* out, size_t size);
char* os_realpath_4k(const char* path, char* out);
// The link target into buf, NUL-terminated and cut to size - 1; its length, or -1.
ssize_t os_readlink(const char* path, char* buf, size_t size);
ssize_t os_readlink_ex(const char* path, char* buf, size_t size, uint64_t reserved);
// The link target made absolute (a relative target is joined to the directory part of the
// link's path). 0, or -1 (ENAMETOOLONG when it does not fit).
int os_readlink_abs(const char* path, char* buf, size_t size);
// The absolute link target when path is a symbolic link, else a copy of path. 0, or -1 when the
// target cannot be read or the text does not fit.
int os_path_resolve_link(const char* path, char* out, size_t size);
// Strict bounded copy (a path needs no conversion on this platform); returns out ("" when it does
// not fit).
char* os_path_copy_local(const char* path, char* out, size_t size);
// The portable stat record of path, following links (os_stat) or not (os_lstat). 0 / -1.
int os_stat(const char* path, os_stat_info* st);
int os_lstat(const char* path, os_stat_info* st);

// ---- Changes by path ------------------------------------------------------------------------

int os_chmod(const char* path, uint32_t mode);
// Without following a link; a link's own mode cannot be set here (EOPNOTSUPP).
int os_lchmod(const char* path, uint32_t mode);
int os_chown(const char* path, uint32_t uid, uint32_t gid);
int os_lchown(const char* path, uint32_t uid, uint32_t gid);
int os_truncate(const char* path, int64_t size);
// The previous mask.
uint32_t os_umask(uint32_t mask);
// Gives the calling thread a file-system context of its own (unshare(CLONE_FS)) once: its
// file-creation mask and working directory are then shared only with the threads it starts
// afterwards, not with the rest of the process. 0 (also when it has one already), or -1 with errno.
int os_fs_own_thread();
// Sets the file-creation mask of the calling thread's own file-system context (made first with
// os_fs_own_thread when the thread has none); the mask it replaces goes to *old. It applies to
// what this thread, and the threads it started after it got its own context, create; the
// process's other threads keep theirs. 0, or -1 with errno (the mask unchanged).
int os_umask_thread(uint32_t mask, uint32_t* old);
// Renames, replacing an existing target.
int os_rename(const char* old_path, const char* new_path);
// replace non-zero: os_rename. Otherwise the target is never overwritten: an existing one fails
// with EEXIST, decided atomically by the file system (link and unlink where it cannot rename
// without replacing).
int os_rename2(const char* old_path, const char* new_path, int replace);
// Access time times[0] and write time times[1] ({seconds, nanoseconds}, nanoseconds taken as
// unsigned 32-bit); os_utime follows a link, os_lutime sets the link's own times.
int os_utime(const char* path, const os_file_time_pair times[2]);
int os_lutime(const char* path, const os_file_time_pair times[2]);
// Windows attribute bits: no effect on this platform; 0.
int os_set_file_attrib(const char* path, uint32_t attrib);

// ---- Creation ----------------------------------------------------------------------------------

// An existing non-directory: 0, untouched. A directory: EACCES, -1. Missing: the parent
// directories are created, then the file (exclusively, mode 0644). A path without a separator
// fails (-1, errno untouched).
int os_touch(const char* path);
// os_touch when missing, then access, write and create time set to the current second. 0 / -1.
int os_touch_now(const char* path);
int os_mknod(const char* path, uint32_t mode, uint64_t dev);
int os_mkfifo(const char* path, uint32_t mode);
int os_symlink(const char* target, const char* link_path);
int os_link(const char* existing, const char* new_path);
// os_symlink, then, when attr is given, os_set_file_lstat on the link. is_dir is ignored.
int os_symlink_attr(const char* target, const char* link_path, int is_dir,
                    const os_file_attr* attr);
// Junctions do not exist here: status -37 in errno, -1.
int os_junction_stub(const char* target, const char* link_path);
int os_junction_stub2(const char* target, const char* link_path, const os_file_attr* attr);
// Re-creates the object at path from attr: a directory (with parents) then its attributes; a
// symbolic link replacing what is there; anything else a regular file, created or truncated and
// given the attributes. A symbolic link already at path is never written through: the file case
// fails with ELOOP. 0 / -1 (a junction: status -37).
int os_create_file_or_dir(const char* path, const os_file_attr* attr);
// A plain double-NUL path: os_create_file_or_dir. (path, "X", name): that extended attribute
// with an empty value. (path, "S", name): status -37. Any other form: status -2. 0 / -1.
int os_create_file_or_dir_zz(const char* zz_name, const os_file_attr* attr);
// A new file "<prefix>_<16 letters and digits>" opened read-write, created exclusively; the
// name goes to name_out (strict copy). NULL after 256 tries, or at once when the file system is
// full (-152), read-only (-149) or the path is missing (-103).
os_file* os_file_open_temp(const char* prefix, char* name_out, size_t size);
// The same kind of file, created and closed, in dir: 15 random characters, then "." and ext when
// ext is not empty (the name limited to 128 bytes). The path goes to path_out. 0 / -1.
int os_file_create_temp_in_dir(const char* dir, const char* ext, char* path_out, size_t size);

// Writes all len bytes to the descriptor, going on after short writes and EINTR; false on an error
// (errno set).
[[nodiscard]] bool os_fd_write_all(int fd, const void* data, size_t len);

// ---- Safe replacement ----------------------------------------------------------------------------

// The step at which os_file_save_safe failed.
enum os_save_step : int {
  OS_SAVE_OK = 0,      // no step failed
  OS_SAVE_CREATE,  // the new file could not be created
  OS_SAVE_ACCESS,      // it could not take the given owner and mode
  OS_SAVE_WRITE,       // a write or the fsync failed
  OS_SAVE_CLOSE,       // the close reported an error
  OS_SAVE_RENAME,      // it could not be renamed over the target
};

// One piece of the new content.
struct os_save_piece {
  const void* data;
  size_t len;
};

// What a failed save reports: the step, and the new file's name (for OS_SAVE_CREATE the last name
// tried; "" when the target's name leaves no room for the suffix).
struct os_save_fail {
  os_save_step step;
  char tmp[4096 + 32];
};

// Replaces the whole content of path with the pieces in order, never writing path in place. The
// new content goes into "<path>_<17 letters and digits>", created exclusively with mode 0600 and
// never through a link (so nobody else can open it meanwhile); it takes like's owner, then its
// permission bits (an owner change may clear set-id bits, so the mode comes second; like NULL
// keeps 0600 and the caller's owner) before any byte is written, is synced, closed and renamed
// over path. Every failure removes the new file and leaves path as it was. 0, or -1 with errno
// of the failed step, which fail (may be NULL) names. The directory is not synced here: the
// caller decides what a failed os_fsync_dir_of means to it. Allocates nothing.
[[nodiscard]] int os_file_save_safe(const char* path, const os_save_piece* pieces, size_t count,
                                    const struct stat* like, os_save_fail* fail);
// fsync of the directory that holds path ("." for a name without "/", "/" for one right below
// the root), so that a rename in it survives a crash. dir (may be NULL) gets that directory's
// name (a strict copy into size bytes). 0, or -1 with errno. Allocates nothing.
int os_fsync_dir_of(const char* path, char* dir, size_t size);

// ---- Directories --------------------------------------------------------------------------------

// 0 when path is already a directory (also when one appears meanwhile); EACCES and -1 when
// something else has that name; otherwise creates it with mode and, unless uid or gid is
// (uint32_t)-1, sets its owner. The result of the last step.
int os_mkdir3(const char* path, uint32_t mode, uint32_t uid, uint32_t gid);
int os_mkdir2(const char* path, uint32_t mode);
int os_mkdir(const char* path);  // mode 0755
// Creates every missing directory of path ("/" and "\" both separate). 0 / -1.
int os_mkdirs(const char* path);
// os_mkdirs of the part before the last separator; -1 (errno untouched) without one.
int os_mkdir_parent(const char* path);
int os_rmdir(const char* path);
int os_rmdir2(const char* path, int force);  // force has no effect

// ---- Removal
// ---------------------------------------------------------------------------------------

int os_unlink(const char* path);
// Unlinks, or removes the directory when path is one (a link is removed, not its target).
int os_remove(const char* path);
int os_remove2(const char* path, int force, uint64_t reserved);  // force has no effect
// A plain double-NUL path: os_remove. (path, "X", name): removes that extended attribute without
// following a link (a missing name counts as ""). No items: status -2; another type: status -37.
int os_remove_zz(const char* zz_name, int force, uint64_t reserved);
// os_remove, and when that fails os_rmdir2.
int os_remove_any(const char* path, int force);

// ---- Extended attributes (never following a link at the path) -------------------------------

// The value's length (size 0 asks for it), or -1.
ssize_t os_lgetxattr(const char* path, const char* name, void* buf, size_t size);
// flag 0 create or replace, 1 create only, 2 replace only; another value logs
// "flag=%d error: unspport\n" and counts as 0. 0 / -1.
int os_lsetxattr(const char* path, const char* name, const void* value, size_t len, int flag);
int os_lrmxattr(const char* path, const char* name);
// Length of the NUL-separated name list (size 0 asks for it), or -1.
ssize_t os_llsxattr(const char* path, char* buf, size_t size);
// The same reads on the file the descriptor fd is open on, never on a name looked up again; fd
// may be open with O_PATH (which the f*xattr calls refuse): it is then reached through its
// "/proc/self/fd/N" name, which leads to exactly that file (to a link itself when fd is open on
// one, as the l* calls above).
ssize_t os_fd_getxattr(int fd, const char* name, void* buf, size_t size);
ssize_t os_fd_lsxattr(int fd, char* buf, size_t size);
// The flag checks in both directions (the values are the same on both sides).
int pl_setxattr_flag_2_os(int flag);
int os_setxattr_flag_2_pl(int flag);

// ---- Space checks ------------------------------------------------------------------------------

// Opens path read-write (created 0644 when missing, left in place); when it is shorter than
// need, reserves blocks up to need (so a full file system fails here, -1) and shrinks it back
// ("ftruncate error:" logged when that fails; the result stays 0).
int os_file_save_space_check(const char* path, int64_t need);
// Free bytes of the file system holding path's directory against need: 0 enough, 1 not enough,
// -1 when its facts cannot be read. msg (4096 bytes, may be NULL) gets
// "<dir> free=[<size>] " and, when not enough, " need=[<size>] not enough space".
int os_disk_space_check(const char* path, uint64_t need, char* msg);

// ---- Per-client working directory -----------------------------------------------------------

// path resolved against the client directory, both first in Unix form: "." gives the client
// directory, ".." its parent ending with "/", anything else the normalised joined path (absolute
// paths as they are, "~" the home directory). Returns out, or NULL (out "") when it does not fit.
char* realpath_mt(const char* client_dir, const char* path, char* out, size_t size);
// Changes the client directory text (size bytes) in place: to the directory named by path, or to
// the directory holding the file it names; always ending with "/". 0, or -1 (status -103 when the
// path cannot be examined).
int os_chdir_mt(char* client_dir, size_t size, const char* path);
// The canonical path of path taken relative to dir (os_realpath as if dir were the working
// directory; the process's working directory is not changed). When dir is not a directory that
// can be entered, out is left as it was. Returns out.
char* os_realpath_in_dir(const char* path, const char* dir, char* out, size_t size);
