// Virtual devices: named test disks that the service offers like host disks. "zero" reads as
// zeros, "random" as random bytes, "file" is a view of a real file with its own sector size and
// model text (reads optionally slowed down), "bad_zero" reads as zeros except for bad sector
// ranges, which fail with EIO. Writes to zero, random and bad_zero devices are accepted and
// dropped. The devices are described in a JSON file (doc/formats/vdev.md), loaded once by
// vdev_init, and reached through the OS file layer: the probe hook "vdev" makes os_file_open of a
// device's name return a handle driven by the device's kind. Log tag "vdev".
//
// Thread safety: the map is filled before the probe is registered and only read afterwards;
// vdev_init and vdev_exit run at start-up and shut-down, vdev_exit after every device handle is
// closed. A handle is used by one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "libpal/os/os_file.h"

// A run of bad sectors of a bad_zero device.
struct vdev_range {
  int64_t first;  // first sector
  int32_t count;  // sectors
};

struct vdev_device {
  uint32_t sector_bytes = 512;  // 512, 1024, 2048 or 4096
  int64_t size = 0;             // bytes
  const os_file_ops* ops = nullptr;
  char info[128] = {};  // model text
  std::vector<vdev_range> ranges;  // bad_zero: the bad sectors
  int32_t delay_max = 0;           // file: the read delay's maximum in seconds ...
  bool has_delay = false;          // ... when "args" was given
};

// The four kind tables, searched by exact name in this order.
extern const os_file_ops vdev_file_ops;      // "file"
extern const os_file_ops vdev_zero_ops;      // "zero"
extern const os_file_ops vdev_random_ops;    // "random"
extern const os_file_ops vdev_bad_zero_ops;  // "bad_zero"

// Logs the path, sets up an empty map, loads the description file and registers the probe hook
// (once per process). 0. A file that cannot be read, is not a regular file or is not JSON loads
// nothing (logged). Calling it again replaces the devices (vdev_exit first).
int vdev_init(const char* path);
// Frees every device and the map; logs "==>\n". Devices are no longer found afterwards.
void vdev_exit();
// The device of the name (copied and cleaned first), or NULL.
vdev_device* vdev_lookup(const char* name);
// The name of the device at that position of the map (sorted by name), NULL past the end; the
// text stays valid until vdev_exit.
const char* vdev_get_name(int index);
// The probe hook's function: the kind table of a virtual device's name, else NULL.
const os_file_ops* vdev_probe(const char* name);
