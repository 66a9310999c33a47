// The set's block I/O: the dispatch on the level, the plan (entries joined block by block and
// checked against the members' ends), the member read and write in whole member sectors, the
// automatic failing of a vanished member, and levels 0 and 100.
#include <algorithm>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/env/pl_border.h"
#include "libraid/raid.h"
#include "libraid/raid_io.h"

void raid_io_init(raid_ctx* r) {
  // The room is only a head start: without it raid_io_add grows the plan, and fails with -8 when
  // that fails.
  if (r->plan.capacity() == 0) (void)pl_border_void([&] { r->plan.reserve(16); });
  r->plan.clear();
}

int raid_io_add(raid_ctx* r, int idx, int64_t block, int64_t lba, uint8_t* data, int idx2,
                int idx3) {
  if (!r->plan.empty()) {
    raid_io& last = r->plan.back();
    if (last.idx == idx && last.idx2 == idx2 && last.idx3 == idx3 &&
        last.block + last.count == block) {
      last.count++;
      return 0;
    }
  }
  if (pl_border_void([&] { r->plan.push_back(raid_io{idx, block, lba, 1, data, idx2, idx3}); }))
    return 0;
  ERRP_SET(r->errp, VERR_NO_MEMORY, nullptr);
  return -1;
}

namespace {

// Blocks the role still has from member block blk on; -1 when nobody serves it.
int64_t role_left(const raid_ctx* r, int idx, int64_t blk) {
  if (idx < 0 || idx >= RAID_MAX_DISKS || r->map[idx] < 0) return -1;
  const int64_t have = r->disk_blocks[r->map[idx]];
  return have > blk ? have - blk : 0;
}

}  // namespace

int raid_io_trim(raid_ctx* r) {
  for (const raid_io& e : r->plan) {
    for (const int idx : {e.idx, e.idx2, e.idx3}) {
      const int64_t left = role_left(r, idx, e.block);
      if (left >= 0 && left < e.count) {
        // A shorter entry would move every later block of the request: the request fails.
        ERRP_SET(r->errp, VERR_OUT_OF_RANGE,
                 "idx=%d ends at member block %lld, before block %lld of set block %lld", idx,
                 static_cast<long long>(e.block + left), static_cast<long long>(e.block + e.count),
                 static_cast<long long>(e.lba));
        return -1;
      }
    }
  }
  return 0;
}

int raid0_map(raid_ctx* r, int64_t lba, uint8_t* buf, int32_t count) {
  raid_io_init(r);
  const int64_t c = r->chunk;
  const int64_t n = r->ndisks;
  if (c <= 0 || n <= 0) {
    ERRP_SET(r->errp, VERR_INVALID_PARAMETER, "invalid geometry chunk=%d disks=%d", r->chunk,
             r->ndisks);
    return -1;
  }
  size_t zi = 0;
  for (int32_t i = 0; i < count; i++) {
    const int64_t x = lba + i;
    int idx;
    int64_t blk;
    if (r->zones.empty()) {
      const int64_t row = x / (c * n);
      const int64_t rr = x % (c * n);
      idx = static_cast<int>(rr / c);
      blk = row * c + rr % c;
    } else {
      // md's zones: the chunk's member among the zone's members, by the set's chunk number
      // (layout 1) or the zone's own (layout 2; the same in the first zone).
      while (zi < r->zones.size() && static_cast<uint64_t>(x) >= r->zones[zi].end) zi++;
      if (zi == r->zones.size()) {
        ERRP_SET(r->errp, VERR_OUT_OF_RANGE, "lba=%lld beyond the set", static_cast<long long>(x));
        return -1;
      }
      const raid0_zone& z = r->zones[zi];
      const int64_t zstart = zi == 0 ? 0 : static_cast<int64_t>(r->zones[zi - 1].end);
      const int64_t off = x - zstart;
      const int64_t pick = r->layout == 1 ? x : off;
      idx = z.dev[(pick / c) % z.ndev];
      blk = off / (c * z.ndev) * c + off % c + static_cast<int64_t>(z.dev_start);
    }
    if (raid_io_add(r, idx, blk, x, buf + static_cast<size_t>(i) * 512, -1, -1) != 0) return -1;
  }
  if (raid_io_trim(r) != 0) return -1;
  return static_cast<int>(r->plan.size());
}

