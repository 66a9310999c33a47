// RAID sets: a software reassembly of a striped, mirrored, parity or concatenated array from its
// member disks (host devices, image files, or any path the member operations open). A set is
// described either by a plain description (type "raid_raw": level, layout, chunk and the ordered
// member list) or by the md superblocks on its members (type "raid_mdadm", mdadm.h).
//
// This header holds the layout table, the option record that describes a set to open or create,
// the description keys of an image project, the set record, opening and closing, and the
// byte-addressed operations an image project reads and writes a set through. The I/O of each
// level is in raid_io.h.
//
// Entry point for image projects: raid_project_open (or raid_load_conf / raid_init_type_conf,
// then raid_open) with the opener's bd_caller, so that every member path passes the opener's
// path check (read for a read-only open, write otherwise) and local members go through its
// confined open.
//
// Thread safety: a set serves one call at a time (its plan and scratch buffers live in the
// record). Sets of other handles, on this or another thread, may stand on the same members: a
// write holds the member bytes it touches in the block layer's order by identity (bd_order.h)
// while it updates data and parity, so one stripe is updated by one writer at a time. Every
// failure goes into the caller's error record (raid_opt::errp, later the set's).
//
// Every handle of one set shares the process's record of it (raid_io.h; md sets by their UUID):
// which members are failed or recorded out, and which records the superblocks were given. A
// member that fails a write (or a flush) while the set can spare it is failed there for every
// handle of the set, for the process's life; a set with md superblocks also records it in the
// superblocks of the members that remain (mdadm.h, mdadm_record_failed), so that the next open,
// here, after a restart or by the md driver, leaves the member out as stale. Every member a
// writable md handle does not write (not listed, a placeholder, stale by its events, or failed or
// recorded out by the process) is recorded the same way before its first write, unless the
// superblocks carry that already, and then no handle of the set writes or reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libblock/bd_order.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/os/os_file.h"

struct conf_handle;
struct bd_caller;
struct raid_set_rec;

inline constexpr int RAID_MAX_DISKS = 128;
inline constexpr const char* RAID_MISSING_SLOT = "raid://slot/missing";
inline constexpr const char* RAID_TAG = "raid";

// Set types.
inline constexpr int32_t RAID_TYPE_RAW = 0;
inline constexpr int32_t RAID_TYPE_MDADM = 1;

// md version codes.
inline constexpr int32_t RAID_META_12 = 12;
inline constexpr int32_t RAID_META_11 = 11;
inline constexpr int32_t RAID_META_10 = 10;
inline constexpr int32_t RAID_META_090 = 90;

// The concatenation inside the system (md's "linear", level -1 on disk).
inline constexpr int32_t RAID_LEVEL_JBOD = 100;

// md's level-10 layout of two near copies, one far copy: the only level-10 layout md sets use.
inline constexpr int32_t RAID10_MD_NEAR2 = 0x102;

struct raid_layout {
  const char* name;
  const char* desc;
  int32_t level;
  int32_t layout;  // md layout number
};
inline constexpr int RAID_LAYOUT_COUNT = 13;
extern const raid_layout raid_layouts[RAID_LAYOUT_COUNT];

// Member operations. The handle is opaque to the set.
struct raid_ops {
  // arg: raid_opt::caller_arg (for the block layer's operations the opener's const bd_caller*,
  // or NULL). NULL with errp filled on failure.
  void* (*open)(const char* path, uint32_t flags, void* arg, pl_errp* errp);
  // 0, or -1 when the member's close failed (a flush at the close of a host device); the handle
  // is gone either way.
  int (*close)(void* dev);
  // Copies the member's last error into errp.
  int (*last_error)(void* dev, pl_errp* errp);
  // 0 or more on success: size in bytes, sector size, model text.
  int (*get_info)(void* dev, os_file_info* info);
  int64_t (*pwrite)(void* dev, const void* buf, size_t len, int64_t off);
  int64_t (*pread)(void* dev, void* buf, size_t len, int64_t off);
  // Negative on failure.
  int (*fsync)(void* dev);
  // The identity of the member's storage and the absolute offset of its byte 0 (bd_order.h): 0,
  // or -1 when it cannot say. NULL, or -1: the member is known by its path.
  int (*ident)(void* dev, bd_ident* id, int64_t* base);
};

// The OS file layer's operations (the default when raid_opt::ops.open is NULL).
const raid_ops* raid_os_file_ops();
// The block layer's operations: members open with bd_open2s; the caller argument is the opener's
// const bd_caller* (may be NULL), whose path check is asked for each member as a nested open.
const raid_ops* raid_bd_ops();

// Describes a set to open or create. Zero it, then fill it (raid_init_option, raid_init_type_conf).
struct raid_opt {
  int32_t type;    // RAID_TYPE_*
  uint32_t flags;  // os_pf_flags of the members
  int32_t level;
  int32_t layout;       // md layout
  int32_t chunk;        // bytes
  int32_t disk_info;    // non-zero: build the per-member information text
  char work_dir[4096];  // relative member paths are taken against it; empty: the current directory
  char** disks;         // NULL-terminated heap texts in slot order (strv_free)
  pl_errp* errp;
  raid_ops ops;
  void* caller_arg;        // handed to ops.open (raid_bd_ops: const bd_caller*)
  char* disk_info_text;    // out: heap text (os_free) when disk_info was set
  const char* level_desc;  // the description of the applied layout row
  const char* name;        // the set as its log lines name it (a project's path); NULL: none
  // Whose the set is, for what the process keeps of it once no handle holds it (the opener's
  // memory account); NULL: the process's own.
  const void* owner;
};

