// The write cache: the open (base device, cache path, cache file and its header and table), the
// copy-on-write of whole blocks, reads that take each block from the cache or the base, and the
// close. Every file the cache opens on a client's behalf goes through the opener's checks.
#include "libqvi/fcache.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libbd_image/bd_image.h"
#include "liblog/liblog.h"
#include "libpal/basic/pl_endian.h"
#include "libpal/env/pl_border.h"
#include "libpal/hash/crc.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/os/os_file_full.h"
#include "libpal/os/os_flags.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_var.h"
#include "libqvcli/client.h"
#include "libqvi/internal/qvi_priv.h"

// What the cache reads the base's blocks from: a device of its own, or the level below the
// cache layer on the layer's device.
struct fcache_base {
  bd_dev* dev = nullptr;
  bd_node node{};  // set: the level below (dev is the layer's device, not the cache's to close)
  bool own() const { return node.drv == nullptr; }
};

struct libfcache_ctx {
  uint8_t wcache_read = 0;
  pl_errp* errp = nullptr;
  fcache_base base;
  os_file* file = nullptr;  // none for memory caches and a missing cache opened read-only
  fcache_head head{};
  uint8_t memory = 0;
  uint8_t is_new = 0;     // the cache file has no header yet
  uint8_t read_only = 0;
  std::vector<uint64_t> table;                      // file places
  std::vector<std::unique_ptr<uint8_t[]>> blocks;   // memory caches
  uint32_t sectors_per_block = 0;
  uint64_t limit = FCACHE_UNBOUNDED;  // bytes the blocks may take (fcache_bound)
  uint64_t used = 0;                  // bytes the blocks take, a whole block size each
  uint64_t count = 0;
  uint64_t file_end = 0;
  std::unique_ptr<uint8_t[]> buf;  // one block (file caches)
  std::string name;                // the cache path, for messages
  // The account the table (and a memory cache's blocks, a file cache's block buffer) are
  // charged to: the opener's user's, or the process's; and what is charged to it now, blocks
  // that reads copied in apart.
  mem_account* account = nullptr;
  uint64_t charged = 0;
  // Memory caches: 1 for a block that a read copied in and no write has touched since (the same
  // bytes as the base, so it may go again), and those blocks in the order they came; a block
  // that is no longer one of them is passed over when the order is walked. Such blocks are
  // charged as reclaimable: they give way to any charge of the ledger that needs their room.
  std::vector<uint8_t> read_in;
  std::deque<uint64_t> read_in_order;
  uint64_t read_in_count = 0;
  // A memory cache whose reads copy blocks in is a reclaimer of its ledger, and the ledger may
  // take such a block from another thread: then the handle's calls hold mu (locked_ctx), holder
  // names the thread that holds it, and while the handle's own write charges, its blocks
  // [keep_first, keep_last] must stay.
  bool shared = false;
  mem_reclaimer reclaimer{};
  std::mutex mu;
  std::atomic<std::thread::id> holder{};
  bool charging = false;
  uint64_t keep_first = 0, keep_last = 0;

  ~libfcache_ctx() {
    if (shared) mem_reclaimer_leave(&reclaimer);
    if (file != nullptr) (void)os_file_close(file);
    if (base.dev != nullptr && base.own()) (void)bd_close(base.dev);
    mem_release(account, charged);
    mem_release_reclaimable(account, read_in_count * head.block_size);
  }
};

