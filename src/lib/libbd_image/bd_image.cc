// The image drivers' shared steps (the opener kept per device, file URLs and extensions) and
// their registration.
#include "libbd_image/bd_image.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "libbd_image/internal/bd_image_priv.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_url.h"

void bd_image_opener_set(bd_image_opener* o, const bd_open_arg* arg) {
  *o = bd_image_opener{};
  if (arg != nullptr && arg->caller != nullptr) {
    o->caller = *arg->caller;
    o->has_caller = true;
  }
}

mem_account* bd_image_mem(const bd_image_opener* o) {
  if (o != nullptr && o->has_caller && o->caller.mem != nullptr) return o->caller.mem;
  return mem_ledger_account(mem_ledger_caches(), nullptr);
}

os_file* bd_image_file_open(void* user, const char* path, uint32_t flags, pl_errp* errp) {
  const auto* o = static_cast<const bd_image_opener*>(user);
  if (o != nullptr && o->has_caller) {
    const bd_caller& c = o->caller;
    if (c.open_file != nullptr) return c.open_file(c.check_user, path, flags, errp);
    if (c.path_check != nullptr && c.path_check(c.check_user, path, flags, 1, errp) != 0) {
      errno = EACCES;
      return nullptr;
    }
  }
  os_file* f = os_file_open(path, flags);
  if (f == nullptr) {
    const int eno = errno;
    ERRP_SET(errp, os_verr_get(eno), "%s", os_errno_msg(eno));
    errno = eno;
  }
  return f;
}

bool bd_image_url_path(const char* url, char* out, pl_errp* errp) {
  if (url_get_type(url) != URL_TYPE_FILE || url_get_path(url, out, URL_BUF_SIZE) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "no file path in the url");
    return false;
  }
  (void)path_clean(out);
  return true;
}

bool bd_image_has_ext(const char* url, const char* ext) {
  if (url == nullptr || url_get_type(url) != URL_TYPE_FILE) return false;
  std::unique_ptr<char[]> path(new (std::nothrow) char[URL_BUF_SIZE]);
  if (!path || url_get_path(url, path.get(), URL_BUF_SIZE) != 0) return false;
  const size_t n = std::strlen(path.get());
  const size_t e = std::strlen(ext);
  return n >= e && strcasecmp(path.get() + n - e, ext) == 0;
}

int bd_image_init(pl_errp* errp) {
  static bool done = false;
  if (done) return 0;
  (void)libblock_init();
  done = true;
  for (const bd_drv* d : {&bd_qvz_drv, &bd_vdi_drv, &bd_vmdk2_drv}) {
    if (bd_drv_register(d, errp) != 0) return -1;
  }
  return 0;
}
