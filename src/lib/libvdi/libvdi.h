// The VDI reader: random read access to dynamic and fixed VDI disk images without reading the
// whole block map at open (map pages of 1024 entries are loaded, and held, when first needed). The
// header fields it uses and the map values are in doc/formats/vdi.md. The block driver opens images
// read-only; vdi_write exists for tools and tests.
//
// Every size, offset and count of the header is checked at open: a block size that is a power of
// two of at least 512, a map with an entry for every block of the disk that lies inside the
// file, and no per-block extra data. A handle is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

struct mem_account;
struct os_file;
struct pl_errp;
struct vdi_handle;

// Opens the image file on the caller's behalf (the block driver passes the service's confined
// open). NULL with errp filled.
using vdi_file_open_fn = os_file* (*)(void* user, const char* path, uint32_t flags,
                                      pl_errp* errp);

inline constexpr uint32_t VDI_SIGNATURE = 0xbeda107f;
inline constexpr uint32_t VDI_HEAD_SIZE = 512;
// Map entries at or above this value hold no data and read as zeros.
inline constexpr uint32_t VDI_BLOCK_ZERO = 0xFFFFFFFE;
inline constexpr uint32_t VDI_BLOCK_FREE = 0xFFFFFFFF;
inline constexpr uint32_t VDI_MAP_PAGE_ENTRIES = 1024;

// Opens an image with the open flags (`os_pf_flags`); NULL with errp filled: -147 for a short
// header, another signature or header values that do not hold together, -8 when the tables
// cannot be allocated, or the OS error.
vdi_handle* vdi_open(const char* path, uint32_t flags, pl_errp* errp);
// The same with the file opened through fn (with user), or the OS layer when fn is NULL, and what
// the handle holds in memory (the map's page table at open, each map page when a read first
// needs it) charged to mem (libpal/memory/mem_budget.h; NULL: nobody's): an open or read the
// account has no room for fails with the ledger's status.
vdi_handle* vdi_open2(const char* path, uint32_t flags, pl_errp* errp, vdi_file_open_fn fn,
                      void* user, mem_account* mem);
// The disk size in bytes.
int64_t vdi_get_size(vdi_handle* h);
// Moves the position (whence 0 from the start, 1 from the position, 2 from the end): the new
// position, or -1 when it would be negative or not below the disk size.
int64_t vdi_seek(vdi_handle* h, int64_t off, int whence);
// Reads len bytes from the position, zeros for blocks without data and for bytes past the end
// of the file; the position advances. len, or -1 (an OS error, a map entry that names a block
// beyond the allocated ones: -148, or a map page the opener's account has no room for).
int64_t vdi_read(vdi_handle* h, void* buf, size_t len);
// Writes len bytes at the position, giving a block without data a new one first; len or -1.
int64_t vdi_write(vdi_handle* h, const void* data, size_t len);
// Writes changed map pages and, when any was written, the header back; closes and frees.
// 0, or -1 when a write-back failed. NULL is ignored.
int vdi_close(vdi_handle* h);
