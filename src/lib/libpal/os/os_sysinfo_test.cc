#include "libpal/os/os_sysinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/basic/vec_typed.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/os/internal/os_sysinfo_internal.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_flags.h"
#include "libpal/os/os_host.h"
#include "support/emulator.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

using qv_test::run_capture;
using qv_test::temp_dir;
using qv_test::write_file;

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The fixture roots stay set only inside a test.
struct fixture_roots {
  fixture_roots(const std::string& proc, const std::string& sys) : p(proc), s(sys) {
    os_sysinfo_set_roots(p.c_str(), s.c_str());
  }
  ~fixture_roots() { os_sysinfo_set_roots(nullptr, nullptr); }
  std::string p, s;
};

TEST(OsSysinfoFs, TypeNames) {
  struct Case {
    uint64_t magic;
    const char* name;
  } cases[] = {
      {0xEF53, "EXT4"},
      {0x2F, "QNX4"},
      {0x137F, "MINIX"},
      {0x138F, "MINIX"},
      {0x2468, "MINIX2"},
      {0x2478, "MINIX2"},
      {0x28CD3D45, "CRAMFS"},
      {0x453DCD28, "CRAMFS"},
      {0x73727279, "BTRFS"},
      {0x9123683E, "BTRFS"},
      {0x2011BAB0, "exfat"},
      {0x5346544E, "ntfs"},
      {0x564F4654, "vfat"},
      {0x1021994, "TMPFS"},
      {0x9FA0, "PROC"},
      {0xF995E849, "HPFS"},
      {0x65735546, "VMHGFS-FUSE"},
      {0x1234, "UNKOWN"},
      {0, "UNKOWN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.name, os_fs_type(c.magic));
  }
  log_capture cap;
  (void)os_fs_type(0x1234);
  EXPECT_TRUE(log_capture::has("unkown fs_type=0x1234\n"));
}

// Type, sizes and name length against the file-system tool; a path below missing directories
// reports the file system of its nearest existing ancestor.
TEST(OsSysinfoFs, FactsMatchStatTool) {
  temp_dir t;
  for (const std::string& path : {std::string("/"), std::string("/proc"), t.path(),
                                  t.sub("missing/below/here"), std::string("/dev/shm")}) {
    SCOPED_TRACE(path);
    const std::string probe = path.find("missing") != std::string::npos ? t.path() : path;
    std::istringstream tool(run_capture({"stat", "-f", "-c", "%t %b %S %f %a %l", probe}));
    std::string type_hex;
    uint64_t blocks = 0, bsize = 0, bfree = 0, bavail = 0, namelen = 0;
    tool >> type_hex >> blocks >> bsize >> bfree >> bavail >> namelen;
    ASSERT_FALSE(type_hex.empty());
    os_statfs_info info{};
    ASSERT_EQ(0, os_get_fs_info(path.c_str(), &info));
    EXPECT_STREQ(os_fs_type(std::stoull(type_hex, nullptr, 16)), info.fs_name);
    EXPECT_EQ(blocks * bsize, info.total_bytes);
    EXPECT_EQ(namelen != 0 ? namelen : 255, info.name_len);
    EXPECT_EQ(0u, info.flags);
    // Free space moves while other tests (and builds) write beside this one; 256 MiB of slack
    // still tells a wrong block size or field apart.
    constexpr double kSlack = 256.0 * 1024 * 1024;
    EXPECT_NEAR(static_cast<double>(bfree * bsize), static_cast<double>(info.free_bytes), kSlack);
    EXPECT_NEAR(static_cast<double>(bavail * bsize), static_cast<double>(info.avail_bytes), kSlack);

    os_statvfs_info v{};
    ASSERT_EQ(0, os_statvfs(probe.c_str(), &v));
    EXPECT_EQ(blocks, v.blocks);
    EXPECT_EQ(bsize, v.frsize);
  }
  os_statvfs_info v{};
  EXPECT_EQ(-1, os_statvfs("/no/such/path", &v));
}

TEST(OsSysinfoFs, ExistingParent) {
  temp_dir t;
  ASSERT_EQ(0, mkdir(t.sub("d").c_str(), 0755));
  ASSERT_TRUE(write_file(t.sub("f"), "x"));
  struct Case {
    std::string path, want;
  } cases[] = {
      {t.sub("d"), t.sub("d")},
      {t.sub("d/"), t.sub("d")},
      {t.sub("d/x/y/z"), t.sub("d")},
      {t.sub("f/under_a_file"), t.sub("f/under_a_file")},  // ENOTDIR: counts as existing
      {"/no_such_top/x", "/"},
      {"/", "/"},
      {"no_such_relative", "."},
      {"no_such_relative/a/b", "."},
  };
  char buf[4096];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(0, os_path_existing_parent(c.path.c_str(), buf, sizeof(buf)));
    EXPECT_EQ(c.want, buf);
  }
  char tiny[4];
  EXPECT_EQ(-1, os_path_existing_parent(t.sub("d").c_str(), tiny, sizeof(tiny)));
}