namespace {

void set_os_error(pl_errp* errp, int eno, const char* what, const char* name) {
  ERRP_SET(errp, os_verr_get(eno), "%s %s failed [%s]", what, name, os_errno_msg(eno));
}

void store64(uint8_t* p, uint64_t v, int8_t order) {
  if (order == 1) {
    pl_store_be64(p, v);
  } else {
    pl_store_le64(p, v);
  }
}

std::vector<uint8_t> head_bytes(const fcache_head& h) {
  std::vector<uint8_t> b(FCACHE_HEAD_SIZE);
  std::memcpy(b.data(), h.magic, 4);
  if (h.order == 1) {
    pl_store_be16(&b[4], h.major);
    pl_store_be16(&b[6], h.minor);
    pl_store_be32(&b[8], h.sector_size);
    pl_store_be32(&b[12], h.block_size);
  } else {
    pl_store_le16(&b[4], h.major);
    pl_store_le16(&b[6], h.minor);
    pl_store_le32(&b[8], h.sector_size);
    pl_store_le32(&b[12], h.block_size);
  }
  store64(&b[16], h.size, h.order);
  return b;
}

// The first write of a new file cache: the header and the whole (empty) table, which the empty
// file's extension gives as zeros.
int write_head(libfcache_ctx* c) {
  const std::vector<uint8_t> b = head_bytes(c->head);
  const uint64_t end = FCACHE_HEAD_SIZE + c->count * 8;
  if (os_file_pwrit_full(c->file, b.data(), b.size(), 0) != 0 ||
      !os_file_ftruncate(c->file, static_cast<int64_t>(end))) {
    LOGE(QVI_TAG, "pwrit error: %s\n", os_errno_msg(errno));
    ERRP_SET(c->errp, VERR_DISK_FULL, "write [%s] failed [%s]", c->name.c_str(),
             os_errno_msg(errno));
    return -1;
  }
  c->file_end = end;
  c->is_new = 0;
  return 0;
}

// Whole sectors inside the cache; a range may end at the size itself, so the last sector of a
// base whose size is no whole number of sectors is reached up to the base's end.
int check_range(libfcache_ctx* c, size_t len, int64_t off) {
  const uint64_t ss = c->head.sector_size;
  const bool to_size = off >= 0 && static_cast<uint64_t>(off) <= c->head.size &&
                       len == c->head.size - static_cast<uint64_t>(off);
  if (off < 0 || static_cast<uint64_t>(off) % ss != 0 || (len % ss != 0 && !to_size)) {
    ERRP_SET(c->errp, VERR_INVALID_PARAMETER, "offset %lld length %zu not aligned to %u",
             static_cast<long long>(off), len, c->head.sector_size);
    return -1;
  }
  if (len == 0) return 0;
  if (static_cast<uint64_t>(off) > UINT64_MAX - len) {
    ERRP_SET(c->errp, VERR_INVALID_PARAMETER, "offset %lld length %zu outside the cache",
             static_cast<long long>(off), len);
    return -1;
  }
  const uint64_t last = (static_cast<uint64_t>(off) + len - 1) / c->head.block_size;
  // Nothing lies past the size, rounded up to whole sectors.
  const uint64_t end = (c->head.size + ss - 1) / ss * ss;
  if (static_cast<uint64_t>(off) > end || len > end - static_cast<uint64_t>(off) ||
      last >= c->count) {
    ERRP_SET(c->errp, VERR_INVALID_PARAMETER, "offset %lld length %zu outside the cache",
             static_cast<long long>(off), len);
    return -1;
  }
  return 0;
}

// n bytes of the base at off, with the base's failure in the cache's record: the count, or -1.
int64_t base_read(libfcache_ctx* c, uint8_t* dst, uint64_t n, uint64_t off) {
  const fcache_base& b = c->base;
  if (!b.own()) {
    // The same device: a failure below is already in its record.
    return b.node.drv->read(b.dev, b.node.priv, static_cast<int64_t>(off), dst,
                            static_cast<size_t>(n));
  }
  const int64_t r = bd_pread(b.dev, dst, static_cast<size_t>(n), static_cast<int64_t>(off));
  if (r < 0) bd_vperror(b.dev, c->errp);
  return r;
}

// Bytes of block i in the base (short for the last block).
uint64_t block_len(const libfcache_ctx* c, uint64_t i) {
  const uint64_t start = i * c->head.block_size;
  return std::min<uint64_t>(c->head.block_size, c->head.size - start);
}

// Gives block i its place in the cache with the base's bytes: a heap block (already charged to
// the cache's account by the caller), or the file's end extended by one block size.
int make_block(libfcache_ctx* c, uint64_t i) {
  const uint64_t bs = c->head.block_size;
  const uint64_t n = block_len(c, i);
  uint8_t* dst = nullptr;
  std::unique_ptr<uint8_t[]> mem;
  if (c->memory) {
    mem.reset(new (std::nothrow) uint8_t[bs]());
    if (!mem) {
      LOGE(QVI_TAG, "malloc %d failed\n", static_cast<int>(bs));
      ERRP_SET(c->errp, VERR_DISK_FULL, "no memory for a cache block");
      return -1;
    }
    dst = mem.get();
  } else {
    dst = c->buf.get();
  }
  const int64_t r = base_read(c, dst, n, i * bs);
  if (r != static_cast<int64_t>(n)) {
    if (r >= 0) {
      ERRP_SET(c->errp, VERR_NO_SUCH_DEVICE, "short read of the base at %llu",
               static_cast<unsigned long long>(i * bs));
    }
    return -1;
  }
  if (c->memory) {
    c->blocks[i] = std::move(mem);
    c->used += bs;
    return 0;
  }
  const uint64_t place = c->file_end;
  if (!os_file_ftruncate(c->file, static_cast<int64_t>(place + bs))) {
    LOGE(QVI_TAG, "ftruncate error: %s\n", os_errno_msg(errno));
    ERRP_SET(c->errp, VERR_DISK_FULL, "extend [%s] failed [%s]", c->name.c_str(),
             os_errno_msg(errno));
    return -1;
  }
  c->file_end = place + bs;
  c->used += bs;
  if (os_file_pwrit_full(c->file, dst, n, place) != 0) {
    LOGE(QVI_TAG, "pwrit error: %s\n", os_errno_msg(errno));
    ERRP_SET(c->errp, VERR_DISK_FULL, "write [%s] failed [%s]", c->name.c_str(),
             os_errno_msg(errno));
    return -1;
  }
  c->table[i] = place;
  return 0;
}

bool cached(const libfcache_ctx* c, uint64_t i) {
  return c->memory ? c->blocks[i] != nullptr : c->table[i] != 0;
}

// Whether n more blocks fit under the cache's bound.
bool room_for(const libfcache_ctx* c, uint64_t n) {
  if (c->limit == FCACHE_UNBOUNDED) return true;
  const uint64_t left = c->used < c->limit ? c->limit - c->used : 0;
  return n <= left / c->head.block_size;
}

// Lets the oldest block that a read copied in go, unless it lies in the blocks [first, last] a
// write needs: its memory goes back to the account and its room under the bound is free again.
// False when there is none (file caches keep every block: another handle may read the file's
// places with the table it loaded).
bool evict_read_in(libfcache_ctx* c, uint64_t first, uint64_t last) {
  std::vector<uint64_t> kept;
  bool done = false;
  while (!done && !c->read_in_order.empty()) {
    const uint64_t i = c->read_in_order.front();
    c->read_in_order.pop_front();
    if (c->read_in[i] == 0) continue;
    if (i >= first && i <= last) {
      kept.push_back(i);
      continue;
    }
    c->read_in[i] = 0;
    c->read_in_count--;
    c->blocks[i].reset();
    c->used -= c->head.block_size;
    mem_release_reclaimable(c->account, c->head.block_size);
    done = true;
  }
  c->read_in_order.insert(c->read_in_order.begin(), kept.begin(), kept.end());
  return done;
}

// The ledger's call for room (mem_reclaimer): the oldest block a read copied in goes, from a
// handle no other thread is in, or from this handle while its own write charges (never one of
// the write's blocks).
uint64_t give_way(mem_reclaimer* r) {
  auto* c = static_cast<libfcache_ctx*>(r->holder);
  if (c->holder.load() == std::this_thread::get_id()) {
    return c->charging && evict_read_in(c, c->keep_first, c->keep_last) ? c->head.block_size : 0;
  }
  const std::unique_lock<std::mutex> g(c->mu, std::try_to_lock);
  if (!g.owns_lock()) return 0;
  return evict_read_in(c, UINT64_MAX, 0) ? c->head.block_size : 0;
}

// A handle's call on a cache that is a reclaimer holds its lock.
class locked_ctx {
 public:
  explicit locked_ctx(libfcache_ctx* c) : c_(c->shared ? c : nullptr) {
    if (c_ == nullptr) return;
    c_->mu.lock();
    c_->holder.store(std::this_thread::get_id());
  }
  ~locked_ctx() {
    if (c_ == nullptr) return;
    c_->holder.store(std::thread::id());
    c_->mu.unlock();
  }
  locked_ctx(const locked_ctx&) = delete;
  locked_ctx& operator=(const locked_ctx&) = delete;

