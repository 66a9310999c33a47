// Helpers shared by the directory reader and the tree walks; not for other modules.
#pragma once

// Takes over the directory descriptor fd (closed in every case): 1 when the directory holds a
// real directory other than "." and "..", 0 when not, -1 when it cannot be read.
int os_dir_has_subdir_fd(int fd);
