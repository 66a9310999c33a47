// Image projects: a project file (ini text, normally "*.qvi") turns base devices into one virtual
// device: a write cache over a read-only base ("cache_wfile", fcache.h), or a RAID set
// ("raid_raw", "raid_mdadm"). The block driver "qvi" (type 7, the layer's preferred driver)
// reaches a project through its operation table and the in-process adapter; the "wcache" option
// of any device URL is the cache layer, stacked by the block layer over the URL's own driver.
// bd_qvi_init registers both.
//
// Every name a project holds (the base, the cache, RAID members) and the project file itself are
// opened on the caller's behalf: through the caller's path check (read for what is opened, write
// for what is created) and its confined open, and for a caller with path rules (one that brings
// a confined open) only beneath the project file's own directory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libbd_image/bd_image.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"

// One back-end kind ("cache_wfile" or "raid"): a static table.
struct qvi_backend {
  const char* name;
  int (*close)(void* h);
  void (*info)(void* h, char* buf, size_t size);  // may be empty
  int64_t (*size)(void* h);
  int (*sector_size)(void* h);
  int64_t (*pread)(void* h, void* buf, size_t len, int64_t off);
  int64_t (*pwrite)(void* h, const void* buf, size_t len, int64_t off);
  int (*sync)(void* h);
};

struct qvi_handle {
  const qvi_backend* be;
  void* h;
};

// url: the device URL (its path names the project file); arg: the adapter's bd_image_opener
// (NULL: the system's own open); path: the caller's unresolved path text. The handle, or NULL
// with errp filled.
qvi_handle* qvi_open(const char* url, uint32_t flags, void* arg, pl_errp* errp, const char* path);
int qvi_close(void* h);
// Empties buf, then fills it from the back end's info slot when it has one.
void qvi_info(void* h, char* buf, size_t size);
int64_t qvi_size(void* h);
int qvi_sector_size(void* h);
int64_t qvi_pread(void* h, void* buf, size_t len, int64_t off);
int64_t qvi_pwrite(void* h, const void* buf, size_t len, int64_t off);
int qvi_sync(void* h);

// Writes the project text of a write cache: "[base]\ntype=cache_wfile\n\n[cache_wfile]\n
// raw_file=%s\ncache_file=%s\n", each value quoted for the ini form where needed, cache_file
// reduced to its name when it lies beside the project. Parent directories are made, the file is
// replaced. A value holding CR or LF is refused (it would add keys to the project). 0 or -1.
int qvi_create_wcache_proj(const char* proj_path, const char* raw_file, const char* cache_path);

extern const bd_drv bd_qvi_drv;
// The write-cache layer ("qvi", type 7): the device's own record over a "wcache" URL's driver.
extern const bd_drv bd_qvi_cache_layer;

// bd_image_init, then the "qvi" driver into its row and the cache layer into the block layer's
// seam. 0, or -1 with errp filled. Once per process, before the first open.
[[nodiscard]] int bd_qvi_init(pl_errp* errp);