int jbod_map(raid_ctx* r, int64_t lba, uint8_t* buf, int32_t count) {
  raid_io_init(r);
  int j = 0;
  int64_t before = 0;
  for (int32_t i = 0; i < count; i++) {
    const int64_t x = lba + i;
    while (j < r->ndisks) {
      const int64_t have = r->map[j] >= 0 ? r->disk_blocks[r->map[j]] : 0;
      if (x < before + have) break;
      before += have;
      j++;
    }
    if (j >= r->ndisks) {
      ERRP_SET(r->errp, VERR_OUT_OF_RANGE, "lba=%lld beyond the last disk",
               static_cast<long long>(x));
      return -1;
    }
    if (raid_io_add(r, j, x - before, x, buf + static_cast<size_t>(i) * 512, -1, -1) != 0)
      return -1;
  }
  return static_cast<int>(r->plan.size());
}

namespace {

// Vanished members (gone device, path or file) are failed so that later requests of a mirrored
// or parity level go to the other copies at once.
void log_io_error(raid_ctx* r, const char* op, const char* stage, int idx, int slot, int64_t blk,
                  int32_t count, int64_t off) {
  const int code = r->errp != nullptr ? r->errp->code : 0;
  if (slot >= 0 &&
      (code == VERR_NO_SUCH_DEVICE || code == VERR_PATH_NOT_FOUND || code == VERR_FILE_NOT_FOUND)) {
    pl_errp keep{};
    errp_set_from(&keep, r->errp);
    (void)disk_array_fail_disk(r, slot);
    errp_set_from(r->errp, &keep);
  }
  LOGD(RAID_TAG,
       "%s error stage=%s level=%d type=%d idx=%d didx=%d block=%lld count=%d offset=%lld eno=%d "
       "err=[%s]\n",
       op, stage, r->level, r->type, idx, slot, static_cast<long long>(blk), count,
       static_cast<long long>(off), code, r->errp != nullptr ? errp_get_msg(r->errp) : "");
}

// The slot serving role idx, or -1 with the error record filled.
int resolve(raid_ctx* r, int idx, const char* op, int64_t blk, int32_t count) {
  int slot = idx;
  if (r->type == RAID_TYPE_MDADM) {
    slot = idx >= 0 && idx < RAID_MAX_DISKS ? r->map[idx] : -1;
    if (slot < 0) {
      LOGE(RAID_TAG, "idx=%d missing mdadm member\n", idx);
      ERRP_SET(r->errp, VERR_GENERAL_FAILURE, "idx=%d missing mdadm member", idx);
      log_io_error(r, op, "map", idx, -1, blk, count, -1);
      return -1;
    }
  }
  if (slot < 0 || slot >= r->nslots || slot >= RAID_MAX_DISKS || r->disks[slot] == nullptr) {
    LOGE(RAID_TAG, "idx=%d invalid disk\n", idx);
    ERRP_SET(r->errp, VERR_GENERAL_FAILURE, "idx=%d invalid disk", idx);
    log_io_error(r, op, "validate", idx, -1, blk, count, -1);
    return -1;
  }
  return slot;
}

// One member call that must move the full length. *got: what the member answered (0 for an
// error).
bool member_io(raid_ctx* r, bool write, int slot, void* buf, size_t len, int64_t off,
               int64_t* got) {
  const int64_t n = write ? r->ops.pwrite(r->disks[slot], buf, len, off)
                          : r->ops.pread(r->disks[slot], buf, len, off);
  *got = n > 0 ? n : 0;
  if (n < 0) {
    r->ops.last_error(r->disks[slot], r->errp);
    if (r->errp != nullptr && r->errp->code == 0) r->errp->code = VERR_GENERAL_FAILURE;
    return false;
  }
  if (static_cast<size_t>(n) != len) {
    ERRP_SET(r->errp, VERR_GENERAL_FAILURE, "partial %s: expected %d bytes, got %d bytes",
             write ? "write" : "read", static_cast<int>(len), static_cast<int>(n));
    return false;
  }
  return true;
}

// The member I/O of blocks [blk, blk + count) of role idx. *landed (writes): the leading blocks
// the member took, whole or not.
template <bool Write>
int member_blocks(raid_ctx* r, int idx, int64_t blk, uint8_t* buf, int32_t count, int32_t* landed) {
  const char* op = Write ? "disk_array_write" : "disk_array_read";
  *landed = 0;
  const int slot = resolve(r, idx, op, blk, count);
  if (slot < 0) return -1;
  const int64_t b = blk + r->data_offset[slot];
  const int64_t ss = r->disk_sector[slot];
  const int64_t w = ss / 512;
  const int64_t h = b % w != 0 ? std::min<int64_t>(count, w - b % w) : 0;
  const int64_t m = (count - h) / w * w;
  const int64_t t = count - h - m;
  int64_t got = 0;
  auto fail = [&](const char* stage, int64_t off) {
    log_io_error(r, op, stage, idx, slot, blk, count, off);
    return -1;
  };
  if (h > 0) {
    const int64_t off = b / w * ss;
    if (!member_io(r, false, slot, r->scratch, static_cast<size_t>(ss), off, &got)) {
      return fail(Write ? "head-read" : "head", off);
    }
    uint8_t* at = r->scratch + (b % w) * 512;
    if constexpr (Write) {
      memcpy(at, buf, static_cast<size_t>(h) * 512);
      if (!member_io(r, true, slot, r->scratch, static_cast<size_t>(ss), off, &got)) {
        // Of the sector the member took, the blocks from b on are this write's.
        const int64_t took = got / 512 - b % w;
        *landed = static_cast<int32_t>(std::clamp<int64_t>(took, 0, h));
        return fail("head-write", off);
      }
      *landed = static_cast<int32_t>(h);
    } else {
      memcpy(buf, at, static_cast<size_t>(h) * 512);
    }
  }
  if (m > 0) {
    const int64_t off = (b + h) / w * ss;
    if (!member_io(r, Write, slot, buf + h * 512, static_cast<size_t>(m) * 512, off, &got)) {
      if constexpr (Write) *landed = static_cast<int32_t>(h + got / 512);
      return fail("middle", off);
    }
    if constexpr (Write) *landed = static_cast<int32_t>(h + m);
  }
  if (t > 0) {
    const int64_t off = (b + h + m) / w * ss;
    if (!member_io(r, false, slot, r->scratch, static_cast<size_t>(ss), off, &got)) {
      return fail(Write ? "tail-read" : "tail", off);
    }
    if constexpr (Write) {
      memcpy(r->scratch, buf + (h + m) * 512, static_cast<size_t>(t) * 512);
      if (!member_io(r, true, slot, r->scratch, static_cast<size_t>(ss), off, &got)) {
        *landed = static_cast<int32_t>(h + m + std::min<int64_t>(got / 512, t));
        return fail("tail-write", off);
      }
      *landed = count;
    } else {
      memcpy(buf + (h + m) * 512, r->scratch, static_cast<size_t>(t) * 512);
    }
  }
  return 0;
}

}  // namespace

