// The driver side of the block-device layer: the device handle's fields, the driver record with
// its named operation slots, the record handed to a driver's open, and registration.
//
// A driver is one bd_drv record written with designated initializers and registered once;
// registration checks the record's size and version and its required slots and names the driver
// and the first missing slot. A layer (partition, sector cipher, write cache, RAID) is a driver
// whose private handle begins with a bd_layer naming the device below it: it fills only the
// slots it changes, and registration fills the others with pass-through to that device.
//
// Drivers report every failure into the device's error record (dev->errp), receive absolute
// offsets (or -1 for the current position of a positioned driver) and clip at the device end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "libblock/bd.h"
#include "libpal/tframe/file_bcount.h"

struct file_hash;
struct file_bcount;

// "BDMG" in memory.
inline constexpr uint32_t BD_MAGIC = 0x474D4442;
inline constexpr uint32_t BD_DRV_VERSION = 1;

// Device kinds (the OS layer's device types, and 6 for an image of fixed size). Kinds 5 and 6 go
// through the sector-aligned path.
inline constexpr uint32_t BD_KIND_DIR = 1;
inline constexpr uint32_t BD_KIND_FILE = 2;
inline constexpr uint32_t BD_KIND_BDEV = 5;
inline constexpr uint32_t BD_KIND_IMAGE = 6;

// Driver types.
enum bd_drv_type_id : uint32_t {
  BD_DRV_FILE = 1,
  BD_DRV_KMEM = 2,
  BD_DRV_MEM = 3,
  BD_DRV_QVSD = 4,
  BD_DRV_CURL = 5,
  BD_DRV_QVZ = 6,
  BD_DRV_QVI = 7,
  BD_DRV_VDI = 8,
  BD_DRV_VMDK2 = 9,
  BD_DRV_SMIF = 10,
  BD_DRV_AFF4 = 11,
  BD_DRV_PLUGIN = 12,
};

// Driver control codes.
enum bd_ctl_code : int {
  BD_CTL_SYNC = 5,
  BD_CTL_SET_POS = 6,
  BD_CTL_SEEK = 7,
  BD_CTL_GET_POS = 8,
  BD_CTL_TRUNCATE = 9,
  BD_CTL_SECTOR_SIZE = 10,
  BD_CTL_SIZE_KIND = 11,
  BD_CTL_FINISH = 12,
  BD_CTL_ZKIND = 13,
  BD_CTL_ZPARAMS_GET = 14,
  BD_CTL_ZPARAMS_SET = 15,
  BD_CTL_WINDOW = 16,
  BD_CTL_IS_FILE = 17,
  BD_CTL_CHAIN_READ = 18,
  BD_CTL_CHAIN_WRITE = 19,
  BD_CTL_PWRITEX = 20,
  BD_CTL_PWRITEX_INIT = 27,
  BD_CTL_HASH_ALGS = 28,
  BD_CTL_FILE_INFO = 29,
  BD_CTL_INFO = 30,
  BD_CTL_ERRP = 31,
  BD_CTL_URL = 32,
  BD_CTL_CACHE_NAME = 33,
};

// Code 7's record.
struct bd_seek_arg {
  int64_t result;
  int64_t offset;
  int32_t whence;
};
// Codes 18 and 19: the packed list, the result buffer; the answer is the result bytes.
struct bd_chain_arg {
  const void* list;
  int64_t lbs;
  void* buf;
  int64_t size;
};
// Code 20 and 27.
struct bd_pwritex_arg {
  uint32_t fill;
  int64_t offset;  // code 27: the buffer size
  int64_t length;
};
// Codes 22 to 24 and 26 of a remote device: 22 and 26 {absolute offset, length, state text
// buffer, size}; 23 {algorithm bit, 0, digest buffer, size}; 24 {0, 0, results text, size}.
// Codes 21 and 25 take bd_hash_param and bd_count_param (bd.h).
struct bd_remote_cal {
  int64_t offset;
  int64_t length;
  char* buf;
  size_t size;
};
// Code 33.
struct bd_cache_name_arg {
  const char* path;
  char* buf;
  size_t size;
};
// Codes 14 and 15.
struct bd_zparams {
  uint32_t is_new;
  uint32_t pack_type;
  uint32_t sector_size;
  uint64_t block_len;
};

