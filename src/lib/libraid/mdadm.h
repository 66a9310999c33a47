// md superblocks: the probe of versions 0.90, 1.0, 1.1 and 1.2 on the members of an md set, the
// reconciliation of the members into one set (same set UUID, one member per role, the freshest
// member of each role, no stale member), the creation of version 1.2 superblocks, and the record
// of a member that failed (a higher events count, the member's role faulty), which is the one
// change writes make to the superblocks.
// Byte layouts: doc/formats/md_superblock.md. All fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libraid/raid.h"

class raid_set_view;

inline constexpr uint32_t MD_SB_MAGIC = 0xa92b4efc;
inline constexpr size_t MD_SB_SIZE = 4096;

// Byte offsets of the version 1.x superblock's fields, as the probe reads them and the creation
// writes them.
inline constexpr size_t MD_SB1_OFF_MAGIC = 0;
inline constexpr size_t MD_SB1_OFF_MAJOR = 4;
inline constexpr size_t MD_SB1_OFF_FEATURES = 8;
inline constexpr size_t MD_SB1_OFF_SET_UUID = 16;
inline constexpr size_t MD_SB1_OFF_SET_NAME = 32;
inline constexpr size_t MD_SB1_OFF_CTIME = 64;
inline constexpr size_t MD_SB1_OFF_LEVEL = 72;
inline constexpr size_t MD_SB1_OFF_LAYOUT = 76;
inline constexpr size_t MD_SB1_OFF_SIZE = 80;
inline constexpr size_t MD_SB1_OFF_CHUNK = 88;
inline constexpr size_t MD_SB1_OFF_RAID_DISKS = 92;
inline constexpr size_t MD_SB1_OFF_DATA_OFFSET = 128;
inline constexpr size_t MD_SB1_OFF_DATA_SIZE = 136;
inline constexpr size_t MD_SB1_OFF_SB_OFFSET = 144;
inline constexpr size_t MD_SB1_OFF_DEV_NUMBER = 160;
inline constexpr size_t MD_SB1_OFF_DEV_UUID = 168;
inline constexpr size_t MD_SB1_OFF_BBLOG_SIZE = 186;
inline constexpr size_t MD_SB1_OFF_BBLOG_OFFSET = 188;
inline constexpr size_t MD_SB1_OFF_UTIME = 192;
inline constexpr size_t MD_SB1_OFF_EVENTS = 200;
inline constexpr size_t MD_SB1_OFF_RESYNC_OFFSET = 208;
inline constexpr size_t MD_SB1_OFF_CSUM = 216;
inline constexpr size_t MD_SB1_OFF_MAX_DEV = 220;
inline constexpr size_t MD_SB1_OFF_SECTOR_SIZE = 224;
// One 16-bit role per device number.
inline constexpr size_t MD_SB1_OFF_ROLES = 256;
// Role entries that name no place in the set.
inline constexpr uint16_t MD_ROLE_SPARE = 0xffff;
inline constexpr uint16_t MD_ROLE_FAULTY = 0xfffe;

