// RAID I/O in 512-byte set blocks: the plan a request is cut into, the member read and write
// (whole member sectors of up to 4096 bytes, through one scratch sector), and the levels: 0
// (striping; md sets through md's zones), 1 (mirrors), 10 (mirror pairs; md sets by md's near=2
// chunk placement, raw sets by single blocks), 100 (concatenation), 4 and 5 (one parity member)
// and 6 (P and Q in GF(2^8) with md's coefficient order).
//
// A plan that would have to be trimmed (a member ending before the blocks a request needs) fails
// the request: data are never returned shifted. Every failure fills the set's error record.
//
// Writes go to the members in the order of the request's blocks, so that what a failure leaves
// is a leading part: a write answers the blocks that landed, never an error after a change and
// never a count past what landed. A member that fails a write while the set can spare it (a
// mirror copy that another copy took, one member of a parity set) is failed for every handle of
// the process and the write goes on without it (a parity set keeps its parity right without the
// member); one the set cannot spare stops the write there, and a parity stripe that member was
// part of is put back as it was.
#pragma once

#include <cstdint>

#include "libraid/raid.h"

// Dispatch on the level. 0, or -1 with the set's error record filled.
[[nodiscard]] int raid_read(raid_ctx* r, int64_t lba, void* buf, int32_t count);
// The number of the request's leading blocks that landed: count when it landed whole, fewer with
// the reason in the error record, -1 when nothing landed (refused, or the first member write
// failed). Refuses, changing nothing, any write of level 4, 5 or 6 while a role is missing that
// was missing when the set opened (a member this process failed does not stop writes). The first
// write of an md set opened without a member records that member left out first
// (raid_record_left_out); when the record fails, the write answers its failure, -1.
[[nodiscard]] int raid_write(raid_ctx* r, int64_t lba, int32_t count, const void* buf);

// One member (role index idx), in 512-byte blocks from member block blk (before the data
// offset). 0 or -1.
[[nodiscard]] int disk_array_read(raid_ctx* r, int idx, int64_t blk, void* buf, int32_t count);
[[nodiscard]] int disk_array_write(raid_ctx* r, int idx, int64_t blk, const void* buf,
                                   int32_t count);
// disk_array_write that also tells, when it fails, how many of the leading blocks landed on the
// member (*landed; count on success): the member's own count of a short write, 0 when the member
// answered an error.
[[nodiscard]] int disk_array_write_landed(raid_ctx* r, int idx, int64_t blk, const void* buf,
                                          int32_t count, int32_t* landed);

// The plan of a request at the set's level (r->plan; level 1 has none and empties it): the
// number of entries, or -1.
int raid_plan(raid_ctx* r, int64_t lba, uint8_t* buf, int32_t count);
// Whether an entry of r->plan is served by a rebuild (its data member missing or failed).
bool raid_plan_rebuilds(const raid_ctx* r);

namespace qv {

// What a hold is for: a write, which must not land while the set owes a record in md
// superblocks; or a read that rebuilds from the stripe's other members.
enum class raid_hold_kind { write, read };

// Orders the set's request of count blocks at lba with the writers of every other handle of the
// process that stand on the same members: holds, on each member it touches, the bytes from its
// first to its last block there rounded out to whole member sectors (the data, the parity, P and
// Q of the entries of r->plan, which the level has just built; level 1: the request's blocks on
// every member), and lets them go at the end of the scope. A set that holds already (a byte-level
// read-modify-write around the level calls it makes) holds nothing more; when is false, nothing
// is held either. Once it holds (or holds already), it applies the members other handles failed
// or recorded out meanwhile (raid_failed_sync), and a write hold then makes the record the set
// owes for every member it no longer writes, whenever and however that member was taken out
// (raid_record_before_write): checked inside the write's order, so no write lands between a
// record another handle entered and this set's own. ok() is false when that record failed (its
// failure in the error record): the write then writes nothing.
class raid_hold {
 public:
  raid_hold(raid_ctx* r, int64_t lba, int32_t count, raid_hold_kind kind = raid_hold_kind::write,
            bool when = true);
  ~raid_hold();
  raid_hold(const raid_hold&) = delete;
  raid_hold& operator=(const raid_hold&) = delete;
  bool ok() const { return ok_; }

 private:
  raid_ctx* r_;
  bool mine_ = false;
  bool ok_ = true;
  order_hold hold_;
};

}  // namespace qv

