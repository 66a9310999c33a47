// Basic file I/O handles (libbfio) over descriptors the driver opened itself: a library that
// takes such a handle, or a pool of them, reads through the descriptor its opener opened, so an
// image's file is opened once (by the opener's confined open) and held once.
//
// A handle reads with pread at its own offset and never writes; opening and closing it only mark
// it open or closed (the descriptor belongs to the driver's open file, which outlives it).
#pragma once

#include <cstdint>

struct os_file;

// A new handle over f's descriptor, or NULL without memory. Freed with smif_fd_io_free (a handle
// appended to a pool is the pool's, freed with it).
intptr_t* smif_fd_io_new(os_file* f);
void smif_fd_io_free(intptr_t** handle);
// A new pool that holds a handle over each of the n files, in their order: the pool, or NULL
// without memory. Freed with smif_fd_pool_free.
intptr_t* smif_fd_pool_new(os_file* const* files, int n);
void smif_fd_pool_free(intptr_t** pool);
