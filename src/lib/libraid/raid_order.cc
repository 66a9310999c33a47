// The order of a set's writes with the writers of other handles that stand on the same members:
// the member bytes a request touches, held in the block layer's order by identity while the
// request updates them, and the plan of a request at the set's level.
#include <algorithm>
#include <cstdint>

#include "libraid/raid.h"
#include "libraid/raid_io.h"

int raid_plan(raid_ctx* r, int64_t lba, uint8_t* buf, int32_t count) {
  switch (r->level) {
    case 0:
      return raid0_map(r, lba, buf, count);
    case 4:
    case 5:
      return raid45_map(r, lba, buf, count, r->level);
    case 6:
      return raid6_map(r, lba, buf, count);
    case 10:
      return raid10_map(r, lba, buf, count);
    case RAID_LEVEL_JBOD:
      return jbod_map(r, lba, buf, count);
    default:
      raid_io_init(r);
      return 0;
  }
}

bool raid_plan_rebuilds(const raid_ctx* r) {
  return std::any_of(r->plan.begin(), r->plan.end(), [&](const raid_io& e) {
    return e.idx >= 0 && e.idx < RAID_MAX_DISKS && r->fail[e.idx] == -1;
  });
}

namespace {

int64_t round_down(int64_t v, int64_t s) { return v - v % s; }
int64_t round_up(int64_t v, int64_t s) { return v % s == 0 ? v : v - v % s + s; }

// Widens the range of the slot that serves role idx to blocks [blk, blk + count) of it, as bytes
// of its storage: the member sectors the set writes there (whole sectors of its window), moved
// by the window's start and rounded out again to sectors of the storage, as the sector layer
// under the member holds them. What the member's levels hold stays inside what the set holds.
void touch(raid_ctx* r, int idx, int64_t blk, int64_t count) {
  if (idx < 0 || idx >= RAID_MAX_DISKS || count <= 0) return;
  const int slot = r->map[idx];
  if (slot < 0 || slot >= r->nslots) return;
  const int64_t ss = std::max<int64_t>(r->disk_sector[slot], 512);
  const int64_t at = (blk + r->data_offset[slot]) * 512;
  const int64_t base = r->ident_base[slot];
  const int64_t lo_s = round_down(round_down(at, ss) + base, ss);
  const int64_t hi_s = round_up(round_up(at + count * 512, ss) + base, ss);
  bd_order_range& h = r->held[static_cast<size_t>(slot)];
  if (h.lo >= h.hi) {
    h = bd_order_range{r->ident[slot], lo_s, hi_s};
  } else {
    h.lo = std::min(h.lo, lo_s);
    h.hi = std::max(h.hi, hi_s);
  }
}

// The set's own blocks the request touches, held as one storage, the set's record: handles of
// one set that reach a member by two names (through two kernels) hold no common range of it, and
// are ordered here. Blocks [lba, lba + count), rounded out to whole stripes of a parity level and
// to whole member sectors.
void touch_set(raid_ctx* r, int64_t lba, int64_t count) {
  bd_order_range& h = r->held[static_cast<size_t>(r->nslots)];
  h = bd_order_range{};
  if (r->set_rec == nullptr || count <= 0) return;
  int64_t unit = 1;
  if (r->level == 4 || r->level == 5) unit = static_cast<int64_t>(r->chunk) * (r->ndisks - 1);
  if (r->level == 6) unit = static_cast<int64_t>(r->chunk) * (r->ndisks - 2);
  unit = std::max<int64_t>(unit, 1);
  int64_t sector = 1;
  for (int s = 0; s < r->nslots && s < RAID_MAX_DISKS; s++) {
    sector = std::max<int64_t>(sector, r->disk_sector[s] / 512);
  }
  const int64_t lo = round_down(round_down(lba, unit), sector);
  const int64_t hi = round_up(round_up(lba + count, unit), sector);
  h = bd_order_range{bd_ident{BD_IDENT_SET, reinterpret_cast<uintptr_t>(r->set_rec), 0}, lo * 512,
                     hi * 512};
}

}  // namespace

qv::raid_hold::raid_hold(raid_ctx* r, int64_t lba, int32_t count, raid_hold_kind kind,
                         bool when)
    : r_(r) {
  if (!when) return;
  if (!r->holding && r->held.size() > static_cast<size_t>(r->nslots)) {
    for (bd_order_range& h : r->held) h.lo = h.hi = 0;
    if (r->level == 1) {
      for (int i = 0; i < r->ndisks; i++) touch(r, i, lba, count);
    } else {
      for (const raid_io& e : r->plan) {
        for (const int idx : {e.idx, e.idx2, e.idx3}) touch(r, idx, e.block, e.count);
      }
    }
    touch_set(r, lba, count);
    r->holding = true;
    mine_ = true;
    hold_.hold(r->held.data(), r->held.size());
  }
  // A writer this one waited for may have failed a member of these stripes: its blocks there
  // are stale, and the update must rebuild rather than read them.
  raid_failed_sync(r);
  if (kind == raid_hold_kind::write && (r->record_due || r->unrecorded)) {
    ok_ = raid_record_before_write(r) == 0;
  }
}

qv::raid_hold::~raid_hold() {
  if (!mine_) return;
  hold_.release();
  r_->holding = false;
}