TEST(OsSysinfoFs, MountDirAgainstFindmnt) {
  temp_dir t;
  char buf[4096];
  for (const std::string& path : {std::string("/"), std::string("/proc/self/status"),
                                  std::string("/sys/class"), t.sub("not/there")}) {
    SCOPED_TRACE(path);
    const std::string probe = path.find("not/there") != std::string::npos ? t.path() : path;
    const std::string want =
        trim(run_capture({"findmnt", "-n", "-f", "-o", "TARGET", "--target", probe}));
    ASSERT_EQ(0, os_path_mount_dir(path.c_str(), buf));
    // findmnt names the mount that is visible; the table's first entry on the same device is
    // the same directory unless one file system is mounted twice.
    struct stat a {
    }, b{};
    ASSERT_EQ(0, stat(want.c_str(), &a));
    ASSERT_EQ(0, stat(buf, &b));
    EXPECT_EQ(a.st_dev, b.st_dev) << want << " vs " << buf;
  }
}

// A mount point with a blank (written as \040 in the table) and a source name of its own.
TEST(OsSysinfoFs, DeviceMountEntry) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  temp_dir t;
  const std::string where = t.sub("with blank");
  ASSERT_EQ(0, mkdir(where.c_str(), 0755));
  const std::string src = "qv_src_" + std::to_string(getpid());
  if (mount(src.c_str(), where.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "this machine refuses a tmpfs mount";
  }
  char buf[4096];
  EXPECT_EQ(0, os_dev_get_mount(src.c_str(), "mnt_dir", buf, sizeof(buf)));
  EXPECT_EQ(where, buf);
  EXPECT_EQ(0, os_dev_get_mount(src.c_str(), "mnt_type", buf, sizeof(buf)));
  EXPECT_STREQ("tmpfs", buf);
  EXPECT_EQ(trim(run_capture({"findmnt", "-n", "-o", "TARGET", "-S", src})), where);
  EXPECT_EQ(-1, os_dev_get_mount(src.c_str(), "mnt_opts", buf, sizeof(buf)));
  EXPECT_EQ(-1, os_dev_get_mount("qv_no_such_source", "mnt_dir", buf, sizeof(buf)));

  char dir[4096];
  ASSERT_EQ(0, os_path_mount_dir((where + "/a/b").c_str(), dir));
  EXPECT_EQ(where, dir);
  os_statfs_info info{};
  ASSERT_EQ(0, os_get_fs_info((where + "/a/b").c_str(), &info));
  EXPECT_STREQ("TMPFS", info.fs_name);
  EXPECT_EQ(1u << 20, info.total_bytes);
  EXPECT_STREQ("", info.vol_name);
  umount2(where.c_str(), MNT_DETACH);
}

