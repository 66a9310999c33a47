// The write cache: a base device read-only with every write kept, block by block, in a cache
// file or in memory (copy-on-write), so the base never changes and reads see the writes. The
// base is the level below the cache layer on the same device (the "wcache" option), or a device
// the cache opens itself (a project's raw_file).
// The cache file's layout (magic "QVI0" little-endian / "QVI1" big-endian, the 24-byte header,
// the block table, the block copies) is in doc/formats/qvi.md.
//
// A handle is used by one thread at a time. A memory cache whose reads copy blocks in also gives
// such blocks up to the ledger on other threads' behalf, under a lock of its own that its calls
// take. Nothing is buffered between
// calls: the header and table are written at the first write and each table entry as soon as its
// block has its data, so a closed cache file is always complete.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"

struct bd_dev;
struct bd_image_opener;
struct bd_node;
struct libfcache_ctx;

// What the write cache's open receives.
struct libfcache_param {
  const char* base;        // raw_file of a project, or the device URL of the "wcache" option
  const char* path;        // the caller's unresolved path text
  const char* cache;       // "memory", a path, or "" for the default name
  const char* proj_url;    // the project URL; NULL for the URL option
  const char* proj_query;  // the project URL's query text ("" when none)
  uint32_t flags;          // open flags of the device
  uint64_t max_size;       // "wcache_max_size": bytes the cache's blocks may take, 0 = no limit
                           // of its own (fcache_bound)
  uint8_t wcache_read;     // reads populate the cache
  const bd_image_opener* opener;  // the caller's checks and confined open; NULL: own behalf
  pl_errp* errp;
  // The cache layer's base: the level below it on the device dev (already open; not the cache's
  // to close). NULL: the cache opens base as a device of its own (a project's raw_file).
  bd_dev* dev;
  const bd_node* lower;
};

// Block size of a new cache.
inline constexpr uint32_t FCACHE_BLOCK_SIZE = 0x100000;
// Header bytes before the block table.
inline constexpr uint32_t FCACHE_HEAD_SIZE = 24;

// The header as fields (whatever the file's byte order).
struct fcache_head {
  char magic[4];
  uint16_t major;
  uint16_t minor;
  uint32_t sector_size;
  uint32_t block_size;
  uint64_t size;
  int8_t order;  // 0 little-endian ("QVI0"), 1 big-endian ("QVI1")
};

// Checks the 24 header bytes of a cache file: magic (-3), sector and block size non-zero with the
// block size a multiple of the sector size (-147), and the size against base_size (-11; pass -1
// to skip). 0 or the status with errp filled; name goes into the messages.
int fcache_head_parse(const uint8_t* data, size_t len, const char* name, int64_t base_size,
                      fcache_head* out, pl_errp* errp);
// Turns the block table that follows a checked header into file places, in place: tab holds
// count entries (fcache_block_count) as read from the file, of which read bytes came (in the
// file's byte order), and gets the places. Every entry must be 0 or a place after the header and
// table whose whole block lies inside a file of file_size bytes; *cached gets how many are not 0.
// read shorter than the table is -147 "[%s] invalid head_2" (tab untouched). 0 or the status
// with errp filled.
int fcache_table_places(const fcache_head& h, uint64_t* tab, uint64_t count, uint64_t read,
                        uint64_t file_size, const char* name, uint64_t* cached, pl_errp* errp);
// Checks that no two of the places of a table (fcache_table_places) share bytes. It sorts a copy
// of the cached places (cached x 8 bytes, which a caller that budgets memory charges first); no
// memory for it is -8. 0 or the status with errp filled.
int fcache_table_apart(const fcache_head& h, const uint64_t* tab, uint64_t count,
                       uint64_t cached, const char* name, pl_errp* errp);
// Block count of a header: ceil(size / block size), or 0 when the table would pass the cap
// (also for a block size of 0).
uint64_t fcache_block_count(const fcache_head& h);

// No bound on a cache.
inline constexpr uint64_t FCACHE_UNBOUNDED = UINT64_MAX;
// The most bytes a cache's blocks may take (each block counts whole): "wcache_max_size" when not
// 0, else none of its own. Caches are bounded together besides: every cache's table (a file
// cache's at its load, before it is read, and a writable one's block buffer) and a memory cache's
// blocks are charged to the caches' ledger (libpal/memory/mem_budget.h) under the account of the
// opener's user (bd_caller.mem), within that user's share and the daemon's total; an open past
// them is refused with the ledger's text before anything is made.
uint64_t fcache_bound(uint64_t max_size);

libfcache_ctx* libfcache_open(const libfcache_param* p);
// Closes the cache file and the base the cache opened itself, and frees the cache: 0, or -1 with
// the caller's record filled by the first failure (every step runs). Like a file's close it is no
// flush: what was written reaches the disk by libfcache_sync.
int libfcache_close(libfcache_ctx* c);
// Offset and length multiples of the sector size, or a length that ends at the size (else -2),
// inside the table (else -2): bytes read or written, or -1 with the caller's record filled. A
// write that needs new blocks past the cache's bound or its account's room fails with -152 and
// the bound's text before it changes anything, and one that fails after some of its blocks took
// their bytes gives the count that landed; a read adds its blocks to the cache ("wcache_read")
// only while they fit in the free room, and in a memory cache such blocks give way to any charge
// of the ledger that needs their room (this or another handle's write, of this or another user,
// a memory disk's open; they hold the base's bytes, which are read from the base again).
int64_t libfcache_pread(libfcache_ctx* c, void* buf, size_t len, int64_t off);
int64_t libfcache_pwrite(libfcache_ctx* c, const void* data, size_t len, int64_t off);
// Whether libfcache_pwrite would take the range whole, without writing: its range, the cache
// being writable and the blocks it needs fitting under the bound and in the account (blocks
// reads copied in counted as room). 0, or -1 with the record
// filled as the write would fill it. A range may end at the size although the size is no whole
// number of sectors (the base's cut last sector). In a memory cache the check takes the room of
// the range's new blocks in the account, and the range's writes draw on it, so that a write
// handed down in pieces keeps that room to its last piece; what they leave of it goes back at
// the next check, when a write fails, and at the close.
int libfcache_write_check(libfcache_ctx* c, size_t len, int64_t off);
int libfcache_sync(libfcache_ctx* c);
int64_t libfcache_size(libfcache_ctx* c);
int libfcache_sector_size(libfcache_ctx* c);

// "%x.cache" of the CRC-32 of text into out. 0, or -1 when it does not fit.
int fcache_default_name(const char* text, char* out, size_t size);