// The device handle. Allocated by bd_open2s, freed by bd_close.
struct bd_dev {
  uint32_t magic = BD_MAGIC;
  void* priv = nullptr;           // what the driver's open returned
  int64_t size = 0;               // bytes, set by the driver's open
  uint32_t kind = 0;              // BD_KIND_*
  int32_t sector_size = 0;
  char* url = nullptr;            // the opened path with its secrets masked
  uint8_t positioned = 0;         // the driver keeps the position (offset -1 passes through)
  int64_t pos = 0;                // window-relative, when not positioned
  int64_t base = 0;               // absolute offset of the window start
  int64_t window = 0;             // window size; 0 = none
  uint8_t bounded = 0;            // the window is a volume: requests stop at its end
  void* cipher = nullptr;         // sector cipher context (bd_cipher_ops), NULL = plain
  std::vector<uint8_t> bounce;    // enciphered writes: the ciphertext, grown to the largest write
  file_hash* hash = nullptr;
  uint8_t hash_here = 0;
  file_bcount* bcount = nullptr;
  uint8_t count_here = 0;
  pwritex pwx{};
  const bd_drv* drv = nullptr;
  uint8_t readz = 0;
  uint8_t writez = 0;
  pl_errp errp{};
  // Serialises the driver call and the decipher step: the pool workers of hashing and byte
  // counting read the device at once, and drivers serve one call at a time.
  std::mutex io_lock;
};

// What a driver's open receives.
struct bd_open_arg {
  void* arg;                 // the opener's opaque argument (bd_caller::arg)
  uint32_t flags;            // os_pf_flags with the URL's "flags" added
  bd_dev* dev;               // the handle being opened (its errp takes the driver's errors)
  void* user;                // the driver record's user data
  const char* path;          // the opener's unresolved path text
  const bd_caller* caller;   // NULL for opens on the system's own behalf
};

// The first member of a layer's private handle.
struct bd_layer {
  bd_dev* lower;
};

struct bd_drv {
  uint32_t rec_size;  // sizeof(bd_drv)
  uint32_t version;   // BD_DRV_VERSION
  uint32_t type;
  void* user;
  const char* name;
  const char* exts;   // plug-ins only
  uint32_t flag;      // plug-ins only
  uint8_t layer;      // the private handle begins with a bd_layer; unfilled slots pass through
  // 0 accepts the URL.
  int (*probe)(const char* url, uint32_t flags, void* user);
  // Private handle, or NULL with arg->dev->errp filled.
  void* (*open)(const char* url, bd_open_arg* arg);
  int (*close)(void* priv);
  // Bytes read (0 at the end) or -1.
  int64_t (*read)(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len);
  int64_t (*bdrv_readz)(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len,
                        uint32_t* out);
  // Bytes written or -1; NULL when the driver cannot write.
  int64_t (*write)(bd_dev* dev, void* priv, int64_t off, const void* buf, size_t len);
  int64_t (*bdrv_writez)(bd_dev* dev, void* priv, int64_t off, const void* buf, size_t len,
                         uint32_t zlen);
  int64_t (*size)(bd_dev* dev, void* priv);
  // 0 or more, or negative; codes it does not answer: -37.
  int64_t (*ioctl)(bd_dev* dev, void* priv, int code, void* buf, size_t len);
  void (*exit)();
};

// Registers a driver (the record is copied). A type with a row in the probe-order table takes
// that row; BD_DRV_PLUGIN records join the plug-in list. 0, or -1 with errp filled: a wrong
// record size or version, a missing required slot ("driver [%s]: slot %s is missing"), a row
// already taken.
[[nodiscard]] int bd_drv_register(const bd_drv* drv, pl_errp* errp);

// Asks the opener's path check for a path a driver opens on its behalf (nested). 0 when allowed
// or when there is no check; else non-zero with the device's errp filled.
[[nodiscard]] int bd_open_check_nested(const bd_open_arg* arg, const char* path, uint32_t flags);

// The control answers of a whole-image driver that has no others: BD_CTL_ZKIND 0 (no packed
// blocks) and BD_CTL_FILE_INFO of an image of the device's size and sector size with the model
// text given ("bd_type=NAME"); 0, or -1 with the device's errp filled (a buffer too small for
// the code, or any other code: not supported).
int64_t bd_image_ctl_answer(bd_dev* dev, int code, void* buf, size_t len, const char* model);

// The sector cipher seam, filled by the cipher's own file when it registers. Until then an open
// that asks for "alg" is refused with -37.
struct bd_cipher_ops {
  void* (*open)(const char* alg, pl_errp* errp);  // NULL: unknown algorithm
  int (*set_key)(void* c, const uint8_t key[64]);
  int (*encrypt)(void* c, int64_t off, void* buf, size_t len);
  int (*decrypt)(void* c, int64_t off, void* buf, size_t len);
  void (*close)(void* c);
  // Enciphers src into dst (the caller's plain text unchanged); NULL: copy, then encrypt.
  int (*encrypt_to)(void* c, int64_t off, const void* src, void* dst, size_t len);
};
void bd_cipher_register(const bd_cipher_ops* ops);

// The partition seam: the start and size in bytes of volume vol_idx of the device at url.
// Until it is registered an open that asks for "vol_idx" is refused with -37.
using bd_part_get_vol_fn = int (*)(const char* url, int vol_idx, const bd_caller* caller,
                                   int64_t* start, int64_t* size, pl_errp* errp);
void bd_part_register(bd_part_get_vol_fn fn);
