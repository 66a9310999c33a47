// What the block layer's files share: the seams' current tables, the built-in driver records,
// the stack's walk and its layers with their pass-through slots, and the log tag.
#pragma once

#include "libblock/bd_drv.h"
#include "libpal/comm/verrmsg.h"

inline constexpr const char* BD_TAG = "block2";

const bd_cipher_ops* bd_cipher_ops_get();
bd_part_get_vol_fn bd_part_fn_get();
const bd_drv* bd_default_drv();
// Registers the partition reader and the sector cipher with the seams (libblock_init).
void bd_layers_register();
// Registers the built-in drivers (libblock_init; a failure is logged).
void bd_registry_start();
// Keeps the records of the stack's built-in rows as registered ones are kept, their empty slots
// passing through (libblock_init; a failure is logged, and a URL then asking for that row is
// refused).
void bd_stack_start();
// Runs every registered driver's exit and empties the table (libblock_exit).
void bd_registry_stop();
// The capabilities of the driver a path would open with (as bd_drv_type_of); 0 when none.
uint32_t bd_drv_caps_of(const char* path);
// Checks a record as bd_drv_register does and keeps a copy of it (a layer's empty slots filled
// with pass-through): the copy, or NULL with errp filled.
const bd_drv* bd_record_keep(const bd_drv* drv, pl_errp* errp);

// The built-in records, in their own files.
extern const bd_drv bd_file_drv;
extern const bd_drv bd_mem_drv;
extern const bd_drv bd_kmem_drv;

// ---- the device's stack (bd_stack.cc) ----

// What the open hands the stack's walk: the device (its sector size as the URL set it), the
// resolved URL with its query, the driver chosen for it and how, and the opener.
struct bd_stack_plan {
  bd_dev* dev;
  const char* url;
  const bd_drv* drv;
  bool probed;        // the driver came from the probe (a URL, or a path opened as a device)
  uint32_t flags;     // os_pf_flags with the URL's "flags" added
  const char* path;   // the opener's unresolved path text
  const bd_caller* caller;
};
// Builds the device's stack from the bottom up: the rows' early steps (a bad option opens
// nothing), the bottom (the driver, or the write cache over it) with the device's identity and
// sector size, then every row whose layer the device asks for. 0, or -1 with errp filled and
// nothing left open.
int bd_stack_open(const bd_stack_plan& plan, pl_errp* errp);
// Closes every level of the stack, top first (a layer closes only its own state; the level below
// is closed after it, also when this one failed). 0, or -1 when any level's close failed.
int bd_stack_close(bd_dev* dev);

// ---- the layers ----

// The slots a layer leaves empty: the same call on the level below (a write or packed call that
// level cannot take fails with -12).
int64_t bd_pass_read(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len);
int64_t bd_pass_write(bd_dev* dev, void* priv, int64_t off, const void* buf, size_t len);
int64_t bd_pass_readz(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len, uint32_t* out);
int64_t bd_pass_writez(bd_dev* dev, void* priv, int64_t off, const void* buf, size_t len,
                       uint32_t zlen);
int64_t bd_pass_size(bd_dev* dev, void* priv);
int64_t bd_pass_ioctl(bd_dev* dev, void* priv, int code, void* buf, size_t len);
// Sends a code down the stack from n, for the codes each level with a rule answers and passes on
// (BD_CTL_WRITE_CHECK, BD_CTL_LIMITS): reaching a driver that does not know the code is no
// failure (0, the device's record left as it was). 0 or more, or -1 with the record filled.
int64_t bd_stack_ask(bd_dev* dev, const bd_node& n, int code, void* buf, size_t len);

inline bd_node& bd_lower(void* priv) { return static_cast<bd_layer*>(priv)->lower; }

// The layers of the stack's table (bd_stack.cc), each given by one descriptor beside its record
// in its own file (bd_window.cc, bd_cipher.cc, bd_sector.cc): its name, its options, when a
// device gets it and its early step. The write cache's descriptor (bd_wcache.cc) names its
// options and when it applies; its record is registered by the module that keeps it.
extern const bd_layer_desc bd_wcache_desc;
extern const bd_layer_desc bd_sector_desc;
extern const bd_layer_desc bd_cipher_desc;
extern const bd_layer_desc bd_window_desc;

// The window's arithmetic, for the handle's calls over the window's answer to BD_CTL_WINDOW
// ({absolute offset of its start, size}). The range [off, off + len) moved by the start: 0 with
// *abs set, or -1 with the device's record filled when off is negative or the start carries the
// range past INT64_MAX.
int bd_window_to_abs(bd_dev* dev, int64_t base, int64_t off, uint64_t len, int64_t* abs);
// An absolute offset made window-relative: 0 below the start.
inline int64_t bd_window_rel(int64_t base, int64_t abs_off) {
  return abs_off < base ? 0 : abs_off - base;
}
// Checks a pattern write's window-relative range against the window: 0, or -1 with the texts
// "Invalid parameter." (no record, a negative offset or length) and "pattern write past the
// window end", or the start's.
int bd_window_check_pwritex(bd_dev* dev, int64_t base, int64_t size, const bd_pwritex_arg* a);
