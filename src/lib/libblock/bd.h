// The block-device handle API: one handle type (bd_dev) for every kind of disk the system opens
// (local files and host devices, memory disks, and the disks of the drivers registered later),
// the open with its URL options and window, the data path with sector-aligned read-modify-write,
// positions, control requests, device information, and the services built on the data path:
// hashing, byte counting, pattern writes, chained extent I/O.
//
// Offsets at this API are relative to the device's window (set at open by "sector_offset" and
// the partition), with -1 for the current position; drivers below see absolute offsets. Every
// failure fills the device's last-error record (bd_last_errno, bd_last_error), or the caller's
// record during the open, and returns -1 (NULL for opens).
//
// Thread safety: a handle belongs to one thread at a time, except that the hashing and
// byte-count jobs in pool mode read it from their workers with explicit offsets; the driver call
// and the decipher step are serialised per device for them. The registry is written only by
// libblock_init, bd_drv_register and libblock_exit, before the first open and after the last
// close.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verror.h"
#include "libpal/os/os_file.h"

struct bd_dev;
struct bd_drv;
struct mem_account;

// Size kinds of bd_info (bd_size_kind).
inline constexpr uint32_t BLOCK_SIZE_FIXED = 1;
inline constexpr uint32_t BLOCK_SIZE_EXTENSIBLE = 2;
inline constexpr uint32_t BLOCK_SIZE_UNLIMITED = 3;

// The block information record (bd_ioctl code 30).
struct bd_info {
  uint32_t type;          // low byte of the driver's device type
  uint32_t size_kind;     // BLOCK_SIZE_*
  uint32_t sector_size;
  int64_t base;           // absolute offset of the window start
  int64_t size;
  int64_t position;       // window-relative
  const char* size_kind_name;
  char bd_type[64];
  char info[128];
};

// The in-and-out record of bd_zcopy_negotiate.
struct bd_zcopy {
  uint32_t pass;          // out: packed blocks may pass unchanged
  uint32_t sector_size;   // in: for a new packed target
  uint64_t block_len;     // in for a new target fed from a plain source; out otherwise
};

// What the opener hands down with every open (NULL: an open on the system's own behalf).
// The path check is asked for the top path before it is resolved (nested == 0) and by every
// driver that opens another path or URL on the opener's behalf (nested == 1: write caches,
// project files, RAID members, URLs); a non-zero answer refuses the open with errp filled by the
// check. open_file, when set, is the one open of local paths the "file" driver uses instead of
// the OS layer's (the service's confined open). mem, when set, is the account of the opener's
// user that memory write caches opened on its behalf charge (libpal/memory/mem_budget.h); NULL:
// the process's own account. hold_fds, when set, is told of descriptors a driver holds beyond
// the paths it checked and the files it opened through open_file (a library that opens again
// what the driver opened, by its descriptor's name): 0, or non-zero to refuse the open (errp
// filled); they are held until the device closes.
struct bd_caller {
  void* arg;  // opaque to the layer; the remote-disk driver takes its client session from it
  void* check_user;
  int (*path_check)(void* check_user, const char* path, uint32_t flags, int nested,
                    pl_errp* errp);
  os_file* (*open_file)(void* check_user, const char* path, uint32_t flags, pl_errp* errp);
  mem_account* mem;
  int (*hold_fds)(void* check_user, uint64_t n, pl_errp* errp);
};

// ---- Set-up and registry ----

// Once per process: the platform, the client settings directory, and the built-in drivers in
// their registration order. 0.
int libblock_init();
// Once: every driver's exit hook, the plug-in list, the registry. 0.
int libblock_exit();
// The driver chosen for url and flags (preferred driver, plug-ins, then built-ins from the last
// registered to the first); NULL when none accepts it.
const bd_drv* bd_drv_probe(const char* url, uint32_t flags);
// The driver type or name a path would open with (saved-session paths resolved, read-only
// probe); 0 or "unkown" when none.
int bd_drv_type_of(const char* path);
const char* bd_drv_name_of(const char* path);

