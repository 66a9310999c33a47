// Serial lines over a pseudo-terminal pair: the line settings as stty reads them back, the read
// time-out, partial and whole reads, writes, a descriptor past what a select set holds, and the
// refusals.
#include "libpal/network/os_serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "libpal/env/pl_owner.h"
#include "support/fd_limit.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

class OsSerial : public testing::Test {
 protected:
  void SetUp() override {
    int m = -1, s = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&m, &s, name, nullptr, nullptr), 0);
    master_.reset(m);
    slave_.reset(s);
    path_ = name;
    fd_.reset(os_serial_open(path_.c_str(), 9600));
    ASSERT_GT(fd_.get(), 0);
  }
  // Writes on the far end of the line.
  void far_write(const std::string& data) {
    ASSERT_EQ(write(master_.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  qv::unique_fd master_, slave_, fd_;
  std::string path_;
};

TEST_F(OsSerial, LineSettingsAsSttyReadsThem) {
  int status = -1;
  const std::string out = qv_test::run_capture({"stty", "-F", path_, "-a"}, &status);
  ASSERT_EQ(status, 0) << out;
  // Settings as blank-separated words; the speed and the two counts as their phrases.
  std::string words = " ";
  for (char c : out) words += (c == '\n' || c == ';') ? ' ' : c;
  words += " ";
  for (const char* want :
       {"speed 9600 baud", "min = 0", "time = 0", "cs8", "-parenb", "-cstopb", "cread", "clocal",
        "-icanon", "-echo", "-isig", "-opost", "-icrnl", "-crtscts"}) {
    SCOPED_TRACE(want);
    EXPECT_NE(words.find(std::string(" ") + want + " "), std::string::npos) << out;
  }
  EXPECT_NE(fcntl(fd_.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(fd_.get(), F_GETFL) & O_NONBLOCK, 0);  // back to blocking
  // Each rate of the table.
  for (int rate : {38400, 19200, 4800, 2400, 1200, 300}) {
    SCOPED_TRACE(rate);
    qv::unique_fd again(os_serial_open(path_.c_str(), rate));
    ASSERT_GT(again.get(), 0);
    const std::string speed = qv_test::run_capture({"stty", "-F", path_, "speed"});
    EXPECT_EQ(speed, std::to_string(rate) + "\n");
  }
}

TEST_F(OsSerial, TimeOutPartialAndWholeReads) {
  char buf[16] = {};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(os_serial_read(fd_.get(), buf, sizeof(buf), 80), 0);  // time-out
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(70));

  far_write("abc");
  EXPECT_EQ(os_serial_read(fd_.get(), buf, 10, 2000), 3);  // what arrived, no waiting for more
  EXPECT_EQ(std::string(buf, 3), "abc");

  far_write("0123456789");
  EXPECT_EQ(os_serial_read(fd_.get(), buf, 4, 2000), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(os_serial_read(fd_.get(), buf, sizeof(buf), 2000), 6);
  EXPECT_EQ(std::string(buf, 6), "456789");

  const std::string line(3000, 'w');
  ASSERT_EQ(os_serial_write(fd_.get(), line.data(), line.size()), 3000);
  std::string got;
  while (got.size() < line.size()) {
    char piece[4096];
    const ssize_t n = read(master_.get(), piece, sizeof(piece));
    ASSERT_GT(n, 0);
    got.append(piece, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, line);
}

// The daemon raises its descriptor limit, so a line past descriptor 1023 is ordinary.
TEST_F(OsSerial, ReadOnADescriptorPastASelectSet) {
  const int raised = qv_test::raise_fd_limit(1600);
  ASSERT_GE(raised, 0);
  if (raised == 0) GTEST_SKIP() << "descriptor limit below 1600";
  qv::unique_fd high(fcntl(fd_.get(), F_DUPFD_CLOEXEC, 1500));
  ASSERT_GE(high.get(), 1500);
  char buf[8];
  EXPECT_EQ(os_serial_read(high.get(), buf, sizeof(buf), 0), 0);
  far_write("hi");
  EXPECT_EQ(os_serial_read(high.get(), buf, sizeof(buf), 2000), 2);
}

TEST_F(OsSerial, Refusals) {
  log_capture cap;
  EXPECT_EQ(os_serial_open(path_.c_str(), 115200), 0);
  EXPECT_TRUE(cap.has("BaudRate=115200 invaild\n")) << cap.all();
  EXPECT_EQ(os_serial_open("/nonexistent/tty", 9600), 0);
  EXPECT_TRUE(cap.has("open /nonexistent/tty error: ")) << cap.all();
  qv_test::temp_dir dir;
  ASSERT_TRUE(qv_test::write_file(dir.sub("plain"), "x"));
  EXPECT_EQ(os_serial_open(dir.sub("plain").c_str(), 9600), 0);  // not a terminal
  EXPECT_TRUE(cap.has("tcgetattr error: ")) << cap.all();

  const int gone = dup(fd_.get());
  ASSERT_GE(gone, 0);
  ASSERT_EQ(os_serial_close(gone), 0);
  char buf[4];
  EXPECT_EQ(os_serial_read(gone, buf, sizeof(buf), 100), -1);
  EXPECT_TRUE(cap.has("select error: ")) << cap.all();
  EXPECT_EQ(os_serial_write(gone, "x", 1), -1);
}

}  // namespace
