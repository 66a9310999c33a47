// The listing's order: the host's candidates (/proc/partitions, the fixed device-name patterns of
// the disk drivers, and the walk of "/dev/block"), the memory devices, then the virtual devices.
#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "liblsblk/lsblk.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_util.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_tbuf.h"
#include "libvdev/vdev.h"

namespace {

constexpr const char* kTag = "lsblk";

void offer_fmt(lsblk_state* st, const char* fmt, unsigned v) __attribute__((format(printf, 2, 0)));
void offer_fmt(lsblk_state* st, const char* fmt, unsigned v) {
  char path[64];
  std::snprintf(path, sizeof path, fmt, v);
  (void)check_and_add(st, path);
}

// "<prefix><c><suffix>" for c from first to last.
void offer_letters(lsblk_state* st, const std::string& prefix, char first, char last) {
  for (char c = first; c <= last; c++) (void)check_and_add(st, (prefix + c).c_str());
}

void offer_partitions(lsblk_state* st) {
  char* text = os_cat("/proc/partitions");
  if (text == nullptr) return;
  for (char* line = text; line != nullptr && *line != '\0';) {
    char* next = std::strchr(line, '\n');
    if (next != nullptr) *next++ = '\0';
    unsigned major = 0, minor = 0, blocks = 0;
    char name[256];
    if (std::sscanf(line, " %u %u %u %255[^\n ]", &major, &minor, &blocks, name) == 4) {
      (void)check_and_add(st, (std::string("/dev/") + name).c_str());
    }
    line = next;
  }
  os_free(text);
}

void offer_glob(lsblk_state* st, const char* pattern) {
  glob_t g{};
  if (glob(pattern, 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++) (void)check_and_add(st, g.gl_pathv[i]);
  }
  globfree(&g);
}

}  // namespace

int hd_enmu_dir(lsblk_state* st, const char* dir) {
  LOG_AT(LV_VERB, kTag, "[%s] ==>", dir);
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    char path[4096];
    const int len = snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    if (len < 0 || static_cast<size_t>(len) >= sizeof path) continue;
    if (pl_glob_match_list(path,
                           "/dev/bpsm0|/dev/audit*|/dev/dumpdev|/dev/stdin|/dev/stdout|"
                           "/dev/stderr|/dev/urandom|/dev/fd/*") ||
        pl_glob_match_list(path, "/dev/mem|/dev/dsp0")) {
      continue;
    }
    struct stat sb {};
    if (lstat(path, &sb) != 0 || S_ISLNK(sb.st_mode) || !S_ISDIR(sb.st_mode)) {
      (void)check_and_add(st, path);
    } else {
      (void)hd_enmu_dir(st, path);
    }
  }
  closedir(d);
  return 0;
}

void linux_lsblk(lsblk_state* st, const char* block_dir) {
  LOG_AT(LV_VERB, kTag, "==>\n");
  offer_partitions(st);
  offer_letters(st, "/dev/hd", 'a', 'h');
  for (unsigned c = 0; c < 8; c++) {
    for (unsigned d = 0; d < 8; d++) {
      char path[64];
      std::snprintf(path, sizeof path, "/dev/ida/c%ud%u", c, d);
      (void)check_and_add(st, path);
    }
  }
  for (unsigned d = 0; d < 8; d++) offer_fmt(st, "/dev/cciss/c0d%u", d);
  for (unsigned d = 0; d < 10; d++) offer_fmt(st, "/dev/rd/c0d%u", d);
  for (unsigned d = 0; d < 15; d++) offer_fmt(st, "/dev/ataraid/d%u", d);
  offer_letters(st, "/dev/pd", 'a', 'd');
  offer_letters(st, "/dev/i2o/hd", 'a', 'z');
  for (unsigned d = 0; d < 10; d++) offer_fmt(st, "/dev/mmcblk%u", d);
  for (const char* p : {"/dev/sd[a-z]", "/dev/sd[a-z][a-z]", "/dev/mapper/*", "/dev/md*",
                        "/dev/sr?", "/dev/dm-*", "/dev/vd[a-z]", "/dev/xvd?", "/dev/loop[0-9]*",
                        "/dev/nvme[0-9]n[0-9]"}) {
    offer_glob(st, p);
  }
  if (block_dir != nullptr) (void)hd_enmu_dir(st, block_dir);
}

char* lsblk_list_all() {
  lsblk_state st;
  st.text = str_tbuf_new();
  if (st.text == nullptr) return nullptr;
  linux_lsblk(&st, "/dev/block");
  (void)check_and_add(&st, "/dev/ram");
  (void)check_and_add(&st, "/dev/pmem");
  LOG_AT(LV_VERB, kTag, "==>\n");
  for (int i = 0;; i++) {
    const char* name = vdev_get_name(i);
    if (name == nullptr) break;
    (void)check_and_add(&st, name);
  }
  return str_tbuf_detach(st.text);
}
