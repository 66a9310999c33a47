// Disk plug-ins: shared libraries exporting the qv_disk_plug_* entry points (qv_disk_plug.h),
// loaded at run time and served through the plug-in side of the adapter as block drivers of
// type 12. Loading runs the library's code: only paths an operator configured are loaded
// (bd_load_conf_plugins), never a path a client names. A plug-in lives until libblock_exit; its
// library stays mapped until the process ends.
#pragma once

#include <cstdint>

#include "libbd_plug/qv_disk_plug.h"
#include "libblock/bd_drv.h"

// One loaded plug-in.
struct bd_plugin {
  uint32_t kind;  // 0: a loaded plug-in (an operation table of the adapter has 1)
  char* path;
  const char* name;
  uint32_t announced;  // 0 until the first accepted probe
  const char* (*name_fn)();
  const char* (*version)();
  const char* (*support_exts)();
  uint32_t (*support_open)();
  int (*init)(const bd_plug_host*);
  int (*probe)(const char*, uint32_t);
  void* (*open)(const char*, uint32_t, char*);
  int (*close)(void*);
  int (*last_errno)(void*);
  int64_t (*fsize)(void*);
  int (*sector_size)(void*);
  int (*is_fixed_size)(void*);
  int64_t (*pread)(void*, void*, size_t, int64_t);
  int64_t (*pwrite)(void*, const void*, size_t, int64_t);
  int (*sync)(void*);
  bd_drv drv;  // the driver record handed to the registry
};

// Loads the library at path and fills its plug-in record and driver record. NULL when the
// library does not open or lacks a required entry point (logged at dbg).
bd_plugin* libplugin_init(const char* path);
void bd_plugin_free(bd_plugin* p);
// The driver slot of a plug-in's probe: 0 when it accepts the URL; the first accepted probe of
// each plug-in logs "use plugin [%s] [%s]\n".
int bdrv_plugin_probe(const char* url, uint32_t flags, void* plugin);
// The host's log function handed to plug-ins.
int bd_plugin_log(int flags, const char* tag, const char* file, int line, const char* func,
                  const char* fmt, ...) __attribute__((format(printf, 6, 7)));
// Loads the plug-ins the configuration file lists in section "bd_plugins_load" (keys "0", "1",
// ...) and registers each that loads with the block layer, after libblock_init and before the
// first open. 0, or -1 when the file does not load.
int bd_load_conf_plugins(const char* conf_path);