// One plan entry (raid_io.h).
struct raid_io {
  int32_t idx;    // member (role) index
  int64_t block;  // member block, before the data offset
  int64_t lba;    // set block of the entry's first block
  int32_t count;
  uint8_t* data;
  int32_t idx2;  // mirror (10), parity (4, 5) or P (6); -1 none
  int32_t idx3;  // Q (6); -1 none
};

// One zone of an md level-0 set whose members differ in size.
struct raid0_zone {
  uint64_t end;        // set block after the zone
  uint64_t dev_start;  // member block where the zone begins on each of its members
  int32_t ndev;
  int32_t dev[RAID_MAX_DISKS];  // roles, in role order
};

// A storage a handle named for a role when it joined its set's record (raid_fail.cc; raw sets:
// the slot): its identity and the absolute offset of its byte 0 there.
struct raid_named {
  int32_t role;
  bd_ident id;
  int64_t base;
};

struct raid_ctx {
  std::string name;              // raid_opt::name, for log lines
  const void* owner = nullptr;   // raid_opt::owner
  int32_t type = 0;
  uint32_t flags = 0;
  int32_t level = 0;
  int32_t layout = 0;
  int32_t chunk = 0;  // sectors
  int32_t sector_size = 512;
  pl_errp* errp = nullptr;
  int32_t ndisks = 0;
  int32_t nslots = 0;  // listed members (md sets: may differ from ndisks)
  char* work_dir = nullptr;
  char** paths = nullptr;
  std::vector<std::string> shown;  // the paths as logs show them (credentials masked)
  raid_ops ops{};
  void* caller_arg = nullptr;
  void* disks[RAID_MAX_DISKS] = {};
  uint64_t raid_blocks = 0;
  int64_t disk_blocks[RAID_MAX_DISKS] = {};
  int64_t data_offset[RAID_MAX_DISKS] = {};
  int32_t disk_sector[RAID_MAX_DISKS] = {};
  int32_t map[RAID_MAX_DISKS] = {};
  int32_t fail[RAID_MAX_DISKS] = {};
  uint64_t mdadm_sb_size = 0;
  int32_t meta = 0;
  // md superblock facts kept for the reconciliation of members and the record of a failed member
  // (per slot): where the superblock lies, the member's device number and the role it claims
  // (-1 none).
  uint64_t events[RAID_MAX_DISKS] = {};
  int32_t recovering[RAID_MAX_DISKS] = {};
  int64_t sb_offset[RAID_MAX_DISKS] = {};
  uint32_t dev_number[RAID_MAX_DISKS] = {};
  int32_t role_of[RAID_MAX_DISKS] = {};
  uint8_t uuid[16] = {};  // md sets: the set's UUID; raw sets: zero
  // Per role: 1 when the role's member was failed by this process (a write or flush that the
  // others took), which every handle holds (raid_fail_members). Such a member does not stop the
  // writes of levels 4, 5 and 6, which keep the parity right without it; a role missing when
  // the set opened does.
  int8_t spared[RAID_MAX_DISKS] = {};
  // The process's record of the set, which every handle of it shares (raid_io.h): joined at the
  // open, for the set's life. What fail[] and spared[] say of other handles' failures is this
  // handle's copy of it, taken at the generation failed_seen (raid_failed_sync); unrecorded: one
  // of its members is failed there while the superblocks do not record it yet (md sets).
  raid_set_rec* set_rec = nullptr;
  uint64_t failed_seen = 0;
  bool unrecorded = false;
  // The storages the handle named when it joined the record, which it leaves with.
  std::vector<raid_named> named;
  // Members failed for every handle whose storage gives no mark of the very file (bd_ident::mark):
  // kept open, unused, until the set closes, so that their numbers go to no new file while the
  // process remembers them by those numbers.
  void* parked[RAID_MAX_DISKS] = {};
  // A writable md set opened without a member it may write (not listed, a placeholder, stale by
  // its events or being rebuilt, failed or recorded out by the process), or of a level with
  // copies or parity that no longer writes a member since (raid_fail_slot, whatever the cause):
  // before its next write the set makes sure the superblocks of the members it writes record
  // every member it does not (raid_record_left_out), as md raises the events count of a set it
  // writes without a member.
  bool record_due = false;
  std::vector<uint8_t> mem[4];
  // What orders the set's writes with other handles' (raid_io.h, qv::raid_hold): each slot's
  // identity and the absolute offset of its byte 0, one range per slot for the request in hand,
  // and whether the set holds them.
  bd_ident ident[RAID_MAX_DISKS] = {};
  int64_t ident_base[RAID_MAX_DISKS] = {};
  std::vector<bd_order_range> held;
  bool holding = false;
  std::vector<raid_io> plan;
  std::vector<raid0_zone> zones;  // md level 0 only
  uint8_t scratch[4096] = {};     // one member sector
};

