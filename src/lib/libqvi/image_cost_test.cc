// What opening a disk image costs in memory, through the block layer as the service opens it: a
// table over every reader a user can hand a header of its own (qvz, VDI, the VMDK stream writer,
// a project's write cache, a partition map, an md member), each a small file whose header
// declares far more than the file holds, opened and read at its start: the heap (counted by the
// allocation hooks) and the opener's account may take less than a megabyte, whatever the header
// says. Beside them a valid image of each kind reads back its source, and what a handle holds is
// charged to its opener's account while it is open, all of it given back at its close, and
// refused with the ledger's status when the account has no room.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_flags.h"
#include "libqvi/libqvi.h"
#include "libqvz/libqvz.h"
#include "libraid/mdadm.h"
#include "libraid/raid.h"
#include "support/alloc_fail.h"
#include "support/fs_fixture.h"
#include "support/mem_budget_scope.h"

namespace image_cost {

using qv_test::run_capture;
using qv_test::temp_dir;
using qv_test::write_file;

constexpr uint32_t kRo = OS_PF_RO | OS_PF_BDEV;
constexpr uint32_t kRw = OS_PF_RW | OS_PF_BDEV;
constexpr int64_t kMegabyte = 1 << 20;

std::string bytes_of(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void put16(std::string* b, size_t at, uint16_t v) {
  mem_set_u16(0, b->data(), at, v);
}
void put32(std::string* b, size_t at, uint32_t v) {
  mem_set_u32(0, b->data(), at, v);
}
void put64(std::string* b, size_t at, uint64_t v) {
  mem_set_u64(0, b->data(), at, v);
}
void put32be(std::string* b, size_t at, uint32_t v) {
  mem_set_u32(1, b->data(), at, v);
}
void put16be(std::string* b, size_t at, uint16_t v) {
  mem_set_u16(1, b->data(), at, v);
}

// A qvz header (little-endian) with the fields a reader sizes its structures by.
std::string qvz_head(uint32_t block_len, uint64_t file_len, uint32_t off_blksize) {
  std::string h(QVZ_HEAD_SIZE, '\0');
  std::memcpy(h.data(), "QVZ0", 4);
  put16(&h, 4, 1);
  put32(&h, 8, 1);  // lz4
  put32(&h, 12, block_len);
  put32(&h, 16, 512);
  put64(&h, 24, file_len);
  put32(&h, 32, off_blksize);
  for (int i = 0; i < 16; ++i) h[48 + i] = static_cast<char>(0xA0 + i);
  return h;
}

bool sparse_file(const std::string& path, const std::string& head, uint64_t size) {
  return write_file(path, head) && truncate(path.c_str(), static_cast<off_t>(size)) == 0;
}

// A project over "base.img" whose cache file "c.cache" is a header naming blocks of block_size
// over a base of size bytes, file_len bytes long (a table of zeros after the 24-byte header).
bool cache_project(const temp_dir& d, uint32_t block_size, uint64_t size, size_t file_len,
                   std::string* url) {
  std::string h(file_len, '\0');
  std::memcpy(h.data(), "QVI0", 4);
  put16(&h, 4, 1);
  put32(&h, 8, 512);
  put32(&h, 12, block_size);
  put64(&h, 16, size);
  *url = d.sub("cache.qvi");
  return write_file(d.sub("c.cache"), h) &&
         write_file(*url,
                    "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=base.img\n"
                    "cache_file=c.cache\n");
}

// A file of the hostile table: made in dir, opened as url with flags.
struct hostile {
  const char* name;
  std::function<bool(const temp_dir&, std::string* url, uint32_t* flags)> make;
};

const hostile kHostile[] = {
    // Every open of this 64-byte header once filled an offset index for 2^24 slots.
    {"qvz_header_declaring_2^24_index_slots",
     [](const temp_dir& d, std::string* url, uint32_t* flags) {
       *url = d.sub("slots.qvz");
       *flags = kRo;
       return write_file(*url, qvz_head(4096, (uint64_t{1} << 24) * 4096 - 8192, 4096));
     }},
    // A side index of 128 Ki entries beside an image with no record.
    {"qvz_side_index_longer_than_its_image",
     [](const temp_dir& d, std::string* url, uint32_t* flags) {
       *url = d.sub("side.qvz");
       *flags = kRo;
       const std::string head = qvz_head(4096, uint64_t{1} << 34, 0x8000000);
       std::string side = head.substr(48, 16);
       for (uint64_t i = 0; i < (uint64_t{1} << 17); ++i) {
         std::string e(8, '\0');
         put64(&e, 0, 64 + 16 * (i + 1));
         side += e;
       }
       return write_file(*url, head) && write_file(*url + "_off", side);
     }},
    // One record of 4 packed bytes for a block of 128 MiB: the block buffers once took the
    // header's block length (three times over) at the first read.
    {"qvz_one_tiny_record_of_a_128MiB_block",
     [](const temp_dir& d, std::string* url, uint32_t* flags) {
       *url = d.sub("block.qvz");
       *flags = kRo;
       std::string img = qvz_head(QVZ_BLOCK_LEN_MAX - 1, QVZ_BLOCK_LEN_MAX - 1, 0);
       std::string rec(12, '\0');
       put32(&rec, 0, 4);
       put32(&rec, 4, 0x0100001F);
       put32(&rec, 8, 4);
       return write_file(*url, img + rec);
     }},
    // A VDI header whose block map of 2^25 entries lies in a sparse file: the map was made whole
    // at open.
    {"vdi_map_of_2^25_entries_in_a_sparse_file",
     [](const temp_dir& d, std::string* url, uint32_t* flags) {
       *url = d.sub("map.vdi");
       *flags = kRo;
       constexpr uint32_t kBlocks = 1u << 25;
       std::string h(512, '\0');
       put32(&h, 64, 0xbeda107f);
       put32(&h, 340, 512);
       put32(&h, 344, 512 + kBlocks * 4);
       put64(&h, 368, uint64_t{kBlocks} << 20);
       put32(&h, 376, 1u << 20);
       put32(&h, 384, kBlocks);
       return sparse_file(*url, h, 512 + uint64_t{kBlocks} * 4);
     }},
    // An unfinished VMDK stream's header (and 8 bytes) declaring 1 TiB: its grain tables (64 MiB)
    // were made before the file was found too short to hold them.
    {"vmdk_stream_header_declaring_1TiB",
     [](const temp_dir& d, std::string* url, uint32_t* flags) {
       const std::string path = d.sub("resume.vmdk");
       *url = path + "?fsize=" + std::to_string(uint64_t{1} << 40);
       *flags = kRw;
       constexpr uint64_t kSectors = uint64_t{1} << 31;
       constexpr uint64_t kTables = kSectors / 128 / 512;
       std::string h(520, '\0');
       std::memcpy(h.data(), "kdmv", 4);
       put32(&h, 4, 3);
       put32(&h, 8, 0x30001);
       put64(&h, 12, kSectors);
       put64(&h, 20, 128);
       put64(&h, 28, 1);
       put64(&h, 36, 20);
       put32(&h, 44, 512);
       put64(&h, 56, 21);
       std::memcpy(h.data() + 73, "\n \r\n", 4);
       put16(&h, 77, 1);
       put32(&h, 87, static_cast<uint32_t>(21 + kTables * 4 / 512 + kTables * 4));
       return write_file(path, h);
     }},
    // An empty file opened as a stream of 1 TiB: the tables for the declared size were made.
    {"vmdk_new_stream_declaring_1TiB",
     [](const temp_dir& d, std::string* url, uint32_t* flags) {
       const std::string path = d.sub("new.vmdk");
       *url = path + "?fsize=" + std::to_string(uint64_t{1} << 40);
       *flags = kRw;
       return write_file(path, "");
     }},
    // A project whose cache file (a 24-byte header) names 512-byte blocks over a 1 GiB base: a
    // table of 2 Mi entries was made before the file was found too short for it.
    {"project_cache_header_of_512_byte_blocks",
     [](const temp_dir& d, std::string* url, uint32_t* flags) {
       *flags = kRo;
       return sparse_file(d.sub("base.img"), "", uint64_t{1} << 30) &&
              cache_project(d, 512, uint64_t{1} << 30, 24, url);
     }},
    // A writable open whose cache file names blocks of 2 GiB over a base of 64 KiB: its block
    // buffer took the header's block size.
    {"project_cache_header_of_2GiB_blocks_writable",
     [](const temp_dir& d, std::string* url, uint32_t* flags) {
       *flags = kRw;
       return write_file(d.sub("base.img"), std::string(65536, 'b')) &&
              cache_project(d, 1u << 31, 65536, 32, url);
     }},
    // An Apple partition map whose block size is 4 in 64 KiB of "PM": an entry every 4 bytes.
    {"apple_map_of_4_byte_blocks",
     [](const temp_dir& d, std::string* url, uint32_t* flags) {
       const std::string path = d.sub("apple.img");
       *url = path + "?vol_idx=1";
       *flags = kRo;
       std::string img;
       while (img.size() < 65536) img += "PM";
       put16be(&img, 0, 0x4552);
       put16be(&img, 2, 4);
       return write_file(path, img);
     }},
    // A RAID project over an md member whose superblock claims 128 members of 2^40 sectors.
    {"md_member_claiming_128_members",
     [](const temp_dir& d, std::string* url, uint32_t* flags) {
       *url = d.sub("md.qvi");
       *flags = kRo;
       std::string member(128 * 1024, '\0');
       std::string sb(MD_SB_SIZE, '\0');
       put32(&sb, MD_SB1_OFF_MAGIC, MD_SB_MAGIC);
       put32(&sb, MD_SB1_OFF_MAJOR, 1);
       put32(&sb, MD_SB1_OFF_LEVEL, 5);
       put32(&sb, MD_SB1_OFF_LAYOUT, 2);
       put64(&sb, MD_SB1_OFF_SIZE, uint64_t{1} << 40);
       put32(&sb, MD_SB1_OFF_CHUNK, 0x7fffffff);
       put32(&sb, MD_SB1_OFF_RAID_DISKS, RAID_MAX_DISKS);
       put64(&sb, MD_SB1_OFF_DATA_OFFSET, 16);
       put64(&sb, MD_SB1_OFF_DATA_SIZE, uint64_t{1} << 40);
       put64(&sb, MD_SB1_OFF_SB_OFFSET, 8);
       put32(&sb, MD_SB1_OFF_MAX_DEV, 1920);
       put32(&sb, MD_SB1_OFF_CSUM, mdadm_sb1_csum(reinterpret_cast<const uint8_t*>(sb.data())));
       member.replace(MD_SB12_OFFSET, sb.size(), sb);
       return write_file(d.sub("m0.img"), member) &&
              write_file(*url, "[base]\ntype=raid_mdadm\n\n[raid_dlist]\n0=m0.img\n");
     }},
};

class ImageCost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pl_errp e{};
    ASSERT_EQ(bd_qvi_init(&e), 0) << e.msg;
  }
};

