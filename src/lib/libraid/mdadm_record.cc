// The record of failed members in md superblocks, as the md driver leaves them when it has failed
// a member and removed it: every member that remains gets an events count two above the set's
// newest (the failure and the removal) and the failed member's role marked faulty, so that an
// assembly (ours, or the md driver's, which takes a member one event behind as current) leaves
// the failed member out as stale. A member the set was opened without is recorded the same way:
// it misses the writes that follow. Layouts: doc/formats/md_superblock.md.
#include <cstring>
#include <string>
#include <vector>

#include "libblock/bd_order.h"
#include "liblog/liblog.h"
#include "libpal/basic/pl_endian.h"
#include "libpal/env/clock.h"
#include "libpal/env/pl_border.h"
#include "libraid/internal/raid_fail.h"
#include "libraid/internal/raid_member.h"
#include "libraid/mdadm.h"
#include "libraid/raid.h"
#include "libraid/raid_io.h"

int mdadm_mark_failed(uint8_t* sb, int meta, const uint32_t* faulty, int n, uint64_t events,
                      int64_t now) {
  if (meta == RAID_META_090) {
    const auto add = [&](size_t off, int by) {
      const uint32_t v = pl_load_le32(sb + off);
      if (by > 0 || v > 0) pl_store_le32(sb + off, v + static_cast<uint32_t>(by));
    };
    for (int k = 0; k < n; k++) {
      if (faulty[k] >= MD_SB0_DISKS) return -1;
      uint8_t* d = sb + MD_SB0_OFF_DISKS + MD_SB0_DISK_SIZE * faulty[k];
      const uint32_t was = pl_load_le32(d + MD_SB0_DISK_OFF_STATE);
      constexpr uint32_t kGone = MD_SB0_DISK_REMOVED | MD_SB0_DISK_FAULTY;
      if ((was & kGone) == kGone) continue;
      // md's table once the member is removed: its slot empty, numbered by the raid disk and
      // marked removed and faulty; the member no longer among the disks, the active and the
      // working ones, and the slot among the failed.
      add(MD_SB0_OFF_NR_DISKS, -1);
      if ((was & MD_SB0_DISK_ACTIVE) != 0 && (was & MD_SB0_DISK_FAULTY) == 0) {
        add(MD_SB0_OFF_ACTIVE, -1);
      }
      if ((was & MD_SB0_DISK_FAULTY) == 0) add(MD_SB0_OFF_WORKING, -1);
      add(MD_SB0_OFF_FAILED, 1);
      memset(d, 0, MD_SB0_DISK_SIZE);
      pl_store_le32(d + MD_SB0_DISK_OFF_NUMBER, faulty[k]);
      pl_store_le32(d + MD_SB0_DISK_OFF_RAID_DISK, faulty[k]);
      pl_store_le32(d + MD_SB0_DISK_OFF_STATE, kGone);
    }
    pl_store_le32(sb + MD_SB0_OFF_UTIME, static_cast<uint32_t>(now));
    pl_store_le32(sb + MD_SB0_OFF_EVENTS_LO, static_cast<uint32_t>(events));
    pl_store_le32(sb + MD_SB0_OFF_EVENTS_HI, static_cast<uint32_t>(events >> 32));
    // md writes a clean set's checkpoint at its events count.
    if ((pl_load_le32(sb + MD_SB0_OFF_STATE) & MD_SB0_CLEAN) != 0) {
      pl_store_le32(sb + MD_SB0_OFF_CP_EVENTS_LO, static_cast<uint32_t>(events));
      pl_store_le32(sb + MD_SB0_OFF_CP_EVENTS_HI, static_cast<uint32_t>(events >> 32));
    }
    pl_store_le32(sb + MD_SB0_OFF_CSUM, mdadm_sb0_csum(sb));
    return 0;
  }
  const uint32_t max_dev = pl_load_le32(sb + MD_SB1_OFF_MAX_DEV);
  for (int k = 0; k < n; k++) {
    if (faulty[k] >= max_dev || MD_SB1_OFF_ROLES + 2 * (faulty[k] + 1) > MD_SB_SIZE) return -1;
    pl_store_le16(sb + MD_SB1_OFF_ROLES + 2 * faulty[k], MD_ROLE_FAULTY);
  }
  pl_store_le64(sb + MD_SB1_OFF_UTIME, static_cast<uint64_t>(now));
  pl_store_le64(sb + MD_SB1_OFF_EVENTS, events);
  pl_store_le32(sb + MD_SB1_OFF_CSUM, mdadm_sb1_csum(sb));
  return 0;
}

