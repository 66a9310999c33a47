// The client library against the server started in-process on a free loopback port (login,
// server facts, reads and writes in pieces against a std::vector shadow) and against a small
// scripted server for replies that are broken, short, oversized or late.
#include "libqvsd_cli/sd_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libpack/blobmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_flags.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_srv.h"
#include "support/fs_fixture.h"
#include "support/time_bound.h"
#include "libqvsd_cli/sd_client_test_peer.h"

using namespace sd_client_test;

namespace {

class SdClient : public InProcessServer {
 protected:
  std::string url(const char* cred, const char* query = "") {
    return std::string("qvp://") + cred + "@127.0.0.1:" + std::to_string(port) + "/" + query;
  }
  pl_errp err{};
};

TEST_F(SdClient, LoginRefusesWrongPasswordAndAcceptsRightOne) {
  EXPECT_EQ(qvsd_cli_connect_url(url("admin:bad").c_str(), &err), nullptr);
  EXPECT_NE(err.code, 0);
  qvsd_cli_ctx* c = qvsd_cli_connect_url(url("admin:pw").c_str(), &err);
  ASSERT_NE(c, nullptr) << err.msg;
  EXPECT_EQ(c->proto, 2);
  EXPECT_STRNE(c->version, "");
  EXPECT_EQ(c->from_1_6_4, 1);
  EXPECT_GT(c->block_size, 0u);
  EXPECT_EQ(qvsd_cli_exit(c), 0);
}

TEST_F(SdClient, ReadsAndWritesInPiecesMatchShadow) {
  qvsd_cli_ctx* c = qvsd_cli_connect_url(url("admin:pw").c_str(), &err);
  ASSERT_NE(c, nullptr) << err.msg;
  c->block_size = 4096;  // several pieces per call
  const std::string path = dir.sub("f");
  qvsd_cli_file* f = qvsd_cli_open(c, path.c_str(), OS_PF_RW | OS_PF_CREAT);
  ASSERT_NE(f, nullptr) << err.msg;
  std::vector<uint8_t> shadow;
  std::mt19937 rng(7);
  for (int i = 0; i < 40; i++) {
    const int64_t off = rng() % 50000;
    const int64_t len = rng() % 20000;
    if (i % 2 == 0) {
      std::vector<uint8_t> d(static_cast<size_t>(len));
      for (auto& b : d) b = static_cast<uint8_t>(rng() % 7);  // packs well and not at all
      ASSERT_EQ(qvsd_cli_pwrite(f, d.data(), len, off), len) << err.msg;
      if (shadow.size() < static_cast<size_t>(off + len)) shadow.resize(static_cast<size_t>(off + len));
      memcpy(shadow.data() + off, d.data(), d.size());
    } else {
      std::vector<uint8_t> got(static_cast<size_t>(len) + 1, 0xee);
      const int64_t want =
          std::max<int64_t>(0, std::min<int64_t>(len, static_cast<int64_t>(shadow.size()) - off));
      ASSERT_EQ(qvsd_cli_pread(f, got.data(), len, off), want) << err.msg;
      EXPECT_EQ(memcmp(got.data(), shadow.data() + off, static_cast<size_t>(want)), 0);
      EXPECT_EQ(got[static_cast<size_t>(len)], 0xee);
    }
  }
  os_stat_info st{};
  ASSERT_EQ(qvsd_cli_fstat(f, &st), 0);
  EXPECT_EQ(st.size, shadow.size());
  ASSERT_EQ(qvsd_cli_ftruncate(f, 10), 0);
  EXPECT_EQ(qvsd_cli_seek(f, 0, 2), 10);
  EXPECT_EQ(qvsd_cli_close(f), 0);
  EXPECT_EQ(qvsd_cli_exit(c), 0);
}

// Voluntary context switches so far of this process's connection threads ("qvp_cli_*",
// "qvps_cli_*"). A thread that waits in one poll until a request comes switches once, when it
// goes to sleep; one that waits in slices switches again at every slice. Preemption by other
// work (an involuntary switch) and the other threads of the process do not count, so the figure
// says whether idle connections poll, at any load of the machine.
uint64_t connection_wakeups() {
  uint64_t sum = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    char name[32] = {0};
    FILE* comm = fopen((task + "/comm").c_str(), "re");
    if (comm == nullptr) continue;
    const bool named = fgets(name, sizeof name, comm) != nullptr;
    fclose(comm);
    if (!named || (strncmp(name, "qvp_cli", 7) != 0 && strncmp(name, "qvps_cli", 8) != 0)) continue;
    FILE* f = fopen((task + "/status").c_str(), "re");
    if (f == nullptr) continue;
    char line[256];
    unsigned long long v = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
      if (sscanf(line, "voluntary_ctxt_switches: %llu", &v) == 1) sum += v;
    }
    fclose(f);
  }
  closedir(d);
  return sum;
}

