// The socket tables' route of the owner lookup with readings the test writes itself: the tables
// under a fixture root of the OS layer, where each one the lookup reads is a FIFO that hands each
// open its own reading. So a socket can be listed held in one reading and closed in the next, as
// the kernel lists a socket its owner closes between two readings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libdbg/internal/dbg_sock_owner.h"
#include "libpal/network/os_socket_owner.h"
#include "support/fs_fixture.h"
#include "support/socket_tables.h"

namespace {

// A table whose opens get the given readings in turn, each ending with the table's end; an open
// after the last reading finds an empty table. The writer opens its end for a reading once the
// reader of the one before has closed its own (inotify tells each close of a reader's end), so a
// reader never meets the next reading's lines, whether it reads to the end or stops at the pair's
// line.
class scripted_table {
 public:
  scripted_table(std::string path, std::vector<std::string> readings)
      : path_(std::move(path)), readings_(std::move(readings)) {
    EXPECT_EQ(0, mkfifo(path_.c_str(), 0600)) << strerror(errno);
    closes_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(closes_, 0) << strerror(errno);
    EXPECT_GE(inotify_add_watch(closes_, path_.c_str(), IN_CLOSE_NOWRITE), 0) << strerror(errno);
    writer_ = std::thread([this] { serve(); });
  }
  ~scripted_table() {
    stop_ = true;
    writer_.join();
    if (closes_ >= 0) close(closes_);
  }
  scripted_table(const scripted_table&) = delete;
  scripted_table& operator=(const scripted_table&) = delete;

