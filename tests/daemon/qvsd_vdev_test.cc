// Virtual devices of a running qvsd: the devices of "vdev_conf_file" are loaded at the start and
// open and read like disks through the independent Python peer (zeros, the bad sectors' I/O
// error, a file device's bytes); the stop frees them.
#include <gtest/gtest.h>

#include <string>

#include "daemon/qvsd_service_fixture.h"
#include "daemon/qvsd_program.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::read_file;
using qv_test::run_capture;
using qv_test::temp_dir;

// The description is written before the fixture starts the daemon.
class VdevDaemon : public qv_test::ServiceDaemon {
 protected:
  VdevDaemon() {
    (void)qv_test::write_file(dir_.sub("disk.img"), "0123456789abcdef");
    (void)qv_test::write_file(
        dir_.sub("vdev.json"),
        R"({"ver":"t1","dev":[{"name":"/dev/qv_dtest_zero","type":"zero","size":"1G","sector_bytes":4096},)"
        R"({"name":"/dev/qv_dtest_bad","type":"bad_zero","size":"1M","bad_sector_ranges":["4-1"]},)"
        R"({"name":")" + dir_.sub("disk.img") + R"(","type":"file","info":"File Disk"}]})");
  }
  std::string extra_ini() const override { return "vdev_conf_file=" + dir_.sub("vdev.json") + "\n"; }

  temp_dir dir_;
};

TEST_F(VdevDaemon, DevicesOpenAndReadLikeDisks) {
  EXPECT_NE(read_file(srv_->log()).find("name=[/dev/qv_dtest_bad] vi.size=1048576"),
            std::string::npos);
  EXPECT_EQ(ops({"open", "/dev/qv_dtest_zero", "0x1", "pread", "1073741000", "4", "close"}),
            "codec errno=0\nopen errno=0 [] fd=1\npread errno=0 len=4 data=00000000\n"
            "close errno=0 [Success.]\n");
  // Sector 4 is bad: a read of sector 3 works, one of sectors 3-4 fails with the I/O error.
  const std::string bad = ops({"open", "/dev/qv_dtest_bad", "0x1", "pread", "1536", "2", "pread",
                               "1536", "513", "close"});
  EXPECT_EQ(bad.substr(0, bad.find("pread errno=-250")),
            "codec errno=0\nopen errno=0 [] fd=1\npread errno=0 len=2 data=0000\n")
      << bad;
  EXPECT_NE(bad.find("pread errno=-250 len=0"), std::string::npos) << bad;
  EXPECT_EQ(ops({"open", dir_.sub("disk.img"), "0x1", "pread", "10", "6", "close"}),
            "codec errno=0\nopen errno=0 [] fd=1\npread errno=0 len=6 data=616263646566\n"
            "close errno=0 [Success.]\n");
  const std::string unknown = ops({"open", "/dev/qv_dtest_none", "0x1"});
  EXPECT_EQ(unknown.find("open errno=0"), std::string::npos) << unknown;
}

}  // namespace
