// The entry pool of a mirrored listing: the records a client makes from the stat lines of a
// one-level listing (see misc.h), with every name, link and hash text in one string pool, and
// the 311-bucket table through which the parser recognises hard links. The pool is reference
// counted (the creator's hold is the count 0); the rest of it is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct mem_alloc_mgr;
struct vec_elem;
struct pl_map;

// Entry flags.
inline constexpr uint16_t MSTAT_F_HARDLINK = 0x100;  // hard link of an earlier entry
inline constexpr uint16_t MSTAT_F_XATTR = 0x200;     // extended-attribute entry

// One entry. Texts point into the pool's string pool (NULL when empty).
struct mstat_entry {
  uint16_t flags;
  char* name;  // escaped double-NUL name: "<name>\0\0", "<name>\0<stream>\0<attr>\0\0"
  char* link;  // link target; for a hard link the earlier entry's stored name
  char* hash;  // field 17 of the stat line, or the attribute's hash
  uint32_t type;
  uint32_t mode;
  uint32_t attr;
  uint32_t uid;  // 0xffffffff when the type has the second-mode bit (0x800)
  uint32_t gid;
  uint64_t size;  // 0 for a hard link; the attribute's size for an attribute entry
  uint64_t nlink;
  uint64_t ino;
  uint64_t reserved;
  uint64_t dev;
  uint64_t atime;
  uint64_t mtime;
  uint64_t ctime;
};

// String-pool parameters of mstat_new (kind 0; reserved is ignored).
struct mstat_param {
  int32_t kind;
  void* reserved;
};

struct mstat {
  std::atomic<int32_t> ref;  // holds beyond the creator's
  int32_t entry_size;        // sizeof(mstat_entry)
  uint64_t count;            // entries stored
  uint64_t hardlinks;        // hard-link entries stored (kept by mstat_clear)
  mem_alloc_mgr* strs;       // every name, link and hash text
  vec_elem* items;           // the entries (capacity 16 at first, doubling)
  uint64_t failures;         // copies or slots that failed
};

// New empty pool (p NULL: kind 0); NULL when the string pool or the array cannot be made.
mstat* mstat_new(const mstat_param* p);
// One more hold (atomic).
void mstat_ref_add(mstat* h);
// Drops one hold with a single atomic decrement; the holder whose decrement found the count at 0
// or below (the last one) frees the string pool, the array and the record. -1 for NULL, else 0.
int mstat_release(mstat* h);
// Stores a copy of e with its texts copied into the string pool (empty texts become NULL); a
// hard-link entry raises the hard-link count. The stored entry (valid until the next store or
// clear), or NULL with the failure count raised.
mstat_entry* mstat_cp_alloc(mstat* h, const mstat_entry* e);
// Entry and failure counts 0, texts and entries dropped; the hard-link count stays.
void mstat_clear(mstat* h);
// The entry array and, through count, its length.
mstat_entry* mstat_get_item(mstat* h, uint64_t* count);
// New map (kind 0, keys and values are the pool's texts, valid while the pool lives) from each
// hard link's name to its target; the array keeps only the other entries. NULL when the map or
// the new array cannot be made (the pool unchanged).
pl_map* mstat_split_hardlinks(mstat* h);

// Hard-link table: 311 buckets keyed by (device, inode, reserved word, one byte).
inline constexpr uint32_t MSTAT_HL_BUCKETS = 311;

struct mstat_hl_key {
  uint64_t a;  // device
  uint64_t b;  // inode
  uint64_t c;  // reserved word
  uint8_t d;
};

struct mstat_hl_node {
  mstat_hl_key key;
  mstat_hl_node* next;
  char* name;  // heap copy
};

struct mstat_hl {
  mstat_hl_node* buckets[MSTAT_HL_BUCKETS];
};

// ((c << 16) ^ a ^ b) as u32, modulo 311.
uint32_t mstat_hl_bucket(const mstat_hl_key* key);
// New empty table, or NULL.
mstat_hl* mstat_hl_new();
// Frees every node and the table; NULL is ignored.
void mstat_hl_free(mstat_hl* t);
// The stored name of the key (all four members equal), or NULL.
const char* mstat_hl_find(const mstat_hl* t, const mstat_hl_key* key);
// Stores key with a copy of name at the head of its bucket: the node, or NULL (absent table or
// key, or no memory).
mstat_hl_node* mstat_hl_add(mstat_hl* t, const mstat_hl_key* key, const char* name);
