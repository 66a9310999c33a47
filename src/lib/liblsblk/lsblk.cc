// The blacklist and the record of one device.
#include "liblsblk/lsblk.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_tbuf.h"
#include "libpal/string/str_vec.h"

namespace {

constexpr const char* kTag = "lsblk";

qv::mutex g_black_lock;
str_vector* g_blacklist GUARDED_BY(g_black_lock) = nullptr;

bool blacklisted(const char* path) {
  const qv::lock g(g_black_lock);
  if (g_blacklist == nullptr) return false;
  for (int64_t i = 0; i < g_blacklist->top; i++) {
    if (pl_glob_match(g_blacklist->items[i], path, 1, 0)) return true;
  }
  return false;
}

bool already_listed(const lsblk_state* st, const char* path) {
  const char* text = str_tbuf_get(st->text);
  if (text == nullptr) return false;
  const std::string needle = std::string("].name=[") + path + "]\n";
  return std::strstr(text, needle.c_str()) != nullptr;
}

}  // namespace

void lsblk_set_blacklist(const char* patterns) {
  const qv::lock g(g_black_lock);
  if (g_blacklist == nullptr) g_blacklist = str_vector_new(STR_VEC_F_OWN | STR_VEC_F_UNIQUE);
  if (g_blacklist == nullptr) return;
  str_vector_clear(g_blacklist);
  if (patterns == nullptr || patterns[0] == '\0') return;
  if (str_vector_split(patterns, "|", g_blacklist) != 0) str_vector_clear(g_blacklist);
}

void lsblk_free_blacklist() {
  const qv::lock g(g_black_lock);
  str_vector_free(g_blacklist);
  g_blacklist = nullptr;
}

int check_and_add(lsblk_state* st, const char* path) {
  if (st == nullptr || st->text == nullptr || path == nullptr) return 0;
  LOG_AT(LV_VERB, kTag, "open [%s]\n", path);
  if (blacklisted(path)) {
    LOG_AT(LV_VERB, kTag, "lsblk_filt_drop return!!\n");
    return 0;
  }
  if (already_listed(st, path)) return 0;
  // Another name of a block device already listed (a link under /dev/block, a mapper name)
  // is the same device: it is listed once, under its first name.
  struct stat sb {};
  const bool is_block = stat(path, &sb) == 0 && S_ISBLK(sb.st_mode);
  if (is_block && st->devices.count(sb.st_rdev) != 0) {
    LOG_AT(LV_VERB, kTag, "dev [%s] listed already\n", path);
    return 0;
  }
  os_file* f = os_file_open(path, OS_PF_RO | OS_PF_POPEN);
  if (f == nullptr) {
    LOG_AT(LV_VERB, kTag, "open %s error: %s\n", path, std::strerror(errno));
    return 0;
  }
  os_file_info info{};
  const bool ok = os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof info);
  (void)os_file_close(f);
  if (!ok) {
    LOG_AT(LV_VERB, kTag, "dev get_info failed\n");
    return 0;
  }
  LOG_AT(LV_VERB, kTag, "type=0x%x len=%lld ssize=%d\n", info.type,
         static_cast<long long>(info.size), static_cast<int>(info.sector_size));
  if (info.size == 0) {
    LOG_AT(LV_VERB, kTag, "dev len=0 return\n");
    return 0;
  }
  if (info.type == OS_FILE_TYPE_DIR) {
    LOG_AT(LV_VERB, kTag, "dev is dir return\n");
    return 0;
  }
  char mnt_dir[4096] = "";
  char mnt_type[256] = "";
  const bool mounted = os_dev_get_mount(path, "mnt_dir", mnt_dir, sizeof mnt_dir) == 0;
  if (mounted) (void)os_dev_get_mount(path, "mnt_type", mnt_type, sizeof mnt_type);
  long long free_bytes = -1;
  os_statvfs_info vfs{};
  if (mounted && os_statvfs(mnt_dir, &vfs) == 0) {
    free_bytes = static_cast<long long>(vfs.bfree * vfs.frsize);
  }
  str_tbuf* t = st->text;
  const int n = st->index;
  int rc = 0;
  rc |= str_tbuf_appendf(t, "dev[%d].name=[%s]\n", n, path) < 0;
  rc |= str_tbuf_appendf(t, "dev[%d].len=[%lld]\n", n, static_cast<long long>(info.size)) < 0;
  rc |= str_tbuf_appendf(t, "dev[%d].ssize=[%d]\n", n, static_cast<int>(info.sector_size)) < 0;
  if (free_bytes >= 0) rc |= str_tbuf_appendf(t, "dev[%d].free_bytes=[%lld]\n", n, free_bytes) < 0;
  if (mounted) {
    rc |= str_tbuf_appendf(t, "dev[%d].mnt_type=[%s]\n", n, mnt_type) < 0;
    rc |= str_tbuf_appendf(t, "dev[%d].mnt_dir=[%s]\n", n, mnt_dir) < 0;
  }
  if (info.model[0] != '\0') rc |= str_tbuf_appendf(t, "dev[%d].model=[%s]\n", n, info.model) < 0;
  if (rc != 0) return 0;
  st->index++;
  if (is_block) (void)pl_border_void([&] { st->devices.insert(sb.st_rdev); });
  LOG_AT(LV_VERB, kTag, "<==\n");
  return 1;
}
