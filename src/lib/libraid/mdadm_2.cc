// Creation of md sets: version 1.2 superblocks (4 KiB from the start of each member, data from
// 1 MiB on) that Linux assembles and mdadm examines. Layout: doc/formats/md_superblock.md.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/pl_endian.h"
#include "libpal/basic/sort_strv.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/os/os_flags.h"
#include "libpal/os/os_priv.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/guid.h"
#include "libpal/utils/random.h"
#include "libraid/mdadm.h"
#include "libraid/raid.h"

void mdadm_build_sb12(const mdadm_sb_param* p, uint8_t* sb) {
  memset(sb, 0, MD_SB_SIZE);
  pl_store_le32(sb + MD_SB1_OFF_MAGIC, MD_SB_MAGIC);
  pl_store_le32(sb + MD_SB1_OFF_MAJOR, 1);
  memcpy(sb + MD_SB1_OFF_SET_UUID, p->uuid, 16);
  char name[33];
  snprintf(name, sizeof(name), "raid:%08x", p->name_rand);
  memcpy(sb + MD_SB1_OFF_SET_NAME, name, strlen(name));
  pl_store_le64(sb + MD_SB1_OFF_CTIME, static_cast<uint64_t>(p->ctime));
  pl_store_le32(sb + MD_SB1_OFF_LEVEL, static_cast<uint32_t>(p->level));
  pl_store_le32(sb + MD_SB1_OFF_LAYOUT, static_cast<uint32_t>(p->layout));
  pl_store_le64(sb + MD_SB1_OFF_SIZE, p->data_size);
  pl_store_le32(sb + MD_SB1_OFF_CHUNK, static_cast<uint32_t>(p->chunk));
  pl_store_le32(sb + MD_SB1_OFF_RAID_DISKS, static_cast<uint32_t>(p->ndisks));
  pl_store_le64(sb + MD_SB1_OFF_DATA_OFFSET, MD_SB12_DATA_OFFSET);
  pl_store_le64(sb + MD_SB1_OFF_DATA_SIZE, p->data_size);
  pl_store_le64(sb + MD_SB1_OFF_SB_OFFSET, MD_SB12_OFFSET / 512);
  pl_store_le32(sb + MD_SB1_OFF_DEV_NUMBER, static_cast<uint32_t>(p->slot));
  memcpy(sb + MD_SB1_OFF_DEV_UUID, p->dev_uuid, 16);
  pl_store_le16(sb + MD_SB1_OFF_BBLOG_SIZE, 8);
  pl_store_le32(sb + MD_SB1_OFF_BBLOG_OFFSET, 16);
  pl_store_le64(sb + MD_SB1_OFF_UTIME, static_cast<uint64_t>(p->ctime));
  pl_store_le64(sb + MD_SB1_OFF_EVENTS, 1);
  pl_store_le64(sb + MD_SB1_OFF_RESYNC_OFFSET, ~0ull);
  pl_store_le32(sb + MD_SB1_OFF_MAX_DEV, RAID_MAX_DISKS);
  pl_store_le32(sb + MD_SB1_OFF_SECTOR_SIZE, static_cast<uint32_t>(p->sector_size));
  for (int j = 0; j < RAID_MAX_DISKS; j++) {
    pl_store_le16(sb + MD_SB1_OFF_ROLES + 2 * j,
                  j < p->ndisks ? static_cast<uint16_t>(j) : MD_ROLE_SPARE);
  }
  pl_store_le32(sb + MD_SB1_OFF_CSUM, mdadm_sb1_csum(sb));
}

