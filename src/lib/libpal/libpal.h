// Start and stop of the platform library: every module below it, in order. This header also
// brings the process identity the start records and the small id tables, for the modules that
// include the platform as a whole.
#pragma once

#include "libpal/os/os_identity.h"
#include "libpal/utils/id_table.h"

// Starts the library once: the start steps in order, then the process identity. Later calls
// only log the entry line. 0.
[[nodiscard]] int pl_init();
// Stops the library once: the stop steps in order. Later calls return at once. 0.
[[nodiscard]] int pl_exit();
