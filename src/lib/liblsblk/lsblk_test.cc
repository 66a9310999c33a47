// The device listing against the host's own lsblk with loop devices of 512- and 4096-byte
// sectors (one empty, one mounted), the blacklist, a device reached by two routes, the virtual
// devices at the end, and the "/dev/block" walk over a fake tree.
#include "liblsblk/lsblk.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/string/str_tbuf.h"
#include "libvdev/vdev.h"
#include "support/fs_fixture.h"

namespace {

using record = std::map<std::string, std::string>;  // key (name, len, ...) -> value

// The listing's records in order, each with its index checked.
std::vector<record> parse_listing(const std::string& text) {
  std::vector<record> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string l = text.substr(start, end - start);
    start = end + 1;
    // dev[N].key=[value]
    const size_t close = l.find("].");
    const size_t eq = l.find("=[");
    const bool ok = l.rfind("dev[", 0) == 0 && close != std::string::npos &&
                    eq != std::string::npos && eq > close && l.back() == ']';
    EXPECT_TRUE(ok) << l;
    if (!ok) continue;
    const size_t n = std::stoul(l.substr(4, close - 4));
    if (n == out.size()) out.emplace_back();
    EXPECT_EQ(n + 1, out.size()) << l;
    out.back()[l.substr(close + 2, eq - close - 2)] = l.substr(eq + 2, l.size() - eq - 3);
  }
  return out;
}

std::string list_text() {
  char* s = lsblk_list_all();
  std::string out = s != nullptr ? s : "";
  os_free(s);
  return out;
}

const record* find(const std::vector<record>& recs, const std::string& name) {
  for (const record& r : recs) {
    if (r.at("name") == name) return &r;
  }
  return nullptr;
}

// Loop devices made for one test and removed with it (unmounted first).
class loop_set {
 public:
  explicit loop_set(const qv_test::temp_dir& dir) : dir_(dir) {}
  ~loop_set() {
    for (const std::string& m : mounts_) umount2(m.c_str(), MNT_DETACH);
    for (const std::string& d : devs_) qv_test::run_capture({"losetup", "-d", d});
  }
  // A loop device over a new file of the size (bytes) with the sector size; "" when losetup
  // fails.
  std::string add(const std::string& name, off_t size, int sector, bool ext4 = false) {
    const std::string file = dir_.sub(name);
    if (!qv_test::write_file(file, "") || truncate(file.c_str(), size) != 0) return "";
    if (ext4) {
      int st = -1;
      qv_test::run_capture({"mkfs.ext4", "-q", "-F", file}, &st);
      if (st != 0) return "";
    }
    int st = -1;
    std::string dev = qv_test::run_capture(
        {"losetup", "-f", "--show", "-b", std::to_string(sector), file}, &st);
    while (!dev.empty() && dev.back() == '\n') dev.pop_back();
    if (st != 0 || dev.empty()) return "";
    devs_.push_back(dev);
    return dev;
  }
  bool mount_on(const std::string& dev, const std::string& dir) {
    if (mkdir(dir.c_str(), 0755) != 0) return false;
    if (mount(dev.c_str(), dir.c_str(), "ext4", 0, nullptr) != 0) return false;
    mounts_.push_back(dir);
    return true;
  }

 private:
  const qv_test::temp_dir& dir_;
  std::vector<std::string> devs_;
  std::vector<std::string> mounts_;
};

// lsblk -P lines: NAME="loop3" SIZE="..." ... -> name -> fields.
std::map<std::string, record> host_lsblk() {
  std::map<std::string, record> out;
  const std::string text =
      qv_test::run_capture({"lsblk", "-b", "-n", "-P", "-o", "NAME,SIZE,LOG-SEC,MOUNTPOINT"});
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string l = text.substr(start, end - start);
    start = end + 1;
    record r;
    // KEY="VALUE" KEY="VALUE" ...
    for (size_t p = 0; p < l.size();) {
      const size_t eq = l.find("=\"", p);
      if (eq == std::string::npos) break;
      const size_t q = l.find('"', eq + 2);
      if (q == std::string::npos) break;
      r[l.substr(p, eq - p)] = l.substr(eq + 2, q - eq - 2);
      p = q + 1;
      while (p < l.size() && l[p] == ' ') p++;
    }
    if (r.count("NAME") != 0) out["/dev/" + r["NAME"]] = r;
  }
  return out;
}

