// File-system facts of a path: the nearest existing ancestor, the mount directory, space and type
// from statfs, the volume label from blkid, statvfs, and the type-name table.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/internal/os_sysinfo_internal.h"
#include "libpal/os/os_proc_run.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

struct fs_type_name {
  uint64_t magic;
  const char* name;
};

// The Linux statfs type numbers, sorted by number. One number serves ext2, ext3 and ext4.
constexpr fs_type_name kFsTypes[] = {
    {0x2F, "QNX4"},
    {0x187, "AUTOFS"},
    {0x137F, "MINIX"},
    {0x138F, "MINIX"},
    {0x1CD1, "DEVPTS"},
    {0x2468, "MINIX2"},
    {0x2478, "MINIX2"},
    {0x3434, "NILFS"},
    {0x4D44, "MSDOS"},
    {0x4D5A, "MINIX3"},
    {0x517B, "SMB"},
    {0x564C, "NCP"},
    {0x6969, "NFS"},
    {0x72B6, "JFFS2"},
    {0x9660, "ISOFS"},
    {0x9FA0, "PROC"},
    {0x9FA1, "OPENPROM"},
    {0x9FA2, "USBDEVICE"},
    {0xADF5, "ADFS"},
    {0xADFF, "AFFS"},
    {0xEF53, "EXT4"},
    {0xF15F, "ECRYPTFS"},
    {0x27E0EB, "CGROUP"},
    {0x414A53, "EFS"},
    {0xC0FFEE, "HOSTFS"},
    {0x1021994, "TMPFS"},
    {0x1021997, "V9FS"},
    {0x7655821, "RDTGROUP"},
    {0x9041934, "ANON"},
    {0xBAD1DEA, "FUTEXFS"},
    {0x11307854, "MTD"},
    {0x13661366, "BALLOON"},
    {0x15013346, "UDF"},
    {0x2011BAB0, "exfat"},
    {0x28CD3D45, "CRAMFS"},
    {0x2FC12FC1, "ZFS"},
    {0x42494E4D, "BINFMTFS"},
    {0x43415D53, "SMACK"},
    {0x453DCD28, "CRAMFS"},
    {0x50495045, "PIPEFS"},
    {0x52654973, "REISERFS"},
    {0x5346414F, "AFS"},
    {0x5346544E, "ntfs"},
    {0x534F434B, "SOCKFS"},
    {0x564F4654, "vfat"},
    {0x57AC6E9D, "STACK"},
    {0x58295829, "ZSMALLOC"},
    {0x5A3C69F0, "AAFS"},
    {0x6165676C, "PSTOREFS"},
    {0x62646576, "BDEVFS"},
    {0x62656572, "SYSFS"},
    {0x63677270, "CGROUP2"},
    {0x64626720, "DEBUGFS"},
    {0x64646178, "DAXFS"},
    {0x65735546, "VMHGFS-FUSE"},
    {0x68191122, "QNX6"},
    {0x6E736673, "NSFS"},
    {0x73636673, "SECURITYFS"},
    {0x73717368, "SQUASHFS"},
    {0x73727279, "BTRFS"},
    {0x73757245, "CODA"},
    {0x7461636F, "OCFS2"},
    {0x74726163, "TRACEFS"},
    {0x794C7630, "OVERLAYFS"},
    {0x858458F6, "RAMFS"},
    {0x9123683E, "BTRFS"},
    {0x958458F6, "HUGETLBFS"},
    {0xABBA1974, "XENFS"},
    {0xCAFE4A11, "BPF"},
    {0xDE5E81E4, "EFIVARFS"},
    {0xF2F52010, "F2FS"},
    {0xF97CFF8C, "SELINUX"},
    {0xF995E849, "HPFS"},
};
static_assert(std::is_sorted(std::begin(kFsTypes), std::end(kFsTypes),
                             [](const fs_type_name& a, const fs_type_name& b) {
                               return a.magic < b.magic;
                             }));

std::atomic<const char*> g_proc_root{nullptr};
std::atomic<const char*> g_sys_root{nullptr};
thread_local char t_proc_path[4096];

// The mount table entry of the file system holding path: its directory and device.
int mount_entry_of(const char* path, char* dir_out, std::string* dev_out) {
  if (os_path_existing_parent(path, dir_out, 4096) != 0) return -1;
  struct stat at {};
  if (stat(dir_out, &at) != 0) return -1;
  int rc = -1;
  const bool listed = os_mount_table_each([&](const mntent& e) {
    struct stat st {};
    if (stat(e.mnt_dir, &st) != 0 || st.st_dev != at.st_dev) return true;
    rc = str_safecopy(dir_out, 4096, e.mnt_dir) == 0 ? 0 : -1;
    if (dev_out != nullptr) *dev_out = e.mnt_fsname;
    return false;
  });
  return listed ? rc : -1;
}

// The "/dev" node a device name leads to, or the name itself.
std::string dev_node(const std::string& name) {
  if (name.rfind("/dev/", 0) != 0) return name;
  char real[PATH_MAX];
  return realpath(name.c_str(), real) != nullptr ? std::string(real) : name;
}

}  // namespace

const char* os_sysinfo_proc_path(const char* path) {
  const char* root = g_proc_root.load(std::memory_order_acquire);
  if (root == nullptr) return path;
  (void)str_sprintf_s2(t_proc_path, sizeof(t_proc_path), "%s%s", root, path + strlen("/proc"));
  return t_proc_path;
}

