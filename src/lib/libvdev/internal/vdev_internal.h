// What the kinds of virtual devices share with the loader.
#pragma once

#include "libvdev/vdev.h"

inline constexpr const char* VDEV_TAG = "vdev";

// The open-handle record of zero, random and bad_zero devices.
struct vdev_mem_handle {
  vdev_device* dev;
  int64_t pos;  // bad_zero only
};

// The os_file_info of a device (type 5, size, offset, sector size, model text) into buf.
bool vdev_fill_info(const vdev_device* dev, int64_t offset, void* buf, size_t len);
// A new handle record for the device of the name, as the driver word; 0 (errno ENOENT) when the
// name is no device.
uint64_t vdev_mem_open(const char* name);
bool vdev_mem_close(uint64_t h);
