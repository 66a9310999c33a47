// The driver side of the block-device layer: the device handle's fields, the driver record with
// its named operation slots and declared capabilities, the record handed to a driver's open, the
// levels of a device's stack, and registration.
//
// A driver is one bd_drv record written with designated initializers and registered once;
// registration checks the record's size and version and its required slots and names the driver
// and the first missing slot. A device is a stack of levels, each a record and its private
// handle, that every request enters at the top; the open builds it from the bottom up, one row
// of layers at a time (bd_stack.cc): the driver (or the write cache, with "wcache", over it), the
// sector read-modify-write (for devices that take whole sectors), the sector cipher (with "alg")
// and the window (always). A layer is a record whose private handle begins with a bd_layer
// naming the level below it: its open reads its own URL options, it fills only the slots it
// changes, and the others pass through to that level.
//
// Drivers report every failure into the device's error record (dev->errp) and receive absolute
// offsets (or -1 for the current position of a positioned driver). The window layer cuts every
// request at the device's end (fixed-size devices) and at a volume's end before it goes down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "libblock/bd.h"
#include "libblock/bd_order.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/tframe/file_job.h"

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

// What a driver does differently from a local disk, declared in its record (bd_drv::caps). The
// layer asks for these and never for a driver type.
//
// BD_CAP_REMOTE_JOBS: hashing, byte counting, pattern writes and chained I/O run on the instance
// that serves the disk: codes 17, 20, 21-28 go to the driver (window-relative offsets made
// absolute on the way) instead of running here over the data path.
inline constexpr uint32_t BD_CAP_REMOTE_JOBS = 1u << 0;
// A local file or host device: code 17 answers 1.
inline constexpr uint32_t BD_CAP_LOCAL_FILE = 1u << 1;
// Grows and shrinks with code 9: bd_extend_test tries it.
inline constexpr uint32_t BD_CAP_EXTENDS = 1u << 2;
// A packed image: its blocks can pass to or from another device unchanged (codes 14 and 15).
inline constexpr uint32_t BD_CAP_PACKED = 1u << 3;
// Announces a size and holds no data: no cipher over it, no partition table in it.
inline constexpr uint32_t BD_CAP_NO_DATA = 1u << 4;
// Takes reads and writes of any bytes at any offset whatever its sector size: what a sector does
// not cover whole is read, patched and written back where the storage is, in the order of the
// writers there (a remote disk's serving instance). No sector layer is stacked over it.
inline constexpr uint32_t BD_CAP_BYTE_UNITS = 1u << 5;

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
  // The jobs of a BD_CAP_REMOTE_JOBS driver: 21 and 25 take bd_hash_param and bd_count_param,
  // 22 to 24 and 26 a bd_remote_cal.
  BD_CTL_HASH_OPEN = 21,
  BD_CTL_HASH_CAL = 22,
  BD_CTL_HASH_FINAL = 23,
  BD_CTL_HASH_BLOCKS = 24,
  BD_CTL_COUNT_OPEN = 25,
  BD_CTL_COUNT_CAL = 26,
  BD_CTL_PWRITEX_INIT = 27,
  BD_CTL_HASH_ALGS = 28,
  BD_CTL_FILE_INFO = 29,
  BD_CTL_INFO = 30,
  BD_CTL_ERRP = 31,
  BD_CTL_URL = 32,
  BD_CTL_CACHE_NAME = 33,
  // Whether a write of the range would be taken whole (bd_write_check): each level that has a
  // rule for whole requests answers for it (the window: the largest offset, the device's end; the
  // cipher: its units; the write cache: its range and bound) and passes the range on as it
  // would pass the write; a driver that does not know the code has no such rule.
  BD_CTL_WRITE_CHECK = 34,
  // bd_ident out: the identity of the storage the driver opened (bd_order.h). A driver that does
  // not answer is known by its name and URL.
  BD_CTL_IDENT = 35,
  // bd_limits in and out: what the levels of the stack ask of every request, gathered on the way
  // down as stacked block devices gather their limits: the asker fills the defaults (unit 1,
  // packed blocks pass), each level with a rule tightens them and passes the record on, and a
  // driver that does not know the code adds nothing (bd_stack_ask).
  BD_CTL_LIMITS = 36,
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
// Codes 22 to 24 and 26 of a remote device: 22 and 26 {offset, length, state text buffer, size}
// (the offset window-relative as the layer sends it, absolute once past the window); 23
// {algorithm bit, 0, digest buffer, size}; 24 {0, 0, results text, size}. Codes 21 and 25 take
// bd_hash_param and bd_count_param (bd.h).
struct bd_remote_cal {
  int64_t offset;
  int64_t length;
  char* buf;
  size_t size;
};
// Code 34: the range of a write, window-relative at the top and absolute below the window.
struct bd_write_check {
  int64_t offset;
  size_t length;
};
// Code 36.
struct bd_limits {
  uint32_t unit;   // every request a whole number of these bytes at a known offset (the cipher: 512)
  uint8_t packed;  // packed blocks (bd_preadz, bd_pwritez) pass every level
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

// One level of a device's stack: a record and what its open returned.
struct bd_node {
  const bd_drv* drv = nullptr;
  void* priv = nullptr;
};

// The device handle: what every device has. Allocated by bd_open2s, freed by bd_close; what a
// layer needs lives in the layer.
struct bd_dev {
  uint32_t magic = BD_MAGIC;
  bd_node top{};                  // where every request enters (the window layer)
  const bd_drv* drv = nullptr;    // the device's own record: the driver, or the write cache over
                                  // it (its name, type and capabilities); while the stack is
                                  // built, the driver the probe chose until then
  void* priv = nullptr;           // what that record's open returned
  int64_t size = 0;               // bytes, set by the driver's open
  uint32_t kind = 0;              // BD_KIND_*
  int32_t sector_size = 0;
  char* url = nullptr;            // the opened path with its secrets masked
  uint8_t positioned = 0;         // the driver keeps the position (offset -1 passes through)
  int64_t pos = 0;                // window-relative, when not positioned
  file_job jobs[FILE_JOB_KINDS]{};      // the local hashing and byte-count jobs
  uint8_t jobs_here[FILE_JOB_KINDS]{};  // a kind's job runs here although the device is served
                                        // elsewhere
  pwritex pwx{};
  uint8_t readz = 0;
  uint8_t writez = 0;
  pl_errp errp{};
  bd_ident ident{};  // what the device stands on, set at open: what its writers are ordered by
  // Serialises the calls into the stack: the pool workers of hashing and byte counting read the
  // device at once, and drivers serve one call at a time.
  qv::mutex io_lock;
};

// The most URL options one layer reads.
inline constexpr size_t BD_LAYER_KEYS = 3;

// A layer's own URL options, as the open hands them to it (bd_open_arg::opts): the values of the
// keys its descriptor names, each asked for by its place in that list, so a layer spells a key
// once, in its descriptor. An absent or empty value gives the default ("" for text); values are
// unescaped, numbers read as the URL's query readers read them (str_url.h).
struct bd_opts {
  const char* url = nullptr;
  const char* const* keys = nullptr;  // the descriptor's BD_LAYER_KEYS (NULL past the last)
  const char* key(size_t i) const { return keys[i]; }
  bool has(size_t i) const;  // the URL names the key (with any value)
  char* text(size_t i, char* out, size_t size) const;  // returns out
  int num(size_t i, int def) const;
  int64_t num64(size_t i, int64_t def) const;
  uint64_t size(size_t i, uint64_t def) const;
};

// What a driver's open receives.
struct bd_open_arg {
  void* arg;                 // the opener's opaque argument (bd_caller::arg)
  uint32_t flags;            // os_pf_flags with the URL's "flags" added
  bd_dev* dev;               // the handle being opened (its errp takes the driver's errors)
  void* user;                // the driver record's user data
  const char* path;          // the opener's unresolved path text
  const bd_caller* caller;   // NULL for opens on the system's own behalf
  bd_node lower;             // a layer stacked at open: the level below it (empty for drivers,
                             // and for a layer that opens the driver beneath itself)
  void* early;               // a layer stacked at open: the handle its row's early step made
                             // from the URL before anything of the device opened, which its
                             // open takes over (also when it fails); NULL without one
  bd_opts opts;              // a layer stacked at open: its own options (empty for drivers)
};

// The first member of a layer's private handle: the level below it, on the same device.
struct bd_layer {
  bd_node lower;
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
  uint32_t caps;      // BD_CAP_*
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

// A layer's record: the slots it fills, given by name (`bd_layer_record({.name = "x", .open = o,
// .close = c, .read = r})`), with the record's size, version and layer mark set; the slots it
// leaves empty pass through once the record is kept.
constexpr bd_drv bd_layer_record(bd_drv slots) {
  slots.rec_size = sizeof(bd_drv);
  slots.version = BD_DRV_VERSION;
  slots.layer = 1;
  return slots;
}

// A typed control argument: buf as a T when it holds one (len at least its size), else NULL.
template <class T>
T* arg_of(void* buf, size_t len) {
  return buf != nullptr && len >= sizeof(T) ? static_cast<T*>(buf) : nullptr;
}

// What the open knows of a device while it builds the stack (libblock's own).
struct bd_stack_plan;

// A layer of the device's stack, as its own header gives it: its name, the URL options it reads
// (its own: a driver that hands its URL on leaves them out, bd_url_key_own, and a device opened
// beneath this one never gets them, bd_url_del_stack_keys), when a device gets it, its record,
// and the early step of a layer that must refuse an option before anything of the device opens
// (it makes the layer's handle from the URL alone; the layer's open takes it over).
struct bd_layer_desc {
  const char* name;
  const char* keys[BD_LAYER_KEYS];
  // Whether the device gets the layer; NULL: when the URL names one of its keys. A layer with an
  // early step or a registered record decides from the URL alone (before anything opens).
  bool (*when)(const bd_stack_plan& plan, const bd_opts& opts);
  const bd_drv* record;  // NULL: a module above registers it by name (bd_layer_register)
  void* (*early)(const char* url, bd_open_arg* arg);  // NULL: none
  // Stands on the driver alone, which it opens beneath itself, and becomes the device's own
  // record (its name, type and capabilities). The lowest layer only.
  bool own;
};

// Registers a driver (the record is copied). A type with a row in the probe-order table takes
// that row; BD_DRV_PLUGIN records join the plug-in list. 0, or -1 with errp filled: a wrong
// record size or version, a missing required slot ("driver [%s]: slot %s is missing"), a row
// already taken.
[[nodiscard]] int bd_drv_register(const bd_drv* drv, pl_errp* errp);

// Opens the driver that url names (the probe order) as the level below a layer that a probe
// chose, on the same device: for a layer record that opens what it stands on itself. 0, or -1
// with the device's errp filled. The level is closed with the device.
[[nodiscard]] int bd_open_lower(const char* url, bd_open_arg* arg, bd_layer* out);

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

// Registers the record of a layer that a module above the block layer keeps, for the row of the
// device's stack that names it (the way stacked block devices register targets by name): "wcache",
// the write cache stacked over the driver of a URL whose query holds the option, which opens that
// driver beneath itself (bd_open_base) and becomes the device's own record. The record is checked
// and copied as bd_drv_register does, its empty slots passing through as the built-in rows' do.
// Until a row's record is registered an open whose URL asks for that layer is refused with -37.
// 0, or -1 with errp filled: not a layer record, no such row, a row already filled, a record that
// fails the checks.
[[nodiscard]] int bd_layer_register(const char* row, const bd_drv* layer, pl_errp* errp);

// Adds a layer the stack's table does not list, by its descriptor (kept by address; its record
// is checked and copied as bd_drv_register does): it stands above the table's layers, below the
// window, in the order of adding. At start only, before the devices that use it open. 0, or -1
// with errp filled: no record or not a layer record, a layer that would be the device's own, a
// name or key the stack already has, no room.
[[nodiscard]] int bd_layer_add(const bd_layer_desc* layer, pl_errp* errp);

// The options of the write cache's layer, by their place in its descriptor ("wcache",
// "wcache_read", "wcache_max_size").
enum bd_wcache_key : size_t { BD_WCACHE_FILE, BD_WCACHE_READ, BD_WCACHE_MAX_SIZE };

// Whether the URL query key (len bytes) is an option of the block layer's own: one the open reads
// ("flags", "sector_size") or one that a row of the device's stack names as its layer's. It
// configures the device here: a driver that hands its URL's query on (to a server) leaves it out.
bool bd_url_key_own(const char* key, size_t len);

// Deletes from url's query (in place) the open flags ("flags") and the options of every row of
// the device's stack but the row named keep (NULL: none): what the device above applies, which a
// device opened beneath it (a write cache's base, a project's base) must not apply again. 0, or -1
// when the URL could not be rewritten.
[[nodiscard]] int bd_url_del_stack_keys(char* url, const char* keep);

// For the layer at the bottom of the stack that stands on the device's driver alone (the write
// cache): opens the record the probe chose for the device's URL beneath it, on url with flags (the
// layer's own view of what it stands on), as bd_open_lower does. 0, or -1 with the device's errp
// filled; the level is closed with the device.
[[nodiscard]] int bd_open_base(const char* url, uint32_t flags, bd_open_arg* arg, bd_layer* out);

// The partition seam: the start and size in bytes of volume vol_idx of the device at url.
// Until it is registered an open that asks for "vol_idx" is refused with -37.
using bd_part_get_vol_fn = int (*)(const char* url, int vol_idx, const bd_caller* caller,
                                   int64_t* start, int64_t* size, pl_errp* errp);
void bd_part_register(bd_part_get_vol_fn fn);
