#include "libpal/os/os_util.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_util_con.h"
#include "libpal/os/os_util_sock.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

using heap_block = std::unique_ptr<void, void (*)(void*)>;

class OsUtilFiles : public testing::Test {
 protected:
  std::string path(const char* name) const { return dir_.sub(name); }
  qv_test::temp_dir dir_;
};

TEST_F(OsUtilFiles, WholeFileReads) {
  std::string text(10000, 'x');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(os_file_write_str(path("t.txt").c_str(), text.c_str()), 0);
  heap_block cat(os_cat(path("t.txt").c_str()), os_free);
  ASSERT_TRUE(cat);
  EXPECT_TRUE(text == static_cast<char*>(cat.get()));

  size_t len = 0;
  heap_block bin(os_file_read_bin(path("t.txt").c_str(), &len), os_free);
  ASSERT_TRUE(bin);
  EXPECT_EQ(len, 10000u);
  heap_block txt(os_file_read_all(path("t.txt").c_str(), &len, 1), os_free);
  ASSERT_TRUE(txt);
  EXPECT_EQ(len, 10001u);
  EXPECT_EQ(static_cast<char*>(txt.get())[10000], '\0');

  // Empty and missing files both give NULL.
  ASSERT_EQ(os_file_write_str(path("empty").c_str(), ""), 0);
  struct stat st {};
  ASSERT_EQ(stat(path("empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(os_cat(path("empty").c_str()), nullptr);
  EXPECT_EQ(os_file_read_text(path("empty").c_str()), nullptr);
  EXPECT_EQ(os_cat(path("missing").c_str()), nullptr);
  EXPECT_EQ(os_file_read_bin(path("missing").c_str(), &len), nullptr);
  EXPECT_EQ(len, 0u);

  // A NUL inside a piece ends that piece, and the next piece follows: "/proc/self/cmdline" gives
  // the first argument.
  std::string pieces(4096, '\0');
  pieces.replace(0, 2, "ab");
  pieces += std::string("cd\0e", 4);
  ASSERT_EQ(os_file_write_bin(path("pieces").c_str(), pieces.data(), pieces.size()), 0);
  heap_block two(os_cat(path("pieces").c_str()), os_free);
  ASSERT_TRUE(two);
  EXPECT_STREQ(static_cast<char*>(two.get()), "abcd");
  heap_block arg0(os_cat("/proc/self/cmdline"), os_free);
  ASSERT_TRUE(arg0);
  EXPECT_NE(std::string(static_cast<char*>(arg0.get())).find("test"), std::string::npos);
}

TEST_F(OsUtilFiles, WritesCreateParentsAndCopies) {
  const uint8_t data[] = {0, 1, 2, 0xFF, 0, 7};
  std::string deep = path("a/b/c.bin");
  ASSERT_EQ(os_file_write_bin(deep.c_str(), data, sizeof(data)), 0);
  size_t len = 0;
  heap_block back(os_file_read_bin(deep.c_str(), &len), os_free);
  ASSERT_TRUE(back);
  ASSERT_EQ(len, sizeof(data));
  EXPECT_EQ(memcmp(back.get(), data, len), 0);

  // Copy into a directory named with a trailing separator, created on the way.
  std::string big(9000, 'q');
  ASSERT_EQ(os_file_write_str(path("a.txt").c_str(), big.c_str()), 0);
  ASSERT_EQ(os_file_copy(path("a.txt").c_str(), dir_.sub("dir/").c_str()), 0);
  heap_block copy(os_file_read_text(path("dir/a.txt").c_str()), os_free);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(big == static_cast<char*>(copy.get()));
  // The destination is emptied first.
  ASSERT_EQ(os_file_write_str(path("short.txt").c_str(), "xy"), 0);
  ASSERT_EQ(os_file_copy(path("short.txt").c_str(), path("dir/a.txt").c_str()), 0);
  heap_block again(os_file_read_text(path("dir/a.txt").c_str()), os_free);
  ASSERT_TRUE(again);
  EXPECT_STREQ(static_cast<char*>(again.get()), "xy");
  EXPECT_EQ(os_file_copy(path("missing").c_str(), path("x").c_str()), -1);
}

TEST_F(OsUtilFiles, ByteOrderMark) {
  struct bom_case {
    const char* content;
    const char* rest;
  };
  static constexpr bom_case kCases[] = {
      {"\xEF\xBB\xBFkey=1", "key=1"}, {"key=1", "key=1"}, {"k", "k"}, {"\xEF\xBB", "\xEF\xBB"}};
  for (const bom_case& c : kCases) {
    SCOPED_TRACE(c.rest);
    ASSERT_EQ(os_file_write_str(path("b").c_str(), c.content), 0);
    FILE* f = fopen(path("b").c_str(), "rbe");
    ASSERT_NE(f, nullptr);
    os_fskip_bom(f);
    char buf[32] = {};
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    EXPECT_EQ(std::string(buf, n), c.rest);
  }
  FILE* f = fopen(path("w").c_str(), "wbe");
  ASSERT_NE(f, nullptr);
  os_fwrite_bom(f);
  fclose(f);
  heap_block w(os_file_read_text(path("w").c_str()), os_free);
  ASSERT_TRUE(w);
  EXPECT_STREQ(static_cast<char*>(w.get()), "\xEF\xBB\xBF");
}

class OsUtilSock : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    a_ = uint64_t(fds[0]) + 1;
    b_ = uint64_t(fds[1]) + 1;
  }
  void TearDown() override {
    if (a_ != 0) (void)close(int(a_ - 1));
    if (b_ != 0) (void)close(int(b_ - 1));
  }
  void close_b() {
    (void)close(int(b_ - 1));
    b_ = 0;
  }
  uint64_t a_ = 0, b_ = 0;
};

TEST_F(OsUtilSock, ReceiveAllNeedsTheWholeLength) {
  std::thread peer([this] {
    char part[60];
    memset(part, 'p', sizeof(part));
    os_sleep_ms(20);
    EXPECT_EQ(os_socket_send_all(b_, part, sizeof(part)), 1);
    os_sleep_ms(20);
    close_b();
  });
  char buf[100];
  EXPECT_EQ(os_socket_recv_all(a_, buf, sizeof(buf)), 0);
  peer.join();
}

TEST_F(OsUtilSock, LargeTransferBothWays) {
  std::vector<uint8_t> out(1 << 20), in(out.size());
  for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(i * 31 + 7);
  std::thread reader([&] { EXPECT_EQ(os_socket_recv_all(b_, in.data(), in.size()), 1); });
  EXPECT_EQ(os_socket_send_all(a_, out.data(), out.size()), 1);
  reader.join();
  EXPECT_TRUE(in == out);

  EXPECT_EQ(os_socket_wait(a_, 1, 0), 0);
  EXPECT_EQ(os_socket_wait(a_, 2, 0), 2);
  log_capture cap;
  EXPECT_EQ(os_socket_wait(0, 1, 0), -1);
  EXPECT_TRUE(cap.has("expr[sock]: chk_assert failed")) << cap.all();
}

TEST(OsUtilUdp, SendsDatagramsToTheCollector) {
  int srv = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(srv, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t sl = sizeof(sa);
  ASSERT_EQ(getsockname(srv, reinterpret_cast<sockaddr*>(&sa), &sl), 0);
  uint64_t h = os_udp_open("127.0.0.1", ntohs(sa.sin_port));
  ASSERT_NE(h, 0u);
  EXPECT_EQ(os_udp_send(h, "bsv", 3), 3);
  char buf[16] = {};
  EXPECT_EQ(recv(srv, buf, sizeof(buf), 0), 3);
  EXPECT_STREQ(buf, "bsv");
  os_udp_close(h);
  (void)close(srv);

  log_capture cap;
  EXPECT_EQ(os_udp_open("no-such-host.invalid", 9), 0u);
  EXPECT_TRUE(cap.has("failed to resolve name no-such-host.invalid port 9 error: ")) << cap.all();

  // The quiet form tells a name that does not resolve apart and logs nothing.
  const size_t logged = log_capture::lines().size();
  bool unresolved = false;
  EXPECT_EQ(os_udp_open_quiet("no-such-host.invalid", 9, &unresolved), 0u);
  EXPECT_TRUE(unresolved);
  EXPECT_EQ(os_udp_open_quiet(nullptr, 9, &unresolved), 0u);
  EXPECT_FALSE(unresolved);
  EXPECT_EQ(log_capture::lines().size(), logged) << cap.all();
  h = os_udp_open_quiet("127.0.0.1", ntohs(sa.sin_port), &unresolved);
  EXPECT_NE(h, 0u);
  EXPECT_FALSE(unresolved);
  os_udp_close(h);
}

TEST(OsUtilCon, ColouredText) {
  struct colour_case {
    int code;
    const char* expect;
  };
  static constexpr colour_case kCases[] = {
      {0, "hi"},
      {8, "\33[01;31mhi\33[0m"},
      {2, "\33[07;37mhi\33[0m"},
      {3, "\33[32mhi\33[0m"},
      {5, "\33[36mhi\33[0m"},
      {7, "\33[01;33mhi\33[0m"},
      {9, "\33[01;07;31mhi\33[0m"},
      {42, "\33[37mhi\33[0m"},
  };
  for (const colour_case& c : kCases) {
    SCOPED_TRACE(c.code);
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_fprintf_color(f, c.code, "%s", "hi"), 0);
    fclose(f);
    EXPECT_STREQ(buf, c.expect);
    free(buf);
  }
}

}  // namespace
