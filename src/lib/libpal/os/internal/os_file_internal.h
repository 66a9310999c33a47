// Helpers shared by the files of the OS file layer; not for other modules.
#pragma once

#include "libpal/os/os_file.h"

// true for a handle opened on a stream name (the "xattr" driver).
bool os_file_is_stream(const os_file* f);
