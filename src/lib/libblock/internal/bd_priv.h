// What the block layer's files share: the seams' current tables, the built-in driver records,
// and the log tag.
#pragma once

#include "libblock/bd_drv.h"
#include "libpal/comm/verrmsg.h"

inline constexpr const char* BD_TAG = "block2";

const bd_cipher_ops* bd_cipher_ops_get();
bd_part_get_vol_fn bd_part_fn_get();
const bd_drv* bd_default_drv();
// Registers the partition reader and the sector cipher with the seams (libblock_init).
void bd_layers_register();

// The built-in records, in their own files.
extern const bd_drv bd_file_drv;
extern const bd_drv bd_mem_drv;
extern const bd_drv bd_kmem_drv;

