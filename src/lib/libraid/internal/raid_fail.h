// The marking and the claim of failed members (raid_fail.cc), for the files above it: the failing
// with the record in md superblocks (raid_fail_record.cc) and the set's open.
#pragma once

#include "libraid/raid.h"

// The one place that fails the member in slot in this set: closes it when open and fails every
// role it serves (at the open also the role an md member claimed that the superblocks left
// without a member); spared: the roles do not stop the writes of a parity set (the process
// failed the member for every handle, and the parity stays right without it).
void raid_fail_slot(raid_ctx* r, int slot, bool spared);

// Claims the members serving roles[0..n) as failed for every handle after they failed a write or
// a flush (why), in one hold of the process's table: what others failed (the members other
// handles failed are failed here too, either way), then the decision whether the set spares them
// all with their entry in the table. true when they are failed (logged at error level), false
// when the set cannot spare them (none of them is failed).
bool raid_fail_claim(raid_ctx* r, const int* roles, int n, const char* why);
