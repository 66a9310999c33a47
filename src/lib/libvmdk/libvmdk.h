// The streamOptimized VMDK writer: streams a disk front to back into a monolithic sparse VMDK file
// with deflate-compressed grains of 64 KiB, and lets an interrupted stream be reopened and
// continued where its last whole grain ended. The layout (header with the resume fields, grain
// directory and tables, grain markers, end-of-stream marker, descriptor) is in
// doc/formats/vmdk.md. Reading VMDK images is not this module's business.
//
// URL options read at open: "fsize" (the final disk size in bytes; required), "sector_size"
// (only 512 is used), "pack_level" (zlib level 0-9, default 0). A writer is used by one thread at
// a time. Failures fill the error record given at open.
#pragma once

#include <cstddef>
#include <cstdint>

struct mem_account;
struct os_file;
struct pl_errp;
struct vmdk_writer;

// Opens the stream's file on the caller's behalf (the block driver passes the service's
// confined open). NULL with errp filled.
using vmdk_file_open_fn = os_file* (*)(void* user, const char* path, uint32_t flags,
                                       pl_errp* errp);

inline constexpr uint64_t VMDK_GRAIN_SECTORS = 128;
inline constexpr uint32_t VMDK_GT_ENTRIES = 512;
inline constexpr uint64_t VMDK_DESC_SECTOR = 1;
inline constexpr uint64_t VMDK_DESC_SECTORS = 20;
inline constexpr uint64_t VMDK_GD_SECTOR = 21;
// Device kinds reported to the block layer.
inline constexpr int VMDK_KIND_COMPLETE = 5;
inline constexpr int VMDK_KIND_GROWING = 2;

// Opens the URL's file for writing (WO and APPEND taken out): an empty file starts a new stream,
// an unfinished one ("kdmv") continues after its last whole grain with the same "fsize", a
// complete one ("KDMV") takes no writes. arg and unresolved are not used. NULL with errp filled:
// -2 for a bad URL or a missing "fsize" ("Only supports read-only"), -147 for a file of 1 to 511
// bytes or a header that does not fit the options, -8 for memory, or the OS error.
vmdk_writer* vmdk_open(const char* url, uint32_t flags, void* arg, pl_errp* errp,
                       const char* unresolved);
// The same with the file opened through fn (with user), or the OS layer when fn is NULL, and what
// the writer holds in memory charged to mem (libpal/memory/mem_budget.h; NULL: nobody's): its
// grain and deflate buffers, and of the grain tables only the pages that name a grain, read from
// the file at a resume or made as grains are written, so a writer holds what the stream holds,
// whatever "fsize" declares. An open or write the account has no room for fails with the
// ledger's status.
vmdk_writer* vmdk_open2(const char* url, uint32_t flags, pl_errp* errp, vmdk_file_open_fn fn,
                        void* user, mem_account* mem);
// Takes len bytes at pos (not behind the bytes written: "Only supports tail write data", -2);
// the bytes taken, 0 past "fsize", -1 on error.
int64_t vmdk_pwrite(vmdk_writer* w, const void* data, size_t len, int64_t pos);
// Finishes the stream (whole grains, grain tables, descriptor, header; the end-of-stream marker
// once every byte is written) and frees the writer in every case. 0, or -1 when finishing
// failed. A stream complete at open is only freed.
int vmdk_close(vmdk_writer* w);
// "fsize" for a stream complete at open, else the bytes written so far.
int64_t vmdk_size(vmdk_writer* w);
// VMDK_KIND_COMPLETE for a stream complete at open, else VMDK_KIND_GROWING.
int vmdk_kind(vmdk_writer* w);
// 512.
int vmdk_sector_size(vmdk_writer* w);
// Nothing can be read back, and nothing is held back: both return 0.
int64_t vmdk_pread(vmdk_writer* w, void* buf, size_t len, int64_t pos);
int vmdk_sync(vmdk_writer* w);

// The descriptor's cylinder count for a capacity in sectors.
uint32_t vmdk_cylinders(uint64_t capacity);
