// The set's life: opening the member array with its placeholders, the missing-member limits and
// the capacity, recovering members, the information texts, the byte-addressed I/O and sync, and
// the close. The member operations and identities are raid_member.cc's, the failing of members
// raid_fail.cc's.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libblock/bd_order.h"
#include "liblog/liblog.h"
#include "libpal/basic/sort_strv.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/os_flags.h"
#include "libpal/os/os_priv.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "libpal/string/str_url.h"
#include "libraid/internal/raid_fail.h"
#include "libraid/internal/raid_member.h"
#include "libraid/mdadm.h"
#include "libraid/raid.h"
#include "libraid/raid_io.h"

namespace {

struct disk_row {
  int64_t size = 0;
  int32_t sector = 0;
  std::string model;
  std::string error;
  bool missing = false;
};

int max_missing(int level, int n) {
  switch (level) {
    case 1:
      return n - 1;
    case 4:
    case 5:
    case 6:
      return 1;
    case 10:
      return n / 2;
    default:
      return 0;
  }
}

// md's zones of a level-0 set: members sorted by role; each zone covers the members that still
// have blocks beyond the previous zone's end on each member.
int build_zones(raid_ctx* r) {
  r->zones.clear();
  const int64_t c = r->chunk;
  std::vector<int64_t> blocks(static_cast<size_t>(r->ndisks));
  for (int i = 0; i < r->ndisks; i++) {
    const int s = r->map[i];
    blocks[i] = (r->disk_blocks[s] / c) * c;
  }
  uint64_t dev_start = 0;
  uint64_t end = 0;
  for (;;) {
    raid0_zone z{};
    z.dev_start = dev_start;
    int64_t smallest = -1;
    for (int i = 0; i < r->ndisks; i++) {
      if (blocks[i] <= static_cast<int64_t>(dev_start)) continue;
      z.dev[z.ndev++] = i;
      if (smallest < 0 || blocks[i] < smallest) smallest = blocks[i];
    }
    if (z.ndev == 0) break;
    end += (static_cast<uint64_t>(smallest) - dev_start) * static_cast<uint64_t>(z.ndev);
    z.end = end;
    r->zones.push_back(z);
    dev_start = static_cast<uint64_t>(smallest);
  }
  if (r->zones.size() > 1 && r->layout != 1 && r->layout != 2) {
    // md places the chunks of a zone after the first by the set's absolute chunk number (layout 1)
    // or by the zone's own (layout 2); layout 0 does not say which, and a guess reads shifted data.
    ERRP_SET(r->errp, VERR_NOT_SUPPORTED,
             "raid0 members of unequal size need md layout 1 or 2 (found %d)", r->layout);
    return -1;
  }
  r->raid_blocks = end;
  return 0;
}

int capacity(raid_ctx* r) {
  const bool md = r->type == RAID_TYPE_MDADM;
  int64_t smallest = -1;
  for (int i = 0; i < r->ndisks; i++) {
    if (r->map[i] < 0) continue;
    const int64_t b = r->disk_blocks[r->map[i]];
    if (smallest < 0 || b < smallest) smallest = b;
  }
  // md sets use the superblocks' size, never more than a member's data area holds.
  if (md && (smallest < 0 || static_cast<uint64_t>(smallest) > r->mdadm_sb_size)) {
    smallest = static_cast<int64_t>(r->mdadm_sb_size);
  }
  if (smallest < 0) smallest = 0;
  const int64_t c = r->chunk > 0 ? r->chunk : 1;
  const int lv = r->level;
  if (lv == 0 || lv == 4 || lv == 5 || lv == 6 || (md && lv == 10)) smallest = smallest / c * c;
  const uint64_t s = static_cast<uint64_t>(smallest);
  const uint64_t n = static_cast<uint64_t>(r->ndisks);
  switch (lv) {
    case 0:
      if (md) return build_zones(r);
      r->raid_blocks = s * n;
      return 0;
    case 1:
      r->raid_blocks = s;
      return 0;
    case 4:
    case 5:
      r->raid_blocks = s * (n - 1);
      return 0;
    case 6:
      r->raid_blocks = s * (n - 2);
      return 0;
    case 10:
      if (n % 2 != 0) {
        ERRP_SET(r->errp, VERR_GENERAL_FAILURE, "RAID10 requires even disks");
        return -1;
      }
      r->raid_blocks = s * n / 2;
      return 0;
    case RAID_LEVEL_JBOD: {
      uint64_t sum = 0;
      for (int i = 0; i < r->ndisks; i++) {
        if (r->map[i] >= 0) sum += static_cast<uint64_t>(r->disk_blocks[r->map[i]]);
      }
      r->raid_blocks = sum;
      return 0;
    }
    default:
      ERRP_SET(r->errp, VERR_GENERAL_FAILURE, "unknown raid level=%d", lv);
      return -1;
  }
}

// Closes every member: 0, or -1 with the first failed close in the set's error record (the
// member's handle is gone by then: the record names the member).
int close_members(raid_ctx* r) {
  int rc = 0;
  for (int i = 0; i < RAID_MAX_DISKS; i++) {
    void*& d = r->disks[i];
    if (d == nullptr) continue;
    if (r->ops.close(d) != 0) {
      LOGE(RAID_TAG, "idx=%d path=[%s] close failed: what it was last given may not have landed\n",
           i, raid_shown_path(r, i));
      if (rc == 0) {
        ERRP_SET(r->errp, VERR_DEV_IO_ERROR, "member [%s] idx=%d: close failed", raid_shown_path(r, i),
                 i);
      }
      rc = -1;
    }
    d = nullptr;
  }
  return rc;
}

// Closes the members and frees the set (also one whose open failed part way): close_members'
// answer. Members kept open after they failed for every handle close only once the handle has
// left the set's record: until then the record may name them by numbers that only their being
// open keeps from a new file. What their close answers is no news.
int discard(raid_ctx* r) {
  const int rc = close_members(r);
  raid_set_leave(r);
  for (void*& d : r->parked) {
    if (d != nullptr) (void)r->ops.close(d);
    d = nullptr;
  }
  strv_free(r->paths);
  os_free(r->work_dir);
  delete r;
  return rc;
}

std::string info_text(const std::vector<disk_row>& rows) {
  std::string s;
  char size[48];
  for (const disk_row& d : rows) {
    if (d.missing) {
      s += "\t\t" + d.model + "\t\n";
      continue;
    }
    snprintf(size, sizeof(size), "%lld\t%d\t", static_cast<long long>(d.size), d.sector);
    s += size + d.model + "\t" + (d.error.empty() ? "OK" : d.error) + "\n";
  }
  return s;
}

// The members the process failed (raid_io.h) are not read: an open one is closed and its roles
// failed, which the open's log line says, naming the set; a role an md member served that the
// superblocks left out as stale or rebuilt is the same member when the process failed it. Either
// way the role is spared: it does not stop the writes of a parity set.
void apply_failed(raid_ctx* r) {
  for (int s = 0; s < r->nslots && s < RAID_MAX_DISKS; s++) {
    if (!raid_failed_has(r, s)) continue;
    if (r->disks[s] != nullptr) {
      LOGE(RAID_TAG,
           "set [%s] idx=%d path=[%s] left out: it failed, or was recorded as left out, earlier in "
           "this process\n",
           r->name.c_str(), s, raid_shown_path(r, s));
    }
    raid_fail_slot(r, s, true);
  }
}

// Opens the members, probes md superblocks, checks the member count, the missing limits and
// sector sizes and sets the capacity. 0 or -1 with the error record filled. Throws
// std::bad_alloc; a set may nest in a project that a member names, so what each level keeps
// while it opens the next (paths, error records) lives on the heap.
int disk_array_create(raid_ctx* r, raid_opt* opt) {
  if (r->nslots <= 0) {
    ERRP_SET(r->errp, VERR_GENERAL_FAILURE, "at least one disk is required");
    return -1;
  }
  if (r->nslots > RAID_MAX_DISKS) {
    ERRP_SET(r->errp, VERR_GENERAL_FAILURE, "max number of disks %d", RAID_MAX_DISKS);
    return -1;
  }
  r->sector_size = 512;
  for (int i = 0; i < RAID_MAX_DISKS; i++) {
    r->map[i] = -1;
    r->fail[i] = 0;
    r->role_of[i] = -1;
  }
  r->shown.clear();
  for (int i = 0; i < r->nslots; i++) r->shown.push_back(qv::raid_shown(r->paths[i]));
  std::vector<std::string> full;
  if (qv::raid_member_paths(r->work_dir, r->paths, r->nslots, &full, r->errp) != 0) return -1;
  std::vector<disk_row> rows;
  if (opt->disk_info != 0) rows.resize(static_cast<size_t>(r->nslots));
  bool failed = false;
  const auto e = std::make_unique<pl_errp>();
  const auto first = std::make_unique<pl_errp>();
  for (int i = 0; i < r->nslots; i++) {
    if (strcmp(r->paths[i], RAID_MISSING_SLOT) == 0) {
      r->fail[i] = -1;
      if (!rows.empty()) {
        rows[i].size = -1;
        rows[i].model = "MISSING";
        rows[i].missing = true;
      }
      continue;
    }
    const char* path = full[i].c_str();
    *e = pl_errp{};
    r->disks[i] = r->ops.open(path, r->flags, r->caller_arg, e.get());
    os_file_info fi{};
    if (r->disks[i] == nullptr) {
      LOGE(RAID_TAG, "open [%s] error: %s\n", qv::raid_shown(path).c_str(), errp_get_msg(e.get()));
    } else if (r->ops.get_info(r->disks[i], &fi) < 0) {
      ERRP_SET(e.get(), VERR_GENERAL_FAILURE, "[%s] get_finfo failed", qv::raid_shown(path).c_str());
    } else if (fi.sector_size < 512 || fi.sector_size > 4096 || fi.sector_size % 512 != 0) {
      // The member I/O works in whole member sectors through one 4096-byte scratch sector.
      ERRP_SET(e.get(), VERR_NOT_SUPPORTED, "[%s] sector size %u not supported (512 to 4096)",
               qv::raid_shown(path).c_str(), fi.sector_size);
    } else {
      r->disk_sector[i] = static_cast<int32_t>(fi.sector_size);
      r->disk_blocks[i] = fi.size / 512;
      r->map[i] = i;
      raid_member_ident(r, i, path);
      if (!rows.empty()) {
        rows[i].size = fi.size;
        rows[i].sector = static_cast<int32_t>(fi.sector_size);
        rows[i].model = fi.model;
      }
      continue;
    }
    if (e->code == 0) e->code = VERR_GENERAL_FAILURE;
    if (!failed) errp_set_from(first.get(), e.get());
    failed = true;
    if (rows.empty()) break;
    rows[i].error = errp_get_msg(e.get());
  }
  if (!rows.empty()) {
    const std::string t = info_text(rows);
    os_free(opt->disk_info_text);
    opt->disk_info_text = os_strdup(t.c_str());
  }
  if (failed) {
    errp_set_from(r->errp, first.get());
    return -1;
  }
  if (raid_refuse_served_here(r) != 0) return -1;
  if (r->type == RAID_TYPE_MDADM) {
    LOGD(RAID_TAG, "mdadm_init begin\n");
    if (mdadm_init(r) != 0) return -1;
  }
  // Fewer members than the level places data on would give a set of no size, or a negative one.
  const int need = raid_min_members(r->level);
  if (r->ndisks < need) {
    char name[16];
    if (r->level == RAID_LEVEL_JBOD) {
      str_safecopy2(name, sizeof(name), "jbod");
    } else {
      snprintf(name, sizeof(name), "raid%d", r->level);
    }
    ERRP_SET(r->errp, VERR_GENERAL_FAILURE, "%s needs at least %d disks, found %d", name, need,
             r->ndisks);
    return -1;
  }
  for (int i = 0; i < r->ndisks; i++) {
    if (r->map[i] < 0) r->fail[i] = -1;
  }
  if (!raid_set_join(r)) return -1;
  apply_failed(r);
  int missing = 0;
  for (int i = 0; i < r->ndisks; i++) missing += r->fail[i] == -1 ? 1 : 0;
  // Whatever keeps a member out, the md superblocks must say so before the set writes without it.
  r->record_due =
      r->type == RAID_TYPE_MDADM && missing > 0 && (r->flags & (OS_PF_RW | OS_PF_WO)) != 0;
  const int limit = max_missing(r->level, r->ndisks);
  if (missing > limit) {
    ERRP_SET(r->errp, VERR_GENERAL_FAILURE, "missing disks=%d exceeds limit=%d for raid%d", missing,
             limit, r->level);
    return -1;
  }
  if (r->level == 10) {
    for (int k = 0; 2 * k < r->ndisks; k++) {
      const int lost = (r->fail[2 * k] == -1 ? 1 : 0) +
                       (2 * k + 1 < r->ndisks && r->fail[2 * k + 1] == -1 ? 1 : 0);
      if (lost == 2) {
        ERRP_SET(r->errp, VERR_GENERAL_FAILURE,
                 "raid10 degraded invalid, mirror pair %d lost %d disks", k, lost);
        return -1;
      }
    }
  }
  if (!raid_layout_supported(r->level, r->layout) &&
      !(r->type == RAID_TYPE_RAW && r->level == 10)) {
    ERRP_SET(r->errp, VERR_NOT_SUPPORTED, "raid%d layout %d (0x%x) is not supported", r->level,
             r->layout, static_cast<unsigned>(r->layout));
    return -1;
  }
  if (r->level != RAID_LEVEL_JBOD) {
    int base = -1;
    for (int i = 0; i < r->ndisks; i++) {
      const int s = r->map[i];
      if (s < 0) continue;
      if (base < 0) {
        base = s;
      } else if (r->disk_sector[s] != r->disk_sector[base]) {
        ERRP_SET(r->errp, VERR_GENERAL_FAILURE, "[%s] idx=%d sector_size mismatch: %d != %d",
                 r->shown[s].c_str(), i, r->disk_sector[base], r->disk_sector[s]);
        return -1;
      }
    }
  }
  // One range per slot, and the set's own (qv::raid_hold).
  r->held.assign(static_cast<size_t>(r->nslots) + 1, bd_order_range{});
  return capacity(r);
}

}  // namespace

