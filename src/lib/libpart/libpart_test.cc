#include "libpart/libpart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "libpart/internal/part_test_mem_dev.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

std::string corpus_file(const std::string& name) {
  const char* src = std::getenv("QV_SOURCE_DIR");
  // The first byte of a corpus input picks the sector size (0: 512); the rest is the image.
  return qv_test::read_file(std::string(src != nullptr ? src : ".") +
                            "/src/lib/libpart/corpus/libpart_fuzz/" + name)
      .substr(1);
}

struct scanned {
  int rc = -9;
  std::string kind;
  std::vector<part_entry> entries;
  std::string err;
};

scanned scan_image(const std::string& img, uint32_t sector = 512, int64_t fail_from = -1) {
  part_mem_dev dev{.data = reinterpret_cast<const uint8_t*>(img.data()), .size = img.size(),
                   .fail_from = fail_from};
  part_list l;
  char err[PART_ERR_SIZE] = {};
  scanned s;
  s.rc = libpart_scan(&dev, &kPartMemOps, static_cast<int64_t>(img.size()), sector, "mem", true,
                      &l, err);
  s.err = err;
  if (s.rc == 0) {
    s.kind = l.kind_name;
    for (uint64_t i = 0; i < l.count; ++i) s.entries.push_back(*l.entries[i]);
    part_list_free(&l);
    EXPECT_EQ(l.count, 0u);
    EXPECT_EQ(l.entries, nullptr);
  }
  return s;
}

// The hostile tables of the fuzz corpus, each refused or bounded as the reader must.
TEST(PartReaders, HostileTables) {
  struct tcase {
    const char* file;
    const char* kind;
    size_t count;
    uint64_t start0, size0;  // the first entry
    const char* name0;
    const char* logged;      // a line the scan logs, or ""
  };
  const std::string a36(36, 'A');
  const std::string n32(32, 'N');
  const tcase cases[] = {
      // GPT entry sizes that are 0, below 128 or do not divide the sector: no entries.
      {"gpt_esize0_count_max", "volume", 1, 0, 128, "disk or volume", ""},
      {"gpt_esize8_count_max", "volume", 1, 0, 128, "disk or volume", ""},
      {"gpt_esize4096_count_max", "volume", 1, 0, 128, "disk or volume", ""},
      // 2^32-1 entries of 128 bytes on a 64 KiB device: only what the device holds is read.
      {"gpt_count_max_small_device", "GPT", 500, 40, 8, "n0", ""},
      // Names that fill all 36 units run into the next entry's bytes without a terminator.
      {"gpt_names_without_terminator", "GPT", 2, 40, 8, a36.c_str(), ""},
      {"gpt_4096_blocks_on_512", "GPT", 1, 48, 32, "four k", ""},
      // An entry that ends before it starts, and one whose size does not fit: left out.
      {"gpt_forged_ranges", "GPT", 1, 40, 2, "fine", ""},
      // A map count of 2^32-1 on a 2 KiB device: the walk ends at the device end.
      {"apple_count_max_tiny_device", "APPLE", 3, 8, 8, "map", ""},
      {"apple_name_fills_its_field", "APPLE", 2, 8, 8, n32.c_str(), ""},
      {"apple_block_size_zero", "volume", 1, 0, 8, "disk or volume", ""},
      // A chain of partition blocks that loops, and one that names itself.
      {"amiga_chain_loops", "AMIGA", 2, 80, 16, "", ""},
      {"amiga_part_links_to_itself", "AMIGA", 1, 8, 8, "", ""},
      {"amiga_backwards_and_far_link", "volume", 1, 0, 16, "disk or volume", ""},
      {"mbr_link_to_itself", "MBR", 2, 1, 2, "Linux (EXT2fs/xiafs)", "enter circular read exit"},
      // Two records naming each other: 128 visits, one logical partition each after the MBR.
      {"mbr_two_records_loop", "MBR", 127, 5, 1, "Linux (EXT2fs/xiafs)", "too much nesting exit"},
      {"mbr_bad_boot_indicator", "volume", 1, 0, 16, "disk or volume", ""},
      {"dvh_volume_header", "DVH", 2, 4, 8, "", ""},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.file);
    log_capture cap;
    const scanned s = scan_image(corpus_file(c.file));
    ASSERT_EQ(s.rc, 0) << s.err;
    EXPECT_EQ(s.kind, c.kind);
    ASSERT_EQ(s.entries.size(), c.count);
    EXPECT_EQ(s.entries[0].start, c.start0);
    EXPECT_EQ(s.entries[0].size, c.size0);
    EXPECT_STREQ(s.entries[0].name, c.name0);
    if (c.logged[0] != '\0') {
      EXPECT_TRUE(log_capture::has(c.logged));
    }
  }
  // A link past the device end is a failed read inside the table.
  const scanned past = scan_image(corpus_file("mbr_link_past_device"));
  EXPECT_EQ(past.rc, -2);
  EXPECT_EQ(past.err, "read len 0!=512 error");
}

TEST(PartReaders, TheSameTableOnOtherSectorSizes) {
  // The 4096-byte GPT read with 4096-byte sectors: no scaling.
  const scanned s = scan_image(corpus_file("gpt_4096_blocks_on_512"), 4096);
  ASSERT_EQ(s.rc, 0);
  ASSERT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(s.entries[0].start, 6u);
  EXPECT_EQ(s.entries[0].size, 4u);
}