 private:
  libfcache_ctx* c_;
};

// Bytes of the blocks reads copied in among [first, last] of a memory cache: what a write over
// them needs to stay.
uint64_t read_in_among(const libfcache_ctx* c, uint64_t first, uint64_t last) {
  uint64_t n = 0;
  for (uint64_t i = first; c->memory && i <= last; ++i) n += c->read_in[i];
  return n * c->head.block_size;
}

// Room for n new blocks of a write over the blocks [first, last]: under the cache's bound and,
// for a memory cache, charged to its account, with blocks that reads copied in (this handle's
// and, through the ledger, any handle's of its user and, for the daemon's total, of every user)
// giving way while the room is short. 0, or -1 with the refusal in the record and nothing
// written (a block that gave way held the base's bytes: reads see the same).
int make_room(libfcache_ctx* c, uint64_t n, uint64_t first, uint64_t last) {
  if (n == 0) return 0;
  while (!room_for(c, n)) {
    if (!evict_read_in(c, first, last)) {
      ERRP_SET(c->errp, VERR_DISK_FULL,
               "write cache [%s] full: a new block would pass its bound of %llu bytes",
               c->name.c_str(), static_cast<unsigned long long>(c->limit));
      return -1;
    }
  }
  if (!c->memory) return 0;
  const uint64_t bytes = n * c->head.block_size;
  c->charging = true;
  c->keep_first = first;
  c->keep_last = last;
  const int r = mem_charge_keep(c->account, bytes, read_in_among(c, first, last), c->errp);
  c->charging = false;
  if (r != 0) return -1;
  c->charged += bytes;
  return 0;
}

// Gives back the room of n blocks make_room took and no block used.
void unmake_room(libfcache_ctx* c, uint64_t n) {
  if (!c->memory || n == 0) return;
  const uint64_t bytes = n * c->head.block_size;
  c->charged -= bytes;
  mem_release(c->account, bytes);
}

// The blocks of a checked range that are not cached yet.
uint64_t fresh_blocks(const libfcache_ctx* c, size_t len, int64_t off) {
  if (len == 0) return 0;
  const uint64_t first = static_cast<uint64_t>(off) / c->head.block_size;
  const uint64_t last = (static_cast<uint64_t>(off) + len - 1) / c->head.block_size;
  uint64_t n = 0;
  for (uint64_t i = first; i <= last; ++i) n += cached(c, i) ? 0 : 1;
  return n;
}

// What a write must pass before it changes anything: the cache writable, the range, and room for
// its new blocks under the cache's bound and in its account, counting the blocks that reads
// copied in (outside the write's blocks), which would give way. Looks only: 0, or -1 with the
// record filled.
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
    ERRP_SET(c->errp, VERR_DISK_FULL,
             "write cache [%s] full: a new block would pass its bound of %llu bytes",
             c->name.c_str(), static_cast<unsigned long long>(c->limit));
    return -1;
  }
  // The ledger counts the blocks reads copied in, of every handle, as room.
  if (c->memory && mem_room_keep(c->account, n * bs, kept, c->errp) != 0) return -1;
  return 0;
}

// A failure once pieces of the write landed gives their count (the record keeps the reason).
int64_t landed(size_t done) { return done > 0 ? static_cast<int64_t>(done) : -1; }