// Sector sizes: 512, 1024, 2048, 4096.
bool bd_sector_size_valid(int64_t size);
uint32_t bd_sector_size_by_index(int index);
const char* bd_sector_sizes_text();

// ---- Open and close ----

bd_dev* bd_open2s(const char* path, uint32_t flags, const bd_caller* caller, pl_errp* errp);
bd_dev* bd_open2(const char* path, uint32_t flags, pl_errp* errp);
// As bd_open2 / bd_open2s; on failure the message is copied into msg (4096 bytes) when given.
bd_dev* bd_open_msg(const char* path, uint32_t flags, char* msg);
bd_dev* bd_open2s_msg(const char* path, uint32_t flags, const bd_caller* caller, char* msg);
// Closes every level of the device's stack and frees the handle: 0, or -1 when the close of any
// level failed (a write-back that failed: of a written host device, a write cache's file, a
// RAID member, a remote disk) or for an invalid handle.
int bd_close(bd_dev* dev);

// ---- Data ----
//
// A request on a fixed-size device (kinds 5 and 6) or through a partition window stops at its
// end: a read gives the bytes up to it (0 at or past it), a write changes only those bytes and
// gives their count. A write that fails after some of its bytes landed gives that count, never -1.
// An offset other than -1 is never negative, and the window's start never carries it or its end
// past INT64_MAX: such a request is refused with -2 ("past the largest device offset").

[[nodiscard]] int64_t bd_pread(bd_dev* dev, void* buf, size_t len, int64_t off);
[[nodiscard]] int64_t bd_pwrite(bd_dev* dev, const void* data, size_t len, int64_t off);
[[nodiscard]] int64_t bd_read(bd_dev* dev, void* buf, size_t len);
[[nodiscard]] int64_t bd_write(bd_dev* dev, const void* data, size_t len);
[[nodiscard]] int64_t bd_preadz(bd_dev* dev, void* buf, size_t len, uint32_t* out, int64_t off);
[[nodiscard]] int64_t bd_pwritez(bd_dev* dev, const void* data, size_t len, uint32_t zlen,
                                 int64_t off);
[[nodiscard]] int64_t bd_readz(bd_dev* dev, void* buf, size_t len, uint32_t* out);
[[nodiscard]] int64_t bd_writez(bd_dev* dev, const void* data, size_t len, uint32_t zlen);
// Asks the device's stack whether a write of [off, off + len) would be taken whole, without
// writing: 0, or -1 with the record filled by the level that refuses it (an offset past the
// largest, the cipher's 512-byte units, a write cache's range or bound). A caller that writes a
// request in pieces asks first, so a refusal comes before any piece lands; a piece can still
// fail later (a full disk), and the write then gives the bytes that landed.
[[nodiscard]] int bd_pwrite_check(bd_dev* dev, size_t len, int64_t off);
// Reads whole sectors through bd_pread and copies out [off, off + len); offset -1 is refused.
// A sector that comes back short reads as zeros past its end. len or -1.
[[nodiscard]] int64_t bd_pread_buf(bd_dev* dev, void* buf, size_t len, int64_t off);
// The window size when set, else the driver's size; -1 for an invalid handle.
int64_t bd_size(bd_dev* dev);
[[nodiscard]] int bd_truncate(bd_dev* dev, int64_t size);
[[nodiscard]] int bd_sync(bd_dev* dev);

// ---- Errors and identity ----

// 0 when the handle's magic is right; else logs "invalid_handle=%zx" and returns 1.
int bd_is_invalid_handle(const bd_dev* dev);
int bd_last_errno(const bd_dev* dev);
const char* bd_last_error(const bd_dev* dev);
// Copies the device's error record into errp (bd_ioctl code 31).
int bd_vperror(bd_dev* dev, pl_errp* errp);
int bd_drv_type(const bd_dev* dev);
const char* bd_drv_name(const bd_dev* dev);

// ---- Control requests, positions, information ----

