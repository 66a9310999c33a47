// The md superblock probe: where each version lies on a member, the checks of a candidate, and
// the reconciliation of the members into one set. The first member listed (a placeholder is no
// member) gives the set's geometry and identity; every other member must agree with it, carry the
// same set UUID and claim a role of its own. Two claims of one role keep the member with the
// higher events count (a tie is refused), and a member whose events count is below the set's
// newest is stale (it missed writes) and is left out, counting as missing. Layouts:
// doc/formats/md_superblock.md.
#include "libraid/mdadm.h"

#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_endian.h"
#include "libraid/raid.h"

namespace {

// Levels whose placement divides by the chunk.
bool needs_chunk(int32_t level) {
  return level == 0 || level == 4 || level == 5 || level == 6 || level == 10;
}

}  // namespace

uint32_t mdadm_sb1_csum(const uint8_t* sb) {
  const uint32_t max_dev = pl_load_le32(sb + MD_SB1_OFF_MAX_DEV);
  uint64_t len = MD_SB1_OFF_ROLES + 2 * static_cast<uint64_t>(max_dev);
  if (len > MD_SB_SIZE) len = MD_SB_SIZE;
  uint64_t sum = 0;
  size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    if (i == MD_SB1_OFF_CSUM) continue;  // the checksum itself counts as zero
    sum += pl_load_le32(sb + i);
  }
  if (len - i == 2) sum += pl_load_le16(sb + i);
  return static_cast<uint32_t>((sum & 0xffffffffu) + (sum >> 32));
}

uint32_t mdadm_sb0_csum(const uint8_t* sb) {
  uint64_t sum = 0;
  for (size_t i = 0; i < MD_SB_SIZE; i += 4) {
    if (i != MD_SB0_OFF_CSUM) sum += pl_load_le32(sb + i);
  }
  return static_cast<uint32_t>((sum & 0xffffffffu) + (sum >> 32));
}

bool mdadm_sb0_csum_ok(const uint8_t* sb) {
  const auto fold = [](uint32_t c) {
    c = (c & 0xffff) + (c >> 16);
    return (c & 0xffff) + (c >> 16);
  };
  return fold(mdadm_sb0_csum(sb)) == fold(pl_load_le32(sb + MD_SB0_OFF_CSUM));
}

int mdadm_check_sb1(const uint8_t* sb, int meta, int64_t sb_offset, mdadm_probe* p) {
  if (pl_load_le32(sb + MD_SB1_OFF_MAGIC) != MD_SB_MAGIC ||
      pl_load_le32(sb + MD_SB1_OFF_MAJOR) != 1) {
    return -1;
  }
  const uint32_t ndisks = pl_load_le32(sb + MD_SB1_OFF_RAID_DISKS);
  const uint32_t max_dev = pl_load_le32(sb + MD_SB1_OFF_MAX_DEV);
  const uint32_t dev_number = pl_load_le32(sb + MD_SB1_OFF_DEV_NUMBER);
  if (ndisks < 1 || ndisks > RAID_MAX_DISKS || max_dev < 1 || max_dev > 1920 ||
      dev_number >= max_dev) {
    return -1;
  }
  if (pl_load_le32(sb + MD_SB1_OFF_CSUM) != mdadm_sb1_csum(sb)) return -1;
  const uint16_t role = pl_load_le16(sb + MD_SB1_OFF_ROLES + 2 * dev_number);
  if (role == MD_ROLE_FAULTY || role == MD_ROLE_SPARE || role >= ndisks) return -1;
  const uint32_t chunk = pl_load_le32(sb + MD_SB1_OFF_CHUNK);
  const auto level = static_cast<int32_t>(pl_load_le32(sb + MD_SB1_OFF_LEVEL));
  if (chunk > 0x7fffffffu || (chunk == 0 && needs_chunk(level))) return -1;
  // A set in the middle of a reshape has two geometries, one on each side of the reshape
  // position: reading it with one of them would return shifted data.
  const uint32_t features = pl_load_le32(sb + MD_SB1_OFF_FEATURES);
  if ((features & MD_FEATURE_RESHAPE_ACTIVE) != 0) return -1;
  *p = mdadm_probe{};
  p->recovering = (features & MD_FEATURE_RECOVERY_OFFSET) != 0 ? 1 : 0;
  p->meta = meta;
  p->level = level;
  p->layout = static_cast<int32_t>(pl_load_le32(sb + MD_SB1_OFF_LAYOUT));
  p->ndisks = static_cast<int32_t>(ndisks);
  p->chunk = static_cast<int32_t>(chunk);
  p->role = role;
  p->dev_number = dev_number;
  p->size = pl_load_le64(sb + MD_SB1_OFF_SIZE);
  p->data_offset = pl_load_le64(sb + MD_SB1_OFF_DATA_OFFSET);
  p->data_size = pl_load_le64(sb + MD_SB1_OFF_DATA_SIZE);
  p->sb_offset = sb_offset;
  p->events = pl_load_le64(sb + MD_SB1_OFF_EVENTS);
  memcpy(p->uuid, sb + MD_SB1_OFF_SET_UUID, 16);
  return 0;
}