// The open and a read of the start, as the service makes them for a user: the most the heap held
// at once on this thread and the most the user's account held.
struct cost {
  int64_t heap = 0;
  uint64_t charged = 0;
  bool opened = false;
};

cost open_and_read(const std::string& url, uint32_t flags, mem_account* account) {
  const bd_caller caller{nullptr, nullptr, nullptr, nullptr, account, nullptr};
  cost c;
  alloc_fail::scope watch(0);
  pl_errp e{};
  if (bd_dev* d = bd_open2s(url.c_str(), flags, &caller, &e)) {
    c.opened = true;
    std::vector<uint8_t> buf(4096);
    (void)bd_pread(d, buf.data(), buf.size(), 0);
    c.charged = mem_account_peak(account);
    (void)bd_close(d);
  }
  c.heap = watch.peak_bytes();
  c.charged = std::max(c.charged, mem_account_peak(account));
  return c;
}

TEST_F(ImageCost, HostileHeadersCostLessThanAMegabyte) {
  for (const hostile& h : kHostile) {
    SCOPED_TRACE(h.name);
    temp_dir d;
    std::string url;
    uint32_t flags = 0;
    ASSERT_TRUE(h.make(d, &url, &flags));
    qv_test::budget_scope budget(mem_ledger_caches(), MEM_UNLIMITED);
    const cost c = open_and_read(url, flags, budget.account);
    EXPECT_LT(c.heap, kMegabyte) << "heap at its peak";
    EXPECT_LT(c.charged, static_cast<uint64_t>(kMegabyte)) << "charged at the peak";
    EXPECT_EQ(budget.held(), 0u) << "held after the close";
  }
}