std::string qv::raid_shown(const char* path) {
  std::string out(8192, '\0');
  url_safe_fmt(path, out.data());
  out.resize(std::strlen(out.c_str()));
  return out;
}

int raid_min_members(int32_t level) {
  switch (level) {
    case 4:
    case 5:
    case 10:
      return 2;
    case 6:
      return 4;
    default:
      return 1;
  }
}

int qv::raid_member_paths(const char* work_dir, char* const* disks, int n,
                          std::vector<std::string>* full, pl_errp* errp) {
  full->clear();
  std::vector<std::string> same;  // what two slots are compared by
  std::string buf(4096, '\0');
  for (int i = 0; i < n; i++) {
    const char* p = disks[i];
    if (strcmp(p, RAID_MISSING_SLOT) == 0) {
      full->emplace_back(p);
      same.emplace_back();
      continue;
    }
    if (path_is_absolute(p) != 0 || path_join(buf.data(), buf.size(), work_dir, p) == nullptr) {
      full->emplace_back(p);
    } else {
      full->emplace_back(buf.c_str());
    }
    std::string key = full->back();
    if (url_is_plain_path(key.c_str()) &&
        path_normalize_imp(buf.data(), buf.size(), key.c_str()) != nullptr) {
      key = buf.c_str();
    }
    for (int j = 0; j < i; j++) {
      if (!same[j].empty() && same[j] == key) {
        ERRP_SET(errp, VERR_GENERAL_FAILURE, "member [%s] is listed in slots %d and %d",
                 raid_shown((*full)[j].c_str()).c_str(), j, i);
        return -1;
      }
    }
    same.push_back(std::move(key));
  }
  return 0;
}

