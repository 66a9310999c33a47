// Helpers shared by the files of the OS file layer; not for other modules.
#pragma once

#include "libpal/os/os_file.h"

// errno := the POSIX value of the status code; -1 (os_fs_remove.cc).
int os_fail_verr(int code);
// A double-NUL name split into at most three texts: their count, 0 for NULL, -1 when it holds
// more (os_fs_remove.cc).
int os_zz_split3(const char* list, const char* items[3]);
