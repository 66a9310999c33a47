// The block layer through its handle API: the open table (paths, options, texts), the
// differential test of the aligned data path against a std::vector shadow on memory disks,
// files and loop devices with 512- and 4096-byte sectors, with and without a window, and the
// registry's checks and pass-through slots.
#include "libblock/bd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "libblock/bd_drv.h"
#include "libblock/bd_test_bed.h"
#include "libblock/internal/bd_test_util.h"
#include "libpal/os/os_flags.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

using bd_test::differential;
using qv_test::run_capture;
using qv_test::temp_dir;

TEST(BdRegistry, RecordsAreCheckedAndLayersPassThrough) {
  bd_test::init();
  bd_drv rec = bd_test::kBadsecDrv;
  rec.read = nullptr;
  rec.layer = 0;
  rec.name = "noread";
  pl_errp e{};
  EXPECT_EQ(bd_drv_register(&rec, &e), -1);
  EXPECT_STREQ(e.msg, "driver [noread]: slot read is missing");
  rec = bd_test::kBadsecDrv;
  rec.rec_size = 8;
  EXPECT_EQ(bd_drv_register(&rec, &e), -1);
  EXPECT_EQ(e.code, VERR_VERSION_MISMATCH);
  rec = bd_test::kBadsecDrv;
  rec.type = BD_DRV_FILE;
  EXPECT_EQ(bd_drv_register(&rec, &e), -1) << "the file row is taken";

  // The bad-sector layer has only open, close and read: writes and sizes pass through.
  bd_dev* d = bd_open2("dev://badsec_disk/?size=1M", OS_PF_RW, &e);
  ASSERT_NE(d, nullptr) << e.msg;
  EXPECT_STREQ(bd_drv_name(d), "badsec");
  EXPECT_EQ(bd_size(d), 1 << 20);
  std::vector<uint8_t> shadow(1 << 20);
  EXPECT_EQ(differential(d, shadow, 7, 300, 9000), "");
  bd_test::bad_sectors(d).insert(100);
  uint8_t b[600];
  EXPECT_EQ(bd_pread(d, b, 600, 100 * 512 - 100), -1);
  EXPECT_STREQ(bd_last_error(d), "bad sector 100");
  EXPECT_EQ(bd_pread(d, b, 512, 101 * 512), 512);
  EXPECT_EQ(bd_close(d), 0);
}

// A module above registers a layer for a row of the stack by the row's name: only a layer record,
// only a row that has none, only once.
TEST(BdRegistry, LayersRegisterByTheirRow) {
  bd_test::init();
  bd_drv layer = bd_test::kBadsecDrv;
  layer.name = "row_layer";
  struct row {
    const char* row;
    uint8_t is_layer;
    int code;
    const char* text;
  };
  const row rows[] = {
      {"nosuch", 1, VERR_INVALID_PARAMETER, "no row [nosuch] in the device's stack"},
      {"window", 1, VERR_ALREADY_LOADED, "row [window] already has its layer"},
      {"cipher", 1, VERR_ALREADY_LOADED, "row [cipher] already has its layer"},
      {"wcache", 0, VERR_INVALID_PARAMETER, "row [wcache]: the record must be a layer record"},
      {nullptr, 1, VERR_INVALID_PARAMETER, "no row [] in the device's stack"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.row != nullptr ? r.row : "NULL");
    layer.layer = r.is_layer;
    pl_errp e{};
    EXPECT_EQ(bd_layer_register(r.row, &layer, &e), -1);
    EXPECT_EQ(e.code, r.code);
    EXPECT_STREQ(e.msg, r.text);
  }
  // A record the registry's checks refuse is not kept: the row stays open for its layer.
  layer.layer = 1;
  layer.open = nullptr;
  pl_errp e{};
  EXPECT_EQ(bd_layer_register("wcache", &layer, &e), -1);
  EXPECT_STREQ(e.msg, "driver [row_layer]: slot open is missing");
  EXPECT_EQ(bd_layer_register("wcache", nullptr, &e), -1);
}