TEST(PartReaders, BlankSmallAndFailingDevices) {
  const scanned blank = scan_image(std::string(1 << 20, '\0'));
  ASSERT_EQ(blank.rc, 0);
  EXPECT_EQ(blank.kind, "volume");
  ASSERT_EQ(blank.entries.size(), 1u);
  EXPECT_EQ(blank.entries[0].size, 2048u);
  EXPECT_STREQ(blank.entries[0].name, "disk or volume");

  const scanned small = scan_image(std::string(511, '\0'));
  EXPECT_EQ(small.rc, -1);
  EXPECT_EQ(small.err, "invalid image file size");

  // A read that fails inside a table: -2 with the device's text, nothing listed.
  const scanned failing = scan_image(corpus_file("mbr_link_to_itself"), 512, 4 * 512);
  EXPECT_EQ(failing.rc, -2);
  EXPECT_EQ(failing.err, "injected read error");
}

TEST(PartReaders, Names) {
  EXPECT_STREQ(mbr_type_name(0x83), "Linux (EXT2fs/xiafs)");
  EXPECT_STREQ(mbr_type_name(0x07), "HPFS, NTFS");  // the first of three rows
  EXPECT_STREQ(mbr_type_name(0x82), "Linux Swap partition");
  EXPECT_STREQ(mbr_type_name(0x8E), "Linux LVM2 Container");
  EXPECT_STREQ(mbr_type_name(0x13), "unknown type or empty");
  EXPECT_STREQ(mbr_type_name(0xFF), "Xenix bad block table");
  const char* kinds[] = {"volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH", "UNKOWN"};
  for (uint32_t k = 0; k < 7; ++k) EXPECT_STREQ(part_kind_name(k), kinds[k]);
}

// libpart_get and libpart_get_vol over registered operations: paths name images in memory,
// "kmem:" paths are what the "kmem" driver would open.
std::map<std::string, std::string>& images() {
  static std::map<std::string, std::string> m;
  return m;
}

void* mem_open(const char* path, uint32_t flags, char* err) {
  EXPECT_EQ(flags, PART_OPEN_FLAGS);
  auto it = images().find(path);
  if (it == images().end()) {
    snprintf(err, PART_ERR_SIZE, "No such file or directory.");
    return nullptr;
  }
  return new part_mem_dev{.data = reinterpret_cast<const uint8_t*>(it->second.data()),
                          .size = it->second.size()};
}
int mem_close(void* d) {
  delete static_cast<part_mem_dev*>(d);
  return 0;
}
int mem_info(void* d, int64_t* size, uint32_t* sector, char* model, size_t model_size) {
  *size = static_cast<int64_t>(static_cast<part_mem_dev*>(d)->size);
  *sector = 512;
  snprintf(model, model_size, "memory image");
  return 0;
}
bool mem_holds_data(const char* path) { return std::string(path).rfind("kmem:", 0) != 0; }

const part_dev_ops kOps = {.open = mem_open,
                           .close = mem_close,
                           .pread = part_mem_pread,
                           .info = mem_info,
                           .last_error = part_mem_error,
                           .holds_data = mem_holds_data};

struct registered {
  registered() { libpart_set_dev_ops(&kOps); }
  ~registered() { libpart_set_dev_ops(nullptr); }
};

TEST(PartGet, ListAndVolumes) {
  registered r;
  images()["two"] = corpus_file("mbr_link_to_itself");
  images()["kmem:two"] = images()["two"];
  part_list l;
  char err[PART_ERR_SIZE] = {};
  ASSERT_EQ(libpart_get("two", &l, err), 0) << err;
  EXPECT_EQ(l.count, 2u);
  EXPECT_EQ(l.kind, PART_KIND_MBR);
  EXPECT_STREQ(l.kind_name, "MBR");
  EXPECT_EQ(l.dev_size, 8192);
  EXPECT_EQ(l.sector_size, 512u);
  EXPECT_STREQ(l.model, "memory image");
  part_list_free(&l);

  part_range v{};
  ASSERT_EQ(libpart_get_vol("two", 2, &v, err), 0) << err;
  EXPECT_EQ(v.start, 5 * 512);
  EXPECT_EQ(v.size, 2 * 512);
  for (int bad : {0, -1, 3}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(libpart_get_vol("two", bad, &v, err), -1);
    EXPECT_EQ(std::string(err), "vol_idx=" + std::to_string(bad) + " valid values: 1-2");
  }
  // A "kmem" device is one volume whatever it holds.
  ASSERT_EQ(libpart_get("kmem:two", &l, err), 0);
  EXPECT_EQ(l.count, 1u);
  EXPECT_STREQ(l.kind_name, "volume");
  part_list_free(&l);
  EXPECT_EQ(libpart_get_vol("kmem:two", 2, &v, err), -1);
  EXPECT_STREQ(err, "vol_idx=2 valid values: 1-1");
  // The open's own text is passed on; what the failure logs shows no credential of the path.
  log_capture cap;
  EXPECT_EQ(libpart_get("missing", &l, err), -1);
  EXPECT_STREQ(err, "No such file or directory.");
  EXPECT_EQ(libpart_get("missing?alg=aes&key=00112233445566778899", &l, err), -1);
  EXPECT_TRUE(log_capture::has("missing")) << log_capture::all();
  EXPECT_FALSE(log_capture::has("00112233445566778899")) << log_capture::all();
}

}  // namespace
