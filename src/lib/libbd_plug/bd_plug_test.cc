// Disk plug-ins through the block layer: the test plug-in built in the tree (a memory disk, whole,
// without sync, without pwrite) loaded from a configuration file, serving reads and writes on
// fixed and growable disks, its sync and its OS errors, and the loads that must fail.
#include "libbd_plug/bd_plug.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_flags.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

constexpr uint32_t kW = OS_PF_RW | OS_PF_BDEV;

struct dev_closer {
  void operator()(bd_dev* d) const { (void)bd_close(d); }
};
using dev_ptr = std::unique_ptr<bd_dev, dev_closer>;

std::string plugin(const char* name) {
  const char* b = std::getenv("QV_BINARY_DIR");
  return std::string(b != nullptr ? b : ".") + "/plugins/libqv_" + name + ".so";
}

dev_ptr open(const std::string& url, pl_errp* e) {
  *e = pl_errp{};
  return dev_ptr(bd_open2s(url.c_str(), kW, nullptr, e));
}

class BdPlug : public ::testing::Test {
 protected:
  // The plug-ins load once for the program, as they do in a process.
  static void SetUpTestSuite() {
    (void)libblock_init();
    static qv_test::temp_dir t;
    const std::string ini = t.sub("plug.ini");
    ASSERT_TRUE(qv_test::write_file(
        ini, "[bd_plugins_load]\n0=" + plugin("plugmem") + "\n1=" + plugin("plugmem_nosync") +
                 "\n2=" + plugin("plugmem_nopwrite") + "\n3=" + t.sub("missing.so") + "\n"));
    log_capture log;
    ASSERT_EQ(bd_load_conf_plugins(ini.c_str()), 0);
    load_log() = log.all();
  }
  static std::string& load_log() {
    static std::string s;
    return s;
  }
};

TEST_F(BdPlug, LoadingLogsWhatIsMissing) {
  const std::string& log = load_log();
  EXPECT_NE(log.find("plug-in plugmem ready"), std::string::npos) << "the host's log function";
  EXPECT_NE(log.find("os_dlsym qv_disk_plug_sync failed"), std::string::npos) << log;
  EXPECT_NE(log.find("os_dlsym qv_disk_plug_pwrite failed"), std::string::npos) << log;
  EXPECT_NE(log.find("os_dlopen2 [" ), std::string::npos) << log;
  pl_errp e{};
  // The plug-in without pwrite did not load: nothing takes its URLs.
  EXPECT_FALSE(open("plugmem_nopwrite://?size=4096", &e));
  EXPECT_EQ(bd_load_conf_plugins("/nonexistent/plug.ini"), -1);
}

TEST_F(BdPlug, FixedAndGrowableDisksServeReadsAndWrites) {
  log_capture log;
  pl_errp e{};
  {
    dev_ptr d = open("plugmem://?size=4096&fixed=1", &e);
    ASSERT_TRUE(d) << e.msg;
    EXPECT_EQ(bd_drv_type(d.get()), BD_DRV_PLUGIN);
    EXPECT_STREQ(bd_drv_name(d.get()), "plugmem");
    EXPECT_EQ(bd_size(d.get()), 4096);
    ASSERT_EQ(bd_pwrite(d.get(), "hello", 5, 1000), 5);
    char b[8] = {};
    ASSERT_EQ(bd_pread(d.get(), b, 7, 999), 7);
    EXPECT_EQ(std::string(b, 7), std::string("\0hello\0", 7));
    // A fixed disk does not grow: a write across its end stops there and gives what it wrote.
    EXPECT_EQ(bd_pwrite(d.get(), "0123456789", 10, 4090), 6);
    EXPECT_EQ(bd_size(d.get()), 4096);
    ASSERT_EQ(bd_pread(d.get(), b, 8, 4088), 8);
    EXPECT_EQ(std::string(b, 8), std::string(2, '\0') + "012345");
    bd_info info{};
    ASSERT_EQ(bd_get_info2(d.get(), &info), 0);
    EXPECT_STREQ(info.bd_type, "plugmem");
    EXPECT_EQ(info.type, 6u);
    EXPECT_EQ(bd_sync(d.get()), 0);
  }
  {
    dev_ptr d = open("plugmem://?size=1000", &e);
    ASSERT_TRUE(d) << e.msg;
    ASSERT_EQ(bd_pwrite(d.get(), "grow", 4, 2000), 4);
    char b[4];
    ASSERT_EQ(bd_pread(d.get(), b, 4, 2000), 4);
    EXPECT_EQ(std::string(b, 4), "grow");
  }
  {
    // The adapter's own slot on a fixed disk of 1000 bytes: cut at the end, nothing past it.
    dev_ptr d = open("plugmem://?size=1000&fixed=1", &e);
    ASSERT_TRUE(d) << e.msg;
    const std::string w(100, 'w');
    EXPECT_EQ(d->drv->write(d.get(), d->priv, 950, w.data(), w.size()), 50);
    EXPECT_EQ(d->drv->write(d.get(), d->priv, 1001, w.data(), w.size()), 0);
    EXPECT_TRUE(log.has("roffset=1001 > fsize=1000"));
    char b[60];
    ASSERT_EQ(d->drv->read(d.get(), d->priv, 940, b, sizeof b), 60);
    EXPECT_EQ(std::string(b, 60), std::string(10, '\0') + std::string(50, 'w'));
  }
  // Announced once, however often the plug-in is chosen.
  EXPECT_EQ(log.count("use plugin [plugmem] [" + plugin("plugmem") + "]"), 1u) << log.all();
}

TEST_F(BdPlug, SyncAndErrorsOfThePlugin) {
  pl_errp e{};
  {
    dev_ptr d = open("plugmem_nosync://?size=4096", &e);
    ASSERT_TRUE(d) << e.msg;
    ASSERT_EQ(bd_pwrite(d.get(), "x", 1, 0), 1);
    EXPECT_EQ(bd_sync(d.get()), -1);
    EXPECT_EQ(bd_last_errno(d.get()), VERR_NOT_SUPPORTED);
  }
  {
    dev_ptr d = open("plugmem://?size=4096&fail=1", &e);
    ASSERT_TRUE(d) << e.msg;
    char b[512];
    EXPECT_EQ(bd_pread(d.get(), b, 512, 0), -1);
    EXPECT_EQ(bd_last_errno(d.get()), os_verr_get(EIO));
    EXPECT_EQ(bd_sync(d.get()), -1);
    EXPECT_EQ(bd_last_errno(d.get()), os_verr_get(EIO));
  }
  // The plug-in's own open text.
  EXPECT_FALSE(open("plugmem://?fixed=1", &e));
  EXPECT_STREQ(e.msg, "plugmem: size missing");
}

}  // namespace
