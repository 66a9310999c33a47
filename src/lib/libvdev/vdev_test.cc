// Virtual devices through the OS file layer: a description with one device of each kind, the
// bad-sector ranges with the rounding of the first sector, the loader's refusals, and the read
// delay of a "file" device.
#include "libvdev/vdev.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "libpal/os/os_file.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/time_bound.h"

namespace {

class Vdev : public ::testing::Test {
 protected:
  void TearDown() override { vdev_exit(); }
  // Writes the description and loads it.
  void load(const std::string& json) {
    ASSERT_TRUE(qv_test::write_file(dir_.sub("vdev.json"), json));
    ASSERT_EQ(vdev_init(dir_.sub("vdev.json").c_str()), 0);
  }
  qv_test::temp_dir dir_;
};

struct file_closer {
  void operator()(os_file* f) const { (void)os_file_close(f); }
};
using file_owner = std::unique_ptr<os_file, file_closer>;

file_owner open_ro(const std::string& name) {
  return file_owner(os_file_open(name.c_str(), OS_PF_RO));
}

bool all_zero(const std::vector<uint8_t>& b) {
  for (uint8_t c : b) {
    if (c != 0) return false;
  }
  return true;
}

TEST_F(Vdev, EachKindOpensThroughTheFileLayer) {
  const std::string data = dir_.sub("data.img");
  std::string content(10000, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(qv_test::write_file(data, content));
  load(R"({"ver":"1.2","dev":[)"
       R"({"name":"/dev/vzero","type":"zero","size":"1G","sector_bytes":"4096","info":"Zero Disk"},)"
       R"({"name":"//dev//vrand","type":"random","size":"64M"},)"
       R"({"name":")" + data + R"(","type":"file","sector_bytes":2048,"info":"File Disk"},)"
       R"({"name":"/dev/vbad","type":"bad_zero","size":"1M","bad_sector_ranges":["100-8"]}]})");
  EXPECT_STREQ(vdev_get_name(0), "/dev/vbad");  // the map is sorted by name
  EXPECT_STREQ(vdev_get_name(1), "/dev/vrand");
  EXPECT_STREQ(vdev_get_name(2), "/dev/vzero");
  EXPECT_STREQ(vdev_get_name(3), data.c_str());
  EXPECT_EQ(vdev_get_name(4), nullptr);

  struct kind_case {
    std::string name;
    const os_file_ops* ops;
    int64_t size;
    uint32_t sector;
    const char* model;
  };
  const kind_case cases[] = {
      {"/dev/vzero", &vdev_zero_ops, 1073741824, 4096, "Zero Disk"},
      {"//dev/vrand", &vdev_random_ops, 64 << 20, 512, ""},
      {data, &vdev_file_ops, 10000, 2048, "File Disk"},
      {"/dev/vbad", &vdev_bad_zero_ops, 1 << 20, 512, ""},
  };
  for (const kind_case& c : cases) {
    SCOPED_TRACE(c.name);
    file_owner f = open_ro(c.name);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->ops, c.ops);
    EXPECT_EQ(os_file_size(f.get()), c.size);
    os_file_info info{};
    ASSERT_TRUE(os_file_get_info(f.get(), &info));
    EXPECT_EQ(info.type, OS_FILE_TYPE_BLOCK);
    EXPECT_EQ(info.size, c.size);
    EXPECT_EQ(info.sector_size, c.sector);
    EXPECT_STREQ(info.model, c.model);
    EXPECT_FALSE(os_file_ioctl(f.get(), OS_FILE_GET_STAT, nullptr, 0));
    std::vector<uint8_t> buf(4096, 0xEE);
    EXPECT_EQ(os_file_read(f.get(), buf.data(), 0), 0);
    ASSERT_EQ(os_file_pread(f.get(), buf.data(), buf.size(), 4096), 4096);
    if (c.ops == &vdev_file_ops) {
      EXPECT_EQ(std::string(buf.begin(), buf.end()), content.substr(4096, 4096));
      EXPECT_EQ(os_file_pread(f.get(), buf.data(), buf.size(), 8192), 10000 - 8192);
    } else if (c.ops == &vdev_random_ops) {
      std::vector<uint8_t> again(4096);
      ASSERT_EQ(os_file_read(f.get(), again.data(), again.size()), 4096);
      EXPECT_FALSE(all_zero(buf));
      EXPECT_NE(buf, again);
    } else {
      EXPECT_TRUE(all_zero(buf));
      // Writes are accepted and dropped.
      const std::vector<uint8_t> ones(512, 1);
      EXPECT_EQ(os_file_pwrit(f.get(), ones.data(), ones.size(), 8192), 512);
      EXPECT_EQ(os_file_write(f.get(), ones.data(), ones.size()), 512);
      ASSERT_EQ(os_file_pread(f.get(), buf.data(), 512, 8192), 512);
      EXPECT_TRUE(all_zero(buf));
      EXPECT_TRUE(os_file_fsync(f.get()));
    }
  }
  // Names that are not devices go to the usual drivers.
  EXPECT_EQ(vdev_probe("/dev/vzero2"), nullptr);
  EXPECT_EQ(vdev_probe("/dev/null"), nullptr);
  file_owner null = open_ro("/dev/null");
  ASSERT_TRUE(null);
  EXPECT_STREQ(null->ops->name, "null");
}

TEST_F(Vdev, BadSectorReadsFailExactlyOnTheRanges) {
  load(R"({"dev":[{"name":"/dev/vbad","type":"bad_zero","size":"1M",)"
       R"("bad_sector_ranges":["100-8","0x200-1","junk","300-0","1000-2"]},)"
       R"({"name":"/dev/vbad4k","type":"bad_zero","size":"1G","sector_bytes":4096,)"
       R"("bad_sector_ranges":["10-1"]}]})");
  struct read_case {
    const char* dev;
    int64_t off;
    size_t len;
    bool fails;
  };
  const read_case cases[] = {
      {"/dev/vbad", 100 * 512, 4096, true},       // starts on the range
      {"/dev/vbad", 92 * 512, 4096, false},       // sectors 92-99 end just before it
      {"/dev/vbad", 92 * 512 + 1, 4096, true},    // rounded up to sector 93: 93-100
      {"/dev/vbad", 107 * 512, 512, true},        // the range's last sector
      {"/dev/vbad", 107 * 512 + 1, 512, false},   // rounded up past the range
      {"/dev/vbad", 108 * 512, 1 << 16, false},
      {"/dev/vbad", 99 * 512, 1, false},          // one byte is one sector: 99
      {"/dev/vbad", 99 * 512 + 1, 1, true},       // rounded up to sector 100
      {"/dev/vbad", 0x200 * 512, 512, true},      // "0x200" is read as hexadecimal
      {"/dev/vbad", 300 * 512, 512, false},       // an empty range is left out
      {"/dev/vbad", 999 * 512, 1024, true},
      {"/dev/vbad4k", 9 * 4096, 4096, false},
      {"/dev/vbad4k", 9 * 4096, 4097, true},      // two sectors: 9-10
      {"/dev/vbad4k", 9 * 4096 + 1, 1, true},     // rounded up to 10
  };
  for (const read_case& c : cases) {
    SCOPED_TRACE(std::string(c.dev) + " @" + std::to_string(c.off) + "+" + std::to_string(c.len));
    file_owner f = open_ro(c.dev);
    ASSERT_TRUE(f);
    std::vector<uint8_t> buf(c.len, 0xEE);
    errno = 0;
    const int64_t n = os_file_pread(f.get(), buf.data(), c.len, c.off);
    if (c.fails) {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(errno, EIO);
    } else {
      EXPECT_EQ(n, static_cast<int64_t>(c.len));
      EXPECT_TRUE(all_zero(buf));
    }
  }
  // The plain read starts at the position a seek set and advances only on success.
  file_owner f = open_ro("/dev/vbad");
  ASSERT_TRUE(f);
  std::vector<uint8_t> buf(4096);
  EXPECT_EQ(os_file_seek(f.get(), 92 * 512, 0), 0);
  EXPECT_EQ(os_file_offset(f.get()), 92 * 512);
  EXPECT_EQ(os_file_read(f.get(), buf.data(), 4096), 4096);
  EXPECT_EQ(os_file_offset(f.get()), 100 * 512);
  EXPECT_EQ(os_file_read(f.get(), buf.data(), 512), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(os_file_offset(f.get()), 100 * 512);
  os_file_info info{};
  ASSERT_TRUE(os_file_get_info(f.get(), &info));
  EXPECT_EQ(info.offset, 100 * 512);
  EXPECT_EQ(os_file_pread(f.get(), buf.data(), 512, -512), -1);
}

TEST_F(Vdev, LoaderRefusals) {
  struct load_case {
    const char* what;
    std::string devs;  // the "dev" array's items
    std::vector<std::string> present;
    std::string log;
  };
  const std::string file = dir_.sub("f.img");
  ASSERT_TRUE(qv_test::write_file(file, std::string(4096, 'x')));
  const load_case cases[] = {
      {"a second device with the same name stops the loading",
       R"({"name":"/dev/a","type":"zero","size":"1M"},{"name":"/dev//a","type":"zero","size":"2M"},)"
       R"({"name":"/dev/c","type":"zero","size":"1M"})",
       {"/dev/a"}, "add [/dev/a] error: name exists"},
      {"a missing file skips that device only",
       R"({"name":")" + dir_.sub("none.img") + R"(","type":"file"},{"name":")" + file +
           R"(","type":"file"})",
       {file}, "open [" + dir_.sub("none.img") + "] error:No such file or directory"},
      {"a sector size of 0 leaves the device out",
       R"({"name":"/dev/a","type":"bad_zero","size":"1M","sector_bytes":0,"bad_sector_ranges":["1-1"]},)"
       R"({"name":"/dev/b","type":"zero","size":"1M"})",
       {"/dev/b"}, "name=[/dev/a] sector_bytes=[0] error"},
      {"a sector size of 513 leaves the device out",
       R"({"name":"/dev/a","type":"zero","size":"1M","sector_bytes":"513"},)"
       R"({"name":"/dev/b","type":"zero","size":"1M","sector_bytes":"1024"})",
       {"/dev/b"}, "name=[/dev/a] sector_bytes=[513] error"},
      {"a sector size of 8192 leaves the device out",
       R"({"name":"/dev/a","type":"zero","size":"1M","sector_bytes":8192})", {},
       "name=[/dev/a] sector_bytes=[8192] error"},
      {"a missing type stops", R"({"name":"/dev/a","size":"1M"},{"name":"/dev/b","type":"zero","size":"1M"})",
       {}, "get [$.dev[0].type] error: Cannot be null"},
      {"an unknown type stops", R"({"name":"/dev/a","type":"one","size":"1M"})", {},
       "get [$.dev[0].type] error: Invalid type"},
      {"a missing size stops", R"({"name":"/dev/a","type":"zero"})", {},
       "get [$.dev[0].size] error: Cannot be null"},
      {"a size of 0 stops", R"({"name":"/dev/a","type":"random","size":"0"})", {},
       "get [$.dev[0].size] error: size = 0"},
      {"a device without a name ends the list",
       R"({"name":"/dev/a","type":"zero","size":"1M"},{"type":"zero","size":"1M"},)"
       R"({"name":"/dev/c","type":"zero","size":"1M"})",
       {"/dev/a"}, "<=="},
  };
  for (const load_case& c : cases) {
    SCOPED_TRACE(c.what);
    log_capture cap;
    load(R"({"dev":[)" + c.devs + "]}");
    for (size_t i = 0; i < c.present.size(); i++) {
      EXPECT_STREQ(vdev_get_name(static_cast<int>(i)), c.present[i].c_str());
    }
    EXPECT_EQ(vdev_get_name(static_cast<int>(c.present.size())), nullptr);
    EXPECT_TRUE(cap.has(c.log)) << cap.all();
    if (!c.present.empty()) {
      file_owner f = open_ro(c.present[0]);
      EXPECT_TRUE(f);
    }
  }
}

