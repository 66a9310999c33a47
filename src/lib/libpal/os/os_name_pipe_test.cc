#include "libpal/os/os_name_pipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace {

// A pipe name of this test program, its FIFOs removed before and after.
class NamePipe : public testing::Test {
 protected:
  void SetUp() override {
    name_ = "qv_np_test_" + std::to_string(getpid());
    req_ = std::string(os_name_pipe_dir) + "/" + name_ + "_0";
    rsp_ = std::string(os_name_pipe_dir) + "/" + name_ + "_1";
    (void)unlink(req_.c_str());
    (void)unlink(rsp_.c_str());
  }
  void TearDown() override {
    (void)unlink(req_.c_str());
    (void)unlink(rsp_.c_str());
  }
  std::string name_, req_, rsp_;
};

TEST_F(NamePipe, FifosArePrivateWhateverTheMask) {
  const mode_t old = umask(0);
  os_name_pipe_srv* s = os_name_pipe_srv_open(name_.c_str());
  (void)umask(old);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->req_path, req_);
  EXPECT_EQ(s->rsp_path, rsp_);
  for (const std::string& p : {req_, rsp_}) {
    const std::string ls = qv_test::run_capture({"ls", "-l", p});
    EXPECT_EQ(ls.substr(0, 10), "prw-------") << ls;
  }
  // Another user cannot write into them.
  if (geteuid() == 0) {
    int st = -1;
    (void)qv_test::run_capture({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                "sh", "-c", "echo x > " + req_},
                               &st);
    EXPECT_NE(st, 0);
  }
  // Closing a server that never had a client closes nothing; the FIFOs stay.
  os_name_pipe_srv_close(s);
  EXPECT_TRUE(qv_test::exists_nofollow(req_));
  EXPECT_EQ(os_name_pipe_srv_ready(), 0);
}

TEST_F(NamePipe, PlantedFilesAndLinksAreReplacedNeverWrittenThrough) {
  qv_test::temp_dir dir;
  const std::string victim = dir.path() + "/victim";
  ASSERT_TRUE(qv_test::write_file(victim, "keep"));
  ASSERT_TRUE(qv_test::write_file(req_, "planted"));
  ASSERT_EQ(symlink(victim.c_str(), rsp_.c_str()), 0);
  os_name_pipe_srv* s = os_name_pipe_srv_open(name_.c_str());
  ASSERT_NE(s, nullptr);
  for (const std::string& p : {req_, rsp_}) {
    struct stat st {};
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << p;
  }
  EXPECT_EQ(qv_test::read_file(victim), "keep");
  os_name_pipe_srv_close(s);
  // A FIFO with loose modes is not ours: made anew as well.
  ASSERT_EQ(chmod(req_.c_str(), 0666), 0);
  s = os_name_pipe_srv_open(name_.c_str());
  struct stat st {};
  ASSERT_EQ(lstat(req_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  os_name_pipe_srv_close(s);
}

TEST_F(NamePipe, ClientAndServerTalkBothWays) {
  // No FIFOs, or FIFOs without a waiting server: the client fails at once.
  {
    log_capture cap;
    EXPECT_EQ(os_name_pipe_cli_open(name_.c_str()), nullptr);
    EXPECT_TRUE(cap.has("open [" + req_ + "] error: ")) << cap.all();
  }
  os_name_pipe_srv* s = os_name_pipe_srv_open(name_.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(os_name_pipe_cli_open(name_.c_str()), nullptr);
  EXPECT_EQ(errno, ENXIO);

  std::string got;
  std::thread srv([&] {
    if (!os_name_pipe_srv_is_connected(s)) return;
    char buf[64];
    const ssize_t n = os_name_pipe_srv_read(s, buf, sizeof(buf));
    if (n > 0) got.assign(buf, static_cast<size_t>(n));
    (void)os_name_pipe_srv_write(s, "pong", 4);
  });
  os_name_pipe_cli* c = nullptr;
  // The server thread reaches its blocking open soon; until then the client is refused.
  QV_EXPECT_EVENTUALLY((c = os_name_pipe_cli_open(name_.c_str())) != nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(os_name_pipe_cli_write(c, "ping", 4), 4);
  char buf[8] = {};
  EXPECT_EQ(os_name_pipe_cli_read(c, buf, sizeof(buf)), 4);
  srv.join();
  EXPECT_EQ(got, "ping");
  EXPECT_STREQ(buf, "pong");
  EXPECT_TRUE(os_name_pipe_srv_is_connected(s));
  EXPECT_EQ(os_name_pipe_srv_disconnect(s), -1);
  os_name_pipe_cli_close(c);
  os_name_pipe_srv_close(s);
}

}  // namespace