// A valid image of each kind: made, then read back through the block layer (or, for the writer,
// written and checked by qemu-img).
struct valid {
  const char* name;
  bool charged;  // the reader holds memory of its own for the open handle
  std::function<bool(const temp_dir&, std::string* url, std::string* expect)> make;
};

bool qvz_image(const std::string& path, const std::string& src, uint32_t block_len) {
  pl_errp e{};
  qvz_handle* h = qvz_open(path.c_str(), OS_PF_RW | OS_PF_CREAT, &e);
  if (h == nullptr || qvz_set_block_len(h, block_len) != 0) return false;
  bool ok = true;
  for (size_t at = 0; ok && at < src.size(); at += block_len)
    ok = qvz_pwrite(h, -1, src.data() + at, std::min<size_t>(block_len, src.size() - at)) > 0;
  (void)qvz_close(h);
  return ok;
}

const valid kValid[] = {
    {"qvz", true,
     [](const temp_dir& d, std::string* url, std::string* expect) {
       *expect = bytes_of(3 * 4096 + 100, 1);
       *url = d.sub("ok.qvz");
       return qvz_image(*url, *expect, 4096);
     }},
    {"vdi", true,
     [](const temp_dir& d, std::string* url, std::string* expect) {
       *expect = bytes_of(2 << 20, 2);
       *url = d.sub("ok.vdi");
       int st = -1;
       return write_file(d.sub("ok.raw"), *expect) &&
              (run_capture({"qemu-img", "convert", "-f", "raw", "-O", "vdi", d.sub("ok.raw"), *url},
                           &st),
               st == 0);
     }},
    {"project_cache", true,
     [](const temp_dir& d, std::string* url, std::string* expect) {
       *expect = bytes_of(1 << 20, 3);
       *url = d.sub("ok.qvi");
       return write_file(d.sub("base.img"), *expect) &&
              write_file(*url,
                         "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=base.img\n"
                         "cache_file=memory\n");
     }},
    {"mbr_partition", false,
     [](const temp_dir& d, std::string* url, std::string* expect) {
       std::string img = bytes_of(16384, 4);
       std::string mbr(512, '\0');
       mbr[446 + 4] = 0x83;
       put32(&mbr, 446 + 8, 8);
       put32(&mbr, 446 + 12, 16);
       mbr[510] = 0x55;
       mbr[511] = static_cast<char>(0xAA);
       img.replace(0, 512, mbr);
       *expect = img.substr(8 * 512, 16 * 512);
       const std::string path = d.sub("ok.img");
       *url = path + "?vol_idx=1";
       return write_file(path, img);
     }},
};

