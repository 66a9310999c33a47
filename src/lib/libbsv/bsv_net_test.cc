// Tests of record packets: a packet sent over UDP to a listener on loopback is checked there with
// a CRC-8 and an RC4 written from their definitions (not the system's own), the cut of a full
// record to fit 1472 bytes, the checks of bsv_parse_net_type, and the enciphered "udps" form.
#include "libbsv/bsv_net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_test_util.h"
#include "libbsv/bsv_type.h"
#include "liblog/liblog.h"
#include "libpal/libpal.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_util_sock.h"
#include "support/wait_until.h"

namespace {

// CRC-8, polynomial 0x07, MSB first, start 0, bit by bit.
uint8_t ref_crc8(const uint8_t* p, size_t n) {
  uint8_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b)
      crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x07) : static_cast<uint8_t>(crc << 1);
  }
  return crc;
}

// Textbook RC4.
void ref_rc4(const uint8_t* key, size_t klen, uint8_t* data, size_t n) {
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % klen]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  for (size_t k = 0, i = 0, j = 0; k < n; ++k) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    data[k] ^= s[(s[i] + s[j]) & 0xFF];
  }
}

// A UDP listener on a free loopback port.
class udp_listener {
 public:
  udp_listener() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof(a);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~udp_listener() { close(fd_); }
  int port() const { return port_; }
  // One datagram, or empty after 2 s.
  std::vector<uint8_t> recv() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, qv_test::kWaitMs) != 1) return {};
    std::vector<uint8_t> buf(65536);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

int send_hook(int, const void* data, int len, void* user) {
  return os_udp_send(*static_cast<uint64_t*>(user), data, static_cast<size_t>(len));
}

using layout_ptr = bsv_layout_ptr;

// Sends one log call through the network hook to a listener and returns what arrived.
std::vector<uint8_t> send_one(const std::string& msg) {
  udp_listener l;
  uint64_t sock = os_udp_open("127.0.0.1", l.port());
  EXPECT_NE(sock, 0u);
  bsv_set_net_hook(send_hook, &sock);
  bsv_log(LV_INFO | LOG_F_BSV, "pal", "n.cc", 3, "f", msg.c_str());
  bsv_set_net_hook(nullptr, nullptr);
  os_udp_close(sock);
  return l.recv();
}

// Checks a clear packet as a collector would and returns the log record it carries.
std::vector<uint8_t> check_packet(const std::vector<uint8_t>& p, uint8_t flags) {
  EXPECT_GE(p.size(), 44u);
  if (p.size() < 44) return {};
  EXPECT_EQ(std::memcmp(p.data(), "bsv", 3), 0);
  EXPECT_EQ(p[3], flags);
  EXPECT_EQ(mem_get_u16(0, p.data(), 4), p.size());
  EXPECT_EQ(mem_get_u16(0, p.data(), 6), 5);
  EXPECT_EQ(ref_crc8(p.data() + 3, p.size() - 4), p.back());
  layout_ptr v(bsv_type_open_value(5));
  bsv_net_rec r{};
  EXPECT_EQ(bsv_parse_net_record(p.data(), p.size(), v.get(), &r), 0);
  EXPECT_EQ(r.type_id, 1);
  EXPECT_EQ(r.os_id, 2);
  EXPECT_EQ(r.arch_id, static_cast<uint8_t>(g_pl_identity.arch_code));
  EXPECT_EQ(r.bid, static_cast<uint64_t>(g_pl_identity.boot_time));
  EXPECT_EQ(r.stime, static_cast<uint64_t>(g_pl_identity.start_time_wall));
  EXPECT_EQ(r.ver_id, 0x01080D00u);
  EXPECT_EQ(r.app_id, 1);
  bsv_net_ident id{};
  bsv_net_get_ident(&id);
  EXPECT_STREQ(r.hostname, id.hostname);
  EXPECT_EQ(p.size(), 42 + std::strlen(id.hostname) + 1 + r.data_len + 1);
  return std::vector<uint8_t>(r.data, r.data + r.data_len);
}

class BsvNet : public testing::Test {
 protected:
  void SetUp() override { bsv_net_set_app("qvsd", 0x01080D00); }
};