// Plans: the number of entries in r->plan, or -1.
int raid0_map(raid_ctx* r, int64_t lba, uint8_t* buf, int32_t count);
int raid10_map(raid_ctx* r, int64_t lba, uint8_t* buf, int32_t count);
int jbod_map(raid_ctx* r, int64_t lba, uint8_t* buf, int32_t count);
int raid45_map(raid_ctx* r, int64_t lba, uint8_t* buf, int32_t count, int level);
int raid6_map(raid_ctx* r, int64_t lba, uint8_t* buf, int32_t count);

// Empties the plan; appends block-wise (joining a block that continues the last entry): 0, or
// -1 with VERR_NO_MEMORY in the error record when the plan cannot grow.
void raid_io_init(raid_ctx* r);
[[nodiscard]] int raid_io_add(raid_ctx* r, int idx, int64_t block, int64_t lba, uint8_t* data,
                              int idx2, int idx3);
// Checks the plan against the members' ends: -1 (error record filled) when any entry runs past
// the member that serves it.
[[nodiscard]] int raid_io_trim(raid_ctx* r);

// Level 5/6 placement of one set block: data member, parity (P) member, Q member (-1 for 4/5),
// member block, and for level 6 md's data slot (the coefficient index of Q). -1 for an unknown
// layout.
struct raid_place {
  int32_t data;
  int32_t p;
  int32_t q;
  int32_t slot;
  int64_t block;
};
int raid45_place(const raid_ctx* r, int64_t lba, int level, raid_place* out);
int raid6_place(const raid_ctx* r, int64_t lba, raid_place* out);

// Whether the md layout is one the level reads and writes with md's geometry.
bool raid_layout_supported(int level, int layout);

// Level entry points (dispatched by raid_read / raid_write). Reads: 0 or -1; writes: the leading
// blocks that landed (raid_write), 0 or -1 for none.
int raid_read_0(raid_ctx* r, int64_t lba, uint8_t* buf, int32_t count);
int raid_write_0(raid_ctx* r, int64_t lba, const uint8_t* buf, int32_t count);
int raid_read_1(raid_ctx* r, int64_t lba, uint8_t* buf, int32_t count);
int raid_write_1(raid_ctx* r, int64_t lba, const uint8_t* buf, int32_t count);
int raid_read_10(raid_ctx* r, int64_t lba, uint8_t* buf, int32_t count);
int raid_write_10(raid_ctx* r, int64_t lba, const uint8_t* buf, int32_t count);
int raid_read_jbod(raid_ctx* r, int64_t lba, uint8_t* buf, int32_t count);
int raid_write_jbod(raid_ctx* r, int64_t lba, const uint8_t* buf, int32_t count);
int raid_read_45(raid_ctx* r, int64_t lba, uint8_t* buf, int32_t count, int level);
int raid_write_45(raid_ctx* r, int64_t lba, const uint8_t* buf, int32_t count, int level);
int raid_read_6(raid_ctx* r, int64_t lba, uint8_t* buf, int32_t count);
int raid_write_6(raid_ctx* r, int64_t lba, const uint8_t* buf, int32_t count);

// ---- What the process knows of each set ----
//
// The process keeps one record per set (raid_fail.cc), and a set is its storages: handles that
// name one storage (md sets: for one role, and of one UUID) share a record; a copy of an md set
// (its UUID on other storages) is another set, and nothing one records touches the other; sets
// without metadata share a record only where they share a storage, and never one with an md set.
// It holds the members failed there, each named by its storage's identity and the offset of its
// window there (bd_order.h), and the roles the set's superblocks record out with the events count
// of each record, for the process's life. Every handle of the set joins it at its open and applies
// it: at the open, at the start of every request, and when a writer has taken its order
// (qv::raid_hold), so a handle never reads or writes a member that another handle failed or
// recorded out, and a writer records every member it no longer writes before it writes. What
// decides from the record and changes it takes the set's turn: the claim of a failed member, and
// the record in md superblocks with what it enters, whose I/O holds up only the handles of that
// set that must decide. A member of no identity (a memory disk, one handle's own) is failed in its
// set alone.

// Applies what the set's record gained since the set last looked: members of the set named there
// are closed and their roles failed and spared. One atomic load when nothing changed.
void raid_failed_sync(raid_ctx* r);

enum class raid_fail_result {
  failed,      // failed for every handle (and recorded in the md superblocks)
  refused,     // the set cannot spare them: they are not failed (what others failed is)
  unrecorded,  // failed for every handle, but the md superblocks could not record it (errp)
};