// The label line is chosen by the whole device field, also through a link to the same node.
TEST(OsSysinfoFs, LabelLineOfTheDevice) {
  temp_dir t;
  const std::string node = t.sub("sdq1");
  ASSERT_TRUE(write_file(node, ""));
  ASSERT_EQ(0, symlink(node.c_str(), t.sub("by-label").c_str()));
  const std::string text = "/dev/sda10: LABEL=\"ten\"\n/dev/sda1: LABEL=\"one\" \n" +
                           t.sub("sdq1") + ": LABEL='q label'\n/dev/sdb:\n";
  struct Case {
    std::string dev;
    bool found;
    const char* label;
  } cases[] = {
      {"/dev/sda1", true, "one"}, {"/dev/sda10", true, "ten"},
      {"/dev/sda", false, ""},    {"/dev/sdb", false, ""},  // a line without a label
      {"overlay", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dev);
    char out[256] = "";
    EXPECT_EQ(c.found, os_fs_label_from_blkid(text.c_str(), c.dev.c_str(), out, sizeof(out)));
    EXPECT_STREQ(c.label, out);
  }
}

TEST(OsSysinfoDev, ModelSources) {
  temp_dir t;
  const std::string proc = t.sub("proc"), sys = t.sub("sys");
  std::filesystem::create_directories(sys + "/block/sdq/device");
  std::filesystem::create_directories(proc);
  ASSERT_TRUE(write_file(sys + "/block/sdq/device/model", "  Fixture Disk 9  \nsecond\n"));
  ASSERT_TRUE(write_file(proc + "/mtd",
                         "dev:    size   erasesize  name\n"
                         "mtd1: 00040000 00020000 \"u-boot\"\n"
                         "mtd3: 00400000 00020000 \"root\"fs\"\n"
                         "mtd30: 00400000 00020000 \"wrong\"\n"));
  ASSERT_TRUE(write_file(proc + "/cmdline",
                         "console=ttyS0 mtdparts=sdhc:1m(boot),,2m(kernel),-(rootfs) quiet\n"));
  fixture_roots roots(proc, sys);
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/dev/ram", "PhysicalMemory"}, {"/dev/mem", "PhysicalMemory"},
      {"/dev/sdq", "Fixture Disk 9"}, {"/dev/mtdblock3", "rootfs"},
      {"/dev/mtdblock9", ""},         {"/dev/mmcblk1p2", "kernel"},
      {"/dev/mmcblk1p3", "rootfs"},   {"/dev/bml1", "boot"},
      {"/dev/mmcblk1p0", ""},         {"/dev/sdz", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char buf[128] = "stale";
    EXPECT_EQ(0, os_dev_get_model(-1, buf, sizeof(buf), c.path));
    EXPECT_STREQ(c.want, buf);
  }
  qv::heap_ptr<char> first(read_device_sysfs_file("/dev/sdq", "model"));
  ASSERT_NE(nullptr, first);
  EXPECT_STREQ("Fixture Disk 9", first.get());
  EXPECT_EQ(nullptr, read_device_sysfs_file("/dev/sdq", "vendor"));

  // A regular file that shares its last name with a disk gets no model from that disk.
  const std::string file = t.sub("sdq");
  ASSERT_TRUE(write_file(file, "data"));
  os_file* f = os_file_open(file.c_str(), OS_PF_RO);
  ASSERT_NE(nullptr, f);
  os_file_info info{};
  ASSERT_TRUE(os_file_get_info(f, &info));
  EXPECT_STREQ("", info.model);
  (void)os_file_close(f);
}

TEST(OsSysinfoHost, UnameFactsAndBootTime) {
  char buf[1024];
  ASSERT_EQ(0, os_get_info(buf, sizeof(buf)));
  // Under a user-mode emulator the program sees the target's machine name while the host's
  // uname reports its own.
  const std::string machine = qv_test::emulator() != nullptr ? std::string(os_get_arch())
                                                             : trim(run_capture({"uname", "-m"}));
  const std::string want =
      trim(run_capture({"uname", "-s", "-n", "-r", "-v"})) + " " + machine + " ";
  EXPECT_EQ(want, buf);  // the sixth field is empty: the text ends with one blank
  EXPECT_NE(std::string::npos, std::string(buf).find(trim(run_capture({"uname", "-r"}))));
  EXPECT_STREQ(machine.c_str(), os_get_arch());
  EXPECT_STREQ(trim(std::string(buf)).c_str(), os_info_cstr());

  // The kernel's own boot time, "btime" of /proc/stat.
  std::istringstream stat(qv_test::read_file("/proc/stat"));
  std::string key;
  long long btime = 0;
  while (stat >> key) {
    if (key == "btime") {
      stat >> btime;
      break;
    }
  }
  ASSERT_GT(btime, 0);
  EXPECT_NEAR(static_cast<double>(btime), static_cast<double>(os_boot_time()), 2.0);

  char dom[128];
  const std::string kernel_dom = trim(qv_test::read_file("/proc/sys/kernel/domainname"));
  EXPECT_STREQ(kernel_dom.empty() || kernel_dom == "(none)" ? "none" : kernel_dom.c_str(),
               os_get_domain_name(dom, sizeof(dom)));
  EXPECT_NE(nullptr, os_get_release());
  EXPECT_EQ(os_get_release(), os_get_release());
}