TEST(Lsblk, LoopDevicesAgreeWithTheHostsLsblk) {
  qv_test::temp_dir dir;
  loop_set loops(dir);
  const std::string small = loops.add("small.img", 8 << 20, 512);
  if (small.empty()) GTEST_SKIP() << "loop devices are not available here (losetup failed)";
  const std::string big = loops.add("big4k.img", 12 << 20, 4096);
  const std::string empty = loops.add("empty.img", 0, 512);
  const std::string fs = loops.add("fs.img", 16 << 20, 512, true);
  ASSERT_FALSE(big.empty());
  ASSERT_FALSE(empty.empty());
  ASSERT_FALSE(fs.empty());
  const std::string mnt = dir.sub("mnt");
  if (!loops.mount_on(fs, mnt)) GTEST_SKIP() << "cannot mount an ext4 file system here";

  const std::string text = list_text();
  const std::vector<record> recs = parse_listing(text);
  const std::map<std::string, record> host = host_lsblk();
  for (const std::string& dev : {small, big, fs}) {
    SCOPED_TRACE(dev);
    const record* r = find(recs, dev);
    ASSERT_NE(r, nullptr) << text;
    ASSERT_EQ(host.count(dev), 1u);
    const record& h = host.at(dev);
    EXPECT_EQ(r->at("len"), h.at("SIZE"));
    EXPECT_EQ(r->at("ssize"), h.at("LOG-SEC"));
    EXPECT_EQ(r->count("mnt_dir") ? r->at("mnt_dir") : "", h.at("MOUNTPOINT"));
    // Listed once, although /proc/partitions and the loop pattern both name it.
    EXPECT_EQ(text.find("].name=[" + dev + "]\n"), text.rfind("].name=[" + dev + "]\n"));
  }
  EXPECT_EQ(find(recs, small)->at("len"), std::to_string(8 << 20));
  EXPECT_EQ(find(recs, big)->at("ssize"), "4096");
  EXPECT_EQ(find(recs, empty), nullptr);  // size 0 is not listed
  // An unmounted disk has no mount lines; the mounted one has all three.
  EXPECT_EQ(find(recs, small)->count("mnt_dir") + find(recs, small)->count("mnt_type") +
                find(recs, small)->count("free_bytes"),
            0u);
  const record& m = *find(recs, fs);
  EXPECT_EQ(m.at("mnt_type"), "ext4");
  EXPECT_GT(std::stoll(m.at("free_bytes")), 0);
  EXPECT_LT(std::stoll(m.at("free_bytes")), 16 << 20);

  // Two patterns, one of them for loop devices in other case: no loop device is listed.
  lsblk_set_blacklist("/DEV/LOOP*|/dev/sr*");
  const std::string hidden = list_text();
  lsblk_free_blacklist();
  EXPECT_EQ(hidden.find("=[/dev/loop"), std::string::npos) << hidden;
  EXPECT_EQ(hidden.find("=[/dev/sr"), std::string::npos) << hidden;
  lsblk_set_blacklist("/dev/nothing*|");
  EXPECT_NE(list_text().find("].name=[" + small + "]\n"), std::string::npos);
  lsblk_set_blacklist(nullptr);
  lsblk_free_blacklist();
}

TEST(Lsblk, VirtualDevicesComeLast) {
  qv_test::temp_dir dir;
  ASSERT_TRUE(qv_test::write_file(
      dir.sub("vdev.json"),
      R"({"dev":[{"name":"/dev/qv_test_vz","type":"zero","size":"3M","sector_bytes":4096,"info":"Zero Disk"},)"
      R"({"name":"/dev/qv_test_vb","type":"bad_zero","size":"1M"}]})"));
  ASSERT_EQ(vdev_init(dir.sub("vdev.json").c_str()), 0);
  const std::vector<record> recs = parse_listing(list_text());
  vdev_exit();
  ASSERT_GE(recs.size(), 2u);
  const record& b = recs[recs.size() - 2];
  const record& z = recs.back();
  EXPECT_EQ(b.at("name"), "/dev/qv_test_vb");
  EXPECT_EQ(b.at("len"), "1048576");
  EXPECT_EQ(b.count("model"), 0u);
  EXPECT_EQ(z.at("name"), "/dev/qv_test_vz");
  EXPECT_EQ(z.at("len"), std::to_string(3 << 20));
  EXPECT_EQ(z.at("ssize"), "4096");
  EXPECT_EQ(z.at("model"), "Zero Disk");
}

TEST(Lsblk, BlockDirectoryWalkOverAFakeTree) {
  qv_test::temp_dir dir;
  const std::string root = dir.sub("block");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/sub/deeper").c_str(), 0755), 0);
  ASSERT_TRUE(qv_test::write_file(root + "/a", std::string(1024, 'a')));
  ASSERT_TRUE(qv_test::write_file(root + "/zero", ""));
  ASSERT_TRUE(qv_test::write_file(root + "/sub/b", std::string(2048, 'b')));
  ASSERT_TRUE(qv_test::write_file(root + "/sub/deeper/c", std::string(512, 'c')));
  ASSERT_EQ(symlink("sub/b", (root + "/link").c_str()), 0);
  ASSERT_EQ(symlink("sub", (root + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink("missing", (root + "/dangling").c_str()), 0);

  lsblk_state st;
  st.text = str_tbuf_new();
  ASSERT_NE(st.text, nullptr);
  EXPECT_EQ(hd_enmu_dir(&st, root.c_str()), 0);
  EXPECT_EQ(hd_enmu_dir(&st, (root + "/none").c_str()), -1);
  const std::vector<record> recs = parse_listing(str_tbuf_get(st.text) ? str_tbuf_get(st.text) : "");
  str_tbuf_free(st.text);
  std::map<std::string, std::string> lens;
  for (const record& r : recs) lens[r.at("name")] = r.at("len");
  // Files and links to files are offered; the link to a directory is offered and dropped as a
  // directory; the empty file and the dangling link are dropped; subdirectories are walked.
  const std::map<std::string, std::string> want = {
      {root + "/a", "1024"},
      {root + "/sub/b", "2048"},
      {root + "/sub/deeper/c", "512"},
      {root + "/link", "2048"},
  };
  EXPECT_EQ(lens, want);
  EXPECT_EQ(st.index, 4);
}

}  // namespace