 private:
  void serve() {
    // A write after the reader has gone raises SIGPIPE at this thread: held back, it fails instead.
    sigset_t pipe_sig;
    sigemptyset(&pipe_sig);
    sigaddset(&pipe_sig, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_sig, nullptr);
    for (size_t i = 0; !stop_; ++i) {
      // Refused until a reader has the table open (a reader's open waits for a writer).
      int w = -1;
      while (!stop_ && (w = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        usleep(1000);
      }
      if (w < 0) return;
      // Each reading is far below the FIFO's atomic size: it is written whole.
      if (i < readings_.size()) (void)write(w, readings_[i].data(), readings_[i].size());
      close(w);
      // The reader's close, before the next reader may open.
      for (bool closed = false; !closed && !stop_;) {
        alignas(inotify_event) char buf[4096];
        closed = read(closes_, buf, sizeof buf) > 0;
        if (!closed) {
          pollfd p{closes_, POLLIN, 0};
          (void)poll(&p, 1, 10);
        }
      }
    }
  }

  std::string path_;
  std::vector<std::string> readings_;
  int closes_ = -1;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

using qv_test::kSocketTableHeading;
using qv_test::proc_root;
using qv_test::socket_table_line;

os_ipaddr make_addr(const char* ip, int port) {
  os_ipaddr a{};
  if (strchr(ip, ':') == nullptr) {
    os_ipv4 v4{};
    EXPECT_TRUE(os_ipv4_cstr_set(&v4, ip));
    os_ipaddr_ipv4_set(&a, &v4);
  } else {
    os_ipv6 v6{};
    EXPECT_TRUE(os_ipv6_cstr_set(&v6, ip));
    os_ipaddr_ipv6_set(&a, &v6);
  }
  os_ipaddr_port_set(&a, port);
  return a;
}

// TCP states in the kernel's numbering.
constexpr unsigned kEstab = 0x01, kFinWait1 = 0x04, kLastAck = 0x09;

// A socket is listed held in one reading and, read again, no longer held: its first reading's uid
// (0, root's, as the kernel lists a socket whose file went between its inode and its uid) names
// no one, in the IPv4 and the IPv6 table alike. Only a later reading with the same inode lets
// the first reading's uid stand. A held socket that one reading passes over (another socket of
// its hash chain gone between two pieces of the reading) is looked for in the next. The same for
// the lookup of one socket and for one reading of every socket (its three passes).
TEST(DebugShellPeerTables, AnOwnerCountsOnlyWhenALaterReadingStillListsItsSocket) {
  struct Reading {
    bool listed;
    unsigned state, uid;
    unsigned long inode;
  };
  constexpr Reading kPassedOver{false, 0, 0, 0};
  constexpr Reading kHeld{true, kEstab, 1234, 4242};
  struct Case {
    const char* name;
    std::vector<Reading> readings;
    int want;  // as dbg_tcp_socket_uid_tables answers
    unsigned want_uid;
    // As os_tcp_owners_find answers where it differs: its socket is taken from its first two
    // passes only.
    std::optional<int> want_reading = std::nullopt;
  };
  const Case cases[] = {
      {"closed between its inode and its uid", {{true, kEstab, 0, 4242}, {true, kFinWait1, 0, 0}},
       1, 0},
      {"closed after the peer's shutdown", {{true, kEstab, 0, 4242}, {true, kLastAck, 0, 0}}, 1, 0},
      {"gone by the second reading", {{true, kEstab, 0, 4242}}, 1, 0},
      {"another socket's inode", {{true, kEstab, 0, 4242}, {true, kEstab, 0, 4343}}, 1, 0},
      {"held by root in both readings", {{true, kEstab, 0, 4242}, {true, kEstab, 0, 4242}}, 0, 0},
      {"held by a user in both readings", {kHeld, kHeld}, 0, 1234},
      {"held, then listed closed with another uid", {kHeld, {true, kFinWait1, 0, 4242}}, 0, 1234},
      {"not held in the first reading", {{true, kFinWait1, 0, 0}, {true, kEstab, 0, 4242}}, 1, 0},
      {"passed over by the first reading", {kPassedOver, kHeld, kHeld}, 0, 1234},
      {"passed over by the first two readings", {kPassedOver, kPassedOver, kHeld, kHeld}, 0, 1234,
       -1},
      {"passed over by the reading that judges it", {kHeld, kPassedOver, kHeld}, 0, 1234},
      {"passed over, then closed", {kPassedOver, kHeld, kPassedOver, {true, kFinWait1, 0, 0}}, 1,
       0},
      {"listed by no reading", {}, -1, 0},
  };
  struct Family {
    const char* name;
    const char* self;
    const char* remote;
    const char* scripted;  // the table the pair is listed in
    const char* plain;     // the other one, with a heading and no such pair
  };
  const Family families[] = {
      {"IPv4 table", "127.0.0.1", "127.0.0.1", "tcp", "tcp6"},
      {"IPv6 table", "::1", "::1", "tcp6", "tcp"},
  };
  for (const Family& fam : families) {
    SCOPED_TRACE(fam.name);
    const os_ipaddr self = make_addr(fam.self, 40001), remote = make_addr(fam.remote, 5001);
    // A line of some other connection, listed before the pair in every reading.
    const std::string other =
        socket_table_line(0, make_addr(fam.self, 40002), make_addr(fam.remote, 5001), kEstab, 0,
                          99);
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      for (const bool one_socket : {true, false}) {
        SCOPED_TRACE(one_socket ? "one socket's lookup" : "one reading of every socket");
        qv_test::temp_dir dir;
        ASSERT_EQ(0, mkdir((dir.path() + "/net").c_str(), 0700));
        ASSERT_TRUE(
            qv_test::write_file(dir.path() + "/net/" + fam.plain, kSocketTableHeading + other));
        std::vector<std::string> readings;
        for (const Reading& r : k.readings) {
          std::string text = kSocketTableHeading + other;
          if (r.listed) text += socket_table_line(1, self, remote, r.state, r.uid, r.inode);
          readings.push_back(text);
        }
        scripted_table table(dir.path() + "/net/" + fam.scripted, readings);
        const proc_root root(dir.path());
        uint32_t uid = 777;
        int want = k.want;
        if (one_socket) {
          EXPECT_EQ(want, dbg_tcp_socket_uid_tables(&self, &remote, &uid));
        } else {
          want = k.want_reading.value_or(k.want);
          os_tcp_owners* reading = os_tcp_owners_read();
          ASSERT_NE(nullptr, reading);
          EXPECT_EQ(want, os_tcp_owners_find(reading, &self, &remote, &uid));
          os_tcp_owners_free(reading);
        }
        EXPECT_EQ(want == 0 ? k.want_uid : 777u, uid) << "an owner only where one is named";
      }
    }
  }
}

// One reading of both tables names the owner of every socket they list, as the lookup of one
// socket does: held sockets by their uid (root's too), a connection waiting in its listener's
// queue and a socket its owner has closed by no one, a pair the reading does not list not at
// all; an IPv4 connection of a socket made for IPv6 is found in the IPv6 table.
TEST(DebugShellPeerTables, OneReadingNamesTheOwnerOfEverySocketItLists) {
  constexpr unsigned kTimeWait = 0x06;
  const os_ipaddr srv4 = make_addr("127.0.0.1", 6688), srv6 = make_addr("::1", 6688);
  const os_ipaddr mapped_srv = make_addr("::ffff:127.0.0.1", 6688);
  const struct listed {
    const char* name;
    os_ipaddr self, remote;
    unsigned state, uid;
    unsigned long inode;
    bool v6_table;
    int want;
  } socks[] = {
      {"held by a user", make_addr("127.0.0.1", 40001), srv4, kEstab, 1000, 11, false, 0},
      {"held by root", make_addr("127.0.0.1", 40002), srv4, kEstab, 0, 12, false, 0},
      {"waiting in its listener's queue", make_addr("127.0.0.1", 40003), srv4, kEstab, 0, 0,
       false, 2},
      {"closed by its owner", make_addr("127.0.0.1", 40004), srv4, kTimeWait, 0, 0, false, 1},
      {"held over IPv6", make_addr("::1", 40005), srv6, kEstab, 1001, 13, true, 0},
      {"an IPv4 connection of an IPv6 socket", make_addr("::ffff:127.0.0.1", 40006), mapped_srv,
       kEstab, 1002, 14, true, 0},
  };
  qv_test::temp_dir dir;
  ASSERT_EQ(0, mkdir((dir.path() + "/net").c_str(), 0700));
  std::string v4 = kSocketTableHeading, v6 = kSocketTableHeading;
  int sl = 0;
  for (const listed& k : socks) {
    (k.v6_table ? v6 : v4) +=
        socket_table_line(sl++, k.self, k.remote, k.state, k.uid, k.inode);
  }
  ASSERT_TRUE(qv_test::write_file(dir.path() + "/net/tcp", v4));
  ASSERT_TRUE(qv_test::write_file(dir.path() + "/net/tcp6", v6));
  const proc_root root(dir.path());
  os_tcp_owners* reading = os_tcp_owners_read();
  ASSERT_NE(nullptr, reading);
  for (const listed& k : socks) {
    SCOPED_TRACE(k.name);
    uint32_t uid = 777;
    EXPECT_EQ(k.want, os_tcp_owners_find(reading, &k.self, &k.remote, &uid));
    EXPECT_EQ(k.want == 0 ? k.uid : 777u, uid);
  }
  // The IPv4 form of the last pair is the same connection.
  uint32_t uid = 0;
  const os_ipaddr plain = make_addr("127.0.0.1", 40006);
  EXPECT_EQ(0, os_tcp_owners_find(reading, &plain, &srv4, &uid));
  EXPECT_EQ(1002u, uid);
  const os_ipaddr unlisted = make_addr("127.0.0.1", 40099);
  EXPECT_EQ(-1, os_tcp_owners_find(reading, &unlisted, &srv4, &uid));
  os_tcp_owners_free(reading);
}

}  // namespace