int64_t write_imp(libfcache_ctx* c, const uint8_t* data, size_t len, int64_t off) {
  if (write_check(c, len, off) != 0) return -1;
  const uint64_t bs = c->head.block_size;
  // The room is taken before anything changes; another handle of the account may have taken it
  // since the check, which still fails the write whole.
  uint64_t room = fresh_blocks(c, len, off);
  if (len != 0 && make_room(c, room, static_cast<uint64_t>(off) / bs,
                            (static_cast<uint64_t>(off) + len - 1) / bs) != 0) {
    return -1;
  }
  // Room taken for blocks a failure below leaves unmade goes back.
  struct room_guard {
    libfcache_ctx* c;
    uint64_t* n;
    ~room_guard() { unmake_room(c, *n); }
  } guard{c, &room};
  if (c->is_new && c->file != nullptr && write_head(c) != 0) return -1;
  uint64_t pos = static_cast<uint64_t>(off);
  size_t done = 0;
  while (done < len) {
    const uint64_t i = pos / bs;
    const uint64_t in = pos % bs;
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(len - done, bs - in));
    const bool fresh = !cached(c, i);
    if (fresh && make_block(c, i) != 0) return landed(done);
    if (fresh) room--;
    if (c->memory) {
      std::memcpy(c->blocks[i].get() + in, data + done, piece);
      if (c->read_in[i] != 0) {
        // A written block stays: its memory is held as the written blocks' is.
        c->read_in[i] = 0;
        c->read_in_count--;
        mem_keep(c->account, bs);
        c->charged += bs;
      }
    } else {
      if (os_file_pwrit_full(c->file, data + done, piece, c->table[i] + in) != 0) {
        LOGE(QVI_TAG, "pwrit error: %s\n", os_errno_msg(errno));
        ERRP_SET(c->errp, VERR_DISK_FULL, "write [%s] failed [%s]", c->name.c_str(),
                 os_errno_msg(errno));
        if (fresh) c->table[i] = 0;
        return landed(done);
      }
      // The entry goes last: a block is in the table only once its data is in place.
      uint8_t e[8];
      store64(e, c->table[i], c->head.order);
      if (fresh && os_file_pwrit_full(c->file, e, 8, FCACHE_HEAD_SIZE + 8 * i) != 0) {
        LOGE(QVI_TAG, "pwrit error: %s\n", os_errno_msg(errno));
        ERRP_SET(c->errp, VERR_DISK_FULL, "write [%s] failed [%s]", c->name.c_str(),
                 os_errno_msg(errno));
        c->table[i] = 0;
        return landed(done);
      }
    }
    done += piece;
    pos += piece;
  }
  return static_cast<int64_t>(len);
}

int64_t read_imp(libfcache_ctx* c, uint8_t* buf, size_t len, int64_t off) {
  if (check_range(c, len, off) != 0) return -1;
  const uint64_t bs = c->head.block_size;
  uint64_t pos = static_cast<uint64_t>(off);
  size_t done = 0;
  while (done < len) {
    const uint64_t i = pos / bs;
    const uint64_t in = pos % bs;
    // A read past the size stops at the size (the last block is short in the base).
    const uint64_t avail = block_len(c, i) > in ? block_len(c, i) - in : 0;
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(len - done, avail));
    if (piece == 0) break;
    if (cached(c, i)) {
      if (c->memory) {
        std::memcpy(buf + done, c->blocks[i].get() + in, piece);
      } else {
        const int64_t r = os_file_pread_full(c->file, buf + done, piece, c->table[i] + in);
        if (r != static_cast<int64_t>(piece)) {
          LOGE(QVI_TAG, "pread offset=%lilen=%d rlen=%d  error: %s\n",
               static_cast<long>(c->table[i] + in), static_cast<int>(piece), static_cast<int>(r),
               os_errno_msg(errno));
          ERRP_SET(c->errp, VERR_NO_SUCH_DEVICE, "read [%s] failed", c->name.c_str());
          return -1;
        }
      }
    } else {
      const int64_t r = base_read(c, buf + done, piece, pos);
      if (r != static_cast<int64_t>(piece)) {
        if (r >= 0) {
          ERRP_SET(c->errp, VERR_NO_SUCH_DEVICE, "short read of the base at %llu",
                   static_cast<unsigned long long>(pos));
        }
        return -1;
      }
      // A memory cache copies a block in only while its account has free room: such blocks never
      // take room from anything (they give way to what needs it, give_way).
      if (c->wcache_read && !c->read_only && (c->memory || c->file != nullptr) &&
          room_for(c, 1) &&
          (!c->memory || mem_charge_reclaimable(c->account, c->head.block_size) == 0)) {
        // Population copies the whole block; a failure leaves the read as it is.
        pl_errp keep = *c->errp;
        if (c->is_new && c->file != nullptr && write_head(c) != 0) {
          *c->errp = keep;
        } else if (make_block(c, i) == 0) {
          if (!c->memory) {
            uint8_t e[8];
            store64(e, c->table[i], c->head.order);
            if (os_file_pwrit_full(c->file, e, 8, FCACHE_HEAD_SIZE + 8 * i) != 0) c->table[i] = 0;
          } else {
            c->read_in[i] = 1;
            c->read_in_count++;
            c->read_in_order.push_back(i);
          }
        } else {
          *c->errp = keep;
          if (c->memory) mem_release_reclaimable(c->account, c->head.block_size);
        }
      }
    }
    done += piece;
    pos += piece;
  }
  return static_cast<int64_t>(done);
}