int mdadm_check_sb0(const uint8_t* sb, int64_t sb_offset, mdadm_probe* p) {
  if (pl_load_le32(sb + MD_SB0_OFF_MAGIC) != MD_SB_MAGIC ||
      pl_load_le32(sb + MD_SB0_OFF_MINOR) != 90 || !mdadm_sb0_csum_ok(sb)) {
    return -1;
  }
  const uint32_t ndisks = pl_load_le32(sb + MD_SB0_OFF_RAID_DISKS);
  const uint8_t* me = sb + MD_SB0_OFF_THIS_DISK;
  const auto rd = static_cast<int32_t>(pl_load_le32(me + MD_SB0_DISK_OFF_RAID_DISK));
  // This member's number names its descriptor, one of the table's 27.
  const uint32_t number = pl_load_le32(me + MD_SB0_DISK_OFF_NUMBER);
  if (ndisks < 1 || ndisks > RAID_MAX_DISKS || rd < 0 || rd >= static_cast<int32_t>(ndisks) ||
      number >= MD_SB0_DISKS) {
    return -1;
  }
  const uint32_t chunk = pl_load_le32(sb + MD_SB0_OFF_CHUNK) / 512;
  const auto level = static_cast<int32_t>(pl_load_le32(sb + MD_SB0_OFF_LEVEL));
  if (chunk == 0 && needs_chunk(level)) return -1;
  *p = mdadm_probe{};
  p->meta = RAID_META_090;
  p->level = level;
  p->layout = static_cast<int32_t>(pl_load_le32(sb + MD_SB0_OFF_LAYOUT));
  p->ndisks = static_cast<int32_t>(ndisks);
  p->chunk = static_cast<int32_t>(chunk);
  p->role = rd;
  p->dev_number = number;
  p->size = static_cast<uint64_t>(pl_load_le32(sb + MD_SB0_OFF_SIZE)) * 2;
  p->data_offset = 0;
  p->data_size = p->size;
  p->sb_offset = sb_offset;
  p->events = static_cast<uint64_t>(pl_load_le32(sb + MD_SB0_OFF_EVENTS_HI)) << 32 |
              pl_load_le32(sb + MD_SB0_OFF_EVENTS_LO);
  memcpy(p->uuid, sb + MD_SB0_OFF_UUID0, 4);
  memcpy(p->uuid + 4, sb + MD_SB0_OFF_UUID1, 12);
  return 0;
}

void mdadm_sb_offsets(int64_t bytes, int64_t out[4]) {
  const int64_t sectors = bytes / 512;
  const int64_t cand[4] = {MD_SB12_OFFSET, 0, (sectors - 16) / 8 * 8 * 512,
                           bytes / 65536 * 65536 - 65536};
  for (int i = 0; i < 4; i++) {
    const int64_t o = cand[i];
    out[i] = (sectors >= 16 || i < 2) && o >= 0 && o + static_cast<int64_t>(MD_SB_SIZE) <= bytes
                 ? o
                 : -1;
  }
}