// The version 0.90 superblock: 1024 32-bit words, as md lays them out on a little-endian host
// (byte offsets). What the probe reads and what the record of a failed member changes.
inline constexpr size_t MD_SB0_OFF_MAGIC = 0;
inline constexpr size_t MD_SB0_OFF_MINOR = 8;
inline constexpr size_t MD_SB0_OFF_UUID0 = 20;  // the set UUID's first word; then 52, 56, 60
inline constexpr size_t MD_SB0_OFF_LEVEL = 28;
inline constexpr size_t MD_SB0_OFF_SIZE = 32;  // KiB used on each member
inline constexpr size_t MD_SB0_OFF_NR_DISKS = 36;
inline constexpr size_t MD_SB0_OFF_RAID_DISKS = 40;
inline constexpr size_t MD_SB0_OFF_UUID1 = 52;
inline constexpr size_t MD_SB0_OFF_UTIME = 128;
inline constexpr size_t MD_SB0_OFF_STATE = 132;
inline constexpr size_t MD_SB0_OFF_ACTIVE = 136;
inline constexpr size_t MD_SB0_OFF_WORKING = 140;
inline constexpr size_t MD_SB0_OFF_FAILED = 144;
inline constexpr size_t MD_SB0_OFF_CSUM = 152;
inline constexpr size_t MD_SB0_OFF_EVENTS_LO = 156;
inline constexpr size_t MD_SB0_OFF_EVENTS_HI = 160;
inline constexpr size_t MD_SB0_OFF_CP_EVENTS_LO = 164;
inline constexpr size_t MD_SB0_OFF_CP_EVENTS_HI = 168;
inline constexpr size_t MD_SB0_OFF_LAYOUT = 256;
inline constexpr size_t MD_SB0_OFF_CHUNK = 260;  // bytes
// The member descriptors: 27 of 32 words from byte 512 (an active member's at the index of its
// raid disk), and this member's own at byte 3968; the descriptor's words and its state bits.
inline constexpr size_t MD_SB0_OFF_DISKS = 512;
inline constexpr size_t MD_SB0_OFF_THIS_DISK = 3968;
inline constexpr size_t MD_SB0_DISK_SIZE = 128;
inline constexpr size_t MD_SB0_DISK_OFF_NUMBER = 0;
inline constexpr size_t MD_SB0_DISK_OFF_RAID_DISK = 12;
inline constexpr size_t MD_SB0_DISK_OFF_STATE = 16;
inline constexpr uint32_t MD_SB0_DISKS = 27;
inline constexpr uint32_t MD_SB0_DISK_FAULTY = 1u << 0;
inline constexpr uint32_t MD_SB0_DISK_ACTIVE = 1u << 1;
inline constexpr uint32_t MD_SB0_DISK_REMOVED = 1u << 3;
// The superblock's state word: the set was stopped clean.
inline constexpr uint32_t MD_SB0_CLEAN = 1u << 0;

// How far behind the members that remain a record leaves a failed member: md's failure of a
// member and its removal from the set are one superblock update each, and md's assembly (mdadm's
// and the driver's own) still takes a member one event behind the freshest as current.
inline constexpr uint64_t MD_RECORD_EVENTS = 2;

// Where version 1.2 lies on a member (bytes from its start), and where the data of a set this
// system creates begin (sectors).
inline constexpr int64_t MD_SB12_OFFSET = 4096;
inline constexpr int64_t MD_SB12_DATA_OFFSET = 2048;

struct mdadm_probe {
  int32_t meta;   // RAID_META_*
  int32_t level;  // md's level (-1 linear)
  int32_t layout;
  int32_t ndisks;
  int32_t chunk;  // sectors
  int32_t role;
  uint32_t dev_number;
  uint64_t size;         // sectors used on each member
  uint64_t data_offset;  // sectors
  uint64_t data_size;    // sectors
  int64_t sb_offset;     // bytes
  uint64_t events;
  uint8_t uuid[16];    // set identifier
  int32_t recovering;  // 1.x: the member was being rebuilt (its blocks past the recovery offset
                       // are not yet written): it serves as a missing member
};

// 1.x feature bits the probe looks at.
inline constexpr uint32_t MD_FEATURE_RECOVERY_OFFSET = 0x2;
inline constexpr uint32_t MD_FEATURE_RESHAPE_ACTIVE = 0x4;