const char* os_sysinfo_sys_root() {
  const char* root = g_sys_root.load(std::memory_order_acquire);
  return root != nullptr ? root : "/sys";
}

void os_sysinfo_set_roots(const char* proc_root, const char* sys_root) {
  g_proc_root.store(proc_root, std::memory_order_release);
  g_sys_root.store(sys_root, std::memory_order_release);
}

bool os_fs_label_from_blkid(const char* text, const char* dev, char* out, size_t size) {
  if (text == nullptr || dev == nullptr || dev[0] == '\0') return false;
  return pl_border(false, [&] {
    const std::string want = dev;
    const std::string want_node = dev_node(want);
    for (const char* line = text; *line != '\0';) {
      const char* eol = strchr(line, '\n');
      const std::string l(line, eol != nullptr ? static_cast<size_t>(eol - line) : strlen(line));
      line = eol != nullptr ? eol + 1 : line + l.size();
      const size_t colon = l.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = l.substr(0, colon);
      // The whole device field, so that /dev/sda1 never takes the line of /dev/sda10.
      if (name != want && dev_node(name) != want_node) continue;
      const size_t eq = l.find('=', colon);
      if (eq == std::string::npos) continue;
      std::string value = l.substr(eq + 1);
      char buf[256];
      (void)str_safecopy2(buf, sizeof(buf), value.c_str());
      (void)str_trim(buf);
      (void)str_trim_quote(buf);
      (void)str_safecopy2(out, size, buf);
      return true;
    }
    return false;
  });
}

int os_path_existing_parent(const char* path, char* buf, size_t size) {
  if (path == nullptr || buf == nullptr || size == 0) return -1;
  char p[4096];
  if (str_safecopy(p, sizeof(p), path) != 0) return -1;
  size_t n = strlen(p);
  if (n > 1 && (p[n - 1] == '/' || p[n - 1] == '\\')) p[--n] = '\0';
  for (;;) {
    if (p[0] == '\0') {
      // Nothing left of a relative path: its ancestor is the working directory.
      (void)str_safecopy2(p, sizeof(p), ".");
      break;
    }
    struct stat st {};
    if (stat(p, &st) == 0 || errno != ENOENT) break;
    char* cut = strrchr(p, '/');
    if (cut == nullptr) {
      p[0] = '\0';
      continue;
    }
    if (cut == p) {
      p[1] = '\0';  // "/"
      break;
    }
    *cut = '\0';
  }
  return str_safecopy(buf, size, p) == 0 ? 0 : -1;
}

int os_path_mount_dir(const char* path, char* buf) {
  if (buf == nullptr) return -1;
  return mount_entry_of(path, buf, nullptr);
}

int os_statvfs(const char* path, os_statvfs_info* out) {
  if (path == nullptr || out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct statvfs v {};
  const int rc = statvfs(path, &v);
  if (rc != 0) return rc;
  *out = {v.f_bsize, v.f_frsize, v.f_blocks, v.f_bfree, v.f_bavail, v.f_files,
          v.f_ffree, v.f_favail, v.f_fsid,   v.f_flag,  v.f_namemax};
  return 0;
}

const char* os_fs_type(uint64_t magic) {
  const auto* it = std::lower_bound(std::begin(kFsTypes), std::end(kFsTypes), magic,
                                    [](const fs_type_name& e, uint64_t m) { return e.magic < m; });
  if (it != std::end(kFsTypes) && it->magic == magic) return it->name;
  LOGV("pal", "unkown fs_type=0x%x\n", static_cast<unsigned>(magic));
  return "UNKOWN";
}

int os_get_fs_info(const char* path, os_statfs_info* info) {
  if (path == nullptr || info == nullptr) {
    errno = EINVAL;
    return -1;
  }
  char dir[4096];
  std::string dev;
  const bool have_dev = pl_border(false, [&] { return mount_entry_of(path, dir, &dev) == 0; });
  if (!have_dev && os_path_existing_parent(path, dir, sizeof(dir)) != 0) return -1;
  struct statfs sf {};
  if (statfs(dir, &sf) != 0) return -1;
  const auto bsize = static_cast<uint64_t>(sf.f_bsize);
  info->flags = 0;
  info->name_len = sf.f_namelen != 0 ? static_cast<uint32_t>(sf.f_namelen) : 255;
  info->total_bytes = static_cast<uint64_t>(sf.f_blocks) * bsize;
  info->free_bytes = static_cast<uint64_t>(sf.f_bfree) * bsize;
  info->avail_bytes = static_cast<uint64_t>(sf.f_bavail) * bsize;
  (void)str_safecopy2(info->fs_name, sizeof(info->fs_name),
                      os_fs_type(static_cast<uint64_t>(static_cast<uint32_t>(sf.f_type))));
  info->vol_name[0] = '\0';

  // A fixed program and words, no shell; its line is the one of this file system's device.
  char* out = nullptr;
  const int rc = os_popen_output("blkid -s LABEL", 0, &out, nullptr);
  if (rc == -1 && out == nullptr) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "os_popen error: ");
    return 0;
  }
  if (out != nullptr && have_dev) {
    (void)os_fs_label_from_blkid(out, dev.c_str(), info->vol_name, sizeof(info->vol_name));
  }
  os_free(out);
  return 0;
}