int disk_array_read(raid_ctx* r, int idx, int64_t blk, void* buf, int32_t count) {
  int32_t unused = 0;
  return member_blocks<false>(r, idx, blk, static_cast<uint8_t*>(buf), count, &unused);
}

int disk_array_write(raid_ctx* r, int idx, int64_t blk, const void* buf, int32_t count) {
  int32_t landed = 0;
  return disk_array_write_landed(r, idx, blk, buf, count, &landed);
}

int disk_array_write_landed(raid_ctx* r, int idx, int64_t blk, const void* buf, int32_t count,
                            int32_t* landed) {
  return member_blocks<true>(r, idx, blk, static_cast<uint8_t*>(const_cast<void*>(buf)), count,
                             landed);
}

int raid_read_0(raid_ctx* r, int64_t lba, uint8_t* buf, int32_t count) {
  if (raid0_map(r, lba, buf, count) < 0) return -1;
  for (const raid_io& e : r->plan) {
    if (disk_array_read(r, e.idx, e.block, e.data, e.count) != 0) return -1;
  }
  return 0;
}

namespace {

// The entries of a level without redundancy, in the request's order (each entry continues the
// one before it): the blocks that landed up to the first failure.
int write_in_order(raid_ctx* r) {
  int32_t done = 0;
  for (const raid_io& e : r->plan) {
    int32_t landed = 0;
    if (disk_array_write_landed(r, e.idx, e.block, e.data, e.count, &landed) != 0) {
      return done + landed;
    }
    done += e.count;
  }
  return done;
}

}  // namespace

int raid_write_0(raid_ctx* r, int64_t lba, const uint8_t* buf, int32_t count) {
  if (raid0_map(r, lba, const_cast<uint8_t*>(buf), count) < 0) return -1;
  const qv::raid_hold hold(r, lba, count);
  return hold.ok() ? write_in_order(r) : 0;
}

int raid_read_jbod(raid_ctx* r, int64_t lba, uint8_t* buf, int32_t count) {
  if (jbod_map(r, lba, buf, count) < 0) return -1;
  for (const raid_io& e : r->plan) {
    if (disk_array_read(r, e.idx, e.block, e.data, e.count) != 0) return -1;
  }
  return 0;
}

int raid_write_jbod(raid_ctx* r, int64_t lba, const uint8_t* buf, int32_t count) {
  if (jbod_map(r, lba, const_cast<uint8_t*>(buf), count) < 0) return -1;
  const qv::raid_hold hold(r, lba, count);
  return hold.ok() ? write_in_order(r) : 0;
}

