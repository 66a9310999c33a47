// The "ioctl2" request against a real daemon, driven by tests/daemon/qvsd_ioctl2_check.py (the
// independent Python peer with md5sum, sha*sum, openssl, xxhsum, rhash and collections.Counter as
// oracles): the output buffer's length checks, unknown sub-commands, the hashing and byte-count
// jobs over the connection's handles, their saved states carried to a second connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/qvsd_service_fixture.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::run_capture;
using qv_test::temp_dir;

std::string check_script() {
  const char* root = getenv("QV_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/tests/daemon/qvsd_ioctl2_check.py";
}

class Ioctl2Daemon : public qv_test::ServiceDaemon {};

TEST_F(Ioctl2Daemon, BufferHashingAndByteCounts) {
  temp_dir t;
  int st = -1;
  const std::string out = run_capture(
      {"python3", check_script(), "127.0.0.1", std::to_string(qvp_), kUser, kPasswd, t.path()},
      &st);
  EXPECT_EQ(0, st) << out;
  EXPECT_NE(std::string::npos, out.find("\ndone")) << out;
}

}  // namespace
