// Session recovery against a real qvsd: a loopback relay between client and daemon cuts the
// connection in the middle of a read loop and of a write loop (a reply lost on its way back, a
// request lost on its way in); the loops finish with the right bytes, the server's kept reply is
// used or the request sent again as the counts say, and a write at the current position is never
// applied twice (the file would shift).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "daemon/qvsd_relay.h"
#include "daemon/qvsd_client_fixture.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_flags.h"
#include "libqvsd_cli/sd_client.h"
#include "libssl/libssl.h"
#include "support/log_capture.h"

namespace {

using qv_test::read_file;
using qv_test::run_capture;
using qv_test::write_file;

class ClientRecover : public qv_test::ClientServiceDaemon {
 protected:
  ClientRecover() {
    (void)write_file(users_.sub("users.ini"), "[other]\npasswd=Pw4otherUser\nwrite_enable=1\n");
  }
  std::string extra_ini() const override {
    return "write_enable=1\nuser_conf=" + users_.sub("users.ini") + "\n";
  }
  qvsd_cli_ctx* connect(bool tls, int port, const std::string& user = qv_test::kUser,
                        const std::string& pw = qv_test::kPasswd) {
    const std::string url = client_url(tls, port, "?read_timeout=5", user, pw);
    qvsd_cli_ctx* c = qvsd_cli_connect_url(url.c_str(), &err_);
    EXPECT_NE(c, nullptr) << err_.msg;
    if (c != nullptr) c->block_size = 65536;  // many requests per loop
    return c;
  }
  qv_test::temp_dir users_;
};

using qv_test::random_bytes;

TEST_F(ClientRecover, CutReadLoopFinishesWithTheRightBytes) {
  const std::string path = srv_->sub("r.bin");
  const std::string data = random_bytes(4 << 20, 3);
  ASSERT_TRUE(write_file(path, data));
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "qvps" : "qvp");
    qv_test::cutting_relay relay(tls ? qvps_ : qvp_);
    qvsd_cli_ctx* c = connect(tls, relay.port);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(qvsd_cli_enable_recovery(c), 0) << err_.msg;
    qvsd_cli_file* f = qvsd_cli_open(c, path.c_str(), OS_PF_RO);
    ASSERT_NE(f, nullptr) << err_.msg;
    std::string back(data.size(), '\0');
    std::string lines;
    {
      log_capture cap;
      for (size_t off = 0; off < data.size(); off += 1 << 20) {
        // The second megabyte's reply is cut half-way.
        if (off == 1 << 20) relay.cut_after(300000, false);
        ASSERT_EQ(qvsd_cli_pread(f, back.data() + off, 1 << 20, static_cast<int64_t>(off)),
                  1 << 20)
            << err_.msg;
      }
      lines = log_capture::all();
    }
    EXPECT_TRUE(relay.cut());
    EXPECT_EQ(relay.accepted(), 2);
    EXPECT_NE(lines.find("QVSD_IOCTL2_ATTACH_CTX_REPLY"), std::string::npos) << lines;
    EXPECT_NE(lines.find("fix ok"), std::string::npos);
    EXPECT_EQ(lines.find(qv_test::kPasswd), std::string::npos);
    ASSERT_TRUE(write_file(srv_->sub("r.back"), back));
    int st = -1;
    EXPECT_EQ(run_capture({"cmp", path, srv_->sub("r.back")}, &st), "");
    EXPECT_EQ(st, 0);
    EXPECT_EQ(qvsd_cli_exit(c), 0);
  }
}

// Writes at the current position: a write applied twice would shift everything after it.
TEST_F(ClientRecover, CutWriteLoopAppliesEveryWriteOnce) {
  const std::string data = random_bytes(3 << 20, 4);
  struct cut_case {
    const char* name;
    bool to_server;  // the request is cut on its way in; else its reply on its way back
    long after;
    const char* line;
  };
  const cut_case cases[] = {
      {"reply lost: the kept reply", false, 10, "QVSD_IOCTL2_ATTACH_CTX_REPLY"},
      {"request lost: sent again", true, 30000, "QVSD_IOCTL2_ATTACH_CTX\n"},
  };
  for (const bool tls : {false, true}) {
    for (const cut_case& k : cases) {
      SCOPED_TRACE(std::string(tls ? "qvps " : "qvp ") + k.name);
      const std::string path = srv_->sub("w.bin");
      ASSERT_TRUE(write_file(path, ""));
      qv_test::cutting_relay relay(tls ? qvps_ : qvp_);
      qvsd_cli_ctx* c = connect(tls, relay.port);
      ASSERT_NE(c, nullptr);
      ASSERT_EQ(qvsd_cli_enable_recovery(c), 0) << err_.msg;
      qvsd_cli_file* f = qvsd_cli_open(c, path.c_str(), OS_PF_RW);
      ASSERT_NE(f, nullptr) << err_.msg;
      std::string lines;
      {
        log_capture cap;
        for (size_t off = 0; off < data.size(); off += 1 << 20) {
          if (off == 1 << 20) relay.cut_after(k.after, k.to_server);
          ASSERT_EQ(qvsd_cli_pwrite(f, data.data() + off, 1 << 20, -1), 1 << 20) << err_.msg;
        }
        lines = log_capture::all();
      }
      EXPECT_TRUE(relay.cut());
      EXPECT_NE(lines.find(k.line), std::string::npos) << lines;
      ASSERT_EQ(qvsd_cli_fsync(f), 0) << err_.msg;
      EXPECT_EQ(qvsd_cli_exit(c), 0);
      ASSERT_TRUE(write_file(srv_->sub("w.want"), data));
      int st = -1;
      EXPECT_EQ(run_capture({"cmp", srv_->sub("w.want"), path}, &st), "");
      EXPECT_EQ(st, 0);
    }
  }
}

