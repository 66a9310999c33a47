// Tests of the network log sinks: syslog lines received intact by a real syslog daemon (rsyslogd,
// started here on loopback ports) over UDP and TCP, the connect that never holds up the logger, the
// priority names, and the UDP collector's packets (header, CRC-8, RC4 body) read by a small
// listener.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "liblog/internal/log_ctx.h"
#include "liblog/liblog.h"
#include "liblog_sinks/log_sink_int.h"
#include "libpal/env/malloc.h"
#include "libpal/hash/crc.h"
#include "libpal/os/os_sig.h"
#include "libpal/utils/rc4.h"
#include "support/free_port.h"
#include "support/fs_fixture.h"
#include "support/time_bound.h"
#include "support/wait_until.h"

namespace {

const void* as_arg(intptr_t v) {
  return reinterpret_cast<const void*>(v);
}

// A socket of the type bound to a loopback port the kernel picks: the descriptor (its port in
// *port), or -1.
int bind_loopback(int type, int* port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

using qv_test::free_port;

// A bound loopback UDP socket and its port.
int udp_listener(int* port) {
  return bind_loopback(SOCK_DGRAM, port);
}

// A packet that must come is waited for this long: only its absence fails.
constexpr int kPacketWaitMs = static_cast<int>(qv_test::kWaitLimit.count());

std::vector<uint8_t> recv_packet(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return {};
  uint8_t buf[2048];
  const ssize_t n = recv(fd, buf, sizeof(buf), 0);
  return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>{};
}

bool holds(const std::vector<uint8_t>& p, const std::string& text) {
  return std::search(p.begin(), p.end(), text.begin(), text.end()) != p.end();
}

class LogNetSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = log_ctx_new();
    ASSERT_EQ(log2_ioctl(ctx_, LOG_IOC_CONSOLE_ON, as_arg(0), 0), 1);
  }
  void TearDown() override { (void)log2_exit(ctx_); }
  // Milliseconds the context takes to log n warning lines.
  double ms_to_log(int n, const char* what) {
    qv_test::stopwatch w;
    for (int i = 0; i < n; ++i) log2_printf(ctx_, LV_WARN, "t", nullptr, 0, nullptr, "%s %d\n", what, i);
    return w.ms();
  }
  log_ctx* ctx_ = nullptr;
};

// ---- syslog
// --------------------------------------------------------------------------------------