TEST(OsSysinfoHost, HardwareAddresses) {
  struct Case {
    const char* text;
    int fields;
    uint64_t value;
  } cases[] = {
      {"02:fc:00:00:00:01", 6, 0x02fc00000001ull},
      {"AE:E2:95:61:48:A6\n", 6, 0xaee2956148a6ull},
      {"00:00:00:00:00:00", 6, 0},
      {"12:34", 2, 0x123400000000ull},
      {"zz", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t b[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(c.fields, mac_cstr_to_bytes(c.text, b));
    EXPECT_EQ(c.value, mac_bytes_to_u64(b, 6));
  }
  const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(0x0102030405060708ull, mac_bytes_to_u64(eight, 8));
  EXPECT_EQ(0x01020304050607ull, mac_bytes_to_u64(eight, 7));
  EXPECT_EQ(0u, mac_bytes_to_u64(eight, 5));
  EXPECT_EQ(0u, mac_bytes_to_u64(eight, 9));

  // The machine's own addresses, read by the shell; zero and short-prefix ones left out.
  std::vector<uint64_t> want;
  std::istringstream files(run_capture({"sh", "-c", "cat /sys/class/net/*/address"}));
  for (std::string line; std::getline(files, line);) {
    std::string hex;
    for (char ch : line) {
      if (ch != ':') hex += ch;
    }
    const uint64_t v = hex.empty() ? 0 : std::stoull(hex, nullptr, 16);
    if (v > 0xFFFFFF) want.push_back(v);
  }
  vec_u64* list = os_mac_get_all();
  ASSERT_NE(nullptr, list);
  std::vector<uint64_t> got(list->items, list->items + list->count);
  vec_u64_free(list);
  std::vector<uint64_t> sorted_got = got;
  std::sort(want.begin(), want.end());
  std::sort(sorted_got.begin(), sorted_got.end());
  EXPECT_EQ(want, sorted_got);
  EXPECT_EQ(got.empty() ? 0 : got.front(), os_mac_id());
  EXPECT_EQ(want.empty() ? 0 : want.front(), os_mac_id_min());
  EXPECT_EQ(want.empty() ? 0 : want.back(), os_mac_id_max());

  // From the interface configuration: only up interfaces, each one of the addresses above.
  if (vec_u64* up = os_mac_get_all2()) {
    for (uint64_t i = 0; i < up->count; ++i) {
      EXPECT_TRUE(std::binary_search(want.begin(), want.end(), up->items[i]));
    }
    vec_u64_free(up);
  }

  // Fixture: a loopback-like address never counts; directory order is kept.
  temp_dir t;
  std::filesystem::create_directories(t.sub("sys/class/net/lo"));
  ASSERT_TRUE(write_file(t.sub("sys/class/net/lo/address"), "00:00:00:00:00:00\n"));
  fixture_roots roots(t.sub("proc"), t.sub("sys"));
  list = os_mac_get_all();
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(0u, list->count);
  vec_u64_free(list);
}

// The kernel's boot id, which every process of the running kernel reads alike: the text the kernel
// gives without its dashes, in lower case; any other text is no boot id. From the fixture roots: a
// file in the kernel's form is taken, one that is not and one that is missing give "".
TEST(OsSysinfoHost, BootIdIsTheKernelsWithoutItsDashes) {
  struct Case {
    const char* text;
    const char* id;
  } cases[] = {
      {"d8106e8f-93b4-4140-ad9b-1adbeab2a42f\n", "d8106e8f93b44140ad9b1adbeab2a42f"},
      {"D8106E8F-93B4-4140-AD9B-1ADBEAB2A42F", "d8106e8f93b44140ad9b1adbeab2a42f"},
      {"d8106e8f93b44140ad9b1adbeab2a42f\n", ""},
      {"d8106e8f-93b4-4140-ad9b-1adbeab2a42\n", ""},
      {"d8106e8f-93b4-4140-ad9b-1adbeab2a42f0\n", ""},
      {"d8106e8f-93b4-4140-ad9b-1adbeab2a42f\n\n", ""},
      {"g8106e8f-93b4-4140-ad9b-1adbeab2a42f\n", ""},
      {"d8106e8f-93b4-4140+ad9b-1adbeab2a42f\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char out[33] = "stale";
    EXPECT_EQ(c.id[0] != '\0' ? 0 : -1, os_boot_id_parse(c.text, out, sizeof out));
    EXPECT_STREQ(c.id, out);
  }
  char small[32] = "stale";
  EXPECT_EQ(-1, os_boot_id_parse(cases[0].text, small, sizeof small));
  EXPECT_STREQ("", small);

  std::string want;
  for (const char ch : qv_test::read_file("/proc/sys/kernel/random/boot_id")) {
    if (ch != '-' && ch != '\n') want += ch;
  }
  char id[33] = "stale";
  ASSERT_EQ(0, os_boot_id(id, sizeof id));
  EXPECT_EQ(want, id);

  temp_dir t;
  std::filesystem::create_directories(t.sub("proc/sys/kernel/random"));
  fixture_roots roots(t.sub("proc"), t.sub("sys"));
  EXPECT_EQ(-1, os_boot_id(id, sizeof id));
  EXPECT_STREQ("", id);
  ASSERT_TRUE(write_file(t.sub("proc/sys/kernel/random/boot_id"), "not a boot id\n"));
  EXPECT_EQ(-1, os_boot_id(id, sizeof id));
  ASSERT_TRUE(write_file(t.sub("proc/sys/kernel/random/boot_id"), cases[1].text));
  EXPECT_EQ(0, os_boot_id(id, sizeof id));
  EXPECT_STREQ(cases[1].id, id);
}

TEST(OsSysinfoHost, ActiveAddressIsANonLoopbackIpv4OfTheHost) {
  const std::string all =
      run_capture({"sh", "-c", "ip -4 -o addr show 2>/dev/null || hostname -I"});
  char buf[64] = "stale";
  const int rc = os_adapter_get_active_ip(buf, sizeof(buf));
  if (rc == 0) {
    EXPECT_STRNE("127.0.0.1", buf);
    EXPECT_NE(std::string::npos, all.find(std::string(buf))) << all;
  } else {
    EXPECT_STREQ("", buf);
  }
  char small[4];
  if (rc == 0) {
    EXPECT_EQ(-1, os_adapter_get_active_ip(small, sizeof(small)));
  }
  // Online processors, whatever this process's affinity allows (nproc counts only those).
  EXPECT_EQ(trim(run_capture({"getconf", "_NPROCESSORS_ONLN"})), std::to_string(os_cpu_count()));
}

TEST(OsSysinfoHost, FileSystemUsagePercent) {
  struct Case {
    uint64_t total, free_bytes;
    double percent;
    uint64_t free_after;
  } cases[] = {
      {0, 0, 0, 0},       {0, 5, 0, 5},       {100, 25, 75, 25},
      {100, 100, 0, 100}, {100, 150, 0, 100}, {3, 1, 200.0 / 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    os_statfs_info info{};
    info.total_bytes = c.total;
    info.free_bytes = c.free_bytes;
    EXPECT_DOUBLE_EQ(c.percent, os_fs_usage_percent(&info));
    EXPECT_EQ(c.free_after, info.free_bytes);
  }
  EXPECT_EQ(0, os_fs_usage_percent(nullptr));
}

}  // namespace
