// The room of a write cache's blocks: under the cache's own bound and, for a memory cache, in the
// caches' ledger under its opener's account. Blocks that reads copied into a memory cache hold
// the base's bytes, so they give way: to this handle's writes first, then, through the ledger, to
// any charge that needs their room (another handle's write, of this or another user, a memory
// disk's open). A write handed down in pieces takes the room of all its new blocks at its whole
// check, and its pieces draw on it, as a memory disk's do (mem_hold::reserve): another writer of
// the account cannot take it between two pieces.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "libpal/comm/verror.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/memory/mem_budget.h"
#include "libqvi/internal/fcache_ctx.h"

namespace qv::fcache {

namespace {

// Lets the oldest block that a read copied in go, unless it lies in the blocks [first, last] a
// write needs: its memory goes back to the account and its room under the bound is free again.
// False when there is none (file caches keep every block: another handle may read the file's
// places with the table it loaded). Allocates nothing, so a give may call it.
bool evict_read_in(libfcache_ctx* c, uint64_t first, uint64_t last) REQUIRES(c->mu) {
  auto it = c->read_in_order.begin();
  while (it != c->read_in_order.end()) {
    const uint64_t i = *it;
    if (c->read_in[i] == 0) {
      it = c->read_in_order.erase(it);  // written since: no longer one of them
      continue;
    }
    if (i >= first && i <= last) {
      ++it;
      continue;
    }
    c->read_in_order.erase(it);
    c->read_in[i] = 0;
    c->read_in_count--;
    c->blocks[i].reset();
    c->used -= c->head.block_size;
    mem_release_reclaimable(c->account, c->head.block_size);
    return true;
  }
  return false;
}

// The ledger's call for room (mem_reclaimer): the oldest block a read copied in goes. It runs on
// a thread that charges, with the ledger's order of gives held, so it never waits for mu: the
// handle's owner may hold mu while its own write waits for that order (two handles whose gives
// waited for each other's locks would stop both writes for good), and its reads of the base hold
// mu for as long as the base takes. So mu is taken only when it is free. While the handle's own
// write charges, in_ledger says mu is held (a thread may not try a lock it holds): the write made
// its room from its own blocks before it charged, and keeps the rest.
uint64_t give_way(mem_reclaimer* r) {
  auto* c = static_cast<libfcache_ctx*>(r->holder);
  if (c->in_ledger.load()) return 0;
  if (!c->mu.try_lock()) return 0;
  const bool gone = evict_read_in(c, UINT64_MAX, 0);
  c->mu.unlock();
  return gone ? c->head.block_size : 0;
}

// Bytes of the blocks reads copied in among [first, last] of a memory cache: what a write over
// them needs to stay.
uint64_t read_in_among(const libfcache_ctx* c, uint64_t first, uint64_t last) REQUIRES(c->mu) {
  uint64_t n = 0;
  for (uint64_t i = first; c->memory && i <= last; ++i) n += c->read_in[i];
  return n * c->head.block_size;
}

// Charges bytes for a memory cache's new blocks of a write over [first, last]. The free room
// first (a charge with all reclaimable memory kept lets nothing give way); where it is short and
// the blocks reads copied in would make it, this handle's own, outside the write's, give way one
// at a time; when none of them is left, the ledger has other handles' give way, with this
// handle's own (the write's) kept. 0, or -1 with the refusal in the record (refused before
// anything gave way when all that could would not make the room).
int charge_blocks(libfcache_ctx* c, uint64_t bytes, uint64_t first, uint64_t last)
    REQUIRES(c->mu) {
  if (mem_charge_keep(c->account, bytes, UINT64_MAX, nullptr) == 0) return 0;
  if (mem_room_keep(c->account, bytes, read_in_among(c, first, last), c->errp) != 0) return -1;
  while (evict_read_in(c, first, last)) {
    if (mem_charge_keep(c->account, bytes, UINT64_MAX, nullptr) == 0) return 0;
  }
  c->in_ledger.store(true);
  const int r = mem_charge_keep(c->account, bytes, read_in_among(c, first, last), c->errp);
  c->in_ledger.store(false);
  return r == 0 ? 0 : -1;
}

// The refusal of a new block past the cache's bound.
void full_text(libfcache_ctx* c) {
  ERRP_SET(c->errp, VERR_DISK_FULL,
           "write cache [%s] full: a new block would pass its bound of %llu bytes",
           c->name.c_str(), static_cast<unsigned long long>(c->limit));
}

}  // namespace

bool room_for(const libfcache_ctx* c, uint64_t n) {
  if (c->limit == FCACHE_UNBOUNDED) return true;
  const uint64_t left = c->used < c->limit ? c->limit - c->used : 0;
  return n <= left / c->head.block_size;
}

// Blocks that reads copied in give way while the room is short (a block that gave way held the
// base's bytes: reads see the same); nothing is written on a refusal.
int make_room(libfcache_ctx* c, uint64_t n, uint64_t first, uint64_t last) {
  if (n == 0) return 0;
  while (!room_for(c, n)) {
    if (!evict_read_in(c, first, last)) {
      full_text(c);
      return -1;
    }
  }
  if (!c->memory) return 0;
  const uint64_t bytes = n * c->head.block_size;
  // The room the write's whole check took first; only what it lacks is charged.
  const uint64_t drawn = std::min(bytes, c->reserved);
  if (bytes > drawn && charge_blocks(c, bytes - drawn, first, last) != 0) return -1;
  c->reserved -= drawn;
  c->blocks_charged += bytes - drawn;
  return 0;
}

uint64_t fresh_blocks(const libfcache_ctx* c, size_t len, int64_t off) {
  if (len == 0) return 0;
  const uint64_t first = static_cast<uint64_t>(off) / c->head.block_size;
  const uint64_t last = (static_cast<uint64_t>(off) + len - 1) / c->head.block_size;
  uint64_t n = 0;
  for (uint64_t i = first; i <= last; ++i) n += cached(c, i) ? 0 : 1;
  return n;
}

void drop_reserve(libfcache_ctx* c) {
  if (c->reserved == 0) return;
  c->blocks_charged -= c->reserved;
  mem_release(c->account, std::exchange(c->reserved, 0));
}

void unmake_room(libfcache_ctx* c, uint64_t n) {
  if (!c->memory || n == 0) return;
  const uint64_t bytes = n * c->head.block_size;
  c->blocks_charged -= bytes;
  mem_release(c->account, bytes);
}

// The cache writable, the range, and room for its new blocks under the cache's bound and in its
// account, counting the blocks that reads copied in (outside the write's blocks), which would
// give way, and the room the write's whole check took. Looks only.
int write_check(libfcache_ctx* c, size_t len, int64_t off) {
  if (c->read_only) {
    ERRP_SET(c->errp, VERR_DISK_FULL, "the cache [%s] is open read-only", c->name.c_str());
    return -1;
  }
  if (check_range(c, len, off) != 0) return -1;
  if (len == 0) return 0;
  const uint64_t bs = c->head.block_size;
  const uint64_t first = static_cast<uint64_t>(off) / bs;
  const uint64_t last = (static_cast<uint64_t>(off) + len - 1) / bs;
  const uint64_t n = fresh_blocks(c, len, off);
  const uint64_t kept = read_in_among(c, first, last);
  const uint64_t spare = c->read_in_count - kept / bs;  // read-in blocks outside the write's own
  const uint64_t left = c->used < c->limit ? c->limit - c->used : 0;
  if (c->limit != FCACHE_UNBOUNDED && n > left / bs + spare) {
    full_text(c);
    return -1;
  }
  // The ledger counts the blocks reads copied in, of every handle, as room.
  const uint64_t need = n * bs - std::min(n * bs, c->reserved);
  if (c->memory && need != 0 && mem_room_keep(c->account, need, kept, c->errp) != 0) return -1;
  return 0;
}

int write_reserve(libfcache_ctx* c, size_t len, int64_t off) {
  drop_reserve(c);
  if (write_check(c, len, off) != 0) return -1;
  if (!c->memory || len == 0) return 0;
  const uint64_t bs = c->head.block_size;
  const uint64_t bytes = fresh_blocks(c, len, off) * bs;
  if (bytes == 0) return 0;
  if (charge_blocks(c, bytes, static_cast<uint64_t>(off) / bs,
                    (static_cast<uint64_t>(off) + len - 1) / bs) != 0) {
    return -1;
  }
  c->blocks_charged += bytes;
  c->reserved = bytes;
  return 0;
}

void read_in_note(libfcache_ctx* c, uint64_t i) {
  c->read_in[i] = 1;
  c->read_in_count++;
  c->read_in_order.push_back(i);
}

void read_in_written(libfcache_ctx* c, uint64_t i) {
  if (c->read_in[i] == 0) return;
  // A written block stays: its memory is held as the written blocks' is.
  c->read_in[i] = 0;
  c->read_in_count--;
  mem_keep(c->account, c->head.block_size);
  c->blocks_charged += c->head.block_size;
}

void join_ledger(libfcache_ctx* c) {
  c->reclaimer.account = c->account;
  c->reclaimer.give = give_way;
  c->reclaimer.holder = c;
  mem_reclaimer_join(&c->reclaimer);
  c->shared = true;
}

}  // namespace qv::fcache