// ---- the open ----

// The cache path of a cache text (not "memory"): expanded, or the default name; cleaned; joined
// to the project's directory or the default write-cache directory when relative.
bool cache_path(const libfcache_param* p, const std::string& proj_dir, std::string* out) {
  constexpr size_t kSize = 4096;
  std::string text(kSize, '\0');
  char* buf = text.data();
  if (p->cache[0] != '\0') {
    if (str_expand_pct_vars_buf(p->cache, buf, kSize) == nullptr) buf[0] = '\0';
  } else {
    LOGD(QVI_TAG, "cache_file= use default\n");
    const char* name = p->proj_url != nullptr ? p->base : p->path;
    if (fcache_default_name(name != nullptr ? name : "", buf, kSize) != 0) buf[0] = '\0';
  }
  (void)path_clean(buf);
  LOGD(QVI_TAG, "cache_file_2=[%s]\n", buf);
  if (buf[0] == '\0') {
    ERRP_SET(p->errp, VERR_INVALID_PARAMETER, "empty cache path");
    return false;
  }
  if (path_is_absolute(buf)) {
    *out = buf;
    return true;
  }
  std::string dir;
  if (p->proj_url != nullptr) {
    dir = proj_dir;
  } else {
    std::string t(kSize, '\0');
    // An empty QV_CACHE counts as unset, so a relative name never lands in "/".
    if (qv_conf_get_cache_dir(t.data(), kSize) != 0) {
      ERRP_SET(p->errp, VERR_INVALID_PARAMETER, "no write-cache directory");
      return false;
    }
    LOGD(QVI_TAG, "t_path=[%s]\n", t.c_str());
    dir = t.c_str();
  }
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::string joined = dir + buf;
  if (joined.size() >= kSize) {
    ERRP_SET(p->errp, VERR_INVALID_PARAMETER, "cache path too long");
    return false;
  }
  std::memcpy(buf, joined.c_str(), joined.size() + 1);
  (void)path_clean(buf);
  *out = buf;
  return true;
}

// Charges and makes a file cache's table for the header in c->head (and a writable cache's
// one-block buffer) before the table is read or the file is made: the header, which may come
// from outside, names their size. 0, or -1 with the refusal in the record.
int take_table(libfcache_ctx* c) {
  c->count = fcache_block_count(c->head);
  if (c->count == 0 && c->head.size != 0) {
    ERRP_SET(c->errp, VERR_NO_MEMORY, "malloc blen=%llu alloc failed",
             static_cast<unsigned long long>(c->head.size));
    return -1;
  }
  const uint64_t bytes = c->count * 8 + (c->read_only ? 0 : c->head.block_size);
  if (mem_charge(c->account, bytes, c->errp) != 0) return -1;
  c->charged += bytes;
  c->table.resize(c->count, 0);
  if (!c->read_only) {
    c->buf.reset(new (std::nothrow) uint8_t[c->head.block_size]);
    if (!c->buf) {
      ERRP_SET(c->errp, VERR_NO_MEMORY, nullptr);
      return -1;
    }
  }
  return 0;
}

// Reads an existing cache file's header and table: the table is read into its own place and
// turned into file places there.
int load_file(libfcache_ctx* c, int64_t file_size) {
  uint8_t h[FCACHE_HEAD_SIZE];
  const int64_t r = os_file_pread_full(c->file, h, sizeof h, 0);
  if (r < 0) {
    set_os_error(c->errp, errno, "read", c->name.c_str());
    return -1;
  }
  if (fcache_head_parse(h, static_cast<size_t>(r), c->name.c_str(), c->head.size, &c->head,
                        c->errp) != 0) {
    return -1;
  }
  LOGD(QVI_TAG, "endian=%d\n", c->head.order);
  if (take_table(c) != 0) return -1;
  const int64_t t =
      os_file_pread_full(c->file, c->table.data(), c->count * 8, FCACHE_HEAD_SIZE);
  if (t < 0) {
    set_os_error(c->errp, errno, "read", c->name.c_str());
    return -1;
  }
  uint64_t cached = 0;
  if (fcache_table_places(c->head, c->table.data(), c->count, static_cast<uint64_t>(t),
                          static_cast<uint64_t>(file_size), c->name.c_str(), &cached,
                          c->errp) != 0) {
    return -1;
  }
  // The check that no two blocks share bytes sorts a copy of the places: charged while it lives.
  if (mem_charge(c->account, cached * 8, c->errp) != 0) return -1;
  const int apart =
      fcache_table_apart(c->head, c->table.data(), c->count, cached, c->name.c_str(), c->errp);
  mem_release(c->account, cached * 8);
  if (apart != 0) return -1;
  c->file_end = static_cast<uint64_t>(file_size);
  return 0;
}

