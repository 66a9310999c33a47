// Saving an ini object: the target is never written in place. The new content goes into a new
// file beside it (created exclusively with mode 0600, so nobody else can open it meanwhile), which
// takes the target's mode and owner before any byte is written, is synced, and then replaces the
// target by rename; the directory is synced so the rename survives a crash. Every failure removes
// the new file and leaves the target as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "libconf/ini/ini_conf.h"
#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/os_fs.h"
#include "libpal/utils/random.h"

namespace {

constexpr int kTempTries = 256;
constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};

bool write_all(int fd, const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (len > 0) {
    const ssize_t n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Creates "<path>_<17 letters and digits>" exclusively with mode 0600; the name goes to tmp.
int create_temp(const char* path, std::string& tmp) {
  for (int i = 0; i < kTempTries; ++i) {
    char rnd[18];
    random_str_alnum(rnd, sizeof(rnd));
    tmp = std::string(path) + "_" + rnd;
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Gives the new file the target's owner, then its permission bits (the owner change may clear
// set-id bits, so the mode comes second).
bool copy_access(int fd, const struct stat& target) {
  struct stat own {};
  if (fstat(fd, &own) != 0) return false;
  if ((own.st_uid != target.st_uid || own.st_gid != target.st_gid) &&
      fchown(fd, target.st_uid, target.st_gid) != 0) {
    return false;
  }
  return fchmod(fd, target.st_mode & 07777) == 0;
}

void sync_dir(const char* path) {
  // The rename itself has happened; a directory that cannot be synced (not even named, for want of
  // memory) only weakens durability, so nothing here fails the save.
  const char* const fn = __func__;
  (void)pl_border_void([path, fn] {
    const char* slash = strrchr(path, '/');
    const std::string dir = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
    qv::unique_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || fsync(fd.get()) != 0) {
      LOG_AT_FN(fn, LV_WARN | LOG_F_ERRNO, "conf", "fsync dir [%s] err: ", dir.c_str());
    }
  });
}

int save_imp(const ini_conf* c, const char* text, size_t len) {
  struct stat target {};
  const bool exists = stat(c->path, &target) == 0;
  std::string tmp;
  qv::unique_fd fd(create_temp(c->path, tmp));
  if (!fd) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "conf", "fopen [%s] err: ", tmp.c_str());
    return -1;
  }
  bool ok = true;
  if (exists && !copy_access(fd.get(), target)) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "conf", "chown/chmod [%s] err: ", tmp.c_str());
    ok = false;
  }
  if (ok && (!write_all(fd.get(), kBom, sizeof(kBom)) || !write_all(fd.get(), text, len) ||
             fsync(fd.get()) != 0)) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "conf", "write [%s] err: ", tmp.c_str());
    ok = false;
  }
  if (fd.close() != 0 && ok) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "conf", "close [%s] err: ", tmp.c_str());
    ok = false;
  }
  if (!ok) {
    os_remove(tmp.c_str());
    return -1;
  }
  const int rc = os_rename(tmp.c_str(), c->path);
  if (rc != 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "conf", "rename [%s] to [%s] err: ", tmp.c_str(), c->path);
    os_remove(tmp.c_str());
    return rc;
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