namespace {

// The probe's view of a superblock read again: still a valid superblock of this set, for the
// member in slot. The events count into *events.
bool still_ours(const raid_ctx* r, int slot, const uint8_t* sb, uint64_t* events) {
  mdadm_probe p{};
  const int rc = r->meta == RAID_META_090 ? mdadm_check_sb0(sb, r->sb_offset[slot], &p)
                                          : mdadm_check_sb1(sb, r->meta, r->sb_offset[slot], &p);
  if (rc != 0 || memcmp(p.uuid, r->uuid, sizeof(r->uuid)) != 0 ||
      p.dev_number != r->dev_number[slot]) {
    return false;
  }
  *events = p.events;
  return true;
}

// The members of the set that the record marks (as the superblocks name them: 1.x their device
// numbers, 0.90 their raid disks, where md keeps an active member's descriptor; by their slots),
// the roles without a member the set writes, and the slots that take the record: those that
// serve a role of the set, open, not failed and not out by the set's record.
void record_lists(const raid_ctx* r, const raid_set_view& v, std::vector<uint32_t>* faulty,
                  std::vector<int>* keep, std::vector<int>* faulty_slots,
                  std::vector<int>* gone_roles) {
  faulty->clear();
  keep->clear();
  faulty_slots->clear();
  gone_roles->clear();
  bool kept[RAID_MAX_DISKS] = {};
  for (int s = 0; s < r->nslots && s < RAID_MAX_DISKS; s++) {
    const int role = r->role_of[s];
    if (role < 0 || role >= r->ndisks) continue;
    if (v.out(s)) {
      faulty->push_back(r->meta == RAID_META_090 ? static_cast<uint32_t>(role) : r->dev_number[s]);
      faulty_slots->push_back(s);
    } else if (r->disks[s] != nullptr && r->map[role] == s && r->fail[role] != -1) {
      keep->push_back(s);
      kept[role] = true;
    }
  }
  for (int i = 0; i < r->ndisks && i < RAID_MAX_DISKS; i++) {
    if (!kept[i]) gone_roles->push_back(i);
  }
}

// One record in hand: the failed members (as the superblocks name them, and their slots), the
// roles left out, the slots that take it with their superblocks as read and as marked, and the
// first member failure met on the way (whose slots go to the caller's bad[]).
struct record_run {
  raid_ctx* r;
  int* bad;
  int* nbad;
  std::vector<uint32_t> faulty;
  std::vector<int> faulty_slots;
  std::vector<int> gone_roles;
  std::vector<int> keep;
  std::vector<std::vector<uint8_t>> sbs;
  std::vector<std::vector<uint8_t>> was;
  uint64_t newest = 0;
  pl_errp first{};

