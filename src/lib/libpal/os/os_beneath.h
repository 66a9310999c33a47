// Opening a path confined to a directory: every step of the path's resolution, ".." and symbolic
// links included, stays beneath the directory, and no rename or link swapped in while the open
// runs can lead out of it. The service opens every path of a user with path rules this way.
//
// The kernel's openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS does the work where the
// kernel has it (Linux 5.6 and later). Elsewhere, and for a link whose absolute target lies
// beneath the directory (openat2 refuses every absolute link), a walk resolves the path name by
// name from the directory's descriptor: each name opened without following a link, each link's
// target read from the link itself and resolved by the same walk, ".." never above the start.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Opens path relative to the directory descriptor dirfd with open(2) flags (O_CLOEXEC is always
// added) and mode (used with O_CREAT), confined beneath dirfd. path is relative ("" or "." is the
// directory itself). root, when not NULL, is the directory's absolute path: a link whose absolute
// target begins with it resolves beneath the directory; without root every absolute target is
// refused. The new descriptor, or -1 with errno set: EXDEV when the path leads out of the
// directory, ELOOP after 40 links (or a last-name link with O_NOFOLLOW), else the open's own.
int os_open_beneath(int dirfd, const char* root, const char* path, int flags, unsigned mode);

// The path the descriptor refers to now (from /proc/self/fd) into out (size bytes): 0, or -1
// with errno set (ENAMETOOLONG when it does not fit).
int os_fd_path(int fd, char* out, size_t size);

// Tests only: 1 makes os_open_beneath use its walk as if the kernel had no openat2; 0 restores
// the choice made by probing the kernel.
void os_open_beneath_force_walk(int on);

namespace qv {
// The names of a path between its slashes, empty names and "." left out ("a//./b/" -> a, b; ".."
// is kept). For callers inside the exception border: allocation failures throw.
std::vector<std::string> path_names(const std::string& path);
}  // namespace qv
