// Device facts: the model text of a disk from the sources the kernel offers (ATA identify, SCSI
// inquiry, sysfs, MTD partition names, the boot command line's "mtdparts=") and the mount table
// entry of a device.
#include <fcntl.h>
#include <linux/hdreg.h>
#include <mntent.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/internal/os_sysinfo_internal.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/os/os_util.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

// A fixed-width field of a device answer as trimmed text.
std::string field_text(const uint8_t* p, size_t n) {
  char tmp[64] = {};
  memcpy(tmp, p, n < sizeof(tmp) - 1 ? n : sizeof(tmp) - 1);
  return str_trim(tmp);
}

bool alnum_only(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isalnum(c)) return false;
  }
  return true;
}

void model_from_ata(int fd, char* buf, size_t size) {
  uint8_t id[512] = {};
  const int ret = ioctl(fd, HDIO_GET_IDENTITY, id);
  LOGV("pal", "HDIO_GET_IDENTITY ret=%d [%s]\n", ret, strerror(errno));
  if (ret != 0) return;
  const std::string model = field_text(id + 54, 40);
  // The serial is 20 bytes; the text ends before the last of them.
  const std::string serial = field_text(id + 20, 19);
  if (alnum_only(serial)) {
    (void)str_sprintf_s2(buf, size, "%s|%s", model.c_str(), serial.c_str());
  } else {
    (void)str_safecopy2(buf, size, model.c_str());
  }
  LOGV("pal", "tmp1=%s\n", buf);
}

void model_from_scsi(int fd, char* buf, size_t size) {
  int version = 0;
  const int ret = ioctl(fd, SG_GET_VERSION_NUM, &version);
  LOGV("pal", "SG_GET_VERSION_NUM ret=%d [%s]\n", ret, strerror(errno));
  if (ret != 0 || version < 30000) return;
  uint8_t cmd[6] = {0x12, 0, 0, 0, 96, 0};
  uint8_t answer[96] = {};
  uint8_t sense[32] = {};
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.cmd_len = sizeof(cmd);
  io.mx_sb_len = sizeof(sense);
  io.dxfer_len = sizeof(answer);
  io.dxferp = answer;
  io.cmdp = cmd;
  io.sbp = sense;
  io.timeout = 20000;
  if (ioctl(fd, SG_IO, &io) != 0 || (io.info & SG_INFO_OK_MASK) != SG_INFO_OK) return;
  const std::string vendor = field_text(answer + 8, 8);
  const std::string product = field_text(answer + 16, 16);
  const std::string revision = field_text(answer + 32, 4);
  LOGV("pal", "1: %s\n", vendor.c_str());
  LOGV("pal", "2: %s\n", product.c_str());
  LOGV("pal", "3: %s\n", revision.c_str());
  (void)str_sprintf_s2(buf, size, "%s-%s", vendor.c_str(), product.c_str());
}

void model_from_mtd(const char* dev_path, char* buf, size_t size) {
  LOGV("pal", "/proc/mtd ==>\n");
  const char* hit = nullptr;
  for (const char* p = strstr(dev_path, "mtdblock"); p != nullptr; p = strstr(p + 1, "mtdblock")) {
    hit = p;
  }
  if (hit == nullptr) return;
  char dev_name[64];
  (void)str_sprintf_s2(dev_name, sizeof(dev_name), "mtd%s:", hit + strlen("mtdblock"));
  LOGV("pal", "/dev/mtd dev_name=[%s]\n", dev_name);
  qv::unique_file f(fopen(os_sysinfo_proc_path("/proc/mtd"), "re"));
  if (!f) {
    LOGV("pal", "open /proc/mtd failed\n");
    return;
  }
  char line[512];
  while (fgets(line, sizeof(line), f.get()) != nullptr) {
    char w[4][256] = {};
    if (sscanf(line, "%255s %255s %255s %255s", w[0], w[1], w[2], w[3]) < 4) continue;
    if (strcmp(w[0], dev_name) != 0) continue;
    size_t n = 0;
    for (const char* c = w[3]; *c != '\0' && n + 1 < size; ++c) {
      if (*c != '"') buf[n++] = *c;
    }
    buf[n] = '\0';
    return;
  }
}