TEST_F(ImageCost, ValidImagesReadAndAreChargedToTheirOpener) {
  for (const valid& v : kValid) {
    SCOPED_TRACE(v.name);
    temp_dir d;
    std::string url, expect;
    ASSERT_TRUE(v.make(d, &url, &expect));
    qv_test::budget_scope budget(mem_ledger_caches(), MEM_UNLIMITED);
    const bd_caller caller{nullptr, nullptr, nullptr, nullptr, budget.account, nullptr};
    pl_errp e{};
    bd_dev* dev = bd_open2s(url.c_str(), kRo, &caller, &e);
    ASSERT_NE(dev, nullptr) << e.msg;
    ASSERT_EQ(bd_size(dev), static_cast<int64_t>(expect.size()));
    std::string got(expect.size(), '\0');
    // In pieces that start and end inside blocks, then whole.
    EXPECT_EQ(bd_pread(dev, got.data(), 1000, 100), 1000) << bd_last_error(dev);
    EXPECT_EQ(got.substr(0, 1000), expect.substr(100, 1000));
    EXPECT_EQ(bd_pread(dev, got.data(), got.size(), 0), static_cast<int64_t>(got.size()))
        << bd_last_error(dev);
    EXPECT_EQ(got, expect);
    if (v.charged) {
      EXPECT_GT(budget.held(), 0u) << "held while open";
    }
    EXPECT_EQ(bd_close(dev), 0);
    EXPECT_EQ(budget.held(), 0u) << "held after the close";
  }
}

