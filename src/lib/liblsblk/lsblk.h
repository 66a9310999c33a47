// The listing of the host's block devices: the text that answers the service's device-listing
// request. One block of key lines per device ("dev[N].name=[...]", ".len", ".ssize", and when
// known ".free_bytes", ".mnt_type", ".mnt_dir", ".model"), first the host's disks (from
// /proc/partitions, fixed device-name patterns and a walk of "/dev/block"), then the memory
// devices "/dev/ram" and "/dev/pmem", then every virtual device. Each candidate is opened read-only
// through the OS file layer and described by its os_file_info; a device is listed once, whatever
// the number of names that reach it. A blacklist of glob patterns (matched ignoring case) hides
// devices. Log tag "lsblk", level verb.
//
// Thread safety: listings may run on several threads at once; the blacklist is replaced under a
// lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>

struct str_tbuf;

// One listing in progress.
struct lsblk_state {
  int32_t index = 0;         // the next device's N
  str_tbuf* text = nullptr;  // the records so far
  std::set<dev_t> devices;   // block devices listed so far (by device number)
};

// The listing text (free with os_free), or NULL when the text buffer cannot be allocated or
// nothing was listed.
char* lsblk_list_all();
// Replaces the blacklist by the "|"-separated patterns (an empty item stays and matches only an
// empty name). NULL or "" empties it.
void lsblk_set_blacklist(const char* patterns);
// Frees the blacklist.
void lsblk_free_blacklist();

// Offers one path: 1 when its record was added, 0 when it was dropped (blacklisted, already
// listed, cannot be opened or described, size 0, a directory).
int check_and_add(lsblk_state* st, const char* path);
// The host's candidates in their order: /proc/partitions, the fixed patterns, then the walk of
// block_dir ("/dev/block" in a real listing).
void linux_lsblk(lsblk_state* st, const char* block_dir);
// The walk of one directory: entries offered in directory order, subdirectories walked, symbolic
// links and anything else that is not a directory offered as they are (the names of the
// process's standard streams, random source and similar are skipped). 0, or -1 when the
// directory cannot be opened.
int hd_enmu_dir(lsblk_state* st, const char* dir);