void model_from_cmdline(const char* dev_path, char* buf, size_t size) {
  LOGV("pal", "/proc/cmdline ==>\n");
  int idx = -1;
  bool found = false;
  for (const char* pat : {"/mmcblk1p", "/bml"}) {
    const char* hit = nullptr;
    for (const char* p = strstr(dev_path, pat); p != nullptr; p = strstr(p + 1, pat)) hit = p;
    if (hit == nullptr) continue;
    idx = atoi(hit + strlen(pat)) - 1;
    LOGV("pal", "/proc/cmdline idx=[%d]\n", idx);
    found = true;
    break;
  }
  if (!found || idx < 0) return;
  qv::heap_ptr<char> text(os_file_read_text(os_sysinfo_proc_path("/proc/cmdline")));
  if (!text) {
    LOGV("pal", "open /proc/cmdline failed\n");
    return;
  }
  LOGV("pal", "/proc/cmdline 1==>\n");
  char* parts = strstr(text.get(), "mtdparts=");
  if (parts == nullptr) return;
  parts[strcspn(parts, " \n")] = '\0';
  int n = 0;
  for (char* item = parts; item != nullptr && *item != '\0';) {
    char* comma = strchr(item, ',');
    if (comma != nullptr) *comma = '\0';
    if (*item != '\0') {
      if (n == idx) {
        const char* open = strchr(item, '(');
        const char* close = open != nullptr ? strchr(open + 1, ')') : nullptr;
        if (open != nullptr && close != nullptr) {
          (void)str_safecopy_imp(buf, size, open + 1, static_cast<size_t>(close - open - 1), 0);
        }
        return;
      }
      ++n;
    }
    item = comma != nullptr ? comma + 1 : nullptr;
  }
}

}  // namespace

int os_dev_get_model(int fd, char* buf, size_t size, const char* dev_path) {
  if (buf == nullptr || size == 0) return 0;
  buf[0] = '\0';
  if (dev_path != nullptr &&
      (strcmp(dev_path, "/dev/mem") == 0 || strcmp(dev_path, "/dev/pmem") == 0 ||
       strcmp(dev_path, "/dev/ram") == 0)) {
    (void)str_safecopy2(buf, size, "PhysicalMemory");
    return 0;
  }
  return os_dev_get_model_imp(fd, buf, size, dev_path);
}

int os_dev_get_model_imp(int fd, char* buf, size_t size, const char* dev_path) {
  if (buf == nullptr || size == 0) return 0;
  buf[0] = '\0';
  if (dev_path == nullptr) dev_path = "";
  LOGV("pal", "fd=%d name=%s\n", fd, dev_path);
  model_from_ata(fd, buf, size);
  if (buf[0] == '\0') model_from_scsi(fd, buf, size);
  if (buf[0] == '\0') {
    LOGV("pal", "read_device_sysfs_file ==>\n");
    if (char* m = read_device_sysfs_file(dev_path, "model")) {
      (void)str_safecopy2(buf, size, m);
      os_free(m);
    }
  }
  if (buf[0] == '\0') model_from_mtd(dev_path, buf, size);
  if (buf[0] == '\0') model_from_cmdline(dev_path, buf, size);
  return 0;
}

char* read_device_sysfs_file(const char* dev_path, const char* field) {
  if (dev_path == nullptr || field == nullptr) return nullptr;
  const char* slash = strrchr(dev_path, '/');
  const char* name = slash != nullptr ? slash + 1 : dev_path;
  if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return nullptr;
  char path[4096];
  if (str_sprintf_s2(path, sizeof(path), "%s/block/%s/device/%s", os_sysinfo_sys_root(), name,
                     field) < 0) {
    return nullptr;
  }
  qv::unique_file f(fopen(path, "re"));
  if (!f) return nullptr;
  char line[255] = {};
  if (fgets(line, sizeof(line), f.get()) == nullptr) return nullptr;
  (void)str_trim(line);
  return os_strdup(line);
}

int os_dev_get_mount(const char* dev, const char* key, char* buf, size_t size) {
  if (dev == nullptr || key == nullptr || buf == nullptr || size == 0) return -1;
  const bool want_dir = strcmp(key, "mnt_dir") == 0;
  if (!want_dir && strcmp(key, "mnt_type") != 0) return -1;
  int rc = -1;
  const bool listed = os_mount_table_each([&](const mntent& e) {
    if (strcmp(e.mnt_fsname, dev) != 0) return true;
    // The C library has undone the table's octal escapes already.
    rc = str_safecopy(buf, size, want_dir ? e.mnt_dir : e.mnt_type) == 0 ? 0 : -1;
    return false;
  });
  return listed ? rc : -1;
}