// The stream writer holds its buffers and the grain table pages it writes on the opener's
// account; the stream it makes is a VMDK qemu-img reads as its source.
TEST_F(ImageCost, VmdkStreamIsChargedAndReadsBack) {
  temp_dir d;
  const std::string src = bytes_of(1 << 20, 5), raw = d.sub("src.raw"), img = d.sub("w.vmdk");
  ASSERT_TRUE(write_file(raw, src));
  ASSERT_TRUE(write_file(img, ""));
  qv_test::budget_scope budget(mem_ledger_caches(), MEM_UNLIMITED);
  const bd_caller caller{nullptr, nullptr, nullptr, nullptr, budget.account, nullptr};
  pl_errp e{};
  bd_dev* dev = bd_open2s((img + "?fsize=1048576").c_str(), kRw, &caller, &e);
  ASSERT_NE(dev, nullptr) << e.msg;
  EXPECT_EQ(bd_pwrite(dev, src.data(), src.size(), 0), static_cast<int64_t>(src.size()))
      << bd_last_error(dev);
  EXPECT_GT(budget.held(), 0u);
  EXPECT_EQ(bd_close(dev), 0);
  EXPECT_EQ(budget.held(), 0u);
  int st = -1;
  const std::string out =
      run_capture({"qemu-img", "compare", "-f", "vmdk", "-F", "raw", img, raw}, &st);
  EXPECT_EQ(st, 0) << out;
}

// With no room in the opener's account, what needs memory is refused with the ledger's status
// (the open or the first read, whichever holds memory first), and nothing stays charged; an open
// that holds no room reports the size an open with room does (a qvz image not closed cleanly
// takes its length from its last record, which only the block buffers can unpack).
TEST_F(ImageCost, NoRoomIsRefusedWithTheLedgersStatus) {
  temp_dir d;
  const std::string src = bytes_of(64 * 1024, 6);
  ASSERT_TRUE(qvz_image(d.sub("a.qvz"), src, 16384));
  ASSERT_TRUE(qvz_image(d.sub("c.qvz"), src.substr(0, 50000), 16384));
  std::string crashed = qv_test::read_file(d.sub("c.qvz"));
  put64(&crashed, 24, 0);  // the header's length as a writer killed after its first write left it
  ASSERT_TRUE(write_file(d.sub("c.qvz"), crashed));
  ASSERT_TRUE(write_file(d.sub("a.raw"), src));
  int st = -1;
  (void)run_capture(
      {"qemu-img", "convert", "-f", "raw", "-O", "vdi", d.sub("a.raw"), d.sub("a.vdi")}, &st);
  ASSERT_EQ(st, 0);
  ASSERT_TRUE(write_file(d.sub("a.vmdk"), ""));
  const struct {
    std::string url;
    uint32_t flags;
  } rows[] = {
      {d.sub("a.qvz"), kRo},
      {d.sub("c.qvz"), kRo},
      {d.sub("a.vdi"), kRo},
      {d.sub("a.vmdk") + "?fsize=65536", kRw}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    // The size an open with room reports (a writable open would change the file).
    int64_t size = -1;
    if (r.flags == kRo) {
      qv_test::budget_scope budget(mem_ledger_caches(), MEM_UNLIMITED);
      const bd_caller caller{nullptr, nullptr, nullptr, nullptr, budget.account, nullptr};
      pl_errp e{};
      bd_dev* dev = bd_open2s(r.url.c_str(), r.flags, &caller, &e);
      ASSERT_NE(dev, nullptr) << e.msg;
      size = bd_size(dev);
      EXPECT_EQ(bd_close(dev), 0);
    }
    qv_test::budget_scope budget(mem_ledger_caches(), 8);
    const bd_caller caller{nullptr, nullptr, nullptr, nullptr, budget.account, nullptr};
    pl_errp e{};
    bd_dev* dev = bd_open2s(r.url.c_str(), r.flags, &caller, &e);
    int code = e.code;
    if (dev != nullptr) {
      if (size >= 0) {
        EXPECT_EQ(bd_size(dev), size);
      }
      std::vector<char> buf(4096);
      EXPECT_EQ(bd_pread(dev, buf.data(), buf.size(), 0), -1);
      code = bd_last_errno(dev);
      EXPECT_EQ(bd_close(dev), 0);
    }
    EXPECT_EQ(code, -152);
    EXPECT_EQ(budget.held(), 0u);
  }
}

}  // namespace image_cost
