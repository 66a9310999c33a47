// The parameter record shared by every associative container of the platform library: the locked
// front ends pl_map and pl_set, and the hash tables and AVL trees behind them. The caller fills
// it (zeroed first); an absent function takes the implementation's default.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/cmp.h"

// Bytes of a key for hashing: returns their address and stores their count in *len.
using pl_key_bytes_proc = const void* (*)(const void* key, size_t* len);
// Release of a dropped key or value, with the context given beside it in the record.
using pl_release_proc = void (*)(void* ctx, void* p);

// Container kinds.
inline constexpr int32_t PL_MAP_KIND_HASH0 = 0;  // stored as PL_MAP_KIND_HASH
inline constexpr int32_t PL_MAP_KIND_HASH = 1;
inline constexpr int32_t PL_MAP_KIND_AVL = 2;

// Key and value handling bits of pl_map_param::flags (the exact effect per container is in its
// header).
inline constexpr int32_t PL_MAP_F_KEY_COPY = 0x1;           // keys are texts the container copies
inline constexpr int32_t PL_MAP_F_KEY_FREE = 0x2;           // the container releases keys it drops
inline constexpr int32_t PL_MAP_F_KEY_STR = 0x10;           // keys are texts (hash and order)
inline constexpr int32_t PL_MAP_F_VAL_STR = 0x10000;        // values are texts the container copies
inline constexpr int32_t PL_MAP_F_VAL_FREE = 0x20000;       // values are released when dropped
inline constexpr int32_t PL_MAP_F_VAL_FREE_PROC = 0x40000;  // AVL: values go to value_free

struct pl_map_param {
  int32_t kind;       // PL_MAP_KIND_*; any other value makes creation fail
  int32_t flags;      // PL_MAP_F_*
  int32_t lock;       // non-zero: the front end gets a mutex of its own
  int32_t slab_kind;  // allocator kinds of the AVL trees' nodes and copies; 0
  int32_t pool_kind;
  void* mgr_arg;                // reserved, ignored
  pl_key_bytes_proc key_bytes;  // hash tables: default the text and its length (0 for NULL)
  cmp_proc compare;             // default strcmp order for text keys, else address order
  pl_release_proc key_free;     // hash tables: default the heap free hook (context ignored)
  void* key_free_ctx;
  pl_release_proc value_free;  // default the heap free hook (context ignored)
  void* value_free_ctx;
};