TEST_F(SdClient, IdleConnectionsSleepUntilTheStopEndsThem) {
  constexpr int kConns = 24;
  std::vector<qvsd_cli_ctx*> conns;
  qv_test::stopwatch w;
  for (int i = 0; i < kConns; i++) {
    conns.push_back(qvsd_cli_connect_url(url("admin:pw").c_str(), &err));
    ASSERT_NE(conns.back(), nullptr) << err.msg;
  }
  const double connect_ms = w.ms();
  // Waits of the service in slices would wake each connection's thread at least once a second:
  // over two seconds that is twice the bound, which leaves one wake-up per connection (its
  // buffers' trim after a second without requests).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint64_t before = connection_wakeups();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const uint64_t woken = connection_wakeups() - before;
  EXPECT_LT(woken, static_cast<uint64_t>(kConns)) << "idle connections woke " << woken << " times";
  // The stop still ends every waiting connection at once: no wait of a connection's own runs
  // out first, and it takes about as long as their connects did.
  w.restart();
  EXPECT_EQ(qvsd_stop_server(), 0);
  QV_EXPECT_TIME_WITHIN(w.ms(), connect_ms);
  EXPECT_EQ(ctx_count(), 0);
  for (qvsd_cli_ctx* c : conns) (void)qvsd_cli_exit(c);
}

TEST(SdClientFraming, BrokenRepliesFailWithContentErrorAndCloseConnection) {
  const std::string ok_info = frame({{"errno", 0}});
  struct {
    const char* name;
    std::string reply;
    int code;
  } cases[] = {
      {"length 0", std::string("QV\x02\xff\x00\x00\x00\x00", 8), -466},
      {"length 3", std::string("QV\x02\xff\x02\x00\x00\x03", 8), -466},
      {"length 1", std::string("QV\x02\xff\x02\x00\x00\x01", 8), -466},
      {"body cut short", ok_info.substr(0, 8) + ok_info.substr(8, 4), -466},
      {"largest length, no body", std::string("QV\x02\xff\x02\xff\xff\xff", 8), -466},
      {"length 4 no fields", std::string("QV\x02\xff\x02\x00\x00\x04", 8), -466},
      {"bad magic", "QX\x02\xff" + ok_info.substr(4), -466},
      {"short header", std::string("QV\x02\xff\x02", 5), -466},
      {"nothing", "", -40},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_server srv({{tc.reply, 0}});
    pl_errp err{};
    // A reply cut short, or none, ends at the read time-out.
    qvsd_cli_ctx* c = raw_conn(srv.port, &err, 500);
    char out[64];
    EXPECT_EQ(qvsd_cli_info(c, out, sizeof out), -1);
    EXPECT_EQ(err.code, tc.code) << err.msg;
    // The connection is closed: the next call fails without reading anything.
    EXPECT_EQ(qvsd_cli_info(c, out, sizeof out), -1);
    qvsd_cli_free(c);
  }
}

TEST(SdClientFraming, CountsBeyondThePieceAreRefused) {
  const std::string open_ok = frame({{"errno", 0}, {"fd", 5}});
  struct {
    const char* name;
    std::string reply;
  } cases[] = {
      {"read count above asked", frame({{"errno", 0}, {"len", 17}, {"flags", 0}}, "", true)},
      {"negative read count", frame({{"errno", 0}, {"len", -1}, {"flags", 0}}, "", true)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_server srv({{open_ok, 0}, {tc.reply, 0}});
    pl_errp err{};
    qvsd_cli_ctx* c = raw_conn(srv.port, &err);
    qvsd_cli_file* f = qvsd_cli_open(c, "/x", OS_PF_RO);
    ASSERT_NE(f, nullptr) << err.msg;
    uint8_t buf[16 + 8];
    memset(buf, 0xee, sizeof buf);
    EXPECT_EQ(qvsd_cli_pread(f, buf, 16, 0), -1);
    EXPECT_EQ(err.code, -466);
    for (size_t i = 16; i < sizeof buf; i++) EXPECT_EQ(buf[i], 0xee);
    (void)qvsd_cli_exit_local(c);
  }
  // A write count above the piece sent.
  fake_server srv({{open_ok, 0}, {frame({{"errno", 0}, {"len", 9}}), 0}});
  pl_errp err{};
  qvsd_cli_ctx* c = raw_conn(srv.port, &err);
  qvsd_cli_file* f = qvsd_cli_open(c, "/x", OS_PF_RW);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvsd_cli_pwrite(f, "abcd", 4, 0), -1);
  EXPECT_EQ(err.code, -466);
  (void)qvsd_cli_exit_local(c);
}