// A layer the table does not list is added by its descriptor: only a layer record that is not the
// device's own, under a name and keys no other layer (nor the open) has.
TEST(BdRegistry, LayersAreAddedByTheirDescriptor) {
  bd_test::init();
  bd_drv layer = bd_test::kBadsecDrv;
  layer.name = "added_layer";
  bd_drv plain = layer;
  plain.layer = 0;
  struct row {
    const char* what;
    bd_layer_desc desc;
    int code;
    const char* text;
  };
  const row rows[] = {
      {"no record", {.name = "a", .keys = {"a_key"}}, VERR_INVALID_PARAMETER,
       "row [a]: the record must be a layer record"},
      {"a driver's record", {.name = "a", .keys = {"a_key"}, .record = &plain},
       VERR_INVALID_PARAMETER, "row [a]: the record must be a layer record"},
      {"the device's own", {.name = "a", .keys = {"a_key"}, .record = &layer, .own = true},
       VERR_INVALID_PARAMETER, "row [a]: only the lowest layer is the device's own"},
      {"a layer's name", {.name = "cipher", .keys = {"a_key"}, .record = &layer},
       VERR_ALREADY_LOADED, "row [cipher]: the stack already has [cipher]"},
      {"a layer's key", {.name = "a", .keys = {"a_key", "vol_idx"}, .record = &layer},
       VERR_ALREADY_LOADED, "row [a]: the stack already has [vol_idx]"},
      {"the open's key", {.name = "a", .keys = {"sector_size"}, .record = &layer},
       VERR_ALREADY_LOADED, "row [a]: the stack already has [sector_size]"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    pl_errp e{};
    EXPECT_EQ(bd_layer_add(&r.desc, &e), -1);
    EXPECT_EQ(e.code, r.code);
    EXPECT_STREQ(e.msg, r.text);
  }
  // None of them took a key: a URL naming one opens as before.
  EXPECT_FALSE(bd_url_key_own("a_key", 5));
}

// One table of opens: what each gives, or the status and text it fails with.
TEST(BdOpen, Table) {
  bd_test::init();
  temp_dir t;
  const std::string img = t.sub("disk.img");
  ASSERT_TRUE(qv_test::write_file(img, std::string(64 * 1024, 'x')));
  struct row {
    std::string path;
    uint32_t flags;
    int code;          // 0: the open succeeds
    const char* text;  // the failure's text, or the driver name on success
    int32_t sector;    // sector size on success
    int64_t size;      // bd_size on success
  };
  const row rows[] = {
      {img, OS_PF_RO, 0, "file", 512, 65536},
      {img, OS_PF_RO | OS_PF_BDEV, 0, "file", 512, 65536},
      {img + "?sector_size=4096", OS_PF_RO, 0, "file", 4096, 65536},
      {img + "?sector_size=512", OS_PF_RO, 0, "file", 512, 65536},
      {img + "?sector_size=3000", OS_PF_RO, -2, "Unsupported sector_size=3000", 0, 0},
      {img + "?sector_offset=0", OS_PF_RO, 0, "file", 512, 65536},
      {img + "?sector_offset=8", OS_PF_RO, 0, "file", 512, 65536 - 4096},
      {img + "?sector_offset=128", OS_PF_RO, -2,
       "Sector offset (128 sectors) exceeds device size (128 sectors)", 0, 0},
      {img + "?sector_offset=-1", OS_PF_RO, -2,
       "Sector offset (18446744073709551615 sectors) exceeds device size (128 sectors)", 0, 0},
      {img + "?sector_offset=36028797018963968", OS_PF_RO, -2,
       "Sector offset (36028797018963968 sectors) exceeds device size (128 sectors)", 0, 0},
      // A disk without a table is one volume: vol_idx 1 is the whole of it.
      {img + "?vol_idx=1", OS_PF_RO, 0, "file", 512, 65536},
      {img + "?vol_idx=2", OS_PF_RO, -2, "vol_idx=2 valid values: 1-1", 0, 0},
      {img + "?alg=aes&key=00", OS_PF_RO, 0, "file", 512, 65536},
      {img + "?alg=des&key=00", OS_PF_RO, -2, "Unsupported encryption algorithm: des", 0, 0},
      {img + "?alg=aes", OS_PF_RO, -2,
       "invalid encryption key (absent, odd length, not hex or longer than 64 bytes)", 0, 0},
      {img + "?alg=aes&key=0g", OS_PF_RO, -2,
       "invalid encryption key (absent, odd length, not hex or longer than 64 bytes)", 0, 0},
      {"dev://kmem_disk/?size=4096&alg=aes", OS_PF_RO, -2, "KMEM_DISK Unsupported encryption", 0,
       0},
      {"dev://umem_disk/?size=1M", OS_PF_RW, 0, "mem", 512, 1 << 20},
      {"dev://umem_disk/?size=1M&sector_size=4096", OS_PF_RW, 0, "mem", 4096, 1 << 20},
      {"dev://umem_disk/?size=0", OS_PF_RW, -1, "failed to get mem disk size", 0, 0},
      {"dev://kmem_disk/?size=1M", OS_PF_RO, 0, "kmem", 512, 1 << 20},
      {t.sub("missing/none.img"), OS_PF_RO, -102, nullptr, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path + " flags=" + std::to_string(r.flags));
    pl_errp e{};
    bd_dev* d = bd_open2(r.path.c_str(), r.flags, &e);
    if (r.code != 0) {
      EXPECT_EQ(d, nullptr);
      EXPECT_EQ(e.code, r.code) << e.msg;
      if (r.text != nullptr) {
        EXPECT_STREQ(errp_get_msg(&e), r.text);
      }
      if (d != nullptr) (void)bd_close(d);
      continue;
    }
    ASSERT_NE(d, nullptr) << e.msg;
    EXPECT_STREQ(bd_drv_name(d), r.text);
    EXPECT_EQ(bd_sector_size(d), r.sector);
    EXPECT_EQ(bd_size(d), r.size);
    EXPECT_EQ(bd_tell(d), 0);
    EXPECT_EQ(bd_close(d), 0);
  }
}

// An option the stack refuses is refused before anything of the device opens: a device the open
// would create is not created, and a volume is not looked up behind a wrong key.
TEST(BdOpen, ARefusedOptionOpensNothing) {
  bd_test::init();
  temp_dir t;
  const std::string img = t.sub("disk.img");
  ASSERT_TRUE(qv_test::write_file(img, std::string(64 * 1024, 'x')));
  const std::string key_text =
      "invalid encryption key (absent, odd length, not hex or longer than 64 bytes)";
  struct row {
    std::string path;  // "NEW" stands for a path that does not exist yet
    const char* text;  // the failure's text; NULL: any
  };
  const row rows[] = {
      {"NEW?alg=aes&key=0g", key_text.c_str()},
      {"NEW?alg=des&key=00", "Unsupported encryption algorithm: des"},
      {"NEW?alg=aes", key_text.c_str()},
      {"NEW?vol_idx=1", nullptr},
      {"NEW?vol_idx=1&alg=aes&key=0g", key_text.c_str()},
      {"NEW?sector_offset=8&alg=aes&key=0g", key_text.c_str()},
      {img + "?vol_idx=1&alg=aes&key=0g", key_text.c_str()},
      {img + "?vol_idx=2&alg=des&key=00", "Unsupported encryption algorithm: des"},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    const std::string fresh = t.sub("new" + std::to_string(n++) + ".img");
    std::string path = r.path;
    if (path.compare(0, 3, "NEW") == 0) path.replace(0, 3, fresh);
    log_capture cap;
    pl_errp e{};
    bd_dev* d = bd_open2(path.c_str(), OS_PF_RW | OS_PF_CREAT, &e);
    EXPECT_EQ(d, nullptr);
    if (d != nullptr) (void)bd_close(d);
    EXPECT_NE(e.code, 0);
    if (r.text != nullptr) {
      EXPECT_STREQ(errp_get_msg(&e), r.text);
      EXPECT_FALSE(log_capture::has("libpart_get_vol")) << "the volume was looked up";
    }
    EXPECT_NE(access(fresh.c_str(), F_OK), 0) << "the open created the device";
  }
  EXPECT_EQ(qv_test::read_file(img), std::string(64 * 1024, 'x'));
}

TEST(BdOpen, MemDiskBeyondAvailableMemoryIsRefused) {
  bd_test::init();
  pl_errp e{};
  // Far more than any machine has: the open must fail, never allocate.
  EXPECT_EQ(bd_open2("dev://umem_disk/?size=1P", OS_PF_RW, &e), nullptr);
  EXPECT_EQ(e.code, VERR_NO_MEMORY);
  EXPECT_NE(strstr(e.msg, "size need <= avail"), nullptr) << e.msg;
  EXPECT_EQ(bd_open2("dev://kmem_disk/?size=1P", OS_PF_RW, &e), nullptr);
  EXPECT_EQ(e.code, VERR_NO_MEMORY);
  bd_dev* d = bd_open2("dev://umem_disk/?size=100", OS_PF_RW, &e);
  ASSERT_NE(d, nullptr) << e.msg;
  EXPECT_EQ(bd_size(d), 100) << "100 is bytes, not a percentage";
  (void)bd_close(d);
}

TEST(BdOpen, KmemAnnouncesOnlyASize) {
  bd_test::init();
  pl_errp e{};
  bd_dev* d = bd_open2("dev://kmem_disk/?size=1M", OS_PF_RW, &e);
  ASSERT_NE(d, nullptr) << e.msg;
  uint8_t b[512];
  // The sector it reads is zeros, whatever the buffer held before.
  memset(b, 0xAA, sizeof b);
  EXPECT_EQ(bd_pread(d, b, 512, 0), 512);
  EXPECT_EQ(std::count(b, b + 512, 0), 512);
  EXPECT_EQ(bd_pread(d, b, 512, 512), -1);
  EXPECT_EQ(bd_pwrite(d, b, 512, 0), -1);
  (void)bd_close(d);
}

TEST(BdOpen, WrongMagicIsRefusedWithoutTouchingTheHandle) {
  bd_test::init();
  bd_dev fake;
  fake.magic = 0x12345678;
  uint8_t b[16];
  EXPECT_EQ(bd_is_invalid_handle(&fake), 1);
  EXPECT_EQ(bd_pread(&fake, b, sizeof(b), 0), -1);
  EXPECT_EQ(bd_close(&fake), -1);
  EXPECT_EQ(bd_last_errno(&fake), -1);
  EXPECT_EQ(fake.magic, 0x12345678u);
}

// ---- the data path against a shadow ----

namespace {

struct case_dev {
  std::string name;
  std::string path;   // what bd_open2 gets (without the window option)
  std::string image;  // the backing file, "" for memory disks
  int32_t sector;
};

void run_differential(const case_dev& c, int64_t sector_offset) {
  SCOPED_TRACE(c.name + " sector_offset=" + std::to_string(sector_offset));
  std::string before;
  if (!c.image.empty()) before = qv_test::read_file(c.image);
  std::string path = c.path;
  if (sector_offset != 0) {
    path += (path.find('?') == std::string::npos ? "?" : "&") +
            std::string("sector_offset=") + std::to_string(sector_offset);
  }
  pl_errp e{};
  bd_dev* d = bd_open2(path.c_str(), OS_PF_RW | OS_PF_BDEV, &e);
  ASSERT_NE(d, nullptr) << e.msg;
  EXPECT_EQ(bd_sector_size(d), c.sector);
  const int64_t base = sector_offset * c.sector;
  const int64_t size = bd_size(d);
  std::vector<uint8_t> shadow(static_cast<size_t>(size));
  if (!before.empty()) memcpy(shadow.data(), before.data() + base, shadow.size());
  EXPECT_EQ(differential(d, shadow, 1234 + static_cast<uint32_t>(sector_offset), 400, 3 * 4096 + 7),
            "");
  // Reads at the position go from the window start.
  uint8_t b[700];
  ASSERT_EQ(bd_seek(d, 0), 0);
  ASSERT_EQ(bd_read(d, b, sizeof(b)), 700);
  EXPECT_EQ(memcmp(b, shadow.data(), sizeof(b)), 0);
  EXPECT_EQ(bd_tell(d), 700);
  ASSERT_EQ(bd_sync(d) == 0 || bd_last_errno(d) == VERR_NOT_SUPPORTED, true);
  EXPECT_EQ(bd_close(d), 0);
  if (c.image.empty()) return;
  const std::string after = qv_test::read_file(c.image);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(memcmp(after.data() + base, shadow.data(), shadow.size()), 0);
  if (base > 0) {
    // Bytes before the window are as they were.
    const std::string copy = c.image + ".before";
    ASSERT_TRUE(qv_test::write_file(copy, before));
    int st = -1;
    run_capture({"cmp", "-n", std::to_string(base), copy, c.image}, &st);
    EXPECT_EQ(st, 0);
  }
}

}  // namespace

TEST(BdData, DifferentialOnMemAndFile) {
  bd_test::init();
  temp_dir t;
  const std::string img = t.sub("f.img");
  std::string data(256 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  ASSERT_TRUE(qv_test::write_file(img, data));
  const case_dev cases[] = {
      {"mem", "dev://umem_disk/?size=256K", "", 512},
      {"mem4k", "dev://umem_disk/?size=256K&sector_size=4096", "", 4096},
      {"file", img, img, 512},
  };
  for (const case_dev& c : cases) {
    run_differential(c, 0);
    run_differential(c, 9);
  }
}

TEST(BdData, DifferentialOnLoopDevices) {
  bd_test::init();
  temp_dir t;
  for (int32_t ss : {512, 4096}) {
    const std::string img = t.sub("loop" + std::to_string(ss) + ".img");
    std::string data(512 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + ss);
    ASSERT_TRUE(qv_test::write_file(img, data));
    bd_test::loop_dev loop(img, ss);
    if (!loop.ok()) GTEST_SKIP() << "no loop device: " << loop.reason();
    const case_dev c{"loop" + std::to_string(ss), loop.path(), img, ss};
    run_differential(c, 0);
    run_differential(c, 3);
    // A one-byte write in the middle of a sector reads the sector, patches it, writes it back.
    pl_errp e{};
    bd_dev* d = bd_open2(loop.path().c_str(), OS_PF_RW, &e);
    ASSERT_NE(d, nullptr) << e.msg;
    EXPECT_EQ(bd_sector_size(d), ss);
    std::vector<uint8_t> sec(static_cast<size_t>(ss)), back(static_cast<size_t>(ss));
    ASSERT_EQ(bd_pread(d, sec.data(), sec.size(), ss), ss);
    const uint8_t one = static_cast<uint8_t>(sec[1] ^ 0xFF);
    EXPECT_EQ(bd_pwrite(d, &one, 1, ss + 1), 1);
    sec[1] = one;
    ASSERT_EQ(bd_pread(d, back.data(), back.size(), ss), ss);
    EXPECT_EQ(back, sec);
    (void)bd_close(d);
  }
}

// ---- the device end ----

namespace {

struct edge_dev {
  std::string name;
  std::string path;
  std::string image;  // the backing file, "" for memory disks
  size_t align;       // what a request must be a multiple of (the cipher's 512)
};

// One fixed-size device against its end: fills it with known bytes, then reads and writes at,
// across and past the end, by hand and at random, and at the position; the backing file holds
// the shadow afterwards, and nothing past the window changed.
void run_edges(const edge_dev& c) {
  SCOPED_TRACE(c.name);
  const std::string before = c.image.empty() ? "" : qv_test::read_file(c.image);
  pl_errp e{};
  bd_dev* d = bd_open2(c.path.c_str(), OS_PF_RW | OS_PF_BDEV, &e);
  ASSERT_NE(d, nullptr) << e.msg;
  const int64_t size = bd_size(d);
  ASSERT_GT(size, 4096);
  std::vector<uint8_t> shadow(static_cast<size_t>(size));
  for (size_t i = 0; i < shadow.size(); ++i) shadow[i] = static_cast<uint8_t>(i * 31 + 7);
  ASSERT_EQ(bd_pwrite(d, shadow.data(), shadow.size(), 0), size) << bd_last_error(d);

  std::vector<uint8_t> buf(1 << 20, 0xEE);
  EXPECT_EQ(bd_pread(d, buf.data(), 512, size), 0) << bd_last_error(d);
  EXPECT_EQ(bd_pread(d, buf.data(), 512, size + 4096), 0) << bd_last_error(d);
  ASSERT_EQ(bd_pread(d, buf.data(), buf.size(), size - 1024), 1024) << bd_last_error(d);
  EXPECT_EQ(memcmp(buf.data(), shadow.data() + size - 1024, 1024), 0);
  const int64_t w = static_cast<int64_t>(c.align > 1 ? c.align : 50);
  const std::vector<uint8_t> data(static_cast<size_t>(2 * w), 0x5A);
  ASSERT_EQ(bd_pwrite(d, data.data(), data.size(), size - w), w) << bd_last_error(d);
  memset(shadow.data() + size - w, 0x5A, static_cast<size_t>(w));
  EXPECT_EQ(bd_pwrite(d, data.data(), data.size(), size), 0) << bd_last_error(d);
  if (c.align == 1) {
    ASSERT_EQ(bd_pread(d, buf.data(), 700, size - 100), 100) << bd_last_error(d);
    EXPECT_EQ(memcmp(buf.data(), shadow.data() + size - 100, 100), 0);
    // At the position: a read that reaches the end stops there, and the next one gives 0.
    ASSERT_EQ(bd_seek(d, size - 10), 0);
    EXPECT_EQ(bd_read(d, buf.data(), 100), 10) << bd_last_error(d);
    EXPECT_EQ(memcmp(buf.data(), shadow.data() + size - 10, 10), 0);
    EXPECT_EQ(bd_tell(d), size);
    EXPECT_EQ(bd_read(d, buf.data(), 100), 0) << bd_last_error(d);
  }
  EXPECT_EQ(bd_test::differential_edges(d, shadow, 77, 400, 3 * 4096 + 7, c.align), "");
  EXPECT_EQ(bd_close(d), 0);
  if (c.image.empty()) return;
  const std::string after = qv_test::read_file(c.image);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(memcmp(after.data(), shadow.data(), shadow.size()), 0);
}

}  // namespace

TEST(BdData, ReadsAndWritesClipAtTheDeviceEnd) {
  bd_test::init();
  const std::string key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const edge_dev rows[] = {
      {"mem", "dev://umem_disk/?size=256K", "", 1},
      {"mem with 4096-byte sectors", "dev://umem_disk/?size=256K&sector_size=4096", "", 1},
      // A last sector that is not whole: read and written up to the end only.
      {"mem of 10000 bytes", "dev://umem_disk/?size=10000", "", 1},
      {"mem of 10000 bytes, 4096-byte sectors", "dev://umem_disk/?size=10000&sector_size=4096",
       "", 1},
      {"mem with a sector offset", "dev://umem_disk/?size=256K&sector_offset=9", "", 1},
      {"encrypted mem", "dev://umem_disk/?size=256K&alg=aes&key=" + key, "", 512},
      {"layer over mem", "dev://badsec_disk/?size=256K", "", 1},
  };
  for (const edge_dev& c : rows) run_edges(c);
}

TEST(BdData, LoopDevicesClipAtTheirEnd) {
  bd_test::init();
  temp_dir t;
  for (int32_t ss : {512, 4096}) {
    const std::string img = t.sub("end" + std::to_string(ss) + ".img");
    ASSERT_TRUE(qv_test::write_file(img, std::string(256 * 1024, 'L')));
    bd_test::loop_dev loop(img, ss);
    if (!loop.ok()) GTEST_SKIP() << "no loop device: " << loop.reason();
    // The image is read beside the device while another opener keeps it open: what a closed
    // handle wrote has reached the device, whoever else has it open.
    ASSERT_TRUE(loop.hold());
    run_edges({"loop" + std::to_string(ss), loop.path(), img, 1});
  }
}

// Every entry that moves an offset by the window's start refuses an offset that the start would
// carry past INT64_MAX, on a positioned driver ("file") and on one whose position the handle
// keeps ("mem"): reads, writes, positions, seeks, pattern writes; the device is unchanged.
TEST(BdData, OffsetsTheWindowWouldWrapAreRefused) {
  bd_test::init();
  temp_dir t;
  ASSERT_TRUE(qv_test::write_file(t.sub("w.img"), std::string(64 * 1024, 'w')));
  constexpr int64_t kNear = INT64_MAX - 1023;  // the last whole sector below the largest offset
  const std::string past =
      "offset=" + std::to_string(kNear) + " len=512 past the largest device offset";
  for (const std::string& path : {t.sub("w.img") + "?sector_offset=8",
                                 std::string("dev://umem_disk/?size=64K&sector_offset=8")}) {
    SCOPED_TRACE(path);
    pl_errp e{};
    bd_dev* d = bd_open2(path.c_str(), OS_PF_RW | OS_PF_BDEV, &e);
    ASSERT_NE(d, nullptr) << e.msg;
    std::vector<uint8_t> buf(512, 'X');
    EXPECT_EQ(bd_pread(d, buf.data(), buf.size(), kNear), -1);
    EXPECT_EQ(bd_last_error(d), past);
    EXPECT_EQ(bd_pwrite(d, buf.data(), buf.size(), kNear), -1);
    EXPECT_EQ(bd_last_error(d), past);
    EXPECT_EQ(bd_pwrite_check(d, buf.size(), kNear), -1);
    EXPECT_EQ(bd_last_error(d), past);
    EXPECT_EQ(bd_abs_offset(d, kNear), -1);
    EXPECT_EQ(bd_last_error(d), "offset=" + std::to_string(kNear) +
                                    " len=0 past the largest device offset");
    // A position past the largest is refused by the driver's move or by the next read there.
    if (bd_seek(d, kNear) == 0) {
      EXPECT_EQ(bd_read(d, buf.data(), buf.size()), -1);
    }
    EXPECT_EQ(bd_last_errno(d), VERR_INVALID_PARAMETER);
    ASSERT_EQ(bd_seek(d, 10), 0);
    EXPECT_EQ(bd_seek2(d, INT64_MAX, 1), -1);
    EXPECT_EQ(bd_last_errno(d), VERR_INVALID_PARAMETER);
    ASSERT_EQ(bd_pwritex_init(d, 'P', 4096), 0) << bd_last_error(d);
    EXPECT_EQ(bd_pwritex(d, 'P', 512, kNear), -1);
    EXPECT_EQ(bd_pread(d, buf.data(), buf.size(), 0), 512) << bd_last_error(d);
    EXPECT_EQ(buf, std::vector<uint8_t>(512, path[0] == '/' ? 'w' : 0));
    EXPECT_EQ(bd_close(d), 0);
  }
  EXPECT_EQ(qv_test::read_file(t.sub("w.img")), std::string(64 * 1024, 'w'));
}
