// What a device, a file system and the host are: the model text of a disk, where and how a device
// is mounted, the space, type and label of the file system that holds a path, the operating-system
// text, architecture, boot time and domain name, the first active IPv4 address and the hardware
// addresses the machine id is built from. Everything works on caller buffers except the two
// cached texts (architecture, release), which are filled once and kept.
#pragma once

#include <cstddef>
#include <cstdint>

struct vec_u64;

// ---- The kernel's text trees ----

// The path of a "/proc" file (path begins with "/proc/"), below the fixture root when a test set
// one: path itself, or a text in a buffer of the calling thread that its next call overwrites.
const char* os_sysinfo_proc_path(const char* path);
// Test seam: fixture roots for "/proc/<name>" files and for "/sys" (NULL restores the real ones).
// The texts are kept, not copied: they must live until the roots are set again.
void os_sysinfo_set_roots(const char* proc_root, const char* sys_root);

// ---- Devices and mounts ----

// The model text of a device into buf: "PhysicalMemory" for the paths "/dev/mem", "/dev/pmem"
// and "/dev/ram", else os_dev_get_model_imp. 0.
int os_dev_get_model(int fd, char* buf, size_t size, const char* dev_path);
// Tries, until buf is non-empty: the ATA identify data ("model|serial", or the model alone when
// the serial is not letters and digits only), a SCSI INQUIRY ("vendor-product"), the sysfs model
// of the device, the partition name of an MTD block device in "/proc/mtd", the "mtdparts=" name
// in "/proc/cmdline" for "/mmcblk1p<N>" and "/bml<N>" paths. buf may stay empty. Verbose log
// lines only. May block up to the 20 s of the SCSI command. 0.
int os_dev_get_model_imp(int fd, char* buf, size_t size, const char* dev_path);
// The first line (at most 254 characters, trimmed) of "/sys/block/<last name>/device/<field>";
// a heap text (os_free), or NULL.
char* read_device_sysfs_file(const char* dev_path, const char* field);
// Looks dev up in the mount table ("/etc/mtab", else "/proc/mounts"): key "mnt_dir" gives the
// mount directory of its first entry (octal escapes such as \040 undone), "mnt_type" its
// file-system type. 0, or -1 for no entry, another key or no table ("setmntent failed").
int os_dev_get_mount(const char* dev, const char* key, char* buf, size_t size);

// ---- File systems ----

// File-system facts of os_get_fs_info.
struct os_statfs_info {
  uint32_t flags;        // always 0
  uint32_t name_len;     // longest file name; 255 when the platform reports 0
  uint64_t avail_bytes;  // blocks available to unprivileged users times block size
  uint64_t free_bytes;   // free blocks times block size
  uint64_t total_bytes;  // all blocks times block size
  char fs_name[16];      // os_fs_type of the type number
  char vol_name[256];    // the volume label, empty when none is found
};

// statvfs in the platform's order.
struct os_statvfs_info {
  uint64_t bsize, frsize, blocks, bfree, bavail, files, ffree, favail, fsid, flag, namemax;
};

// The nearest existing ancestor of path (the path itself when it exists; a path whose test fails
// other than by "not there" counts as existing) into buf (strict copy): "/" for an absolute
// path with nothing left, "." for a relative one. 0, or -1 when buf is too small.
int os_path_existing_parent(const char* path, char* buf, size_t size);
// The mount directory of the file system holding path into buf (4096 bytes): the first mount
// table entry on the device of the nearest existing ancestor. 0; -1 when the ancestor cannot be
// examined, there is no mount table, or no entry is on that device (buf then holds the ancestor).
int os_path_mount_dir(const char* path, char* buf);
// Space, type and label of the file system holding path (see the .cc file). 0, or -1 with errno
// when statfs fails. The label lookup runs "blkid -s LABEL" (no shell) on every call.
int os_get_fs_info(const char* path, os_statfs_info* info);
// statvfs of path; 0, or the negative result of the platform call.
int os_statvfs(const char* path, os_statvfs_info* out);
// The type name of a statfs type number; "UNKOWN" (logged "unkown fs_type=0x%x", verbose) for
// a number not in the table.
const char* os_fs_type(uint64_t magic);

// ---- Host ----

// The uname facts "%s %s %s %s %s %s" (system, node, release, version, machine, an empty sixth
// field: the text ends with one blank) into buf. 0, or -1 ("uname error: ", debug).
int os_get_info(char* buf, size_t size);
// The distribution's description, computed once (64 bytes): "DISTRIB_DESCRIPTION" of
// "/etc/lsb-release", else "/etc/redhat-release" trimmed, else "unkown linux".
const char* os_get_release();
// The uname machine name, computed once (16 bytes); "i?86"-style names ("i??6") give "x86". A
// uname failure gives "unkown" (not kept).
const char* os_get_arch();
// Real-time clock minus the uptime of sysinfo, seconds since the epoch; 0 when sysinfo fails.
uint64_t os_boot_time();
// The host's domain name into buf, or "none" when it is empty or "(none)". Returns buf.
char* os_get_domain_name(char* buf, size_t size);

// ---- Network adapters and hardware addresses ----

// The first IPv4 address of the interface list that is not "127.0.0.1" into buf (strict copy).
// 0, or -1 when there is none ("getifaddrs error: " logged when the list cannot be read).
int os_adapter_get_active_ip(char* buf, size_t size);
// Prints every interface address to standard output ("%-8s %s (%d)\n", and "\t\taddress: <%s>\n"
// for IP families). 0, or -1 when the list cannot be read. A debugging aid.
int os_adapter_show();
// Reads "%02x:%02x:%02x:%02x:%02x:%02x" into out (6 bytes; bytes not read stay 0); the number of
// fields read.
int mac_cstr_to_bytes(const char* text, uint8_t* out);
// For lengths 6, 7 and 8 the bytes as a big-endian number; 0 for any other length.
uint64_t mac_bytes_to_u64(const uint8_t* bytes, size_t len);
// The hardware addresses of "/sys/class/net/*/address" above 0xFFFFFF, in directory order; a new
// vector (vec_u64_free), or NULL when the directory cannot be listed or memory runs out.
vec_u64* os_mac_get_all();
// The same from the interface configuration (SIOCGIFCONF, up interfaces, last to first).
vec_u64* os_mac_get_all2();