// Fails the members serving roles[0..n) after they failed a read, a write or a flush (why:
// "read", "write", "flush") that the rest of the set took, when the set can spare them together
// with the members the process failed already: level 1 while one member remains, level 10 while
// each mirror pair keeps one, levels 4, 5 and 6 for one member; no other level. Logged at error
// level; a writable md set records it in the superblocks of the members that remain
// (mdadm_record_failed), a read-only one leaves the record to a writer of the set.
raid_fail_result raid_fail_members(raid_ctx* r, const int* roles, int n, const char* why);

// A member of a parity set whose read failed (role idx), as md fails a member whose read it
// cannot correct: failed for every handle like one whose write failed, where the set spares it
// (raid_fail_members, "read"), so that the request goes on from the other members (the member's
// blocks rebuilt, a parity it held left out). true when the request may go on: for a write
// (writing), only once the md superblocks record the failure. false otherwise, with the failure
// in the error record: the read's, where the set cannot spare the member.
bool raid_spare_read(raid_ctx* r, int idx, bool writing);

// What a write of the set does first, and again once it holds its order (qv::raid_hold): the
// record the superblocks do not carry yet of a failed member (raid_record_pending), then of
// every member the set no longer writes (raid_record_left_out). 0, or -1 with the record's
// failure in the error record: the write then changes nothing.
[[nodiscard]] int raid_record_before_write(raid_ctx* r);

// Tries again the record of the set's failed members that the superblocks do not carry yet
// (raid_ctx::unrecorded, after raid_failed_sync), in a writable md set: 0 when there is none or
// it is written now, or -1 with its failure in the error record. Every write of the set, its
// flush and its close call it first: while a failure is unrecorded, none of them answers success.
[[nodiscard]] int raid_record_pending(raid_ctx* r);

// Before the first write of a writable md set opened without a member it may write, or after a
// member of it was taken out since (raid_ctx::record_due): records every member the set does not write (each role that no member
// of it serves, and each member the process failed or recorded out) in the superblocks of the
// members it writes, unless they carry that record already: 0 when it has nothing to record (or
// did so already), or -1 with the record's failure in the error record, having written nothing
// (a member that cannot take the record is failed where the set spares it, and the record goes
// to those that remain, as for a failed member). A set whose members out leave blocks without a
// copy it may write (no member left, a mirror pair gone) answers -1 here.
[[nodiscard]] int raid_record_left_out(raid_ctx* r);

// Whether the set's record names the member in slot (its identity as the set opened it), or its
// role recorded out above its events count. Used by the open before the slot's roles are known
// to be missing or not.
bool raid_failed_has(const raid_ctx* r, int slot);

// Forgets what the process knows of every set. For tests, which reuse storage (inode numbers of
// deleted files, device numbers of unmounted file systems) and md sets within one process.
void raid_failed_forget_all();
// How many sets the process keeps a record of: those with a handle open, and those whose record
// knows a member failed or a role recorded out. For tests.
size_t raid_set_records();

// Writes blocks [blk, blk + count) to each usable copy of roles[0..n) (copies hold the same
// bytes there). A copy that took fewer blocks than another is failed (raid_fail_members). The
// blocks that landed on the copies that remain: count when one took it whole, fewer with the
// first failure in the error record, 0 when none took any; -1 when a failed copy could not be
// recorded (the record's failure in the error record): the write answers that error.
int raid_write_copies(raid_ctx* r, const int* roles, int n, int64_t blk, const uint8_t* data,
                      int32_t count);

// Work buffer k (0..3) of the set, grown to count sectors (at least 4096 bytes); kept for the
// set's next request. NULL, with the set's error record filled, when it cannot grow.
uint8_t* raid_scratch(raid_ctx* r, int k, int32_t count);

// Rebuilds entry e's blocks into dst from the XOR of every member but its own and skip (-1:
// none), reading through work buffer tmp.
int raid_rebuild_xor(raid_ctx* r, const raid_io& e, uint8_t* dst, int skip, int tmp);

// ---- GF(2^8) and XOR kernels (polynomial 0x11d, generator 2) ----

// Bit by bit.
uint8_t gf256_mul(uint8_t a, uint8_t b);
// 2^k.
uint8_t gf256_pow2(int k);
// dst ^= src over len bytes: word-wise, and the byte-wise reference.
void raid_xor(uint8_t* dst, const uint8_t* src, size_t len);
void raid_xor_bytes(uint8_t* dst, const uint8_t* src, size_t len);
// dst ^= g * src in GF(2^8): through the product table of g, and the bit-by-bit reference.
void raid_gf_mul_xor(uint8_t* dst, const uint8_t* src, uint8_t g, size_t len);
void raid_gf_mul_xor_bytes(uint8_t* dst, const uint8_t* src, uint8_t g, size_t len);
