// What the descriptor ledger charges against what the daemon's process really holds, driven from
// outside by tests/daemon/qvsd_fd_ledger_check.py: every kind of handle (file, attribute stream,
// directory, each kind of block device, images of every format, a segmented one among them, a
// RAID set, write caches, a remote disk), job and remote shell, opened by a user held to path
// rules where its rules let it, grows the process's descriptors by what the ledger charges for
// it; and users who open directories up to their own caps leave the daemon descriptors for the
// main user's login and the debug shell. The daemon starts with a small descriptor limit (soft
// 64, hard 512), which it raises to the hard one.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/qvsd_check.h"
#include "libbd_image/bd_image.h"
#include "libblock/bd.h"
#include "libpal/os/os_flags.h"
#include "daemon/qvsd_service_fixture.h"
#include "support/fs_fixture.h"
#include "support/free_port.h"
#include "support/wait_until.h"

namespace {

using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::temp_dir;

// The users "ruled", "other" and "third", confined to dir_, and an instance with 24 places of
// clients (a reserve of 64 + 4 x 24 = 160 of the 512 descriptors: every client together may hold
// 352, the users with rules 264), each user held to 96, and its debug shell on a port of its own.
// Directories that held two descriptors each would take the users' 264 past the process's 512.
class FdLedger : public qv_test::ServiceDaemon {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qv_test::write_confined_users(users_.sub("users.ini"), dir_.path()));
    qvp_ = qv_test::free_port();
    debug_ = qv_test::free_port();
    const rlimit nofile{64, 512};
    srv_ = std::make_unique<qv_test::instance>(
        crt(), key(), qvp_, 0,
        std::vector<std::string>{"-s", "debug_server_port=" + std::to_string(debug_)},
        extra_ini(), "verb", &nofile);
    ASSERT_TRUE(srv_->wait_ready()) << srv_->output();
    ASSERT_TRUE(qv_test::wait_until([&] { return qv_test::port_listens(debug_); }))
        << srv_->output();
  }
  std::string extra_ini() const override {
    return "write_enable=1\nmax_clients=24\nmax_user_clients=8\nmax_user_handles=96\n"
           "user_conf=" + users_.sub("users.ini") + "\n";
  }

  void run(const std::string& mode, const std::vector<std::string>& more) {
    std::vector<std::string> args = {mode,        "127.0.0.1", std::to_string(qvp_),
                                     std::to_string(srv_->pid()), dir_.path(), kUser, kPasswd};
    args.insert(args.end(), more.begin(), more.end());
    qv_test::run_check("qvsd_fd_ledger_check.py", args);
  }

  temp_dir users_;
  temp_dir dir_;
  int debug_ = 0;
};

// A qvz image of 64 KiB at path, written through the block layer (the wire has no call that sets
// a new image's block length): "", or why it was not made.
std::string make_qvz(const std::string& path) {
  pl_errp e{};
  if (bd_image_init(&e) != 0) return std::string("bd_image_init: ") + errp_get_msg(&e);
  bd_dev* d = bd_open2s(path.c_str(), OS_PF_RW | OS_PF_CREAT | OS_PF_BDEV, nullptr, &e);
  if (d == nullptr) return std::string("open: ") + errp_get_msg(&e);
  bd_zparams z{1, 1, 512, 65536};
  const std::string data(65536, 'z');
  std::string why;
  if (bd_ioctl(d, BD_CTL_ZPARAMS_SET, &z, sizeof z) != 0 ||
      bd_pwrite(d, data.data(), data.size(), 0) != 65536 ||
      bd_ioctl(d, BD_CTL_FINISH, nullptr, 0) != 0) {
    why = bd_last_error(d);
  }
  if (bd_close(d) != 0 && why.empty()) why = "close failed";
  return why;
}

TEST_F(FdLedger, EveryKindIsChargedWhatItHolds) {
  ASSERT_EQ("", make_qvz(dir_.sub("w.qvz")));
  // A loop device (root only) and another instance serving the remote disk's file.
  const std::string img = dir_.sub("loop.img");
  ASSERT_TRUE(qv_test::write_file(img, std::string(1 << 20, '\0')));
  std::unique_ptr<qv_test::loop_dev> loop;
  if (geteuid() == 0) loop = std::make_unique<qv_test::loop_dev>(img, 512);
  const int port = qv_test::free_port();
  qv_test::instance remote(crt(), key(), port, 0);
  ASSERT_TRUE(remote.wait_ready()) << remote.output();
  run("kinds", {loop != nullptr && loop->ok() ? loop->path() : "",
                std::string("qvp://") + kUser + ":" + kPasswd + "@127.0.0.1:" +
                    std::to_string(port)});
  qv_test::stop_checked(&remote);
}

TEST_F(FdLedger, UsersAtTheirCapsLeaveTheMainUserItsLogin) {
  run("flood", {std::to_string(debug_)});
}

}  // namespace
