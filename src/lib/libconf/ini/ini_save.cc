// Saving an ini object: the target is never written in place. The new content goes into a new
// file beside it (created exclusively with mode 0600, so nobody else can open it meanwhile), which
// takes the target's mode and owner before any byte is written, is synced, and then replaces the
// target by rename; the directory is synced so the rename survives a crash. Every failure removes
// the new file and leaves the target as it was.
#include <sys/stat.h>

#include <cstring>

#include "libconf/ini/ini_conf.h"
#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/os/os_fs.h"

namespace {

constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};

void sync_dir(const char* path) {
  // The rename itself has happened; a directory that cannot be synced only weakens durability,
  // so nothing here fails the save.
  char dir[4096];
  if (os_fsync_dir_of(path, dir, sizeof(dir)) != 0) {
    LOG_AT(LV_WARN | LOG_F_ERRNO, "conf", "fsync dir [%s] err: ", dir);
  }
}

int save_imp(const ini_conf* c, const char* text, size_t len) {
  struct stat target {};
  const bool exists = stat(c->path, &target) == 0;
  const os_save_piece pieces[] = {{kBom, sizeof(kBom)}, {text, len}};
  os_save_fail fail;
  if (os_file_save_safe(c->path, pieces, 2, exists ? &target : nullptr, &fail) != 0) {
    switch (fail.step) {
      case OS_SAVE_CREATE:
        LOG_AT(LV_ERR | LOG_F_ERRNO, "conf", "fopen [%s] err: ", fail.tmp);
        break;
      case OS_SAVE_ACCESS:
        LOG_AT(LV_ERR | LOG_F_ERRNO, "conf", "chown/chmod [%s] err: ", fail.tmp);
        break;
      case OS_SAVE_WRITE:
        LOG_AT(LV_ERR | LOG_F_ERRNO, "conf", "write [%s] err: ", fail.tmp);
        break;
      case OS_SAVE_CLOSE:
        LOG_AT(LV_ERR | LOG_F_ERRNO, "conf", "close [%s] err: ", fail.tmp);
        break;
      case OS_SAVE_OK:
      case OS_SAVE_RENAME:
        LOG_AT(LV_ERR | LOG_F_ERRNO, "conf", "rename [%s] to [%s] err: ", fail.tmp, c->path);
        break;
    }
    return -1;
  }
  sync_dir(c->path);
  return 0;
}

}  // namespace

int ini_conf_save(void* obj) {
  const auto* c = static_cast<const ini_conf*>(obj);
  if (c == nullptr || c->path == nullptr) return -1;
  char* text = iniparser_dump_text(c->dict);
  if (text == nullptr && c->dict->count > 0) return -1;  // no memory for the text
  const int rc = pl_border(-1, [&] {
    return save_imp(c, text != nullptr ? text : "", text != nullptr ? strlen(text) : 0);
  });
  os_free(text);
  return rc;
}
