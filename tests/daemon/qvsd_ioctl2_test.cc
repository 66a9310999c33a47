// The "ioctl2" request against a real daemon, driven by tests/daemon/qvsd_ioctl2_check.py (the
// independent Python peer with md5sum, sha*sum, openssl, xxhsum, rhash and collections.Counter as
// oracles): the output buffer's length checks, unknown sub-commands, the hashing and byte-count
// jobs over the connection's handles, their saved states carried to a second connection, path
// queries, directory positioning, per-connection masks and the re-attach to a kept context; then
// the refusals an attacker meets: a user with path rules, a user without the write right and
// another user's context ids; hashing through a block-device window and pattern writes on an
// encrypted device.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "daemon/qvsd_check.h"
#include "daemon/qvsd_service_fixture.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::run_check;
using qv_test::temp_dir;

class Ioctl2Daemon : public qv_test::ServiceDaemon {};

TEST_F(Ioctl2Daemon, BufferHashingAndByteCounts) {
  temp_dir t;
  run_check("qvsd_ioctl2_check.py", {"127.0.0.1", std::to_string(qvp_), kUser, kPasswd, t.path()});
}

// "ruled" may use <dir>/d only (with the write right); "reader" has no write right.
class Ioctl2Users : public qv_test::ServiceDaemon {
 protected:
  Ioctl2Users() {
    (void)mkdir(t_.sub("d").c_str(), 0755);
    (void)mkdir(t_.sub("out").c_str(), 0755);
    (void)qv_test::write_file(t_.sub("users.ini"),
                              "[ruled]\npasswd=Pw4ruledUser\nwrite_enable=1\npath_allow_rule=" +
                                  t_.sub("d") + "/\n[reader]\npasswd=Rd4lowRights\n"
                                  "write_enable=no\n");
  }
  std::string extra_ini() const override {
    return "write_enable=1\nuser_conf=" + t_.sub("users.ini") + "\n";
  }
  temp_dir t_;
};

TEST_F(Ioctl2Users, RefusalsFromOutsideAndDevices) {
  run_check("qvsd_ioctl2_check.py", {"--users", "127.0.0.1", std::to_string(qvp_), kUser, kPasswd,
                                     t_.path(), std::to_string(qvps_)});
}

}  // namespace