// Opens the cache file (or finds it missing) and gives the handle its header and table.
int open_cache_file(libfcache_ctx* c, const libfcache_param* p, const std::string& path) {
  c->name = path;
  LOGD(QVI_TAG, "cache_file_real=[%s]\n", path.c_str());
  if (os_is_dir(path.c_str()) == 1) {
    LOGE(QVI_TAG, "cache_file=[%s] is_dir\n", path.c_str());
    ERRP_SET(p->errp, VERR_INVALID_PARAMETER, "cache_file=[%s] is a directory", path.c_str());
    return -1;
  }
  const bool writable = (p->flags & (OS_PF_WO | OS_PF_RW)) != 0;
  os_stat_info st{};
  const bool exists = os_stat(path.c_str(), &st) == 0;
  uint32_t of = 0;
  if (writable) {
    of = OS_PF_RW | (exists ? 0u : static_cast<uint32_t>(OS_PF_CREAT));
  } else {
    c->read_only = 1;
    if (!exists) return take_table(c);  // nothing cached yet: every read goes to the base
    of = OS_PF_RO | OS_PF_SHWRIT;
  }
  // A new cache's table is charged before its file is made.
  if (!exists && take_table(c) != 0) return -1;
  // The path is checked (write for what is created, read for what is opened) before any
  // directory above it is made.
  if (!exists && p->opener != nullptr && p->opener->has_caller &&
      p->opener->caller.path_check != nullptr &&
      p->opener->caller.path_check(p->opener->caller.check_user, path.c_str(), of, 1, p->errp) !=
          0) {
    return -1;
  }
  if (!exists) (void)os_mkdir_parent(path.c_str());
  c->file = bd_image_file_open(const_cast<bd_image_opener*>(p->opener), path.c_str(), of, p->errp);
  if (c->file == nullptr) {
    const int eno = errno;
    LOGE(QVI_TAG, "os_file_open url=%s oflag=0x%x error: %s\n", path.c_str(), of,
         os_errno_msg(eno));
    ERRP_SET(p->errp, os_verr_get(eno), "open %s failed [%s]", path.c_str(), os_errno_msg(eno));
    return -1;
  }
  // One writer at a time: a second would write a fresh header and table over the first's and
  // take the same places for its blocks. The lock belongs to this open file description, so it
  // holds against other handles of this process too and goes with the close; read-only opens
  // take none and read alongside the writer.
  if (writable &&
      !os_file_flock(c->file, OS_FILE_LOCK_EXCLUSIVE | OS_FILE_LOCK_NOWAIT, 0, 0)) {
    const int eno = errno;
    if (eno == EAGAIN || eno == EACCES) {
      ERRP_SET(p->errp, VERR_SHARING_VIOLATION,
               "the cache file [%s] is open for writing by another handle", path.c_str());
    } else {
      set_os_error(p->errp, eno, "lock", path.c_str());
    }
    return -1;
  }
  const int64_t fsize = os_file_size(c->file);
  if (fsize < 0) {
    set_os_error(p->errp, errno, "size of", path.c_str());
    return -1;
  }
  if (fsize == 0) {
    c->is_new = 1;
    return exists ? take_table(c) : 0;
  }
  return load_file(c, fsize);
}

// Whether a URL's query names a volume cipher (a non-empty "alg"); a text without "?" has no
// query unless it is a query itself.
bool names_cipher(const char* text, bool is_query) {
  if (!is_query && std::strchr(text, '?') == nullptr) return false;
  char alg[64];
  url_get_query_val(text, "alg", "", alg, sizeof alg);
  return alg[0] != '\0';
}

// The project URL's query without the options the project's device takes for itself (its
// layers' and its open flags: bd_url_del_stack_keys), appended to the base's URL. 0, or -1 when
// it does not fit.
int append_project_query(char* url, const char* query) {
  if (query[0] == '\0') return 0;
  qvi_url q;
  if (!q.set((std::string("?") + query).c_str()) || bd_url_del_stack_keys(q.get(), nullptr) != 0) {
    return -1;
  }
  return q.get()[0] == '?' ? url_append_query(url, q.get() + 1) : 0;
}

