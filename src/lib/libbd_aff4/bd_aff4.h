// The "aff4" block driver: AFF4 containers read through an AFF4 library loaded at run time from
// the file "libaff4.dll" (the loader's search path), used through its six entry points
// AFF4_version, AFF4_init, AFF4_open, AFF4_object_size, AFF4_read and AFF4_close. The library
// is loaded at the first open; a failed load is not retried ("libaff4 init failed"). Paths are
// file URLs ending in ".aff4", ignoring case; opens are read-only.
//
// The container is opened through the opener's confined open and handed to the library by its
// descriptor's name ("/proc/self/fd/N"), so the library never resolves a client's path.
#pragma once

#include "libblock/bd_drv.h"

extern const bd_drv bd_aff4_drv;

// Registers the driver in its row of the probe order (libblock_init first). 0, or -1 with errp
// filled. Once per process, before the first open.
[[nodiscard]] int bd_aff4_register(pl_errp* errp);
