// The volume hook of the stream layer: a volume driver mounts archives (".zip", ".7z") so that a
// path through an archive, or a name "N:rest" on mounted volume N, opens inside it. This system
// installs no volume driver: volume-index names fail and archive paths open as plain paths.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/env/pl_owner.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"
#include "libpal/vfile/internal/qvfile_internal.h"

namespace {

const qvfile_drv* g_vfs_drv = nullptr;
qv::mutex g_vfs_mu;
// Mounted volumes by index; never destroyed (streams may hold table volumes until the very end).
std::vector<void*>* g_vfs_mount_array GUARDED_BY(g_vfs_mu) = nullptr;

// Creates the table on first mount (may throw std::bad_alloc: the caller catches).
std::vector<void*>& mounts() REQUIRES(g_vfs_mu) {
  if (g_vfs_mount_array == nullptr) {
    g_vfs_mount_array = new std::vector<void*>();
    g_vfs_mount_array->reserve(8);
  }
  return *g_vfs_mount_array;
}

constexpr const char* kArchiveExts[] = {".zip", ".7z"};
constexpr const char* kArchiveExtList = ".zip;.7z";

}  // namespace

void qvfile_vfs_set_drv(const qvfile_drv* drv) {
  PL_ASSERT("pal", drv != NULL);
  PL_ASSERT("pal", drv->mount != NULL);
  PL_ASSERT("pal", drv->umount != NULL);
  g_vfs_drv = drv;
}

int qvfile_vfs_open(const char* name, uint32_t pf_flags, const qvfile_drv** drv, void** vol,
                    void** handle) {
  *handle = nullptr;
  if (path_has_vol_idx(name)) {
    const int idx = name[0] - '0';
    void* v = nullptr;
    {
      const qv::lock lk(g_vfs_mu);
      const int count =
          g_vfs_mount_array != nullptr ? static_cast<int>(g_vfs_mount_array->size()) : 0;
      if (idx >= count) {
        LOGE("pal", "vol_idx=%d > max_vol_count=%d", idx, count);
        errno = ENOENT;
        return -1;
      }
      v = (*g_vfs_mount_array)[static_cast<size_t>(idx)];
    }
    if (v == nullptr || g_vfs_drv == nullptr || g_vfs_drv->open == nullptr) {
      errno = ENOENT;
      return -1;
    }
    void* h = g_vfs_drv->open(v, name + 2, pf_flags);
    if (h == nullptr) return -1;
    *drv = g_vfs_drv;
    *vol = v;
    *handle = h;
    return 1;
  }
  if (url_get_type(name) != URL_TYPE_FILE) {
    if ((*drv)->open == nullptr) {
      errno = ENOSYS;
      return -1;
    }
    *handle = (*drv)->open((*drv)->user, name, pf_flags);
    return *handle != nullptr ? 1 : -1;
  }
  const qvfile_drv* vd = g_vfs_drv;
  if (vd == nullptr) return 0;
  for (const char* ext : kArchiveExts) {
    const size_t elen = strlen(ext);
    for (const char* p = str_istr(name, ext); p != nullptr; p = str_istr(p + 1, ext)) {
      const char sep = p[elen];
      if (sep != '/' && sep != '\\') continue;
      const size_t alen = static_cast<size_t>(p - name) + elen;
      char archive[4096];
      if (alen >= sizeof archive) {
        errno = ENAMETOOLONG;
        return -1;
      }
      memcpy(archive, name, alen);
      archive[alen] = '\0';
      pl_errp errp;
      errp_clear(&errp);
      void* v = vd->mount(archive, kArchiveExtList, &errp);
      if (v == nullptr) return -1;
      void* h = vd->open != nullptr ? vd->open(v, p + elen + 1, pf_flags) : nullptr;
      if (h == nullptr) {
        const qv::errno_saver keep;
        vd->umount(v);
        return -1;
      }
      *drv = vd;
      *vol = v;
      *handle = h;
      return 1;
    }
  }
  return 0;
}

int qvfile_vfs_mount(const char* path, char* out, const char* opts) {
  const qvfile_drv* vd = g_vfs_drv;
  if (path == nullptr || out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  out[0] = '\0';
  pl_errp errp;
  errp_clear(&errp);
  void* v = vd != nullptr ? vd->mount(path, opts, &errp) : nullptr;
  if (v == nullptr) {
    if (vd == nullptr) ERRP_SET(&errp, VERR_NOT_SUPPORTED, "no volume driver");
    LOGE("pal", "mount [%s] error: %s", path, errp_get_msg(&errp));
    return -1;
  }
  const size_t idx = pl_border(SIZE_MAX, [&] {
    const qv::lock lk(g_vfs_mu);
    mounts().push_back(v);
    return mounts().size() - 1;
  });
  if (idx == SIZE_MAX) {
    vd->umount(v);
    LOGE("pal", "mount [%s] error: %s", path, "Memory allocation failed.");
    return -1;
  }
  snprintf(out, 4096, "%d", static_cast<int>(idx));
  return 0;
}

int qvfile_vfs_umount(const char* index) {
  if (index == nullptr) return -1;
  char* end = nullptr;
  errno = 0;
  const long idx = strtol(index, &end, 10);
  if (end == index || errno != 0 || idx < 0) return -1;
  void* v;
  {
    const qv::lock lk(g_vfs_mu);
    if (g_vfs_mount_array == nullptr) return -1;
    auto& m = *g_vfs_mount_array;
    if (static_cast<unsigned long>(idx) >= m.size()) return -1;
    v = m[static_cast<size_t>(idx)];
    m.erase(m.begin() + idx);
  }
  if (v != nullptr && g_vfs_drv != nullptr) g_vfs_drv->umount(v);
  return 0;
}

void qvfile_vfs_umount_all() {
  // One volume at a time: no lock is held while the driver unmounts.
  for (;;) {
    void* v = nullptr;
    {
      const qv::lock lk(g_vfs_mu);
      if (g_vfs_mount_array == nullptr) return;
      for (void*& slot : *g_vfs_mount_array) {
        if (slot != nullptr) {
          v = slot;
          slot = nullptr;
          break;
        }
      }
    }
    if (v == nullptr) return;
    if (g_vfs_drv != nullptr) g_vfs_drv->umount(v);
  }
}
