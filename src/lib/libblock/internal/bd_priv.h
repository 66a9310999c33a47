// What the block layer's files share: the seams' current tables, the built-in driver records,
// the layers the open stacks and their pass-through slots, and the log tag.
#pragma once

#include "libblock/bd_drv.h"
#include "libpal/comm/verrmsg.h"

inline constexpr const char* BD_TAG = "block2";

const bd_cipher_ops* bd_cipher_ops_get();
bd_part_get_vol_fn bd_part_fn_get();
const bd_drv* bd_default_drv();
// The registered write-cache layer, or NULL.
const bd_drv* bd_cache_layer_get();
// Registers the partition reader and the sector cipher with the seams (libblock_init).
void bd_layers_register();
// Registers the built-in drivers (libblock_init; a failure is logged).
void bd_registry_start();
// Runs every registered driver's exit and empties the table (libblock_exit).
void bd_registry_stop();
// The capabilities of the driver a path would open with (as bd_drv_type_of); 0 when none.
uint32_t bd_drv_caps_of(const char* path);

// The built-in records, in their own files.
extern const bd_drv bd_file_drv;
extern const bd_drv bd_mem_drv;
extern const bd_drv bd_kmem_drv;

// ---- the levels of a device's stack ----

// The slots a layer leaves empty: the same call on the level below (a write or packed call that
// level cannot take fails with -12).
int64_t bd_pass_read(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len);
int64_t bd_pass_write(bd_dev* dev, void* priv, int64_t off, const void* buf, size_t len);
int64_t bd_pass_readz(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len, uint32_t* out);
int64_t bd_pass_writez(bd_dev* dev, void* priv, int64_t off, const void* buf, size_t len,
                       uint32_t zlen);
int64_t bd_pass_size(bd_dev* dev, void* priv);
int64_t bd_pass_ioctl(bd_dev* dev, void* priv, int code, void* buf, size_t len);

inline bd_node& bd_lower(void* priv) { return static_cast<bd_layer*>(priv)->lower; }

// The layers the open stacks, each in its own file (bd_window.cc, bd_cipher.cc, bd_sector.cc).
extern const bd_drv bd_window_layer;
extern const bd_drv bd_cipher_layer;
extern const bd_drv bd_sector_layer;

// The window: where the device starts for its caller, how far it reaches, and the unit every
// request must be a whole number of (512 under the cipher, else 1).
struct bd_window_spec {
  int64_t base;      // absolute offset of the window start
  int64_t size;      // 0: none (the device was empty at open)
  uint8_t bounded;   // a volume: requests stop at its end
  uint32_t unit;
};
// Pushes the window over the device's stack. 0, or -1 with the device's record filled.
int bd_window_push(bd_dev* dev, const bd_window_spec& spec);
// The window of a device (its top level).
const bd_window_spec& bd_window_of(const bd_dev* dev);
// Checks a pattern write's window-relative range against the window: 0, or -1 with the texts
// "Invalid parameter." (no record, a negative offset or length) and "pattern write past the
// window end".
int bd_window_check_pwritex(bd_dev* dev, const bd_pwritex_arg* a);

// Reads the "alg" and "key" options into *ctx: 0 with *ctx NULL when "alg" is absent, 0 with the
// cipher's context, or -1 with errp filled (a device of caps that holds no data, an unknown
// algorithm, a bad key). caps are the driver's.
int bd_cipher_prepare(const char* url, uint32_t caps, void** ctx, pl_errp* errp);
// Pushes the cipher over the device's stack with the context (which it then owns). 0, or -1
// with the device's record filled (the context freed).
int bd_cipher_push(bd_dev* dev, void* ctx);
void bd_cipher_drop(void* ctx);
// Whether the device's stack holds the cipher.
bool bd_has_cipher(const bd_dev* dev);

// Pushes the sector read-modify-write over the device's stack. 0, or -1 with the record filled.
int bd_sector_push(bd_dev* dev);

// Pushes a layer record over the device's stack: its open gets arg with the current top as the
// level below. 0, or -1 with the device's record filled.
int bd_layer_push(bd_dev* dev, const bd_drv* layer, const char* url, bd_open_arg* arg);
