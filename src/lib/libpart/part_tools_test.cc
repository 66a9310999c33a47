// The readers against tables made at test time by the real tools (sfdisk, sgdisk, parted), each
// compared with the tool's own listing; and a GPT written on a loop device with 4096-byte sectors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "libpart/libpart.h"
#include "support/fs_fixture.h"

namespace {

// A device over an image file (positioned reads of the file).
struct file_dev {
  int fd;
};

int64_t file_pread(void* dev, void* buf, size_t len, int64_t offset) {
  return pread(static_cast<file_dev*>(dev)->fd, buf, len, offset);
}
const char* file_error(void*) { return "read error"; }
const part_dev_ops kFileOps = {.open = nullptr,
                               .close = nullptr,
                               .pread = file_pread,
                               .info = nullptr,
                               .last_error = file_error,
                               .holds_data = nullptr};

struct listed {
  uint64_t start;
  uint64_t size;
  std::string name;
};

// Scans the image with the given sector size; the kind goes to *kind.
std::vector<listed> scan(const std::string& path, uint32_t sector, std::string* kind = nullptr) {
  std::vector<listed> out;
  file_dev d{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  EXPECT_GE(d.fd, 0) << path;
  const int64_t size = lseek(d.fd, 0, SEEK_END);
  part_list l;
  char err[PART_ERR_SIZE] = {};
  EXPECT_EQ(libpart_scan(&d, &kFileOps, size, sector, "", true, &l, err), 0) << err;
  for (uint64_t i = 0; i < l.count; ++i)
    out.push_back({l.entries[i]->start, l.entries[i]->size, l.entries[i]->name});
  if (kind != nullptr) *kind = l.kind_name;
  part_list_free(&l);
  close(d.fd);
  return out;
}

std::string run(const std::vector<std::string>& args) {
  int status = -1;
  std::string out = qv_test::run_capture(args, &status);
  EXPECT_EQ(status, 0) << args[0];
  return out;
}

std::string describe(const std::vector<listed>& v) {
  std::ostringstream s;
  for (const listed& e : v) s << e.start << "+" << e.size << " '" << e.name << "'\n";
  return s.str();
}

TEST(PartTools, MbrWithExtendedChainMatchesSfdisk) {
  qv_test::temp_dir dir;
  const std::string img = dir.sub("mbr.img");
  ASSERT_TRUE(qv_test::write_file(img, ""));
  ASSERT_EQ(truncate(img.c_str(), 32 << 20), 0);
  const std::string script = dir.sub("script");
  ASSERT_TRUE(qv_test::write_file(script,
                                  "label: dos\n"
                                  "start=2048, size=4096, type=83\n"
                                  "start=8192, size=8192, type=7\n"
                                  "start=20480, size=40960, type=5\n"
                                  "start=22528, size=2048, type=82\n"
                                  "start=26624, size=4096, type=83\n"
                                  "start=32768, size=8192, type=c\n"));
  run({"sh", "-c", "sfdisk -q \"$1\" < \"$2\"", "sh", img, script});
  // The oracle: sfdisk's JSON listing, the extended container left out (it holds the chain).
  const std::string py =
      "import json, sys\n"
      "for p in json.load(sys.stdin)['partitiontable']['partitions']:\n"
      "    t = int(p['type'], 16)\n"
      "    if t & 0x7f != 5 and t != 0xf: print(p['start'], p['size'], t)\n";
  std::istringstream want(run({"sh", "-c", "sfdisk -J \"$1\" | /usr/bin/python3 -c \"$2\"", "sh",
                               img, py}));
  std::string kind;
  const std::vector<listed> got = scan(img, 512, &kind);
  EXPECT_EQ(kind, "MBR");
  size_t i = 0;
  uint64_t start = 0, size = 0;
  int type = 0;
  while (want >> start >> size >> type) {
    ASSERT_LT(i, got.size()) << describe(got);
    EXPECT_EQ(got[i].start, start);
    EXPECT_EQ(got[i].size, size);
    EXPECT_EQ(got[i].name, mbr_type_name(static_cast<uint8_t>(type)));
    ++i;
  }
  EXPECT_EQ(i, 5u);  // two primary and three logical
  EXPECT_EQ(got.size(), i) << describe(got);
  EXPECT_EQ(got[0].name, "Linux (EXT2fs/xiafs)");
}

// "   1            2048            4095   1024.0 KiB  8300  root fs" -> start, end, name.
std::vector<listed> sgdisk_listing(const std::string& dev, uint64_t scale) {
  std::istringstream in(run({"sgdisk", "-p", dev}));
  std::vector<listed> v;
  std::string line;
  bool table = false;
  while (std::getline(in, line)) {
    if (line.rfind("Number", 0) == 0) {
      table = true;
      continue;
    }
    if (!table || line.empty()) continue;
    std::istringstream f(line);
    uint64_t num = 0, first = 0, last = 0;
    std::string sz, unit, code;
    f >> num >> first >> last >> sz >> unit >> code;
    std::string name;
    std::getline(f, name);
    // The listing cuts long names; the partition's own page shows the whole name.
    const std::string page = run({"sgdisk", "-i", std::to_string(num), dev});
    const std::string key = "Partition name: '";
    const size_t at = page.find(key);
    if (at != std::string::npos) {
      name = page.substr(at + key.size());
      name.erase(name.rfind('\''));
    }
    v.push_back({first * scale, (last - first + 1) * scale, name});
  }
  return v;
}

TEST(PartTools, GptWithNamesMatchesSgdisk) {
  qv_test::temp_dir dir;
  const std::string img = dir.sub("gpt.img");
  ASSERT_TRUE(qv_test::write_file(img, ""));
  ASSERT_EQ(truncate(img.c_str(), 8 << 20), 0);
  run({"sgdisk", "-n", "1:2048:+1M", "-t", "1:8300", "-c", "1:root fs", "-n", "2:0:+2M", "-t",
       "2:ef00", "-c", "2:EFI system", "-n", "3:0:0", "-c",
       "3:\u00fcn\u00efcode \u540d\u524d 36 units long, cut at 36! (not kept)", img});
  const std::vector<listed> want = sgdisk_listing(img, 1);
  ASSERT_EQ(want.size(), 3u);
  std::string kind;
  const std::vector<listed> got = scan(img, 512, &kind);
  EXPECT_EQ(kind, "GPT");
  ASSERT_EQ(got.size(), want.size()) << describe(got);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].start, want[i].start);
    EXPECT_EQ(got[i].size, want[i].size);
    EXPECT_EQ(got[i].name, want[i].name);
  }
}