namespace {

struct member {
  void* dev = nullptr;
  int64_t size = 0;
  int32_t sector = 0;
  std::string model;
  std::string error;
};

// The md layout written for a level: level 10 is always md's near=2 (a layout of 0 copies is
// no level-10 layout at all), levels 5 and 6 take the option's, the others 0.
int32_t md_layout(int32_t level, int32_t layout) {
  if (level == 10) return RAID10_MD_NEAR2;
  if (level == 5 || level == 6) return layout;
  return 0;
}

// The set's shape: what every member's superblock says about the set.
struct md_shape {
  int32_t n = 0;  // members
  int32_t level = 0;
  int32_t layout = 0;
  int32_t chunk = 0;  // 512-byte sectors
};

// The shape the options ask for, checked against the member count: 0, or -1 with the reason in
// opt->errp.
int check_shape(const raid_opt* opt, md_shape* s) {
  pl_errp* errp = opt->errp;
  const int64_t n = strv_count(opt->disks);
  if (n == 0) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "Disk count cannot be empty");
    return -1;
  }
  if (n > RAID_MAX_DISKS) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "Supports up to %d disks", RAID_MAX_DISKS);
    return -1;
  }
  const int32_t level = opt->level == RAID_LEVEL_JBOD ? -1 : opt->level;
  if (level != -1 && level != 0 && level != 1 && level != 4 && level != 5 && level != 6 &&
      level != 10) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "mdadm_create unsupported level=%d", opt->level);
    return -1;
  }
  if (level == 10 && n % 2 != 0) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "RAID10 requires even disks");
    return -1;
  }
  if ((level == 4 || level == 5) && n < 3) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "RAID%d requires at least 3 disks", level);
    return -1;
  }
  if (level == 6 && n < 4) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "RAID6 requires at least 4 disks");
    return -1;
  }
  const int32_t layout = md_layout(level, opt->layout);
  if ((level == 5 || level == 6) && !(layout >= 0 && layout <= 3)) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "mdadm_create unsupported layout=%d", layout);
    return -1;
  }
  s->n = static_cast<int32_t>(n);
  s->level = level;
  s->layout = layout;
  s->chunk = opt->chunk >= 512 ? opt->chunk / 512 : 64;
  return 0;
}

// Why member i, measured as fi, cannot carry a 1.2 superblock and data, printed into text; NULL
// when it can. first_sector: the first member's sector size (0 while unknown).
const char* member_fault(int i, const os_file_info& fi, int32_t first_sector, char* text,
                         size_t size) {
  const int64_t ss = fi.sector_size;
  if (fi.size <= 0) {
    snprintf(text, size, "invalid disk size idx=%d size=%lld", i, static_cast<long long>(fi.size));
  } else if (ss <= 0 || ss % 512 != 0) {
    snprintf(text, size, "invalid sector size idx=%d ssize=%d", i, static_cast<int>(ss));
  } else if (i > 0 && first_sector != 0 && ss != first_sector) {
    snprintf(text, size, "sector size mismatch idx=%d ssize=%d != %d", i, static_cast<int>(ss),
             first_sector);
  } else if (MD_SB12_OFFSET % ss != 0 || MD_SB12_DATA_OFFSET * 512 % ss != 0) {
    snprintf(text, size, "unaligned metadata layout idx=%d ssize=%d", i, static_cast<int>(ss));
  } else if (fi.size / 512 <= 2056) {
    snprintf(text, size, "disk too small for metadata1.2 idx=%d", i);
  } else {
    return nullptr;
  }
  return text;
}

// What opening the members found.
enum class open_result { ok, failed, fault };

// Opens and measures the members (paths already resolved, one member per slot) into m. A member
// that cannot be opened or measured keeps its error text and the first such error goes to first;
// the walk then ends unless the caller asked for the members' list. A member that cannot carry
// the set ends the create at once (fault, reason in opt->errp). *data: the 512-byte sectors of
// data every measured member holds after its 1 MiB of metadata (-1 when none was measured).
open_result open_members(const raid_opt* opt, const raid_ops& ops,
                         const std::vector<std::string>& full, std::vector<member>& m,
                         pl_errp* first, int64_t* data) {
  const uint32_t flags = opt->flags != 0 ? opt->flags : (OS_PF_BDEV | OS_PF_RW);
  bool failed = false;
  *data = -1;
  for (size_t i = 0; i < m.size(); i++) {
    const char* path = full[i].c_str();
    pl_errp e{};
    m[i].dev = ops.open(path, flags, opt->caller_arg, &e);
    os_file_info fi{};
    if (m[i].dev == nullptr) {
      LOGE(RAID_TAG, "open [%s] error: %s\n", qv::raid_shown(path).c_str(), errp_get_msg(&e));
    } else if (ops.get_info(m[i].dev, &fi) < 0) {
      ERRP_SET(&e, VERR_GENERAL_FAILURE, "[%s] get_finfo failed", qv::raid_shown(path).c_str());
    } else {
      m[i].size = fi.size;
      m[i].sector = static_cast<int32_t>(fi.sector_size);
      m[i].model = fi.model;
      char text[256];
      if (const char* bad = member_fault(static_cast<int>(i), fi, m[0].sector, text, sizeof text);
          bad != nullptr) {
        ERRP_SET(opt->errp, VERR_GENERAL_FAILURE, "%s", bad);
        return open_result::fault;
      }
      const int64_t d = fi.size / 512 - MD_SB12_DATA_OFFSET;
      if (*data < 0 || d < *data) *data = d;
      continue;
    }
    if (e.code == 0) e.code = VERR_GENERAL_FAILURE;
    if (!failed) errp_set_from(first, &e);
    failed = true;
    m[i].error = errp_get_msg(&e);
    if (opt->disk_info == 0) break;
  }
  return failed ? open_result::failed : open_result::ok;
}