// 1-3 of a cache that opens its own base (a project's raw_file): the base URL without the
// options that belong to the outer device (those of its stack's layers, the open flags); the
// base opened read-only, its size and sector size. 0, or -1 with the record filled.
// A volume key is deciphered exactly once. One on the project's URL (or on a device URL that
// carries the cache) is the outer device's: the base keeps the ciphertext, and so does the
// cache. One that a project's raw_file names is the base's own: the base deciphers, the cache
// holds the plain volume. Both at once are refused: a second key would decipher the volume
// twice, and the same key in both places would leave the cache's form depending on the URL.
int open_base(libfcache_ctx* c, const libfcache_param* p, const bd_caller* caller, bool confined,
              std::string* proj_dir_out, int64_t* size, int64_t* sector) {
  std::string& proj_dir = *proj_dir_out;
  qvi_url url;
  if (!url.ok()) {
    ERRP_SET(p->errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  if (p->proj_url != nullptr) {
    if (!qv::qvi_project_dir(p->proj_url, &proj_dir)) {
      ERRP_SET(p->errp, VERR_INVALID_PARAMETER, "no project path in the url");
      return -1;
    }
    std::string base = p->base;
    if (!url_or_abs_path(p->base)) base = proj_dir + base;
    // The base and the query may carry a volume key or a password: shown masked.
    qvi_url shown_base;
    qvi_url shown_query;
    if (shown_base.ok() && shown_query.ok()) {
      LOGD(QVI_TAG, "raw_file=[%s] param=[%s]\n", url_safe_fmt(p->base, shown_base.get()),
           url_safe_line(p->proj_query, shown_query.get()));
    }
    const bool raw_keyed = names_cipher(p->base, false);
    if (raw_keyed && names_cipher(p->proj_query, true)) {
      ERRP_SET(p->errp, VERR_INVALID_PARAMETER,
               "the project's raw_file names a volume key and so does its URL: give the key in "
               "one place");
      return -1;
    }
    if (!url.set(base.c_str())) {
      ERRP_SET(p->errp, VERR_INVALID_PARAMETER, "base url too long");
      return -1;
    }
    if (bd_url_del_stack_keys(url.get(), raw_keyed ? "cipher" : nullptr) != 0 ||
        append_project_query(url.get(), p->proj_query) != 0) {
      ERRP_SET(p->errp, VERR_INVALID_PARAMETER, "base url too long");
      return -1;
    }
    // For a user with path rules a project names only what lies beneath its own directory.
    if (confined && !qv::qvi_beneath(proj_dir, base)) {
      qvi_url shown_base;
      ERRP_SET(p->errp, VERR_ACCESS_DENIED, "raw_file [%s] lies outside the project's directory",
               shown_base.ok() ? url_safe_fmt(p->base, shown_base.get()) : "");
      return -1;
    }
  } else {
    if (!url.set(p->base) || bd_url_del_stack_keys(url.get(), nullptr) != 0) {
      ERRP_SET(p->errp, VERR_INVALID_PARAMETER, "base url too long");
      return -1;
    }
  }
  // Off the stack, like every text this open keeps while the base opens: the base may be a
  // project of its own.
  qvi_url shown;
  if (!shown.ok()) {
    ERRP_SET(p->errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  LOGD(QVI_TAG, "url=[%s]\n", url_safe_fmt(url.get(), shown.get()));

  // 3: the base, read-only whatever the device's flags.
  const uint32_t bflags = (p->flags & ~0x3fu) | OS_PF_RO;
  if (caller != nullptr && caller->path_check != nullptr &&
      caller->path_check(caller->check_user, url.get(), OS_PF_RO, 1, p->errp) != 0) {
    return -1;
  }
  c->base.dev = bd_open2s(url.get(), bflags, caller, p->errp);
  if (c->base.dev == nullptr) {
    LOGE(QVI_TAG, "bd_open2s url=%s oflag=0x%x error: %s\n", shown.get(), bflags,
         errp_get_msg(p->errp));
    return -1;
  }
  const int64_t bsize = bd_size(c->base.dev);
  const int64_t bsec = bd_sector_size(c->base.dev);
  if (bsize < 0 || bsec <= 0) {
    bd_vperror(c->base.dev, p->errp);
    return -1;
  }
  *size = bsize;
  *sector = bsec;
  return 0;
}

libfcache_ctx* open_imp(const libfcache_param* p) {
  LOGD(QVI_TAG, "==>\n");
  auto c = std::make_unique<libfcache_ctx>();
  c->errp = p->errp;
  c->wcache_read = p->wcache_read;
  const bd_caller* caller =
      p->opener != nullptr && p->opener->has_caller ? &p->opener->caller : nullptr;
  // The table and the blocks are held on the opener's behalf.
  c->account = caller != nullptr && caller->mem != nullptr
                   ? caller->mem
                   : mem_ledger_account(mem_ledger_caches(), nullptr);
  const bool confined = caller != nullptr && caller->open_file != nullptr;

  std::string proj_dir;
  int64_t bsize = 0;
  int64_t bsec = 0;
  if (p->lower != nullptr) {
    // The cache layer: the base is the level below it, opened by the device's own open.
    c->base.dev = p->dev;
    c->base.node = *p->lower;
    bsize = c->base.node.drv->size(p->dev, c->base.node.priv);
    bsec = bd_sector_size_valid(p->dev->sector_size) ? p->dev->sector_size : 512;
    if (bsize < 0) return nullptr;
  } else if (open_base(c.get(), p, caller, confined, &proj_dir, &bsize, &bsec) != 0) {
    return nullptr;
  }
  // 4-7: the cache.
  LOGD(QVI_TAG, "cache_file=[%s]\n", p->cache);
  c->head = fcache_head{{'Q', 'V', 'I', '0'}, 1, 0, static_cast<uint32_t>(bsec),
                        FCACHE_BLOCK_SIZE, static_cast<uint64_t>(bsize), 0};
  if (std::strcmp(p->cache, "memory") == 0) {
    c->memory = 1;
    c->is_new = 1;
    c->name = "memory";
  } else {
    std::string path;
    if (!cache_path(p, proj_dir, &path)) return nullptr;
    if (confined && p->proj_url != nullptr && !qv::qvi_beneath(proj_dir, path)) {
      ERRP_SET(p->errp, VERR_ACCESS_DENIED,
               "cache_file [%s] lies outside the project's directory", path.c_str());
      return nullptr;
    }
    if (open_cache_file(c.get(), p, path) != 0) return nullptr;
    // 5: the project beside a cache the URL option made, so the state can be reopened; never
    // for a read-only open.
    if (p->proj_url == nullptr && !c->read_only) {
      qvi_url raw;
      const bool ok = raw.ok() && raw.set(p->path != nullptr ? p->path : p->base) &&
                      bd_url_del_stack_keys(raw.get(), nullptr) == 0;
      std::string proj = path;
      const size_t dot = proj.find_last_of('.');
      const size_t slash = proj.find_last_of('/');
      if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        proj.resize(dot);
      }
      proj += ".qvi";
      const auto e = std::make_unique<pl_errp>();
      if (!ok ||
          qvi_write_project(proj.c_str(), raw.get(), path.c_str(), p->opener, e.get()) != 0) {
        LOGE(QVI_TAG, "qvi_create_wcache_proj error: %s\n", errp_get_msg(e.get()));
      }
    }
  }
  c->limit = fcache_bound(p->max_size);
  c->sectors_per_block = c->head.block_size / c->head.sector_size;
  if (c->memory) {
    c->count = fcache_block_count(c->head);
    if (c->count == 0 && c->head.size != 0) {
      ERRP_SET(p->errp, VERR_NO_MEMORY, "malloc blen=%llu alloc failed",
               static_cast<unsigned long long>(c->head.size));
      return nullptr;
    }
    const uint64_t table = c->count * (sizeof(std::unique_ptr<uint8_t[]>) + 1);
    if (mem_charge(c->account, table, p->errp) != 0) return nullptr;
    c->charged = table;
    c->blocks.resize(c->count);
    c->read_in.resize(c->count, 0);
    if (c->wcache_read) {
      // Its read-in blocks give way to whatever charge of the ledger needs their room.
      c->reclaimer.account = c->account;
      c->reclaimer.give = give_way;
      c->reclaimer.holder = c.get();
      mem_reclaimer_join(&c->reclaimer);
      c->shared = true;
    }
  } else {
    // What an existing cache file holds counts towards its bound.
    for (uint64_t place : c->table) c->used += place != 0 ? c->head.block_size : 0;
  }
  LOGD(QVI_TAG, "cache_read=%d block_size=%d\n", c->wcache_read,
       static_cast<int>(c->head.block_size));
  return c.release();
}

}  // namespace

libfcache_ctx* libfcache_open(const libfcache_param* p) {
  libfcache_ctx* c = pl_border<libfcache_ctx*>(nullptr, [&] { return open_imp(p); });
  if (c == nullptr && p->errp != nullptr && p->errp->code == 0) {
    ERRP_SET(p->errp, VERR_NO_MEMORY, nullptr);
  }
  return c;
}

int libfcache_close(libfcache_ctx* c) {
  if (c == nullptr) return 0;
  LOGD(QVI_TAG, "==>\n");
  // The cache file is a file: its close is no flush, as no file's close is (a client that needs
  // what it wrote on the disk asks for the flush, which writes the file back and answers its
  // failure). What the close itself and the base's close answer is the cache's answer.
  int rc = 0;
  if (c->file != nullptr && !os_file_close(std::exchange(c->file, nullptr)) && rc == 0) {
    set_os_error(c->errp, errno, "close", c->name.c_str());
    rc = -1;
  }
  const bool own_base = c->base.dev != nullptr && c->base.own();
  if (own_base && bd_close(std::exchange(c->base.dev, nullptr)) != 0 && rc == 0) {
    ERRP_SET(c->errp, VERR_DEV_IO_ERROR, "close of the base failed");
    rc = -1;
  }
  delete c;
  return rc;
}

int64_t libfcache_pread(libfcache_ctx* c, void* buf, size_t len, int64_t off) {
  const locked_ctx g(c);
  int64_t r = -1;
  if (!pl_border_void([&] { r = read_imp(c, static_cast<uint8_t*>(buf), len, off); })) {
    ERRP_SET(c->errp, VERR_NO_MEMORY, nullptr);
  }
  return r;
}

int64_t libfcache_pwrite(libfcache_ctx* c, const void* data, size_t len, int64_t off) {
  const locked_ctx g(c);
  int64_t r = -1;
  if (!pl_border_void([&] { r = write_imp(c, static_cast<const uint8_t*>(data), len, off); })) {
    ERRP_SET(c->errp, VERR_DISK_FULL, "no memory for a cache write");
  }
  return r;
}

int libfcache_write_check(libfcache_ctx* c, size_t len, int64_t off) {
  const locked_ctx g(c);
  int r = -1;
  if (!pl_border_void([&] { r = write_check(c, len, off); })) {
    ERRP_SET(c->errp, VERR_NO_MEMORY, nullptr);
  }
  return r;
}

int libfcache_sync(libfcache_ctx* c) {
  if (c->file == nullptr) return 0;
  if (!os_file_fsync(c->file)) {
    set_os_error(c->errp, errno, "sync", c->name.c_str());
    return -1;
  }
  return 0;
}

int64_t libfcache_size(libfcache_ctx* c) { return static_cast<int64_t>(c->head.size); }
int libfcache_sector_size(libfcache_ctx* c) { return static_cast<int>(c->head.sector_size); }

uint64_t fcache_bound(uint64_t max_size) { return max_size != 0 ? max_size : FCACHE_UNBOUNDED; }

int fcache_default_name(const char* text, char* out, size_t size) {
  const uint32_t crc = hash_crc32(text, std::strlen(text), 0);
  const int n = std::snprintf(out, size, "%x.cache", crc);
  return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}
