// The process's record of each set and the marking and claim of failed members (raid_fail.cc),
// for the files above it: the failing with the record in md superblocks (raid_fail_record.cc,
// mdadm_record.cc) and the set's open.
#pragma once

#include <cstdint>

#include "libraid/raid.h"

// Joins the handle to the process's record of its set, made when it is the first handle of that
// set (raid_fail.cc says what one set is: its storages, and for md sets its UUID): r->set_rec,
// until raid_set_leave. Called once the members are open and, for md sets, probed. false, with
// r->set_rec unset and the reason in r->errp, when there is no memory for a new record, or when
// the handle could be of either of two sets (copies of each other) and shares no storage with
// either.
[[nodiscard]] bool raid_set_join(raid_ctx* r);
// The handle leaves its set's record (r->set_rec unset); the record goes with its last handle
// when it knows nothing (no member failed, no role recorded out). Nothing for a handle that did
// not join.
void raid_set_leave(raid_ctx* r);

// What a handle sees of its set's record, and what it enters there, while it holds the set's
// turn (raid_set_locked): no other handle decides from the record meanwhile. Each call takes the
// record's lock for itself alone.
class raid_set_view {
 public:
  raid_set_view(raid_set_rec& t, const raid_ctx* r) : t_(&t), r_(r) {}
  // Whether the process failed the member in slot (by its storage), or the set's superblocks
  // record its role out at an events count above the member's.
  bool out(int slot) const;
  // Enters a record made in the set's superblocks (or found there already): the failed members
  // in slots[0..nslots) as recorded, and roles[0..nroles) as recorded out at events (a member of
  // one of them below it is failed for every handle of the set).
  void recorded(const int* slots, int nslots, const int* roles, int nroles, uint64_t events);

 private:
  raid_set_rec* t_;
  const raid_ctx* r_;
};

int raid_set_locked_fn(raid_ctx* r, int (*fn)(raid_set_view&, void*), void* arg);

// Runs f(view) holding the set's turn, once any record of the set under way is done: f's
// answer. The one way a handle decides from the record and changes it together across I/O (the
// record in md superblocks): other handles of the set that decide wait for its outcome, while
// those that only read the record, and every other set, go on.
template <class F>
int raid_set_locked(raid_ctx* r, F f) {
  return raid_set_locked_fn(
      r, [](raid_set_view& v, void* arg) { return (*static_cast<F*>(arg))(v); }, &f);
}

// Whether the set still reads every block with the roles in gone[0..ndisks) failed: level 1
// while one member remains, level 10 while each mirror pair keeps one, levels 4, 5 and 6 without
// one member; no other level.
bool raid_can_spare(const raid_ctx* r, const bool* gone);

// The one place that fails the member in slot in this set: closes it when open and fails every
// role it serves (at the open also the role an md member claimed that the superblocks left
// without a member); spared: the roles do not stop the writes of a parity set (the process
// failed the member for every handle, and the parity stays right without it). A writable md set
// of a level with copies or parity then owes the record of what it no longer writes before its
// next write (raid_ctx::record_due).
void raid_fail_slot(raid_ctx* r, int slot, bool spared);

// Claims the members serving roles[0..n) as failed for every handle after they failed a write or
// a flush (why), in one hold of the set's record once no record of the set is under way: what
// others failed (the members other handles failed are failed here too, either way), then the
// decision whether the set spares them all with their entry in the record. true when they are
// failed (logged at error level), false when the set cannot spare them (none of them is failed).
bool raid_fail_claim(raid_ctx* r, const int* roles, int n, const char* why);