// "2:2048s:6143s:4096s::p1:;" -> number, start, size, name.
struct parted_row {
  int num;
  uint64_t start;
  uint64_t size;
  std::string name;
};

std::vector<parted_row> parted_listing(const std::string& img) {
  std::istringstream in(run({"parted", "-s", "-m", img, "unit", "s", "print"}));
  std::vector<parted_row> v;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] < '0' || line[0] > '9') continue;
    std::vector<std::string> f;
    std::istringstream s(line);
    std::string x;
    while (std::getline(s, x, ':')) f.push_back(x);
    if (f.size() < 6) continue;
    v.push_back({std::stoi(f[0]), std::stoull(f[1]), std::stoull(f[3]), f[5]});
  }
  return v;
}

void make_parted(const std::string& img, const std::string& label,
                 const std::vector<std::string>& parts) {
  ASSERT_TRUE(qv_test::write_file(img, ""));
  ASSERT_EQ(truncate(img.c_str(), 16 << 20), 0);
  std::vector<std::string> args = {"parted", "-s", img, "mklabel", label};
  args.insert(args.end(), parts.begin(), parts.end());
  run(args);
}

TEST(PartTools, AppleAmigaAndSgiMatchParted) {
  qv_test::temp_dir dir;
  struct tcase {
    const char* label;
    const char* kind;
    std::vector<std::string> parts;
  };
  const tcase cases[] = {
      {"mac", "APPLE",
       {"mkpart", "p1", "ext2", "1MiB", "3MiB", "mkpart", "second", "ext2", "3MiB", "7MiB"}},
      {"amiga", "AMIGA",
       {"mkpart", "p1", "ext2", "1MiB", "3MiB", "mkpart", "p2", "ext2", "3MiB", "7MiB"}},
      {"dvh", "DVH",
       {"mkpart", "primary", "ext2", "2MiB", "4MiB", "mkpart", "primary", "ext2", "4MiB",
        "9MiB"}},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string img = dir.sub(std::string(c.label) + ".img");
    make_parted(img, c.label, c.parts);
    const std::vector<parted_row> want = parted_listing(img);
    ASSERT_GE(want.size(), 2u);
    std::string kind;
    const std::vector<listed> got = scan(img, 512, &kind);
    EXPECT_EQ(kind, c.kind);
    // Every partition parted lists is ours too, with its start, size and (Apple) name; for
    // Apple the map's own entry and its free-space entries are listed as well, and parted's
    // number is the volume number.
    for (const parted_row& p : want) {
      SCOPED_TRACE(p.num);
      bool found = false;
      for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].start != p.start || got[i].size != p.size) continue;
        found = true;
        if (std::string(c.label) == "mac") {
          EXPECT_EQ(got[i].name, p.name);
          EXPECT_EQ(static_cast<int>(i) + 1, p.num) << describe(got);
        }
      }
      EXPECT_TRUE(found) << describe(got);
    }
    if (std::string(c.label) != "mac") {
      EXPECT_EQ(got.size(), want.size()) << describe(got);
    }
  }
}

// A GPT written by sgdisk on a loop device with 4096-byte sectors: "EFI PART" at byte 4096. Read
// with 512-byte sectors it is found with the scale 8, with 4096-byte sectors as it is.
TEST(PartTools, GptOnA4096SectorLoopDevice) {
  qv_test::temp_dir dir;
  const std::string img = dir.sub("4k.img");
  ASSERT_TRUE(qv_test::write_file(img, ""));
  ASSERT_EQ(truncate(img.c_str(), 16 << 20), 0);
  int status = -1;
  std::string loop = qv_test::run_capture(
      {"losetup", "--find", "--show", "--sector-size", "4096", img}, &status);
  if (status != 0 || loop.empty()) GTEST_SKIP() << "no loop device with 4096-byte sectors here";
  loop.erase(loop.find_last_not_of('\n') + 1);
  std::vector<listed> want4k;
  {
    struct detach {
      std::string dev;
      ~detach() { (void)qv_test::run_capture({"losetup", "-d", dev}); }
    } guard{loop};
    run({"sgdisk", "-n", "1:256:+2M", "-c", "1:four k", "-n", "2:0:+4M", "-c", "2:second", loop});
    want4k = sgdisk_listing(loop, 1);
  }
  ASSERT_EQ(want4k.size(), 2u);
  EXPECT_EQ(qv_test::read_file(img).substr(4096, 8), "EFI PART");
  for (uint32_t sector : {512u, 4096u}) {
    SCOPED_TRACE(sector);
    const uint64_t scale = 4096 / sector;
    const std::vector<listed> got = scan(img, sector);
    ASSERT_EQ(got.size(), 2u) << describe(got);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(got[i].start, want4k[i].start * scale);
      EXPECT_EQ(got[i].size, want4k[i].size * scale);
      EXPECT_EQ(got[i].name, want4k[i].name);
    }
  }
}

}  // namespace