TEST_F(Vdev, DescriptionMustBeARegularJsonFile) {
  const std::string fifo = dir_.sub("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir_.path(), dir_.sub("none")}) {
    SCOPED_TRACE(path);
    log_capture cap;
    ASSERT_EQ(vdev_init(path.c_str()), 0);  // returns at once: a FIFO is never read
    EXPECT_TRUE(cap.has("open [" + path + "] error")) << cap.all();
    EXPECT_EQ(vdev_get_name(0), nullptr);
  }
  load("{\"dev\":[{\"name\":\"/dev/a\",\"type\":\"zero\",\"size\":\"1M\"}");
  EXPECT_EQ(vdev_get_name(0), nullptr);
  load("{\"dev\":[{\"name\":\"/dev/a\",\"type\":\"zero\",\"size\":\"1M\"}]}");
  EXPECT_STREQ(vdev_get_name(0), "/dev/a");
  vdev_exit();
  EXPECT_EQ(vdev_get_name(0), nullptr);
  EXPECT_EQ(vdev_probe("/dev/a"), nullptr);
  file_owner f = open_ro("/dev/a");
  EXPECT_FALSE(f);
}

TEST_F(Vdev, FileDeviceReadDelayStaysWithinItsBound) {
  const std::string file = dir_.sub("slow.img");
  ASSERT_TRUE(qv_test::write_file(file, std::string(1 << 16, 's')));
  log_capture cap;
  load(R"({"dev":[{"name":")" + file +
       R"(","type":"file","args":"read_random_delay_max_second=1"}]})");
  EXPECT_TRUE(cap.has("name=" + file + " read_random_delay_max_second=1")) << cap.all();
  file_owner f = open_ro(file);
  ASSERT_TRUE(f);
  std::vector<char> buf(4096);
  // Positioned reads never sleep: the measure of a read without a delay.
  qv_test::stopwatch w;
  for (int i = 0; i < 4; i++) ASSERT_EQ(os_file_pread(f.get(), buf.data(), buf.size(), 0), 4096);
  const double pread_ms = w.ms() / 4;
  // Reads sleep 0, 1, 0, 1, ... seconds. Those without a sleep stay well below the second one
  // would add: the room is half of it.
  std::vector<double> took;
  for (int i = 0; i < 3; i++) {
    w.restart();
    ASSERT_EQ(os_file_read(f.get(), buf.data(), buf.size()), 4096);
    took.push_back(w.ms());
  }
  EXPECT_LT(took[0], qv_test::time_bound_ms(pread_ms, 500)) << "a read takes " << pread_ms;
  EXPECT_GE(took[1], 950);
  QV_EXPECT_TIME_WITHIN(took[1], qv_test::measured_sleep_ms(1000));
  EXPECT_LT(took[2], qv_test::time_bound_ms(pread_ms, 500)) << "a read takes " << pread_ms;
}

}  // namespace
