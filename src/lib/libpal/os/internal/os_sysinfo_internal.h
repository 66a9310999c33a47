// Shared by the device, file-system and host facts: the mount-table walk, the roots of the kernel's
// text trees (replaceable by tests with fixture directories) and the volume-label matcher.
#pragma once

#include <mntent.h>
#include <paths.h>

#include <cstddef>
#include <cstdio>

#include "liblog/liblog.h"

#include "libpal/os/os_sysinfo.h"

// "/sys", or the fixture root a test set.
const char* os_sysinfo_sys_root();

// Calls f(entry) for each entry of the mount table ("/etc/mtab", else "/proc/mounts") until f
// returns false. false when neither table opens ("setmntent failed" logged at error level).
template <class F>
bool os_mount_table_each(F f) {
  FILE* t = setmntent("/etc/mtab", "re");
  if (t == nullptr) t = setmntent(os_sysinfo_proc_path("/proc/mounts"), "re");
  if (t == nullptr) {
    LOGE("pal", "setmntent failed\n");
    return false;
  }
  mntent e{};
  char buf[8192];
  while (getmntent_r(t, &e, buf, sizeof(buf)) != nullptr) {
    if (!f(static_cast<const mntent&>(e))) break;
  }
  endmntent(t);
  return true;
}

// The label of device dev in "blkid -s LABEL" output: the line whose device field (before the
// first ":") names dev, directly or through the same "/dev" node after links are resolved; the
// text after the first "=" with quotes stripped at both ends, into out (lenient copy). True
// when a line matched.
bool os_fs_label_from_blkid(const char* text, const char* dev, char* out, size_t size);