// The members' list the caller asked for: one line per member, "size\tsector\tmodel\tstatus".
void list_members(raid_opt* opt, const std::vector<member>& m) {
  std::string t;
  char line[8400];
  for (const member& x : m) {
    snprintf(line, sizeof(line), "%lld\t%d\t%s\t%s\n", static_cast<long long>(x.size), x.sector,
             x.model.c_str(), x.error.empty() ? "OK!" : x.error.c_str());
    t += line;
  }
  os_free(opt->disk_info_text);
  opt->disk_info_text = os_strdup(t.c_str());
}

// Writes and syncs every member's superblock: one set identifier, a fresh device identifier per
// member. 0, or -1 with the member's error in errp.
int write_superblocks(const raid_ops& ops, const md_shape& s, std::vector<member>& m,
                      int64_t data, pl_errp* errp) {
  uint8_t uuid[16];
  guid_get_buf(uuid, sizeof(uuid));
  const int64_t now = os_time_sec();
  std::vector<uint8_t> sb(MD_SB_SIZE);
  for (int i = 0; i < s.n; i++) {
    uint8_t dev_uuid[16];
    // Each member's device identifier is an independent draw.
    guid_get_buf(dev_uuid, sizeof(dev_uuid));
    const mdadm_sb_param p{s.level,
                           s.layout,
                           s.chunk,
                           s.n,
                           i,
                           m[0].sector,
                           static_cast<uint64_t>(data),
                           now,
                           uuid,
                           dev_uuid,
                           random_u32()};
    mdadm_build_sb12(&p, sb.data());
    const int64_t w = ops.pwrite(m[i].dev, sb.data(), MD_SB_SIZE, MD_SB12_OFFSET);
    if (w != static_cast<int64_t>(MD_SB_SIZE)) {
      ops.last_error(m[i].dev, errp);
      if (errp != nullptr && errp->code == 0) {
        ERRP_SET(errp, VERR_GENERAL_FAILURE, "partial write: expected %d bytes, got %d bytes",
                 static_cast<int>(MD_SB_SIZE), static_cast<int>(w));
      }
      LOGE(RAID_TAG, "ret=%d err=%s\n", static_cast<int>(w), errp_get_msg(errp));
      return -1;
    }
    if (ops.fsync(m[i].dev) < 0) {
      ops.last_error(m[i].dev, errp);
      return -1;
    }
  }
  return 0;
}

// The create's steps, inside the caller's border: the shape, the members' paths (two slots on
// one member would write one superblock over the other), their open and measure, the list the
// caller asked for, the superblocks. The members opened stay in m for the caller to close.
int create(raid_opt* opt, const raid_ops& ops, std::vector<member>& m) {
  pl_errp* errp = opt->errp;
  md_shape s;
  if (check_shape(opt, &s) != 0) return -1;
  char cwd[4096];
  const char* wd = opt->work_dir;
  if (wd[0] == '\0') wd = os_getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : "";
  std::vector<std::string> full;
  if (qv::raid_member_paths(wd, opt->disks, s.n, &full, errp) != 0) return -1;
  m.resize(static_cast<size_t>(s.n));
  pl_errp first{};
  int64_t data = -1;
  const open_result opened = open_members(opt, ops, full, m, &first, &data);
  if (opened == open_result::fault) return -1;
  if (opt->disk_info != 0) list_members(opt, m);
  if (opened == open_result::failed) {
    errp_set_from(errp, &first);
    return -1;
  }
  if (data <= 0) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "invalid mdadm data size");
    return -1;
  }
  return write_superblocks(ops, s, m, data, errp);
}

}  // namespace

int mdadm_create(raid_opt* opt) {
  if (opt == nullptr) return -1;
  if (opt->disks == nullptr) {
    ERRP_SET(opt->errp, VERR_GENERAL_FAILURE, "invalid mdadm_create param");
    return -1;
  }
  const raid_ops& ops = *(opt->ops.open != nullptr ? &opt->ops : raid_os_file_ops());
  std::vector<member> m;
  int rc = pl_border(-1, [&] { return create(opt, ops, m); });
  if (rc != 0 && opt->errp != nullptr && opt->errp->code == 0) {
    ERRP_SET(opt->errp, VERR_NO_MEMORY, nullptr);
    rc = -1;
  }
  for (member& x : m) {
    if (x.dev != nullptr) (void)ops.close(x.dev);
  }
  return rc;
}