TEST_F(BsvNet, LogLineTravelsInACheckedPacket) {
  const std::string msg(100, 'a');
  const auto p = send_one(msg);
  ASSERT_FALSE(p.empty());
  const auto rec = check_packet(p, 0x02);
  layout_ptr v(bsv_type_open_value(1));
  bsv_log_rec r{};
  ASSERT_EQ(bsv_parse_log_record(rec.data(), rec.size(), v.get(), &r), 0);
  EXPECT_EQ(std::string(r.msg), msg);
  EXPECT_EQ(r.level, LV_INFO);
  std::vector<uint8_t> copy = p;
  EXPECT_EQ(bsv_parse_net_type(copy.data(), copy.size()), 5);
}

// A record of the full 1470 bytes is cut so that the packet is 1472 bytes and still sent.
TEST_F(BsvNet, FullRecordIsCutToFitAndSent) {
  const auto p = send_one(std::string(3000, 'z'));
  ASSERT_EQ(p.size(), 1472u);
  const auto rec = check_packet(p, 0x02);
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec.back(), 0);
  EXPECT_LT(rec.size(), 1470u);
  // The builder itself never makes more than 1472 bytes.
  uint8_t big[1470];
  std::memset(big, 'q', sizeof(big));
  uint8_t pkt[BSV_NET_BUF_SIZE];
  EXPECT_EQ(bsv_net_build(pkt, 0, big, sizeof(big)), 1472);
  bsv_net_header_init(pkt, 5);
  EXPECT_EQ(bsv_net_finish(pkt, 1471), 1472);
  EXPECT_EQ(bsv_net_finish(pkt, 1472), -1);
}

TEST_F(BsvNet, ParseRefusesDamagedPackets) {
  uint8_t rec[64] = {1, 2, 3};
  uint8_t good[BSV_NET_BUF_SIZE];
  const int n = bsv_net_build(good, 0, rec, sizeof(rec));
  ASSERT_GT(n, 16);
  struct bad_case {
    const char* name;
    void (*damage)(std::vector<uint8_t>&);
    const char* line;
  };
  const bad_case cases[] = {
      {"short", [](std::vector<uint8_t>& p) { p.resize(15); }, "len=15 error: len<16"},
      {"magic", [](std::vector<uint8_t>& p) { p[0] = 'x'; }, "magic 0x78-0x73-0x76 error"},
      {"version", [](std::vector<uint8_t>& p) { p[3] = 0x12; }, "ver=1 not supportd"},
      {"crc", [](std::vector<uint8_t>& p) { p[20] ^= 1; }, "crc check failed"},
      {"length",
       [](std::vector<uint8_t>& p) {
         p[4] = static_cast<uint8_t>(p[4] + 1);
         p.back() = ref_crc8(p.data() + 3, p.size() - 4);
       },
       "error: len!=dlen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> p(good, good + n);
    c.damage(p);
    testing::internal::CaptureStderr();
    EXPECT_EQ(bsv_parse_net_type(p.data(), p.size()), -1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
}

// Enciphering is process-wide and stays on, so it runs in a child process.
void crypt_body() {
  const uint8_t key[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                           0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(bsv_net_set_crypt(1), -1);  // no key: stays clear
  EXPECT_EQ(bsv_net_get_crypt(), 0);
  EXPECT_EQ(bsv_net_set_key(key, 8), -1);
  ASSERT_EQ(bsv_net_set_key(key, sizeof(key)), 0);
  const auto clear = send_one("same text\n");
  ASSERT_EQ(bsv_net_set_crypt(1), 0);
  ASSERT_EQ(bsv_net_set_crypt(0), 0);
  EXPECT_EQ(bsv_net_get_crypt(), 1);  // once on, it stays on
  auto p = send_one("same text\n");
  ASSERT_EQ(p.size(), clear.size());
  EXPECT_EQ(std::memcmp(p.data(), "bsv\x06", 4), 0);
  size_t differ = 0;
  for (size_t i = 4; i < p.size(); ++i) differ += p[i] != clear[i];
  EXPECT_GT(differ, p.size() / 2);
  std::vector<uint8_t> copy = p;
  ref_rc4(key, sizeof(key), p.data() + 4, p.size() - 4);
  const auto rec = check_packet(p, 0x06);
  EXPECT_FALSE(rec.empty());
  EXPECT_EQ(bsv_parse_net_type(copy.data(), copy.size()), 5);
  EXPECT_EQ(copy, p);  // deciphered in place
}

TEST_F(BsvNet, UdpsEnciphersTheBodyWithTheConfiguredKey) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        crypt_body();
        std::exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