class SyslogDaemonTest : public LogNetSinkTest {
 protected:
  void SetUp() override {
    LogNetSinkTest::SetUp();
    if (access("/usr/sbin/rsyslogd", X_OK) != 0) GTEST_SKIP() << "rsyslogd not installed";
    udp_port_ = free_port(SOCK_DGRAM);
    tcp_port_ = free_port(SOCK_STREAM);
    out_ = dir_ + "/out.log";
    std::ofstream(dir_ + "/rsyslog.conf")
        << "global(workDirectory=\"" << dir_ << "\")\n"
        << "module(load=\"imudp\")\nmodule(load=\"imtcp\")\n"
        << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << udp_port_ << "\")\n"
        << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << tcp_port_ << "\")\n"
        << "template(name=\"t\" type=\"string\" string=\"%pri%|%syslogtag%|%msg%\\n\")\n"
        << "*.* action(type=\"omfile\" file=\"" << out_ << "\" template=\"t\")\n";
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      (void)os_sig_child_mask();  // the test program keeps the stop signals blocked
      const std::string conf = dir_ + "/rsyslog.conf";
      const std::string pidf = dir_ + "/rsyslog.pid";
      execl("/usr/sbin/rsyslogd", "rsyslogd", "-f", conf.c_str(), "-i", pidf.c_str(), "-n",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once its TCP input accepts.
    ASSERT_TRUE(qv_test::wait_until([&] { return qv_test::port_listens(tcp_port_); }))
        << "rsyslogd did not start";
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    LogNetSinkTest::TearDown();
  }
  // Waits until the daemon has written n lines; returns its output.
  std::string wait_lines(size_t n) {
    std::string text;
    (void)qv_test::wait_until([&] {
      text = qv_test::read_file(out_);
      return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= n;
    });
    return text;
  }
  qv_test::temp_dir tmp_;
  const std::string dir_ = tmp_.path();
  std::string out_;
  int udp_port_ = 0;
  int tcp_port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(SyslogDaemonTest, LinesArriveIntactOverUdpAndTcp) {
  const std::string pid = std::to_string(getpid());
  struct {
    const char* scheme;
    int port;
  } const cases[] = {{"udp", udp_port_}, {"tcp", tcp_port_}};
  // Time and function parts only: the sink drops the time part from the line it sends.
  ASSERT_EQ(log2_ioctl(ctx_, LOG_IOC_FLAGS, as_arg(LOG_D_TIME | LOG_D_FUNC), 0), 0);
  size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    const std::string url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(c.port);
    ASSERT_EQ(log2_ioctl(ctx_, LOG_IOC_SYSLOG_OPEN, url.c_str(), 0), 0);
    ASSERT_EQ(log2_ioctl(ctx_, LOG_IOC_SYSLOG_ON, as_arg(1), 0), 0);
    log2_printf(ctx_, LV_WARN, "net", nullptr, 0, "probe", "%s first line\n", c.scheme);
    log2_printf(ctx_, LV_ERR, "disk", nullptr, 0, nullptr, "%s second line\n", c.scheme);
    log2_printf(ctx_, LV_INFO, "pal", nullptr, 0, nullptr, "%s third line\n", c.scheme);
    expected += 3;
    // The daemon keeps the blank after the tag's colon as part of the message.
    std::string text = wait_lines(expected);
    for (size_t at; (at = text.find("]:| ")) != std::string::npos;) text.erase(at + 3, 1);
    const std::string s = c.scheme;
    EXPECT_NE(text.find("12|net[" + pid + "]:|probe(): " + s + " first line\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("11|disk[" + pid + "]:|" + s + " second line\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("14|pal[" + pid + "]:|" + s + " third line\n"), std::string::npos) << text;
  }
}

TEST_F(LogNetSinkTest, ConnectNeverHoldsUpTheLogger) {
  const int port = free_port(SOCK_STREAM);
  const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(log2_ioctl(ctx_, LOG_IOC_SYSLOG_OPEN, url.c_str(), 0), 0);
  // The same lines without the sink are the measure: a refused connect adds next to nothing.
  const double without = ms_to_log(200, "kept");
  ASSERT_EQ(log2_ioctl(ctx_, LOG_IOC_SYSLOG_ON, as_arg(1), 0), 0);
  QV_EXPECT_TIME_WITHIN(ms_to_log(200, "drop"), without);
  // The refused try started a pause: no socket is kept.
  EXPECT_LT(ctx_->sinks.syslog.sock, 0);
  EXPECT_GT(ctx_->sinks.syslog.backoff_ms, 0);
}

// A name server that answers (with the loopback address) only once the test lets it, or after 3 s;
// it notes whether it was asked on the thread that logs.
struct gated_dns {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool asked_by_logger = false;
  std::thread::id logger;
};
gated_dns g_dns;

int gated_resolver(const char*, const char* service, const addrinfo* hints, addrinfo** res) {
  {
    std::unique_lock<std::mutex> lk(g_dns.mu);
    if (std::this_thread::get_id() == g_dns.logger) g_dns.asked_by_logger = true;
    g_dns.cv.wait_for(lk, std::chrono::seconds(3), [] { return g_dns.open; });
  }
  return getaddrinfo("127.0.0.1", service, hints, res);
}

TEST_F(LogNetSinkTest, SlowNameServerNeverHoldsUpTheLogger) {
  int port = 0;
  const int lfd = udp_listener(&port);
  ASSERT_GE(lfd, 0);
  {
    std::lock_guard<std::mutex> lk(g_dns.mu);
    g_dns.open = false;
    g_dns.asked_by_logger = false;
    g_dns.logger = std::this_thread::get_id();
  }
  syslog_set_resolver(gated_resolver);
  const std::string url = "udp://syslog.example.test:" + std::to_string(port);
  ASSERT_EQ(log2_ioctl(ctx_, LOG_IOC_SYSLOG_OPEN, url.c_str(), 0), 0);
  // The resolver holds its caller 3 s: the lines take no longer than without the sink.
  const double without = ms_to_log(20, "kept");
  ASSERT_EQ(log2_ioctl(ctx_, LOG_IOC_SYSLOG_ON, as_arg(1), 0), 0);
  QV_EXPECT_TIME_WITHIN(ms_to_log(20, "early"), without);
  {
    std::lock_guard<std::mutex> lk(g_dns.mu);
    EXPECT_FALSE(g_dns.asked_by_logger);
    g_dns.open = true;
  }
  g_dns.cv.notify_all();
  // Once the name is known, lines reach the server.
  std::vector<uint8_t> got;
  for (int i = 0; i < kPacketWaitMs / 100 && got.empty(); ++i) {
    log2_printf(ctx_, LV_WARN, "t", nullptr, 0, nullptr, "late %d\n", i);
    got = recv_packet(lfd, 100);
  }
  EXPECT_TRUE(holds(got, "late ")) << std::string(got.begin(), got.end());
  syslog_set_resolver(nullptr);
  close(lfd);
}

TEST(SyslogOpen, TcpWithoutPortUsesTheStandardPort) {
  // Hosts whose services table lacks "syslog-conn" still reach port 601.
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(601);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(lfd, 4) != 0) {
    close(lfd);
    GTEST_SKIP() << "port 601 not available";
  }
  int pending = 1;
  const int fd = syslog_open("127.0.0.1", nullptr, LOG_SYSLOG_TCP, 500, &pending);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pending, 0);
  if (fd >= 0) close(fd);
  close(lfd);
}

