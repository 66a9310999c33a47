// Every write route of a running qvsd over every kind of device that refuses a write part-way,
// driven from outside by tests/daemon/qvsd_write_routes_check.py: a write, a positioned write,
// "pwritx", the pattern write and the record list are refused whole by what the device can tell
// before the first byte lands (a memory write cache past the user's share, an encrypted volume
// given a tail that is no whole unit) and otherwise answer the bytes that landed (a file on a
// full tmpfs), never an error after a change; the device and the files hold what the answer says.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "daemon/qvsd_check.h"
#include "daemon/qvsd_service_fixture.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::temp_dir;

constexpr const char* kVolumeKey =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Memory write caches of the instance: one user's share two blocks of 1 MiB and room for the
// tables; all users' far more.
class WriteRoutesDaemon : public qv_test::ServiceDaemon {
 protected:
  std::string extra_ini() const override {
    return "write_enable=1\nmax_cache_mem=64M\nmax_user_cache_mem=2112k\n";
  }
  temp_dir dir_;
};

TEST_F(WriteRoutesDaemon, EveryRouteWritesWholeOrAnswersWhatLanded) {
  if (geteuid() != 0) GTEST_SKIP() << "a full tmpfs needs root to mount";
  qv_test::tmpfs_mount small(dir_.sub("t"), "4m");
  ASSERT_TRUE(small.ok());
  ASSERT_TRUE(qv_test::write_file(dir_.sub("base.img"), qv_test::random_bytes(4 << 20, 7)));
  ASSERT_TRUE(qv_test::write_file(dir_.sub("enc.img"), qv_test::random_bytes(2 << 20, 8)));
  qv_test::run_check("qvsd_write_routes_check.py",
                     {"127.0.0.1", std::to_string(qvp_), kUser, kPasswd, dir_.sub("base.img"),
                      dir_.sub("enc.img"), kVolumeKey, dir_.sub("t/full.img")});
}

}  // namespace