// Codes the layer answers: 6, 8, 10, 11, 16, 17, 20, 27, 28, 29, 30, 31, 32 (the URL copy, with
// secrets masked), 33 (no device needed), 36 (what the stack's levels ask of every request);
// 18/19 are checked against the window and refused on an enciphered device; every other code
// goes to the driver (-37 when it does not answer it).
[[nodiscard]] int64_t bd_ioctl(bd_dev* dev, int code, void* buf, size_t len);

// A window-relative offset made absolute (-1 stays -1 on a positioned device, else it is the
// position): -1 when the window's start would carry it past the largest offset. An absolute
// offset made window-relative (0 below the window's start). Both ask the window (code 16).
int64_t bd_abs_offset(bd_dev* dev, int64_t off);
int64_t bd_rel_offset(bd_dev* dev, int64_t abs_off);
[[nodiscard]] int bd_set_offset(bd_dev* dev, int64_t off);
[[nodiscard]] int bd_seek(bd_dev* dev, int64_t off);
// New window-relative position or -1. On a positioned device with a window, whence 1 and 2 are
// refused with -2: the driver's own position is absolute.
[[nodiscard]] int64_t bd_seek2(bd_dev* dev, int64_t off, int whence);
int64_t bd_tell(bd_dev* dev);

int bd_is_file_drv(bd_dev* dev);
int64_t bd_sector_size(bd_dev* dev);
[[nodiscard]] int bd_get_window(bd_dev* dev, int64_t window[2]);
[[nodiscard]] int bd_get_info2(bd_dev* dev, bd_info* info);
[[nodiscard]] int bd_get_file_info2(bd_dev* dev, os_file_info* info);
uint32_t bd_size_kind(uint32_t kind);
// "%x.cache" of the CRC-32 of path into buf. 0 or -1.
[[nodiscard]] int bd_cache_default_name(const char* path, char* buf, size_t size);
bool bd_is_iso_udf(const char* path);
// 0 when [off, off + len) fits or the device grew to hold it, 1 when it cannot, -1 on failure.
int bd_extend_test(bd_dev* dev, int64_t off, int64_t len);
// Packed pass-through between two devices; never on when either has a cipher. 0 or -1.
[[nodiscard]] int bd_zcopy_negotiate(bd_dev* src, bd_dev* dst, bd_zcopy* z);

// ---- Pattern writes and chained I/O ----

[[nodiscard]] int bd_pwritex_init(bd_dev* dev, uint32_t fill, int64_t buf_size);
// Bytes written or -1; offset -1 is refused.
[[nodiscard]] int64_t bd_pwritex(bd_dev* dev, uint32_t fill, int64_t len, int64_t off);
// The chained extent read / write of a packed list (file_chain layouts, base window-relative).
[[nodiscard]] int64_t bd_chain_read(bd_dev* dev, const void* list, int64_t lbs, void* buf,
                                    int64_t size);
[[nodiscard]] int64_t bd_chain_write(bd_dev* dev, const void* list, int64_t lbs, void* buf,
                                     int64_t size);

// ---- Hashing and byte counting ----

struct bd_hash_param {
  uint32_t flags;       // file_hash algorithm bits
  uint64_t block_size;
  uint8_t pool_mode;
  uint8_t hash_here;    // compute locally even for a remote device
  const void* remote;   // remote devices: the saved job text sent along (const char*), or NULL
};
struct bd_count_param {
  uint64_t block_size;
  uint8_t pool_mode;
  uint8_t count_here;
  const void* remote;  // as bd_hash_param's
};
[[nodiscard]] int bd_hash_open(bd_dev* dev, const bd_hash_param* p);
[[nodiscard]] int bd_hash_cal(bd_dev* dev, int64_t off, int64_t len, char* state, size_t size);
[[nodiscard]] int bd_hash_final(bd_dev* dev, uint32_t bit, uint8_t* out, size_t size);
[[nodiscard]] int bd_hash_blocks(bd_dev* dev, char* text, size_t size);
[[nodiscard]] int bd_count_open(bd_dev* dev, const bd_count_param* p);
[[nodiscard]] int bd_count_cal(bd_dev* dev, int64_t off, int64_t len, char* text, size_t size);