// Validates a 1.x candidate (meta 12, 11 or 10) read at sb_offset. 0 with p filled, or -1.
[[nodiscard]] int mdadm_check_sb1(const uint8_t* sb, int meta, int64_t sb_offset, mdadm_probe* p);
// Validates a 0.90 candidate, its checksum as md compares it (mdadm_sb0_csum_ok). 0 with p
// filled, or -1.
[[nodiscard]] int mdadm_check_sb0(const uint8_t* sb, int64_t sb_offset, mdadm_probe* p);
uint32_t mdadm_sb1_csum(const uint8_t* sb);
// The 0.90 checksum: the 1024 32-bit words, the checksum word counted as zero, summed into 64
// bits; the low 32 bits of (sum's low word + sum's high word).
uint32_t mdadm_sb0_csum(const uint8_t* sb);
// Whether a 0.90 superblock's stored checksum matches mdadm_sb0_csum as md compares them: both
// folded to 16 bits (md accepts the sums some hosts wrote that differ only in the fold).
bool mdadm_sb0_csum_ok(const uint8_t* sb);
// The candidate offsets of a member of bytes bytes, in probe order (1.2, 1.1, 1.0, 0.90); -1 for
// one that does not fit.
void mdadm_sb_offsets(int64_t bytes, int64_t out[4]);
// Probes the superblocks of one member image in memory (as probe_one does on a member). 0 or -1.
[[nodiscard]] int mdadm_probe_buf(const uint8_t* data, size_t len, mdadm_probe* p);

// Probes every opened member of an md set and applies the superblocks. 0 or -1.
[[nodiscard]] int mdadm_init(raid_ctx* r);
[[nodiscard]] int probe_one(raid_ctx* r, int slot, mdadm_probe* p);
[[nodiscard]] int apply_probe_info(raid_ctx* r, int slot, const mdadm_probe* p);
[[nodiscard]] int mdadm_read_sb(raid_ctx* r, int slot, int64_t off, uint8_t* sb);

// The record of failed members in one superblock as md leaves it once it failed and removed them
// (meta: RAID_META_*): the events count set to events, the update time to now (seconds), the
// failed members marked (1.x: faulty[0..n) are device numbers, whose roles become 0xfffe; 0.90:
// faulty[0..n) are raid disks, whose descriptors become an empty slot marked removed and faulty,
// numbered by the raid disk, each one newly marked leaving the disk, active and working counts
// and joining the failed count; a superblock of a set stopped clean takes the events count as
// its checkpoint too), the checksum. Nothing else changes. 0, or -1 for a member outside the
// superblock's table.
int mdadm_mark_failed(uint8_t* sb, int meta, const uint32_t* faulty, int n, uint64_t events,
                      int64_t now);

// Records in the superblocks of the set's members that remain (open, serving their role, not
// failed, not out by the set's record) every member of the set the process failed or recorded
// out (v.out) and every role without a member the set writes: each superblock is read again (it
// must still be this member's, of this set) and, unless every one carries the record already
// (its member table marks them all, and each member out that the set read is MD_RECORD_EVENTS
// behind), marked (mdadm_mark_failed) with the highest events count found plus
// MD_RECORD_EVENTS, written and flushed; what it made enters the set's record (v.recorded). The
// caller holds the set's turn (raid_set_locked): two handles record one after the other, each
// deciding from what the other entered, and no other set waits for this one's I/O. 0; or -1 with the reason in the set's error
// record (no member left to take it, among them) and the slots that could not take it in
// bad[0..*nbad) (the set fails them in turn, or answers the failure): the members that took the
// record then get back what they held, so the superblocks never carry it on some members only.
[[nodiscard]] int mdadm_record_failed(raid_ctx* r, raid_set_view& v, int* bad, int* nbad);

// Writes version 1.2 superblocks on the option's members. 0 or -1 with opt->errp filled.
[[nodiscard]] int mdadm_create(raid_opt* opt);
// Fills a 4096-byte version 1.2 superblock (checksum included).
struct mdadm_sb_param {
  int32_t level;  // md level (-1 linear)
  int32_t layout;
  int32_t chunk;  // sectors
  int32_t ndisks;
  int32_t slot;
  int32_t sector_size;
  uint64_t data_size;  // sectors
  int64_t ctime;
  const uint8_t* uuid;      // 16 bytes
  const uint8_t* dev_uuid;  // 16 bytes
  uint32_t name_rand;
};
void mdadm_build_sb12(const mdadm_sb_param* p, uint8_t* sb);