namespace {

constexpr int kMetaOf[4] = {RAID_META_12, RAID_META_11, RAID_META_10, RAID_META_090};

int check_candidate(const uint8_t* sb, int k, int64_t off, mdadm_probe* p) {
  return k < 3 ? mdadm_check_sb1(sb, kMetaOf[k], off, p) : mdadm_check_sb0(sb, off, p);
}

// Where the member's data may end (sectors): before a superblock at the end, else at the end.
uint64_t data_limit(const mdadm_probe* p, int64_t member_blocks) {
  if (p->meta == RAID_META_10 || p->meta == RAID_META_090) {
    return static_cast<uint64_t>(p->sb_offset / 512);
  }
  return static_cast<uint64_t>(member_blocks);
}

// The member's data sectors as md counts them: a level-0 or linear member of a 0.90 set uses
// everything up to its superblock, others the superblock's data size.
uint64_t member_data(const mdadm_probe* p) {
  if (p->meta == RAID_META_090 && (p->level == 0 || p->level == -1)) {
    return static_cast<uint64_t>(p->sb_offset / 512);
  }
  return p->data_size;
}

}  // namespace

int mdadm_probe_buf(const uint8_t* data, size_t len, mdadm_probe* p) {
  int64_t offs[4];
  mdadm_sb_offsets(static_cast<int64_t>(len), offs);
  for (int k = 0; k < 4; k++) {
    if (offs[k] < 0) continue;
    if (check_candidate(data + offs[k], k, offs[k], p) == 0) {
      const uint64_t limit = data_limit(p, static_cast<int64_t>(len / 512));
      if (p->data_offset > limit || member_data(p) > limit - p->data_offset) return -1;
      return 0;
    }
  }
  return -1;
}

int mdadm_read_sb(raid_ctx* r, int slot, int64_t off, uint8_t* sb) {
  const int64_t got = r->ops.pread(r->disks[slot], sb, MD_SB_SIZE, off);
  return got == static_cast<int64_t>(MD_SB_SIZE) ? 0 : -1;
}

int probe_one(raid_ctx* r, int slot, mdadm_probe* p) {
  int64_t offs[4];
  mdadm_sb_offsets(r->disk_blocks[slot] * 512, offs);
  uint8_t sb[MD_SB_SIZE];
  for (int k = 0; k < 4; k++) {
    if (offs[k] < 0 || mdadm_read_sb(r, slot, offs[k], sb) != 0) continue;
    if (check_candidate(sb, k, offs[k], p) != 0) continue;
    const uint64_t limit = data_limit(p, r->disk_blocks[slot]);
    if (p->data_offset > limit || member_data(p) > limit - p->data_offset) {
      ERRP_SET(r->errp, VERR_GENERAL_FAILURE,
               "[%s] mdadm data area (offset %llu, %llu sectors) beyond the member's end",
               static_cast<size_t>(slot) < r->shown.size() ? r->shown[slot].c_str() : "",
               static_cast<unsigned long long>(p->data_offset),
               static_cast<unsigned long long>(member_data(p)));
      return -1;
    }
    return 0;
  }
  LOGE(RAID_TAG, "mdadm probe idx=%d invalid superblock\n", slot);
  ERRP_SET(r->errp, VERR_GENERAL_FAILURE,
           "invalid mdadm superblock (support: 0.90, 1.0, 1.1, 1.2)");
  return -1;
}