raid_ctx* raid_open(raid_opt* opt) {
  std::unique_ptr<raid_ctx> r(new (std::nothrow) raid_ctx());
  if (!r) {
    ERRP_SET(opt->errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  r->errp = opt->errp;
  if (opt->name != nullptr && !pl_border_void([&] { r->name = qv::raid_shown(opt->name); })) {
    ERRP_SET(opt->errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  r->owner = opt->owner;
  r->type = opt->type;
  r->flags = opt->flags & ~static_cast<uint32_t>(OS_PF_TRUNC);
  if (r->type == RAID_TYPE_RAW) {
    r->level = opt->level;
    r->layout = opt->layout;
    r->chunk = opt->chunk >= 512 ? opt->chunk / 512 : 64;
  }
  const int64_t n = opt->disks != nullptr ? strv_count(opt->disks) : 0;
  if (n <= 0) {
    ERRP_SET(r->errp, VERR_GENERAL_FAILURE, "no disk list");
    return nullptr;
  }
  r->nslots = n > RAID_MAX_DISKS + 1 ? RAID_MAX_DISKS + 1 : static_cast<int32_t>(n);
  r->ndisks = r->nslots;
  r->ops = opt->ops.open != nullptr ? opt->ops : *raid_os_file_ops();
  r->caller_arg = opt->caller_arg;
  if (opt->work_dir[0] != '\0') {
    r->work_dir = os_strdup(opt->work_dir);
  } else {
    const qv::heap_ptr<char> cwd(static_cast<char*>(os_malloc(4096)));
    if (cwd) r->work_dir = os_strdup(os_getcwd(cwd.get(), 4096) != nullptr ? cwd.get() : "");
  }
  r->paths = strv_dup(opt->disks);
  if (r->work_dir == nullptr || r->paths == nullptr) {
    ERRP_SET(r->errp, VERR_NO_MEMORY, nullptr);
    (void)discard(r.release());
    return nullptr;
  }
  if (pl_border(-1, [&] { return disk_array_create(r.get(), opt); }) != 0) {
    if (r->errp != nullptr && r->errp->code == 0) ERRP_SET(r->errp, VERR_NO_MEMORY, nullptr);
    LOGE(RAID_TAG, "failed type=%d level=%d err=[%s]\n", r->type, r->level, errp_get_msg(r->errp));
    (void)discard(r.release());
    return nullptr;
  }
  const int64_t bytes = static_cast<int64_t>(r->raid_blocks) * r->sector_size;
  LOGI(RAID_TAG, "type=%d level=%d sector=%d disks=%d blocks=%lld size=%lld (%s)\n", r->type,
       r->level, r->sector_size, r->ndisks, static_cast<long long>(r->raid_blocks),
       static_cast<long long>(bytes), str_fmt_size_static(static_cast<uint64_t>(bytes), 0));
  raid_dump(r.get(), "raid_open_ok");
  return r.release();
}

int raid_close(raid_ctx* r) {
  if (r == nullptr) return 0;
  if (raid_record_pending(r) == 0) return discard(r);
  // The record's failure is the close's answer, whatever the members' closes say.
  pl_errp* errp = r->errp;
  pl_errp keep{};
  errp_set_from(&keep, errp);
  (void)discard(r);
  errp_set_from(errp, &keep);
  return -1;
}

int raid_get_info(raid_ctx* r, raid_info* info) {
  *info = raid_info{};
  if (r->type == RAID_TYPE_RAW) {
    str_safecopy2(info->type, sizeof(info->type), "raw");
  } else {
    const char* v = r->meta == RAID_META_12    ? "1.2"
                    : r->meta == RAID_META_11  ? "1.1"
                    : r->meta == RAID_META_10  ? "1.0"
                    : r->meta == RAID_META_090 ? "0.90"
                                               : "X";
    snprintf(info->type, sizeof(info->type), "mdadm_%s", v);
  }
  const char* name = nullptr;
  for (const raid_layout& l : raid_layouts) {
    if (l.level == r->level && l.layout == r->layout) {
      name = l.name;
      break;
    }
  }
  if (name == nullptr) {
    for (const raid_layout& l : raid_layouts) {
      if (l.level == r->level) {
        name = l.name;
        break;
      }
    }
  }
  str_safecopy2(info->level, sizeof(info->level), name != nullptr ? name : "raidX");
  info->chunk = r->chunk;
  info->ndisks = r->ndisks;
  info->size = static_cast<int64_t>(r->raid_blocks) * r->sector_size;
  return 0;
}

int raid_info_text(raid_ctx* r, char* buf, size_t size) {
  raid_info info{};
  (void)raid_get_info(r, &info);
  snprintf(buf, size, "%s %s chunk=%s disks=%d", info.type, info.level,
           str_fmt_size_static(static_cast<uint64_t>(info.chunk) * 512, 0), info.ndisks);
  return 0;
}

int64_t raid_size(raid_ctx* r) {
  return static_cast<int64_t>(r->raid_blocks) * r->sector_size;
}
int32_t raid_sector_size(raid_ctx*) {
  return 512;
}

namespace {

// Largest whole-block request one set call takes (the plan's counts are 32-bit).
constexpr int64_t kMaxBlocks = 1 << 20;

template <bool Write>
int64_t byte_io(raid_ctx* r, uint8_t* buf, size_t len, int64_t off) {
  if (off < 0) {
    ERRP_SET(r->errp, VERR_INVALID_PARAMETER, "invalid offset %lld", static_cast<long long>(off));
    return -1;
  }
  const int64_t end = raid_size(r);
  if (off >= end) return 0;
  if (static_cast<uint64_t>(len) > static_cast<uint64_t>(end - off)) {
    len = static_cast<size_t>(end - off);
  }
  size_t done = 0;
  uint8_t one[512];
  // A write that stops part way answers the bytes before the stop (none: -1).
  const auto stopped = [&] { return done > 0 ? static_cast<int64_t>(done) : int64_t{-1}; };
  while (done < len) {
    const int64_t pos = off + static_cast<int64_t>(done);
    const int64_t lba = pos / 512;
    const size_t in = static_cast<size_t>(pos % 512);
    const size_t left = len - done;
    if (in != 0 || left < 512) {
      const size_t n = std::min(left, 512 - in);
      // A block read, patched and written back is one update: another handle's write of the
      // block's other bytes lands before or after it, never in between.
      if (Write && raid_plan(r, lba, one, 1) < 0) return stopped();
      const qv::raid_hold hold(r, lba, 1, qv::raid_hold_kind::write, Write);
      if (!hold.ok()) return stopped();
      if (raid_read(r, lba, one, 1) != 0) return Write ? stopped() : -1;
      if constexpr (Write) {
        memcpy(one + in, buf + done, n);
        if (raid_write(r, lba, 1, one) != 1) return stopped();
      } else {
        memcpy(buf + done, one + in, n);
      }
      done += n;
      continue;
    }
    const int64_t blocks = std::min<int64_t>(static_cast<int64_t>(left / 512), kMaxBlocks);
    if constexpr (Write) {
      const int landed = raid_write(r, lba, static_cast<int32_t>(blocks), buf + done);
      if (landed > 0) done += static_cast<size_t>(landed) * 512;
      if (landed != blocks) return stopped();
    } else {
      if (raid_read(r, lba, buf + done, static_cast<int32_t>(blocks)) != 0) return -1;
      done += static_cast<size_t>(blocks) * 512;
    }
  }
  return static_cast<int64_t>(len);
}

}  // namespace

int64_t raid_pread(raid_ctx* r, void* buf, size_t len, int64_t off) {
  return byte_io<false>(r, static_cast<uint8_t*>(buf), len, off);
}

int64_t raid_pwrite(raid_ctx* r, const void* buf, size_t len, int64_t off) {
  return byte_io<true>(r, static_cast<uint8_t*>(const_cast<void*>(buf)), len, off);
}

int raid_sync(raid_ctx* r) {
  raid_failed_sync(r);
  int rc = 0;
  int roles[RAID_MAX_DISKS];
  int nroles = 0;
  pl_errp first{};
  for (int s = 0; s < r->nslots && s < RAID_MAX_DISKS; s++) {
    if (r->disks[s] == nullptr) continue;
    if (r->ops.fsync(r->disks[s]) >= 0) continue;
    if (rc == 0) {
      r->ops.last_error(r->disks[s], &first);
      if (first.code == 0)
        ERRP_SET(&first, VERR_DEV_IO_ERROR, "member [%s] idx=%d: flush failed", raid_shown_path(r, s),
                 s);
    }
    rc = -1;
    LOGE(RAID_TAG, "idx=%d path=[%s] flush failed\n", s, raid_shown_path(r, s));
    for (int i = 0; i < r->ndisks; i++) {
      if (r->map[i] == s && r->fail[i] != -1) roles[nroles++] = i;
    }
  }
  // What a member lost in its flush is not known: where the others flushed and the set can spare
  // it, it is failed like a member that failed a write. The flush answers its failure either way.
  if (nroles > 0) (void)raid_fail_members(r, roles, nroles, "flush");
  if (rc != 0) {
    errp_set_from(r->errp, &first);
    return rc;
  }
  return raid_record_pending(r) == 0 ? 0 : -1;
}

int disk_array_recover_disk(raid_ctx* r, int slot) {
  if (slot < 0 || slot >= r->nslots || slot >= RAID_MAX_DISKS) return -1;
  // What the process failed for every handle stays failed: another handle may have written its
  // copies without this member since.
  if (raid_failed_has(r, slot)) {
    ERRP_SET(r->errp, VERR_GENERAL_FAILURE,
             "idx=%d [%s] was failed for every handle of the process: it stays failed", slot,
             raid_shown_path(r, slot));
    return -1;
  }
  if (r->parked[slot] != nullptr) {
    (void)r->ops.close(r->parked[slot]);
    r->parked[slot] = nullptr;
  }
  if (r->disks[slot] == nullptr) {
    // The member may be a project whose open nests: the path and the record stay off the stack.
    const qv::heap_ptr<char> full(static_cast<char*>(os_malloc(4096)));
    const std::unique_ptr<pl_errp> e(new (std::nothrow) pl_errp());
    if (!full || !e) {
      ERRP_SET(r->errp, VERR_NO_MEMORY, nullptr);
      return -1;
    }
    const char* p = r->paths[slot];
    if (path_is_absolute(p) != 0 || path_join(full.get(), 4096, r->work_dir, p) == nullptr) {
      str_safecopy2(full.get(), 4096, p);
    }
    r->disks[slot] = r->ops.open(full.get(), r->flags, r->caller_arg, e.get());
    if (r->disks[slot] == nullptr) {
      errp_set_from(r->errp, e.get());
      return -1;
    }
    raid_member_ident(r, slot, full.get());
  }
  for (int i = 0; i < RAID_MAX_DISKS; i++) {
    if (r->map[i] != slot) continue;
    r->fail[i] = 0;
    r->spared[i] = 0;
  }
  LOGI(RAID_TAG, "idx=%d path=[%s]\n", slot, raid_shown_path(r, slot));
  raid_dump(r, "recover_disk");
  return 0;
}

void disk_array_print_stats(raid_ctx* r) {
  for (int i = 0; i < r->nslots && i < RAID_MAX_DISKS; i++) {
    if (r->disks[i] != nullptr) printf("STATS FOR DISK %d\n", i);
  }
}
