// The image drivers of the block layer: "qvz" (compressed images) and "vdi" (VDI, read-only) call
// their format's operations directly; "vmdk2" (streamOptimized VMDK streams, writable opens only)
// runs its operation table through the in-process adapter. Every file a driver opens on a
// caller's behalf (the image, the qvz side index) goes through the caller's confined open when
// the opener gives one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libblock/bd_drv.h"

// The opener's record, copied at open (the record handed to a driver's open does not outlive it):
// what the adapter keeps for the device's lifetime and hands a table's open as its argument.
struct bd_image_opener {
  bd_caller caller;
  bool has_caller;
};

// The account that what a device holds in memory on the opener's behalf is charged to (the caches'
// ledger, libpal/memory/mem_budget.h): the opener's (bd_caller.mem), else the process's own.
mem_account* bd_image_mem(const bd_image_opener* o);

// Opens one of an image's files on the opener's behalf: the opener's confined open when it has
// one, else its path check (as a nested path) and the OS layer. user is a bd_image_opener (NULL:
// the system's own open). The file, or NULL with errp filled and errno set.
os_file* bd_image_file_open(void* user, const char* path, uint32_t flags, pl_errp* errp);

// The operation table of a built-in driver that runs through the adapter (kind 1). Entries may be
// empty where the driver has nothing to give (info, size kind, sync).
struct bd_plug_ops {
  uint32_t kind;  // 1: tells a table from a loaded plug-in (kind 0)
  const bd_drv* drv;
  // The back end's handle, or NULL with errp filled. arg is the adapter's bd_image_opener, which
  // lives as long as the device.
  void* (*open)(const char* url, uint32_t flags, void* arg, pl_errp* errp, const char* path);
  int (*close)(void* h);
  void (*info)(void* h, char* buf, size_t size);
  int64_t (*size)(void* h);
  int (*sector_size)(void* h);
  int (*size_kind)(void* h);
  int64_t (*pread)(void* h, void* buf, size_t len, int64_t off);
  int64_t (*pwrite)(void* h, const void* buf, size_t len, int64_t off);
  int (*sync)(void* h);
};

// The adapter's driver slots over an operation table (the driver record's user data).
void* comm_plugin_open(const char* url, bd_open_arg* arg);
int comm_plugin_close(void* priv);
int64_t comm_plugin_read(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len);
int64_t comm_plugin_write(bd_dev* dev, void* priv, int64_t off, const void* buf, size_t len);
int64_t comm_plugin_size(bd_dev* dev, void* priv);
int64_t comm_plugin_ioctl(bd_dev* dev, void* priv, int code, void* buf, size_t len);

// A driver record whose device slots are the adapter's, over the operation table ops (which
// names the record back in its drv field).
constexpr bd_drv bd_adapter_drv(uint32_t type, const char* name, const bd_plug_ops* ops,
                                int (*probe)(const char* url, uint32_t flags, void* user)) {
  return bd_drv{
      .rec_size = sizeof(bd_drv),
      .version = BD_DRV_VERSION,
      .type = type,
      .user = const_cast<bd_plug_ops*>(ops),
      .name = name,
      .exts = nullptr,
      .flag = 0,
      .layer = 0,
      .caps = 0,
      .probe = probe,
      .open = comm_plugin_open,
      .close = comm_plugin_close,
      .read = comm_plugin_read,
      .bdrv_readz = nullptr,
      .write = comm_plugin_write,
      .bdrv_writez = nullptr,
      .size = comm_plugin_size,
      .ioctl = comm_plugin_ioctl,
      .exit = nullptr,
  };
}

extern const bd_drv bd_qvz_drv;
extern const bd_drv bd_vdi_drv;
extern const bd_drv bd_vmdk2_drv;

// libblock_init, then the three image drivers into their rows of the probe order. 0, or -1 with
// errp filled when a record is refused. Once per process, before the first open.
[[nodiscard]] int bd_image_init(pl_errp* errp);
