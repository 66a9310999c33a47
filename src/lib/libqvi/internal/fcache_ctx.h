// The write cache's handle as its three parts share it: the open (fcache_open.cc) makes it, the
// reads and writes (fcache.cc) use it, and the room its blocks take under its bound and in the
// caches' ledger, with the blocks reads copied in giving way (fcache_room.cc), is kept on it.
//
// Locking: every call of a handle holds its mu (one thread at a time uses a handle, so it is
// free unless the ledger's give has it). The ledger's give runs on other threads, from their
// charges, and touches the blocks and the blocks reads copied in: those fields are guarded by mu.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "libblock/bd_drv.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/os/os_file_full.h"
#include "libqvi/fcache.h"

// What the cache reads the base's blocks from: a device of its own, or the level below the
// cache layer on the layer's device.
struct fcache_base {
  bd_dev* dev = nullptr;
  bd_node node{};  // set: the level below (dev is the layer's device, not the cache's to close)
  bool own() const { return node.drv == nullptr; }
};

struct libfcache_ctx {
  // Held by each call of the handle, and by a give of the ledger's while it takes a block away.
  qv::mutex mu;
  uint8_t wcache_read = 0;
  pl_errp* errp = nullptr;
  fcache_base base;
  os_file* file = nullptr;  // none for memory caches and a missing cache opened read-only
  fcache_head head{};
  uint8_t memory = 0;
  uint8_t is_new = 0;     // the cache file has no header yet
  uint8_t read_only = 0;
  std::vector<uint64_t> table;                                  // file places
  std::vector<std::unique_ptr<uint8_t[]>> blocks GUARDED_BY(mu);  // memory caches
  uint32_t sectors_per_block = 0;
  uint64_t limit = FCACHE_UNBOUNDED;   // bytes the blocks may take (fcache_bound)
  uint64_t used GUARDED_BY(mu) = 0;    // bytes the blocks take, a whole block size each
  uint64_t count = 0;
  uint64_t file_end = 0;
  std::unique_ptr<uint8_t[]> buf;  // one block (file caches)
  std::string name;                // the cache path, for messages
  // The account the table (and a memory cache's blocks, a file cache's block buffer) are
  // charged to: the opener's user's, or the process's. table_hold holds the table (and the block
  // buffer); blocks_charged is what a memory cache's blocks hold beside it, blocks that reads
  // copied in apart. The blocks are charged by hand: their charge keeps the write's own blocks
  // from giving way (mem_charge_keep), and a block a read copied in becomes held when a write
  // touches it (mem_keep), neither of which a mem_hold's grow does.
  mem_account* account = nullptr;
  mem_hold table_hold;
  uint64_t blocks_charged = 0;
  // Of blocks_charged, the room a memory cache's whole write check took for the new blocks of
  // its write, which that write's pieces draw on (write_reserve).
  uint64_t reserved GUARDED_BY(mu) = 0;
  // Memory caches: 1 for a block that a read copied in and no write has touched since (the same
  // bytes as the base, so it may go again), and those blocks in the order they came; a block
  // that is no longer one of them is passed over when the order is walked. Such blocks are
  // charged as reclaimable: they give way to any charge of the ledger that needs their room.
  std::vector<uint8_t> read_in GUARDED_BY(mu);
  std::deque<uint64_t> read_in_order GUARDED_BY(mu);
  uint64_t read_in_count GUARDED_BY(mu) = 0;
  // A memory cache whose reads copy blocks in is a reclaimer of its ledger (joined: shared).
  // in_ledger is set while the handle's own write charges with mu held, so that a give called
  // meanwhile (on this thread or another) knows mu is not free without trying it.
  bool shared = false;
  mem_reclaimer reclaimer{};
  std::atomic<bool> in_ledger{false};

  ~libfcache_ctx();
};

// Helpers the parts share; inside the exception border where they allocate.
namespace qv::fcache {

// Fills errp with the OS error eno of what (an action) on name.
void set_os_error(pl_errp* errp, int eno, const char* what, const char* name);

// Whole sectors inside the cache (a range may end at the size): 0, or -1 with the record filled.
int check_range(libfcache_ctx* c, size_t len, int64_t off);

// Whether block i has its place in the cache.
inline bool cached(const libfcache_ctx* c, uint64_t i) REQUIRES(c->mu) {
  return c->memory ? c->blocks[i] != nullptr : c->table[i] != 0;
}

// ---- the room (fcache_room.cc) ----

// Whether n more blocks fit under the cache's bound.
bool room_for(const libfcache_ctx* c, uint64_t n) REQUIRES(c->mu);
// Room for n new blocks of a write over the blocks [first, last]: under the bound and, for a
// memory cache, charged to its account. 0, or -1 with the refusal in the record.
int make_room(libfcache_ctx* c, uint64_t n, uint64_t first, uint64_t last) REQUIRES(c->mu);
// The blocks of a checked range that are not cached yet.
uint64_t fresh_blocks(const libfcache_ctx* c, size_t len, int64_t off) REQUIRES(c->mu);
// Gives back the room of n blocks make_room took and no block used.
void unmake_room(libfcache_ctx* c, uint64_t n) REQUIRES(c->mu);
// What a write must pass before it changes anything; looks only.
int write_check(libfcache_ctx* c, size_t len, int64_t off) REQUIRES(c->mu);
// The whole check of a write handed down in pieces (libfcache_write_check): write_check, then
// the room of the write's new blocks in a memory cache's account, taken for its pieces to draw
// on; what an earlier check left of its room goes back first. 0, or -1 with the refusal in the
// record and nothing taken.
int write_reserve(libfcache_ctx* c, size_t len, int64_t off) REQUIRES(c->mu);
// Gives back what the last whole check's room still holds (its write is over).
void drop_reserve(libfcache_ctx* c) REQUIRES(c->mu);
// Block i of a memory cache was copied in by a read (its room charged as reclaimable).
void read_in_note(libfcache_ctx* c, uint64_t i) REQUIRES(c->mu);
// A write changes block i of a memory cache: if a read copied it in, it is held from now on.
void read_in_written(libfcache_ctx* c, uint64_t i) REQUIRES(c->mu);
// Makes a memory cache whose reads copy blocks in a reclaimer of its account's ledger.
void join_ledger(libfcache_ctx* c) REQUIRES(c->mu);

}  // namespace qv::fcache