// The simulated failures against the real daemon: mode 1 loses the reply (the kept one is
// asked for), mode 2 the request (it is sent again); a write at the current position lands once.
TEST_F(ClientRecover, FailTestModesResumeBothWays) {
  struct mode_case {
    int mode;
    const char* line;
  };
  for (const mode_case& k : {mode_case{1, "QVSD_IOCTL2_ATTACH_CTX_REPLY"},
                             mode_case{2, "QVSD_IOCTL2_ATTACH_CTX\n"}}) {
    SCOPED_TRACE(k.mode);
    const std::string path = srv_->sub("m" + std::to_string(k.mode));
    qvsd_cli_ctx* c = connect(false, qvp_);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(qvsd_cli_enable_recovery(c), 0) << err_.msg;
    qvsd_cli_file* f = qvsd_cli_open(c, path.c_str(), OS_PF_RW | OS_PF_CREAT);
    ASSERT_NE(f, nullptr) << err_.msg;
    ASSERT_EQ(qvsd_cli_pwrite(f, "head-", 5, -1), 5) << err_.msg;
    ASSERT_EQ(qvsd_cli_set_fail_test(c, k.mode), 0);
    std::string lines;
    {
      log_capture cap;
      ASSERT_EQ(qvsd_cli_pwrite(f, "once", 4, -1), 4) << err_.msg;
      lines = log_capture::all();
    }
    EXPECT_EQ(c->fail_test, 0);
    EXPECT_NE(lines.find(k.line), std::string::npos) << lines;
    ASSERT_EQ(qvsd_cli_pwrite(f, "-tail", 5, -1), 5) << err_.msg;
    EXPECT_EQ(qvsd_cli_exit(c), 0);
    EXPECT_EQ(read_file(path), "head-once-tail");
  }
}

// A recovery whose login is refused (the password changed meanwhile: here, the relay now leads
// to a listener that is not the daemon's) ends at once; every later call fails with -40.
TEST_F(ClientRecover, FailedRecoveryLeavesEveryCallFailing) {
  qv_test::cutting_relay relay(qvp_);
  qvsd_cli_ctx* c = connect(false, relay.port);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(qvsd_cli_enable_recovery(c), 0) << err_.msg;
  // The kept credentials are now wrong for the server.
  char* pw = c->password;
  c->password = os_strdup("not-the-password");
  os_free(pw);
  relay.cut_after(0, true);
  char info[256];
  EXPECT_EQ(qvsd_cli_readlink(c, "/nonexistent", info, sizeof info), -1);
  EXPECT_EQ(err_.code, -40);
  EXPECT_EQ(c->fix_failed, 1);
  EXPECT_EQ(relay.accepted(), 2);
  EXPECT_EQ(qvsd_cli_mkdir(c, srv_->sub("never").c_str()), -1);
  EXPECT_EQ(err_.code, -40);
  EXPECT_NE(access(srv_->sub("never").c_str(), F_OK), 0);
  EXPECT_EQ(relay.accepted(), 2);
  (void)qvsd_cli_exit(c);
}

// Another user's context: the server refuses every context sub-command on it, so a recovery
// that would attach to it fails before attaching.
TEST_F(ClientRecover, AnotherUsersContextIsRefused) {
  qvsd_cli_ctx* mine = connect(false, qvp_);
  ASSERT_NE(mine, nullptr);
  ASSERT_EQ(qvsd_cli_enable_recovery(mine), 0) << err_.msg;
  pl_errp other_err{};
  const std::string url = "qvp://other:Pw4otherUser@127.0.0.1:" + std::to_string(qvp_) + "/";
  qvsd_cli_ctx* other = qvsd_cli_connect_url(url.c_str(), &other_err);
  ASSERT_NE(other, nullptr) << other_err.msg;
  const std::string id = std::to_string(mine->srv_ctx_id);
  char out[64];
  int n = 0;
  for (const int cmd : {103, 106, 107, 104}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(qvsd_cli_ioctl2(other, cmd, id.c_str(), -1, out, sizeof out, &n), -1);
    EXPECT_NE(other_err.code, 0);
  }
  // A recovery of the other user's connection that names it.
  ASSERT_EQ(qvsd_cli_enable_recovery(other), 0) << other_err.msg;
  other->srv_ctx_id = mine->srv_ctx_id;
  ASSERT_EQ(qvsd_cli_set_fail_test(other, 1), 0);
  std::string lines;
  {
    log_capture cap;
    EXPECT_EQ(qvsd_cli_readlink(other, "/nonexistent", out, sizeof out), -1);
    lines = log_capture::all();
  }
  EXPECT_EQ(other_err.code, -40);
  EXPECT_NE(lines.find("QVSD_IOCTL2_CTX_REQ_STOP"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("QVSD_IOCTL2_ATTACH_CTX"), std::string::npos) << lines;
  // Mine still works.
  EXPECT_EQ(qvsd_cli_mkdir(mine, srv_->sub("mine").c_str()), 0) << err_.msg;
  (void)qvsd_cli_exit(other);
  EXPECT_EQ(qvsd_cli_exit(mine), 0);
}

}  // namespace