namespace {

bool in_set(raid_ctx* r, int64_t lba, int32_t count) {
  if (lba < 0 || count < 0 ||
      static_cast<uint64_t>(lba) + static_cast<uint64_t>(count) > r->raid_blocks) {
    ERRP_SET(r->errp, VERR_OUT_OF_RANGE, "lba=%lld count=%d beyond the set (%llu blocks)",
             static_cast<long long>(lba), count, static_cast<unsigned long long>(r->raid_blocks));
    return false;
  }
  return true;
}

// One direction's code for each level, and the label of its failure dump.
template <typename Buf>
struct level_io {
  int (*l0)(raid_ctx*, int64_t, Buf*, int32_t);
  int (*l1)(raid_ctx*, int64_t, Buf*, int32_t);
  int (*l45)(raid_ctx*, int64_t, Buf*, int32_t, int);
  int (*l6)(raid_ctx*, int64_t, Buf*, int32_t);
  int (*l10)(raid_ctx*, int64_t, Buf*, int32_t);
  int (*jbod)(raid_ctx*, int64_t, Buf*, int32_t);
  const char* dump_label;
};

constexpr level_io<uint8_t> kReadIo = {raid_read_0,  raid_read_1,    raid_read_45,   raid_read_6,
                                       raid_read_10, raid_read_jbod, "raid_read_err"};
constexpr level_io<const uint8_t> kWriteIo = {raid_write_0,  raid_write_1,    raid_write_45,
                                              raid_write_6,  raid_write_10,   raid_write_jbod,
                                              "raid_write_err"};

// Runs a request in the set on the set's level: what the level answers (reads 0, writes the
// blocks that landed), or -1 for a request outside the set or a level no code serves.
template <typename Buf>
int level_run(raid_ctx* r, int64_t lba, Buf* b, int32_t count, const level_io<Buf>& io) {
  if (!in_set(r, lba, count)) return -1;
  raid_failed_sync(r);
  switch (r->level) {
    case 0:
      return io.l0(r, lba, b, count);
    case 1:
      return io.l1(r, lba, b, count);
    case 4:
    case 5:
      return io.l45(r, lba, b, count, r->level);
    case 6:
      return io.l6(r, lba, b, count);
    case 10:
      return io.l10(r, lba, b, count);
    case RAID_LEVEL_JBOD:
      return io.jbod(r, lba, b, count);
    default:
      ERRP_SET(r->errp, VERR_GENERAL_FAILURE, "unknown raid level=%d", r->level);
      return -1;
  }
}

// A failed request is logged and the set dumped.
void log_failed(raid_ctx* r, int64_t lba, int32_t count, const char* label) {
  LOGE(RAID_TAG, "failed level=%d lba=%lld size=%d err=%s\n", r->level, static_cast<long long>(lba),
       count, errp_get_msg(r->errp));
  raid_dump(r, label);
}

}  // namespace

int raid_read(raid_ctx* r, int64_t lba, void* buf, int32_t count) {
  if (level_run(r, lba, static_cast<uint8_t*>(buf), count, kReadIo) != 0) {
    log_failed(r, lba, count, kReadIo.dump_label);
    return -1;
  }
  return 0;
}

int raid_write(raid_ctx* r, int64_t lba, int32_t count, const void* buf) {
  // A failure the superblocks do not carry yet is recorded before the set takes more: until it
  // is, no write answers success.
  if (raid_record_pending(r) != 0) {
    log_failed(r, lba, count, kWriteIo.dump_label);
    return -1;
  }
  if (r->level == 4 || r->level == 5 || r->level == 6) {
    int missing = 0;
    for (int i = 0; i < r->ndisks; i++) missing += r->fail[i] == -1 && r->spared[i] == 0 ? 1 : 0;
    if (missing > 0) {
      LOGD(RAID_TAG, "raid%d degraded write rejected, missing disks=%d\n", r->level, missing);
      ERRP_SET(r->errp, VERR_GENERAL_FAILURE,
               "raid%d degraded write not supported, missing disks=%d", r->level, missing);
      return -1;
    }
  }
  // md never writes a set without a member without raising its events count: every member the
  // set does not write is recorded before its first write changes a block, and a write whose
  // record fails (or that finds no member it may write) changes nothing.
  if (r->record_due && count > 0 && in_set(r, lba, count) && raid_record_left_out(r) != 0) {
    log_failed(r, lba, count, kWriteIo.dump_label);
    return -1;
  }
  const int landed = level_run(r, lba, static_cast<const uint8_t*>(buf), count, kWriteIo);
  if (landed == count) return count;
  log_failed(r, lba, count, kWriteIo.dump_label);
  if (landed > 0) {
    LOGE(RAID_TAG, "write lba=%lld size=%d stopped after %d blocks\n", static_cast<long long>(lba),
         count, landed);
    return landed;
  }
  return -1;
}