TEST(SyslogOpen, BadUrlOnTheProcessContextReturns) {
  // The sink's own debug line is a log call made under the context's lock: it is dropped, not
  // waited for.
  EXPECT_EQ(log2_ioctl(nullptr, LOG_IOC_SYSLOG_OPEN, "udp://127.0.0.1:99999", 0), -1);
  EXPECT_EQ(log2_ioctl(nullptr, LOG_IOC_BSV_OPEN, "udp://127.0.0.1:99999", 0), -1);
}

TEST(SyslogNames, PriorityValues) {
  struct {
    const char* name;
    int value;
  } const cases[] = {{"user.crit", 10},   {"user.error", 11},  {"user.warn", 12},
                     {"user.notice", 13}, {"user.info", 14},   {"user.debug", 15},
                     {"local7.err", 187}, {"DAEMON.Info", 30}, {"info", 14},
                     {"8.3", 11},         {"user.bogus", -1},  {"nowhere.info", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(syslog_pri_value(c.name), c.value);
  }
}

// ---- collector
// -----------------------------------------------------------------------------------

// Checks a collector packet: magic, flags, length field, CRC-8 (deciphered first with key when the
// packet is enciphered); returns the clear packet.
std::vector<uint8_t> check_packet(std::vector<uint8_t> p, const uint8_t* key, uint8_t flags) {
  EXPECT_GE(p.size(), 16u);
  if (p.size() < 16) return p;
  EXPECT_EQ(std::string(p.begin(), p.begin() + 3), "bsv");
  EXPECT_EQ(p[3], flags);
  if (key != nullptr) {
    pl_rc4_ctx rc{};
    pl_rc4_init(&rc, key, 16);
    pl_rc4_crypt(&rc, p.data() + 4, p.data() + 4, p.size() - 4);
  }
  EXPECT_EQ(p[4] | (p[5] << 8), static_cast<int>(p.size()));
  EXPECT_EQ(p[6] | (p[7] << 8), 5);
  EXPECT_EQ(hash_crc8(p.data() + 3, p.size() - 4, 0), p.back());
  EXPECT_LE(p.size(), 1472u);
  return p;
}

TEST_F(LogNetSinkTest, CollectorPackets) {
  // Without a key the enciphered scheme is refused.
  EXPECT_EQ(log2_ioctl(ctx_, LOG_IOC_BSV_OPEN, "udps://127.0.0.1:9", 0), -1);
  EXPECT_EQ(log2_ioctl(ctx_, LOG_IOC_BSV_OPEN, "udps://127.0.0.1:9?key=short", 0), -1);

  int port = 0;
  const int fd = udp_listener(&port);
  ASSERT_GE(fd, 0);
  const std::string url = "udp://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(log2_ioctl(ctx_, LOG_IOC_BSV_OPEN, url.c_str(), 0), 0);
  // The first record, logged while the socket opens, is still delivered.
  log2_printf(ctx_, LV_WARN | LOG_F_BSV, "disk", nullptr, 0, nullptr, "first record\n");
  std::vector<uint8_t> p = recv_packet(fd, kPacketWaitMs);
  ASSERT_FALSE(p.empty());
  p = check_packet(p, nullptr, 0x02);
  EXPECT_TRUE(holds(p, "first record"));
  // Without 0x400 / 0x800 nothing is sent; with 0x800 only the record goes out.
  log2_printf(ctx_, LV_WARN, "disk", nullptr, 0, nullptr, "not sent\n");
  log2_printf(ctx_, LV_WARN | LOG_F_BSV_ONLY, "disk", nullptr, 0, nullptr, "only record\n");
  p = check_packet(recv_packet(fd, kPacketWaitMs), nullptr, 0x02);
  EXPECT_TRUE(holds(p, "only record"));
  // A message too long for one packet is cut to fit.
  const std::string big(3000, 'z');
  log2_printf(ctx_, LV_WARN | LOG_F_BSV_ONLY, "disk", nullptr, 0, nullptr, "%s\n", big.c_str());
  p = check_packet(recv_packet(fd, kPacketWaitMs), nullptr, 0x02);
  EXPECT_EQ(p.size(), 1472u);

  // Enciphered with the URL's key; the key is not shown in the information text.
  const uint8_t key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const std::string surl =
      "udps://127.0.0.1:" + std::to_string(port) + "?key=00112233445566778899aabbccddeeff";
  ASSERT_EQ(log2_ioctl(ctx_, LOG_IOC_BSV_OPEN, surl.c_str(), 0), 0);
  char* info = log_get_info_text(ctx_);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(std::string(info).find("00112233"), std::string::npos) << info;
  os_free(info);
  log2_printf(ctx_, LV_WARN | LOG_F_BSV_ONLY, "disk", nullptr, 0, nullptr, "secret record\n");
  p = recv_packet(fd, kPacketWaitMs);
  ASSERT_FALSE(p.empty());
  EXPECT_FALSE(holds(p, "secret record"));
  p = check_packet(p, key, 0x06);
  EXPECT_TRUE(holds(p, "secret record"));
  close(fd);
}

}  // namespace