  // The member keep[j] failed the superblock's read or write (what).
  void member_failed(size_t j, const char* what) {
    const int s = keep[j];
    pl_errp e{};
    r->ops.last_error(r->disks[s], &e);
    if (first.code == 0) {
      ERRP_SET(&first, e.code != 0 ? e.code : VERR_GENERAL_FAILURE,
               "member [%s] idx=%d: the superblock %s failed%s%s", raid_shown_path(r, s), s, what,
               e.code != 0 ? ": " : "", e.code != 0 ? errp_get_msg(&e) : "");
    }
    LOGE(RAID_TAG, "idx=%d path=[%s] superblock %s failed\n", s, raid_shown_path(r, s), what);
    bad[(*nbad)++] = s;
  }
};

// Read: every superblock that takes the record, read again (it must still be this member's, of
// this set), and the newest events count among them. false with the member failures in the run.
bool read_superblocks(record_run& run) {
  raid_ctx* r = run.r;
  run.sbs.assign(run.keep.size(), std::vector<uint8_t>(MD_SB_SIZE));
  for (size_t j = 0; j < run.keep.size(); j++) {
    const int s = run.keep[j];
    uint64_t ev = 0;
    const int64_t got = r->ops.pread(r->disks[s], run.sbs[j].data(), MD_SB_SIZE, r->sb_offset[s]);
    if (got != static_cast<int64_t>(MD_SB_SIZE) || !still_ours(r, s, run.sbs[j].data(), &ev)) {
      run.member_failed(j, "read");
      continue;
    }
    if (ev > run.newest) run.newest = ev;
  }
  return *run.nbad == 0;
}

// What one superblock marks failed: the failed members, and the members of the roles left out as
// that superblock names them (0.90: the role is the raid disk; 1.x: every device number whose
// role it is, none when the table lists it faulty already).
std::vector<uint32_t> marks_of(const record_run& run, const uint8_t* sb) {
  std::vector<uint32_t> out = run.faulty;
  if (run.r->meta == RAID_META_090) {
    for (const int role : run.gone_roles) out.push_back(static_cast<uint32_t>(role));
    return out;
  }
  const uint32_t max_dev = pl_load_le32(sb + MD_SB1_OFF_MAX_DEV);
  for (uint32_t d = 0; d < max_dev && MD_SB1_OFF_ROLES + 2 * (d + 1) <= MD_SB_SIZE; d++) {
    const uint16_t role = pl_load_le16(sb + MD_SB1_OFF_ROLES + 2 * d);
    for (const int g : run.gone_roles) {
      if (role == g) out.push_back(d);
    }
  }
  return out;
}

// Mark: every superblock marked before any is written (what each held kept to put back). One
// whose table has no place for a failed member is no fault of its member: false with the reason
// in the error record, and no member blamed.
bool mark_superblocks(record_run& run) {
  raid_ctx* r = run.r;
  run.was = run.sbs;
  const int64_t now = os_time_sec();
  for (size_t j = 0; j < run.keep.size(); j++) {
    const std::vector<uint32_t> marks = marks_of(run, run.sbs[j].data());
    if (mdadm_mark_failed(run.sbs[j].data(), r->meta, marks.data(), static_cast<int>(marks.size()),
                          run.newest + MD_RECORD_EVENTS, now) != 0) {
      const int s = run.keep[j];
      ERRP_SET(r->errp, VERR_GENERAL_FAILURE,
               "member [%s] idx=%d: its superblock has no place for a failed member's role",
               raid_shown_path(r, s), s);
      LOGE(RAID_TAG, "idx=%d path=[%s] superblock has no place for a failed member's role\n", s,
           raid_shown_path(r, s));
      return false;
    }
  }
  return true;
}

// Write or put back: each marked superblock written and flushed, in turn. When one fails, a
// record on some members only would leave the others stale as well: the superblocks that took
// it get back what they held, and the caller fails the member that refused it, or answers the
// failure. false with the member failures in the run.
bool write_or_put_back(record_run& run) {
  raid_ctx* r = run.r;
  size_t written = 0;
  for (; written < run.keep.size() && *run.nbad == 0; written++) {
    const int s = run.keep[written];
    const int64_t put =
        r->ops.pwrite(r->disks[s], run.sbs[written].data(), MD_SB_SIZE, r->sb_offset[s]);
    if (put != static_cast<int64_t>(MD_SB_SIZE) || r->ops.fsync(r->disks[s]) < 0) {
      run.member_failed(written, "write");
    }
  }
  if (*run.nbad == 0) return true;
  for (size_t j = 0; j < written; j++) {
    const int s = run.keep[j];
    if (r->ops.pwrite(r->disks[s], run.was[j].data(), MD_SB_SIZE, r->sb_offset[s]) !=
            static_cast<int64_t>(MD_SB_SIZE) ||
        r->ops.fsync(r->disks[s]) < 0) {
      LOGE(RAID_TAG, "idx=%d path=[%s] superblock not put back: it holds the record alone\n", s,
           raid_shown_path(r, s));
    }
  }
  return false;
}

// Whether the superblocks read carry the record already: marking them would change none of their
// member tables, and every member out that this set read at its open is at least
// MD_RECORD_EVENTS behind them (md takes a member one event behind as current).
bool carried(const record_run& run) {
  const raid_ctx* r = run.r;
  for (const int s : run.faulty_slots) {
    if (r->events[s] + MD_RECORD_EVENTS > run.newest) return false;
  }
  for (int s = 0; s < r->nslots && s < RAID_MAX_DISKS; s++) {
    const int role = r->role_of[s];
    if (role < 0 || role >= r->ndisks) continue;
    for (const int g : run.gone_roles) {
      if (g == role && r->events[s] + MD_RECORD_EVENTS > run.newest) return false;
    }
  }
  std::vector<uint8_t> marked(MD_SB_SIZE);
  for (const std::vector<uint8_t>& sb : run.sbs) {
    marked = sb;
    const std::vector<uint32_t> marks = marks_of(run, sb.data());
    // Marked at its own events count and time, a superblock that carries the record is unchanged.
    const bool v090 = r->meta == RAID_META_090;
    const uint64_t events =
        v090 ? static_cast<uint64_t>(pl_load_le32(sb.data() + MD_SB0_OFF_EVENTS_HI)) << 32 |
                   pl_load_le32(sb.data() + MD_SB0_OFF_EVENTS_LO)
             : pl_load_le64(sb.data() + MD_SB1_OFF_EVENTS);
    const int64_t when = v090 ? static_cast<int64_t>(pl_load_le32(sb.data() + MD_SB0_OFF_UTIME))
                              : static_cast<int64_t>(pl_load_le64(sb.data() + MD_SB1_OFF_UTIME));
    if (mdadm_mark_failed(marked.data(), r->meta, marks.data(), static_cast<int>(marks.size()),
                          events, when) != 0 ||
        marked != sb) {
      return false;
    }
  }
  return true;
}

// The roles the record makes out: those without a member the set writes, and those of the
// members the record marks.
std::vector<int> roles_out(const record_run& run) {
  std::vector<int> roles = run.gone_roles;
  for (const int s : run.faulty_slots) roles.push_back(run.r->role_of[s]);
  return roles;
}

// The record, inside the caller's border (the buffers are the set's to allocate) and holding
// the set's turn (v): what is failed or out and who takes it, the superblocks held
// in the order (writers of the member bytes through other handles), then read, and unless they
// carry the record already, mark, write or put back; then what the record made enters the set's
// record.
int record(raid_ctx* r, raid_set_view& v, int* bad, int* nbad) {
  *nbad = 0;
  record_run run{r, bad, nbad};
  record_lists(r, v, &run.faulty, &run.keep, &run.faulty_slots, &run.gone_roles);
  if (run.faulty.empty() && run.gone_roles.empty()) return 0;
  // A set whose members out leave blocks it no longer holds (a mirror pair gone) is written no
  // more: its record would mark out members that another handle writes.
  bool gone[RAID_MAX_DISKS] = {};
  for (const int g : run.gone_roles) gone[g] = true;
  if (!raid_can_spare(r, gone)) {
    ERRP_SET(r->errp, VERR_GENERAL_FAILURE,
             "raid%d cannot be written: the members out of it (failed, or recorded as left out by "
             "this or another handle) leave blocks without a copy",
             r->level);
    return -1;
  }
  if (run.keep.empty()) {
    ERRP_SET(r->errp, VERR_GENERAL_FAILURE,
             "no member of the set is left to write: the others were failed or recorded as left "
             "out");
    return -1;
  }
  std::vector<bd_order_range> held;
  for (const int s : run.keep) {
    const int64_t at = r->ident_base[s] + r->sb_offset[s];
    held.push_back(bd_order_range{r->ident[s], at, at + static_cast<int64_t>(MD_SB_SIZE)});
  }
  const qv::order_hold hold(held.data(), held.size());
  if (!read_superblocks(run)) {
    errp_set_from(r->errp, &run.first);
    return -1;
  }
  const std::vector<int> roles = roles_out(run);
  if (carried(run)) {
    v.recorded(run.faulty_slots.data(), static_cast<int>(run.faulty_slots.size()), roles.data(),
               static_cast<int>(roles.size()), run.newest);
    r->record_due = false;
    return 0;
  }
  if (!mark_superblocks(run)) return -1;
  if (!write_or_put_back(run)) {
    errp_set_from(r->errp, &run.first);
    return -1;
  }
  // Entered while the set's turn is held: a handle that decides next already finds the members
  // out, and never writes their superblocks current again.
  v.recorded(run.faulty_slots.data(), static_cast<int>(run.faulty_slots.size()), roles.data(),
             static_cast<int>(roles.size()), run.newest + MD_RECORD_EVENTS);
  r->record_due = false;
  LOGW(RAID_TAG,
       "raid%d: %zu failed and %zu left-out member(s) recorded in the superblocks of %zu, events "
       "%llu\n",
       r->level, run.faulty.size(), run.gone_roles.size(), run.keep.size(),
       static_cast<unsigned long long>(run.newest + MD_RECORD_EVENTS));
  return 0;
}

}  // namespace

int mdadm_record_failed(raid_ctx* r, raid_set_view& v, int* bad, int* nbad) {
  *nbad = 0;
  // record answers 0 or -1: the border's own answer tells an allocation that failed.
  const int rc = pl_border(int{VERR_NO_MEMORY}, [&] { return record(r, v, bad, nbad); });
  if (rc == VERR_NO_MEMORY) {
    ERRP_SET(r->errp, VERR_NO_MEMORY, "no memory to record the failed member");
    return -1;
  }
  return rc;
}
