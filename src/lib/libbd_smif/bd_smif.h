// The "smif" block driver: forensic and virtual-disk images read through the libyal libraries
// (VMDK, VHD/VHDX, EWF, split raw, QCOW) and EWF images written through libewf. Paths are file
// URLs whose names match the format table's patterns, ignoring case.
//
// Every file of an image (each EWF or raw segment, each VMDK extent, the parent directory of an
// EWF image being written) is opened through the opener's confined open when the opener gives
// one, so a library never resolves a client's path itself. A library that reads through libbfio
// handles (split raw, VMDK) reads through that descriptor, one held a file; the others are
// handed the open file by its descriptor's name and hold a second descriptor of their own, which
// the driver declares through the opener's hold (bd_caller.hold_fds).
//
// EWF writing takes data at the tail only (offset equal to the bytes written so far; else -2
// "Only supports tail write data"), removes every segment of an image of the same name first,
// and stores the MD5 and SHA-1 of the data written when the device is closed.
#pragma once

#include "libblock/bd_drv.h"

extern const bd_drv bd_smif_drv;

// Fills the format table and registers the driver in its row of the probe order (libblock_init
// first). 0, or -1 with errp filled. Once per process, before the first open.
[[nodiscard]] int bd_smif_register(pl_errp* errp);
