// The open in named steps: the opener's path check, the URL's resolution and time-outs, the
// handle, the driver choice, the device's stack (bd_stack.cc, whose layers read their own URL
// options), the first position and the URL copy; and the close, which takes the stack down from
// the top.
#include <cstring>
#include <memory>
#include <new>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libblock/internal/bd_priv.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/os/os_flags.h"
#include "libpal/string/str_url.h"
#include "libpal/tframe/file_job.h"
#include "libqvcli/client.h"

namespace {

constexpr size_t kUrlSize = 8192;

// An 8192-byte URL buffer that is wiped when it goes: it may hold a cipher key.
struct url_buf {
  std::unique_ptr<char[]> p{new (std::nothrow) char[kUrlSize]};
  ~url_buf() {
    if (p) pl_wipe(p.get(), kUrlSize);
  }
  char* get() { return p.get(); }
};

void free_dev(bd_dev* dev) {
  dev->magic = 0;
  os_free(dev->url);
  delete dev;
}
using dev_owner = std::unique_ptr<bd_dev, void (*)(bd_dev*)>;

// 1. The opener's check of the path, with the open flags the path's own "flags" option will add
// (a URL must not turn a read-only open into a write). 0, or -1 with errp filled.
int check_path(const char* path, uint32_t flags, const bd_caller* caller, pl_errp* errp) {
  if (caller == nullptr || caller->path_check == nullptr) return 0;
  char fl[256];
  url_get_query_val(path, "flags", "", fl, sizeof(fl));
  const uint32_t want = fl[0] != '\0' ? flags | os_sflag2pf(fl) : flags;
  return caller->path_check(caller->check_user, path, want, 0, errp) != 0 ? -1 : 0;
}

// 2. The URL: a saved session's path resolved, the time-outs added where absent (from here on
// the URL has a query). 0, or -1 with errp filled.
int resolve(const char* path, char* url, pl_errp* errp) {
  if (qv_conf_resolve_url(path, url, errp) != 0) return -1;
  if (qv_conf_url_set_timeouts(url) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "url too long");
    return -1;
  }
  return 0;
}

// 3. The driver: the probe's choice for a URL or a path opened as a block device, else the
// default ("file"). It is chosen before the stack: its capabilities decide what the layers' options
// may ask of it.
const bd_drv* choose_driver(const char* url, uint32_t flags, bool* probed, pl_errp* errp) {
  *probed = !url_is_plain_path(url) || (flags & OS_PF_BDEV) != 0;
  const bd_drv* drv = *probed ? bd_drv_probe(url, flags) : bd_default_drv();
  if (drv == nullptr) ERRP_SET(errp, VERR_NOT_SUPPORTED, "no block driver accepts the path");
  return drv;
}

// 5. The URL copy shown for the device (bd_ioctl code 32): the caller's path text with its
// secrets masked. 0, or -1 with the device's record filled.
int keep_url(bd_dev* dev, const char* path) {
  url_buf shown;
  if (shown.get() != nullptr) url_safe_fmt(path, shown.get());
  dev->url = os_strdup(shown.get() != nullptr ? shown.get() : "");
  if (dev->url != nullptr) return 0;
  ERRP_SET(&dev->errp, VERR_NO_MEMORY, nullptr);
  return -1;
}

// Fails the open after the stack is built: closes the device and hands its error on.
bd_dev* fail_opened(bd_dev* dev, pl_errp* errp) {
  errp_set_from(errp, &dev->errp);
  (void)bd_close(dev);
  return nullptr;
}

}  // namespace

// The open in its steps: the path checked, the URL resolved, the handle made (its sector size as
// the URL asks), the driver chosen, the stack built from the bottom up (bd_stack.cc: each layer
// reads its own options), position 0 at the window's start, the URL copy kept.
bd_dev* bd_open2s(const char* path, uint32_t flags, const bd_caller* caller, pl_errp* errp) {
  if (path == nullptr) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "path is NULL");
    return nullptr;
  }
  if (check_path(path, flags, caller, errp) != 0) return nullptr;
  url_buf url;
  if (url.get() == nullptr) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  if (resolve(path, url.get(), errp) != 0) return nullptr;
  dev_owner dev(new (std::nothrow) bd_dev(), free_dev);
  if (!dev) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  char fl[256];
  url_get_query_val(url.get(), "flags", "", fl, sizeof(fl));
  if (fl[0] != '\0') flags |= os_sflag2pf(fl);
  bool probed = false;
  const bd_drv* drv = choose_driver(url.get(), flags, &probed, errp);
  if (drv == nullptr) return nullptr;
  // 4. The stack: the sector size the URL asks for (0: the driver's), then every level.
  dev->sector_size = url_get_query_int(url.get(), "sector_size", 0);
  dev->drv = drv;
  const bd_stack_plan plan{dev.get(), url.get(), drv, probed, flags, path, caller};
  if (bd_stack_open(plan, errp) != 0) return nullptr;
  bd_dev* d = dev.release();
  // Position 0 is the window's start (a positioned driver is moved there).
  if (bd_seek(d, 0) != 0 || keep_url(d, path) != 0) return fail_opened(d, errp);
  return d;
}

bd_dev* bd_open2(const char* path, uint32_t flags, pl_errp* errp) {
  return bd_open2s(path, flags, nullptr, errp);
}

bd_dev* bd_open2s_msg(const char* path, uint32_t flags, const bd_caller* caller, char* msg) {
  pl_errp e{};
  bd_dev* d = bd_open2s(path, flags, caller, &e);
  if (d == nullptr && msg != nullptr) {
    strncpy(msg, errp_get_msg(&e), 4095);
    msg[4095] = '\0';
  }
  return d;
}

bd_dev* bd_open_msg(const char* path, uint32_t flags, char* msg) {
  return bd_open2s_msg(path, flags, nullptr, msg);
}

int bd_close(bd_dev* dev) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  for (file_job& job : dev->jobs) file_job_close(&job);
  (void)pwritex_destroy(&dev->pwx);
  const int rc = bd_stack_close(dev);
  free_dev(dev);
  return rc;
}
