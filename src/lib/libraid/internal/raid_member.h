// What the files of the set share about its members (raid_member.cc, the module's lowest file).
#pragma once

#include "libraid/raid.h"

// A member's path as logs show it ("" for a set whose shown paths are not filled).
const char* raid_shown_path(const raid_ctx* r, int slot);

// What the member in slot (open) stands on, which orders the set's writes with other handles':
// its operations' answer, else its path as the block layer names a file it cannot stat.
void raid_member_ident(raid_ctx* r, int slot, const char* path);

// A member that the set reaches through this very process's own server (a remote disk served
// here): a write holds the member's bytes in the order and then waits for that server, whose
// thread would wait for the same bytes. Such a set is refused when opened for writing: 0, or -1
// with the record filled. A read-only set holds nothing and is served.
[[nodiscard]] int raid_refuse_served_here(raid_ctx* r);