TEST(SdClientFraming, LateReplyIsNeverTakenForTheNextAnswer) {
  // The first reply comes after the client's time-out and carries a different status.
  fake_server srv({{frame({{"errno", -5}}), 900}, {frame({{"errno", 0}}), 0}});
  pl_errp err{};
  qvsd_cli_ctx* c = raw_conn(srv.port, &err, 500);
  char out[64];
  EXPECT_EQ(qvsd_cli_info(c, out, sizeof out), -1);
  EXPECT_EQ(err.code, -40);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(qvsd_cli_info(c, out, sizeof out), -1);
  EXPECT_NE(err.code, -5);
  EXPECT_EQ(srv.requests, 1);
  qvsd_cli_free(c);
}

TEST(SdClientFraming, StopFromAnotherThreadEndsTheCall) {
  fake_server srv({{frame({{"errno", 0}}), 2000}});
  pl_errp err{};
  qvsd_cli_ctx* c = raw_conn(srv.port, &err);
  c->nc.read_timeout = 5000;
  qv_test::stopwatch w;
  double stopped_at = 0;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stopped_at = w.ms();
    (void)qvsd_cli_req_stop(c);
  });
  char out[64];
  EXPECT_EQ(qvsd_cli_info(c, out, sizeof out), -1);
  const double took = w.ms();
  t.join();
  // The call ends by the stop (neither the late reply nor the time-out), soon after it came.
  EXPECT_STREQ(err.msg, "unkown error=6");
  QV_EXPECT_TIME_WITHIN(took, stopped_at);
  qvsd_cli_free(c);
}

}  // namespace

// The remote information record: every field of a fresh record, size and tell from it, and a
// refused request as a failure with the server's status.
TEST(SdClientFraming, FileInfoRecordSizeAndTell) {
  auto finfo = [](int64_t size, int64_t offset) {
    blob_buf b{};
    EXPECT_EQ(blob_buf_init(&b, 2), 0);
    EXPECT_EQ(blobmsg_add_u32(&b, "errno", 0), 0);
    EXPECT_EQ(blobmsg_add_string(&b, "errno_str", ""), 0);
    EXPECT_EQ(blobmsg_add_u32(&b, "type", 2), 0);
    EXPECT_EQ(blobmsg_add_u64(&b, "len", static_cast<uint64_t>(size)), 0);
    EXPECT_EQ(blobmsg_add_u64(&b, "offset", static_cast<uint64_t>(offset)), 0);
    EXPECT_EQ(blobmsg_add_u32(&b, "sector_bytes", 4096), 0);
    EXPECT_EQ(blobmsg_add_string(&b, "info", std::string(200, 'm').c_str()), 0);
    std::string out = "QV\x02\xff";
    out.append(static_cast<const char*>(b.buf), blob_pad_len(static_cast<blob_attr*>(b.buf)));
    blob_buf_free(&b);
    return out;
  };
  fake_server srv({{frame({{"errno", 0}, {"fd", 5}}), 0},
                   {finfo(int64_t{1} << 40, 77), 0},
                   {finfo(10, 3), 0},
                   {finfo(11, 4), 0},
                   {frame({{"errno", -104}}), 0}});
  pl_errp err{};
  qvsd_cli_ctx* c = raw_conn(srv.port, &err);
  qvsd_cli_file* f = qvsd_cli_open(c, "/dev/x", OS_PF_RO);
  ASSERT_NE(f, nullptr) << err.msg;
  os_file_info fi{};
  ASSERT_EQ(qvsd_cli_finfo(f, &fi), 0) << err.msg;
  EXPECT_EQ(fi.type, 2u);
  EXPECT_EQ(fi.size, int64_t{1} << 40);
  EXPECT_EQ(fi.offset, 77);
  EXPECT_EQ(fi.sector_size, 4096u);
  EXPECT_EQ(std::string(fi.model), std::string(127, 'm'));
  EXPECT_EQ(qvsd_cli_size(f), 10);
  EXPECT_EQ(qvsd_cli_tell(f), 4);
  EXPECT_EQ(qvsd_cli_size(f), -1);
  EXPECT_EQ(err.code, -104);
  (void)qvsd_cli_exit_local(c);
}
