// The write cache's reads and writes: the copy-on-write of whole blocks, reads that take each
// block from the cache or the base (and, with "wcache_read", copy it in), and the handle's calls,
// each under the handle's lock; the close. The open is in fcache_open.cc, the room the blocks
// take in fcache_room.cc.
#include "libqvi/fcache.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "liblog/liblog.h"
#include "libpal/basic/pl_endian.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/os/os_file_full.h"
#include "libqvi/internal/fcache_ctx.h"
#include "libqvi/internal/qvi_priv.h"

namespace qv::fcache {

void set_os_error(pl_errp* errp, int eno, const char* what, const char* name) {
  ERRP_SET(errp, os_verr_get(eno), "%s %s failed [%s]", what, name, os_errno_msg(eno));
}

// A range may end at the size itself, so the last sector of a base whose size is no whole number
// of sectors is reached up to the base's end.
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

namespace {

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
int make_block(libfcache_ctx* c, uint64_t i) REQUIRES(c->mu) {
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

// A failure once pieces of the write landed gives their count (the record keeps the reason).
int64_t landed(size_t done) { return done > 0 ? static_cast<int64_t>(done) : -1; }

int64_t write_imp(libfcache_ctx* c, const uint8_t* data, size_t len, int64_t off)
    REQUIRES(c->mu) {
  // A piece that fails ends the write it belongs to: the room its whole check took goes back.
  struct reserve_guard {
    libfcache_ctx* c;
    bool done = false;
    ~reserve_guard() NO_THREAD_SAFETY_ANALYSIS {
      if (!done) drop_reserve(c);
    }
  } ended{c};
  if (write_check(c, len, off) != 0) return -1;
  const uint64_t bs = c->head.block_size;
  // The room is taken before anything changes (from what the write's whole check took, when it
  // was handed down in pieces); another handle of the account may have taken the rest since this
  // piece's check, which still fails the piece whole.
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
      read_in_written(c, i);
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
  ended.done = true;
  return static_cast<int64_t>(len);
}

int64_t read_imp(libfcache_ctx* c, uint8_t* buf, size_t len, int64_t off) REQUIRES(c->mu) {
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
      // take room from anything (they give way to what needs it).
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
            read_in_note(c, i);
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
}  // namespace
}  // namespace qv::fcache

// What the close leaves (and what an open that failed made): the reclaimer leaves the ledger
// first, so no give runs on the handle as it goes.
libfcache_ctx::~libfcache_ctx() {
  if (shared) mem_reclaimer_leave(&reclaimer);
  if (file != nullptr) (void)os_file_close(file);
  if (base.dev != nullptr && base.own()) (void)bd_close(base.dev);
  mem_release(account, blocks_charged);
  mem_release_reclaimable(account, read_in_count * head.block_size);
}

int libfcache_close(libfcache_ctx* c) {
  if (c == nullptr) return 0;
  LOGD(QVI_TAG, "==>\n");
  // The cache file is a file: its close is no flush, as no file's close is (a client that needs
  // what it wrote on the disk asks for the flush, which writes the file back and answers its
  // failure). What the close itself and the base's close answer is the cache's answer.
  int rc = 0;
  if (c->file != nullptr && !os_file_close(std::exchange(c->file, nullptr)) && rc == 0) {
    qv::fcache::set_os_error(c->errp, errno, "close", c->name.c_str());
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
  int64_t r = -1;
  if (!pl_border_void([&] {
        const qv::lock g(c->mu);
        r = qv::fcache::read_imp(c, static_cast<uint8_t*>(buf), len, off);
      })) {
    ERRP_SET(c->errp, VERR_NO_MEMORY, nullptr);
  }
  return r;
}

int64_t libfcache_pwrite(libfcache_ctx* c, const void* data, size_t len, int64_t off) {
  int64_t r = -1;
  if (!pl_border_void([&] {
        const qv::lock g(c->mu);
        r = qv::fcache::write_imp(c, static_cast<const uint8_t*>(data), len, off);
      })) {
    ERRP_SET(c->errp, VERR_DISK_FULL, "no memory for a cache write");
  }
  return r;
}

int libfcache_write_check(libfcache_ctx* c, size_t len, int64_t off) {
  int r = -1;
  if (!pl_border_void([&] {
        const qv::lock g(c->mu);
        r = qv::fcache::write_reserve(c, len, off);
      })) {
    ERRP_SET(c->errp, VERR_NO_MEMORY, nullptr);
  }
  return r;
}

int libfcache_sync(libfcache_ctx* c) {
  if (c->file == nullptr) return 0;
  if (!os_file_fsync(c->file)) {
    qv::fcache::set_os_error(c->errp, errno, "sync", c->name.c_str());
    return -1;
  }
  return 0;
}

int64_t libfcache_size(libfcache_ctx* c) { return static_cast<int64_t>(c->head.size); }
int libfcache_sector_size(libfcache_ctx* c) { return static_cast<int>(c->head.sector_size); }