int apply_probe_info(raid_ctx* r, int slot, const mdadm_probe* p) {
  // No probe applied yet (every version code is non-zero): this member gives the set.
  if (r->meta == 0) {
    r->level = p->level;
    r->layout = p->layout;
    r->ndisks = p->ndisks;
    r->chunk = p->chunk;
    r->mdadm_sb_size = p->size;
    r->meta = p->meta;
    memcpy(r->uuid, p->uuid, 16);
    LOGI(RAID_TAG, "level=%d layout=%d chunk=%d size=%lld ndisks=%d metadata=%d.%d\n", p->level,
         p->layout, p->chunk, static_cast<long long>(p->size), p->ndisks,
         p->meta == RAID_META_090 ? 0 : 1, p->meta == RAID_META_090 ? 90 : p->meta - 10);
  } else {
    const char* what = nullptr;
    if (p->meta != r->meta)
      what = "mdadm metadata version not match";
    else if (p->level != r->level)
      what = "mdadm level not match";
    else if (p->layout != r->layout)
      what = "mdadm layout not match";
    else if (p->ndisks != r->ndisks)
      what = "mdadm ndisks not match";
    else if (p->chunk != r->chunk)
      what = "mdadm chunk not match";
    else if (p->size != r->mdadm_sb_size)
      what = "mdadm sb size not match";
    // A member of another array agrees in geometry often enough; its set UUID tells it apart.
    else if (memcmp(p->uuid, r->uuid, 16) != 0)
      what = "mdadm set uuid not match";
    if (what != nullptr) {
      ERRP_SET(r->errp, VERR_GENERAL_FAILURE, "%s", what);
      return -1;
    }
  }
  r->data_offset[slot] = static_cast<int64_t>(p->data_offset);
  uint64_t blocks = member_data(p);
  // md's linear level uses whole chunks of each member when a chunk is set.
  if (p->level == -1 && p->chunk > 0) blocks = blocks / static_cast<uint64_t>(p->chunk) * p->chunk;
  r->disk_blocks[slot] = static_cast<int64_t>(blocks);
  r->events[slot] = p->events;
  r->recovering[slot] = p->recovering;
  r->sb_offset[slot] = p->sb_offset;
  r->dev_number[slot] = p->dev_number;
  r->role_of[slot] = p->role;
  const int other = r->map[p->role];
  if (other >= 0 && other != slot) {
    if (r->events[other] == p->events) {
      ERRP_SET(r->errp, VERR_GENERAL_FAILURE, "mdadm role %d claimed by idx=%d and idx=%d", p->role,
               other, slot);
      return -1;
    }
    const int stale = r->events[other] < p->events ? other : slot;
    LOGW(RAID_TAG, "mdadm role %d: idx=%d left out, events %llu older than idx=%d\n", p->role,
         stale, static_cast<unsigned long long>(r->events[stale]), stale == slot ? other : slot);
    (void)r->ops.close(r->disks[stale]);
    r->disks[stale] = nullptr;
    if (stale == slot) return 0;
  }
  r->map[p->role] = slot;
  return 0;
}

int mdadm_init(raid_ctx* r) {
  const int nslots = r->nslots;
  for (int i = 0; i < RAID_MAX_DISKS; i++) r->map[i] = -1;
  r->meta = 0;
  for (int i = 0; i < nslots; i++) {
    if (r->disks[i] == nullptr) {
      LOGD(RAID_TAG, "mdadm_init skip idx=%d map=%d disk=%p\n", i, r->map[i], r->disks[i]);
      continue;
    }
    mdadm_probe p{};
    if (probe_one(r, i, &p) != 0 || apply_probe_info(r, i, &p) != 0) return -1;
  }
  if (r->meta == 0) {
    ERRP_SET(r->errp, VERR_GENERAL_FAILURE,
             "no mdadm member listed: every slot is raid://slot/missing");
    return -1;
  }
  if (r->level == -1) r->level = RAID_LEVEL_JBOD;
  // A member that missed the set's last writes holds stale blocks: it counts as missing.
  uint64_t newest = 0;
  for (int i = 0; i < r->ndisks; i++) {
    if (r->map[i] >= 0 && r->events[r->map[i]] > newest) newest = r->events[r->map[i]];
  }
  for (int i = 0; i < r->ndisks; i++) {
    const int s = r->map[i];
    if (s >= 0 && r->recovering[s] != 0) {
      LOGW(RAID_TAG, "mdadm idx=%d role=%d was being rebuilt, left out\n", s, i);
      (void)r->ops.close(r->disks[s]);
      r->disks[s] = nullptr;
      r->map[i] = -1;
      continue;
    }
    if (s < 0 || r->events[s] >= newest) continue;
    LOGW(RAID_TAG, "mdadm idx=%d role=%d stale: events %llu < %llu, left out\n", s, i,
         static_cast<unsigned long long>(r->events[s]), static_cast<unsigned long long>(newest));
    (void)r->ops.close(r->disks[s]);
    r->disks[s] = nullptr;
    r->map[i] = -1;
  }
  // What no member serves now was left out of the set: a writable set records it before its
  // first write (raid_record_left_out).
  for (int i = 0; i < RAID_MAX_DISKS; i++) r->fail[i] = r->map[i] < 0 && i < r->ndisks ? -1 : 0;
  return 0;
}