struct raid_info {
  char type[32];
  char level[32];
  int32_t chunk;  // sectors
  int32_t ndisks;
  int64_t size;  // bytes
};

// ---- Options and descriptions ----

// Applies the layout row named name (ASCII case ignored): level -1 and layout 2 first. 0, or -1
// with "invalid raid option: [%s]" in opt->errp.
[[nodiscard]] int raid_init_option(const char* name, raid_opt* opt);
// Fills opt from a project's RAID keys ("raid_raw" or "raid_mdadm"). 0 or -1.
[[nodiscard]] int raid_init_type_conf(conf_handle* conf, const char* path, const char* type,
                                      raid_opt* opt);
// Loads the project file and requires base:type == type (else -2 "Unsupported type=[%s]").
[[nodiscard]] int raid_load_conf(const char* path, const char* type, raid_opt* opt);
[[nodiscard]] int raid_save_mdadm_conf(const char* path, char** disks, pl_errp* errp);
[[nodiscard]] int raid_save_raw_conf(const char* path, const char* layout, const char* chunk,
                                     char** disks, pl_errp* errp);
// In place: paths beginning with dir lose that prefix and one following separator.
void raid_paths_relative(char** disks, const char* dir);
// Frees the member list and the information text of opt (not opt itself).
void raid_opt_free(raid_opt* opt);

// The fewest members a level's layout works with: md's own limits (4 and 5: 2; 6: 4; 10: 2;
// every other level 1).
int raid_min_members(int32_t level);

// C++ helper of the set's open and the creation; it throws std::bad_alloc, for callers inside the
// border. The path each listed member opens as goes into full (a relative path joined to
// work_dir, others unchanged; placeholders as they are). 0, or -1 with "member [%s] is listed in
// slots %d and %d" in errp when two slots name one member: local paths are compared with "." and
// ".." taken out, URLs as written.
namespace qv {
int raid_member_paths(const char* work_dir, char* const* disks, int n,
                      std::vector<std::string>* full, pl_errp* errp);
// A member path as logs and error texts show it: a password and the values of credential options
// (a volume key) masked. Throws std::bad_alloc.
std::string raid_shown(const char* path);
}  // namespace qv

// ---- Sets ----

// The set, or NULL with opt->errp filled.
raid_ctx* raid_open(raid_opt* opt);
// Closes every member and frees the set: 0, or -1 when a member's close failed or a failed
// member could not be recorded in the md superblocks (raid_sync), with the first such failure in
// the set's error record (which must still be live). NULL: 0.
[[nodiscard]] int raid_close(raid_ctx* r);
// What an image project calls for "raid_raw" and "raid_mdadm": the block layer's member
// operations with caller as the caller argument (may be NULL), no information text.
raid_ctx* raid_project_open(const char* type, conf_handle* conf, const char* path, uint32_t flags,
                            const bd_caller* caller, pl_errp* errp);
int raid_get_info(raid_ctx* r, raid_info* info);
int raid_info_text(raid_ctx* r, char* buf, size_t size);
int64_t raid_size(raid_ctx* r);
int32_t raid_sector_size(raid_ctx* r);
// Byte-addressed I/O. Requests are clipped at the set's end: the bytes done (0 at the end), or -1.
[[nodiscard]] int64_t raid_pread(raid_ctx* r, void* buf, size_t len, int64_t off);
// A write answers the request's leading bytes that landed: all of them, fewer when a member
// failure stopped it (the reason in the error record; nothing past the count was taken), or -1
// when nothing landed. A member that fails while the set can spare it is failed for every handle
// (raid_io.h) and the write goes on without it.
[[nodiscard]] int64_t raid_pwrite(raid_ctx* r, const void* buf, size_t len, int64_t off);
// Flushes every open member: 0, or -1 with the first member's failure in the error record. A
// member whose flush failed while the others flushed is failed as a write failure fails it,
// where the set can spare it (what it lost is not known, so its blocks are no longer read).
// While a failed member of a writable md set is not recorded in its superblocks, the flush tries
// the record again and answers its failure; so does the close.
[[nodiscard]] int raid_sync(raid_ctx* r);

// Closes the member in slot and marks every role it serves failed, in this set alone (a vanished
// member; raid_fail_members fails one for every handle). 0 or -1.
int disk_array_fail_disk(raid_ctx* r, int slot);
// Reopens an empty slot from its path and clears the failure of its roles in this set. 0 or -1.
// A member the process failed for every handle (raid_io.h) stays failed: -1, with the reason in
// the set's error record.
int disk_array_recover_disk(raid_ctx* r, int slot);
void disk_array_print_stats(raid_ctx* r);
// Logs the set at debug level under label.
void raid_dump(raid_ctx* r, const char* label);

// ---- Texts for a user interface ----

const char* raid_level_names();
const char* raid_level_descs();
const char* raid_level_name(const char* text);
const char* raid_chunk_list();
const char* raid_mdadm_meta_list();
