// The remote-disk driver against running qvsd instances: a partition of a disk image served by
// one instance reads through the block layer with the SHA-256 of dd's cut, writes land byte for
// byte (cmp), a saved session opens, qvps trusts only the server's certificate, one instance
// serves a disk another serves to the Python peer, packed blocks pass between a remote and a
// local qvz image only without a cipher, neither log holds the password or the key, and a
// connection cut in the middle of a read fails the read instead of returning wrong bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/qvsd_service_fixture.h"
#include "libbd_qvsd/bd_qvsd.h"
#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libblock/bd_order.h"
#include "libbd_image/bd_image.h"
#include "libnet/net_handle.h"
#include "libpal/os/os_flags.h"
#include "libpal/tframe/file_hash.h"
#include "libqvcli/client.h"
#include "libssl/libssl.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/time_bound.h"

namespace {

using qv_test::hex;
using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::read_file;
using qv_test::run_capture;
using qv_test::temp_dir;
using qv_test::write_file;

constexpr uint32_t kRO = OS_PF_RO | OS_PF_BDEV;
constexpr uint32_t kRW = OS_PF_RW | OS_PF_BDEV;
constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct dev_closer {
  void operator()(bd_dev* d) const { (void)bd_close(d); }
};
using dev_ptr = std::unique_ptr<bd_dev, dev_closer>;

// Mostly small values: compressible, but never a run the packer folds to nothing.
std::string pattern_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 1 + rng() % 3) s[i] = static_cast<char>(rng() % 16);
  return s;
}

std::string sha256_of_file(const std::string& path) {
  return run_capture({"sh", "-c", "sha256sum < '" + path + "'"}).substr(0, 64);
}

// A TCP relay on loopback in front of one port: one connection at a time, bytes forwarded both
// ways by one thread. Armed, it cuts both sides with a reset once `budget` more bytes have gone
// from the server to the client (so the cut lands inside a reply frame); stalled, it stops
// forwarding replies. Given renames (set before the first connection), it replaces each text in
// the replies by another of the same length, as a server that sends other fields would.
class relay {
 public:
  explicit relay(int target) : target_(target) {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(lfd_, 4) != 0 ||
        getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { run(); });
  }
  ~relay() {
    done_ = true;
    if (th_.joinable()) th_.join();
    close(lfd_);
  }
  int port() const { return port_; }
  void arm(int64_t budget) { budget_ = budget; }
  void rename(const std::string& from, const std::string& to) { renames_.emplace_back(from, to); }
  void stall() { stalled_ = true; }
  bool cut() const { return cut_; }

 private:
  static void reset_close(int fd) {
    linger l{1, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
  }
  void run() {
    while (!done_) {
      pollfd p{lfd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept(lfd_, nullptr, nullptr);
      if (c < 0) continue;
      const int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        close(c);
        continue;
      }
      pump(c, s);
    }
  }
  void pump(int c, int s) {
    std::vector<char> buf(65536);
    while (!done_) {
      pollfd p[2] = {{c, POLLIN, 0}, {s, static_cast<short>(stalled_ ? 0 : POLLIN), 0}};
      if (poll(p, 2, 50) <= 0) continue;
      if (p[0].revents != 0) {
        const ssize_t n = read(c, buf.data(), buf.size());
        if (n <= 0 || write(s, buf.data(), static_cast<size_t>(n)) != n) break;
      }
      if (p[1].revents != 0) {
        size_t want = buf.size();
        const int64_t b = budget_.load();
        if (b >= 0 && static_cast<int64_t>(want) > b) want = static_cast<size_t>(b);
        const ssize_t n = want == 0 ? 0 : read(s, buf.data(), want);
        for (const auto& [from, to] : renames_) {
          const auto end = buf.begin() + (n > 0 ? n : 0);
          for (auto at = std::search(buf.begin(), end, from.begin(), from.end()); at != end;
               at = std::search(at, end, from.begin(), from.end())) {
            at = std::copy(to.begin(), to.end(), at);
          }
        }
        if (n > 0 && write(c, buf.data(), static_cast<size_t>(n)) != n) break;
        if (b >= 0) budget_ -= n > 0 ? n : 0;
        if (n <= 0 || budget_ == 0) {
          if (budget_ == 0) cut_ = true;
          break;
        }
      }
    }
    reset_close(c);
    reset_close(s);
  }
  int target_;
  int lfd_ = -1;
  int port_ = 0;
  std::thread th_;
  std::atomic<bool> done_{false}, stalled_{false}, cut_{false};
  std::atomic<int64_t> budget_{-1};
  std::vector<std::pair<std::string, std::string>> renames_;
};

class RemoteDisk : public qv_test::ServiceDaemon {
 protected:
  static void SetUpTestSuite() {
    ServiceDaemon::SetUpTestSuite();
    pl_errp e{};
    ASSERT_EQ(0, bd_image_init(&e)) << errp_get_msg(&e);
    ASSERT_EQ(0, bd_qvsd_init(&e)) << errp_get_msg(&e);
  }
  std::string extra_ini() const override { return "write_enable=1\n"; }

  std::string url(const std::string& path, const std::string& query = "", bool tls = false,
                  int port = 0) const {
    if (port == 0) port = tls ? qvps_ : qvp_;
    return std::string(tls ? "qvps" : "qvp") + "://" + kUser + ":" + kPasswd + "@127.0.0.1:" +
           std::to_string(port) + path + query;
  }

  dev_ptr open(const std::string& u, uint32_t flags, pl_errp* e,
               const bd_caller* caller = nullptr) {
    return dev_ptr(bd_open2s(u.c_str(), flags, caller, e));
  }

  temp_dir dir_;
};

// A disk image with an MBR of two partitions, sectors 2048+4096 and 6144+8192.
TEST_F(RemoteDisk, PartitionReadsWithTheHashOfDdsCut) {
  const std::string img = dir_.sub("disk.img");
  ASSERT_TRUE(write_file(img, pattern_bytes(8 << 20, 7)));
  ASSERT_TRUE(write_file(dir_.sub("layout"), "label: dos\nstart=2048, size=4096, type=83\n"
                                             "start=6144, size=8192, type=83\n"));
  int st = -1;
  const std::string out =
      run_capture({"sh", "-c", "sfdisk -q '" + img + "' < '" + dir_.sub("layout") + "'"}, &st);
  ASSERT_EQ(0, st) << out;

  for (int vol : {1, 2}) {
    pl_errp e{};
    dev_ptr d = open(url(img, "?vol_idx=" + std::to_string(vol)), kRO, &e);
    ASSERT_TRUE(d) << errp_get_msg(&e);
    EXPECT_STREQ("qvsd", bd_drv_name(d.get()));
    const int64_t sectors = vol == 1 ? 4096 : 8192;
    const int64_t skip = vol == 1 ? 2048 : 6144;
    ASSERT_EQ(sectors * 512, bd_size(d.get()));
    std::string back(static_cast<size_t>(sectors * 512), '\0');
    ASSERT_EQ(static_cast<int64_t>(back.size()), bd_pread(d.get(), back.data(), back.size(), 0))
        << bd_last_error(d.get());
    ASSERT_TRUE(write_file(dir_.sub("back"), back));
    const std::string want =
        run_capture({"sh", "-c", "dd if='" + img + "' bs=512 skip=" + std::to_string(skip) +
                                     " count=" + std::to_string(sectors) +
                                     " status=none | sha256sum"})
            .substr(0, 64);
    EXPECT_EQ(want, sha256_of_file(dir_.sub("back"))) << "volume " << vol;
    // A read at the current position continues where the window's reads left the server.
    std::string head(512, '\0');
    ASSERT_EQ(0, bd_seek(d.get(), 512));
    ASSERT_EQ(512, bd_read(d.get(), head.data(), head.size()));
    EXPECT_EQ(back.substr(512, 512), head);
  }
  pl_errp e{};
  EXPECT_FALSE(open(url(img, "?vol_idx=3"), kRO, &e));
  EXPECT_STREQ("vol_idx=3 valid values: 1-2", errp_get_msg(&e));
}

TEST_F(RemoteDisk, WritesLandByteForByte) {
  const std::string img = dir_.sub("w.img"), shadow = dir_.sub("shadow.img");
  const std::string base = pattern_bytes(5 << 20, 3);
  ASSERT_TRUE(write_file(img, base));
  std::string mirror = base;
  pl_errp e{};
  // Without BDEV the server opens the plain file: its size follows the writes.
  dev_ptr d = open(url(img, "?sector_offset=1"), OS_PF_RW, &e);
  ASSERT_TRUE(d) << errp_get_msg(&e);
  // Window-relative offsets: the device starts one sector in.
  const std::string big = pattern_bytes((3 << 20) + 17, 11);  // more than one transfer block
  struct piece {
    int64_t off;
    std::string data;
  } pieces[] = {{0, "abc"}, {4999, big}, {static_cast<int64_t>(base.size()) - 512 - 7, "0123456789tail"}};
  for (const piece& p : pieces) {
    ASSERT_EQ(static_cast<int64_t>(p.data.size()),
              bd_pwrite(d.get(), p.data.data(), p.data.size(), p.off))
        << bd_last_error(d.get());
    const size_t at = static_cast<size_t>(p.off) + 512;
    if (mirror.size() < at + p.data.size()) mirror.resize(at + p.data.size());
    mirror.replace(at, p.data.size(), p.data);
  }
  ASSERT_EQ(0, bd_sync(d.get())) << bd_last_error(d.get());
  // The driver's own information record asks the server afresh: the size grew with the last
  // write and the position is the server's (the layer reports its fixed window instead).
  ASSERT_EQ(0, bd_seek(d.get(), 1000));
  os_file_info fi{};
  ASSERT_EQ(0, d->drv->ioctl(d.get(), d->priv, BD_CTL_FILE_INFO, &fi, sizeof fi))
      << bd_last_error(d.get());
  EXPECT_EQ(static_cast<int64_t>(mirror.size()), fi.size);
  EXPECT_EQ(1000 + 512, fi.offset);
  EXPECT_EQ(static_cast<uint32_t>(BD_KIND_FILE), fi.type);
  // Codes the driver does not answer: through the layer, and code 8, which the layer answers
  // itself for this device from code 29, at the driver's own slot.
  bd_zparams zp{};
  EXPECT_EQ(-1, bd_ioctl(d.get(), BD_CTL_ZPARAMS_GET, &zp, sizeof zp));
  EXPECT_EQ(-37, bd_last_errno(d.get()));
  int64_t pos = 0;
  ASSERT_EQ(0, bd_ioctl(d.get(), BD_CTL_GET_POS, &pos, sizeof pos));
  EXPECT_EQ(1000, pos);
  EXPECT_EQ(-1, d->drv->ioctl(d.get(), d->priv, BD_CTL_GET_POS, &pos, sizeof pos));
  EXPECT_EQ(-37, bd_last_errno(d.get()));
  d.reset();
  ASSERT_TRUE(write_file(shadow, mirror));
  int st = -1;
  const std::string out = run_capture({"cmp", shadow, img}, &st);
  EXPECT_EQ(0, st) << out;
}

// The client calls take a negative offset as "at the kept position": the driver passes on only
// the layer's -1, and refuses every other negative offset in each data slot with its text, so a
// wrapped offset never lands at the position (the window's start, where the open left it).
TEST_F(RemoteDisk, DriverSlotsRefuseNegativeOffsets) {
  const std::string img = dir_.sub("n.img");
  const std::string base = pattern_bytes(1 << 20, 5);
  ASSERT_TRUE(write_file(img, base));
  pl_errp e{};
  dev_ptr d = open(url(img, "?sector_offset=8"), kRW, &e);
  ASSERT_TRUE(d) << errp_get_msg(&e);
  bd_dev* dev = d.get();
  const bd_drv* drv = dev->drv;
  std::string buf(512, 'N');
  uint32_t packed = 0;
  struct slot {
    const char* what;
    std::function<int64_t(int64_t)> call;
  };
  const std::vector<slot> slots = {
      {"read", [&](int64_t o) { return drv->read(dev, dev->priv, o, buf.data(), 512); }},
      {"write", [&](int64_t o) { return drv->write(dev, dev->priv, o, buf.data(), 512); }},
      {"packed read",
       [&](int64_t o) { return drv->bdrv_readz(dev, dev->priv, o, buf.data(), 256, &packed); }},
      {"packed write",
       [&](int64_t o) { return drv->bdrv_writez(dev, dev->priv, o, buf.data(), 512, 512); }},
  };
  for (const slot& s : slots) {
    for (const int64_t off : {int64_t{-2}, INT64_MIN, INT64_MIN + 4096}) {
      SCOPED_TRACE(std::string(s.what) + " at " + std::to_string(off));
      EXPECT_EQ(-1, s.call(off));
      EXPECT_EQ(-2, bd_last_errno(dev));
      EXPECT_EQ("offset=" + std::to_string(off) + " is not a device offset",
                std::string(bd_last_error(dev)));
    }
  }
  // The layer's own -1 still means the position: a write there lands at the window's start.
  ASSERT_EQ(3, bd_write(dev, "pos", 3)) << bd_last_error(dev);
  d.reset();
  std::string want = base;
  want.replace(4096, 3, "pos");
  EXPECT_TRUE(read_file(img) == want);
}

// The hashing, counting, pattern-write and chained-I/O codes run on the server, inside the
// device's window (one sector in): the hash equals sha256sum of dd's cut, the pattern lands only
// where asked (cmp), and a chained read answers the window's bytes.
TEST_F(RemoteDisk, ControlCodesRunOnTheServer) {
  const std::string img = dir_.sub("c.img"), shadow = dir_.sub("c.shadow");
  const std::string base = pattern_bytes(3 << 20, 9);
  ASSERT_TRUE(write_file(img, base));
  std::string mirror = base;
  pl_errp e{};
  dev_ptr d = open(url(img, "?sector_offset=1"), OS_PF_RW, &e);
  ASSERT_TRUE(d) << errp_get_msg(&e);
  const int64_t size = bd_size(d.get());
  ASSERT_EQ(static_cast<int64_t>(base.size()) - 512, size);
  int64_t algs = 0;
  ASSERT_EQ(0, bd_ioctl(d.get(), BD_CTL_HASH_ALGS, &algs, sizeof algs)) << bd_last_error(d.get());
  EXPECT_NE(0, algs & FILE_HASH_SHA256);

  bd_hash_param hp{FILE_HASH_SHA256, 4096, 0, 0, nullptr};
  ASSERT_EQ(0, bd_hash_open(d.get(), &hp)) << bd_last_error(d.get());
  char state[4096];
  for (int64_t off = 0; off < size; off += 1 << 20) {
    ASSERT_EQ(0, bd_hash_cal(d.get(), off, std::min<int64_t>(1 << 20, size - off), state,
                             sizeof state))
        << bd_last_error(d.get());
  }
  uint8_t dig[32];
  ASSERT_EQ(0, bd_hash_final(d.get(), FILE_HASH_SHA256, dig, sizeof dig)) << bd_last_error(d.get());
  std::string hex;
  for (uint8_t b : dig) {
    char x[3];
    snprintf(x, sizeof x, "%02x", b);
    hex += x;
  }
  const std::string want =
      run_capture({"sh", "-c", "dd if='" + img + "' bs=512 skip=1 status=none | sha256sum"})
          .substr(0, 64);
  EXPECT_EQ(want, hex);

  bd_count_param cp{4096, 0, 0, nullptr};
  ASSERT_EQ(0, bd_count_open(d.get(), &cp)) << bd_last_error(d.get());
  char counts[8192] = "";
  ASSERT_EQ(0, bd_count_cal(d.get(), 0, size, counts, sizeof counts)) << bd_last_error(d.get());
  EXPECT_NE(0u, strlen(counts));

  // A pattern write at a window-relative offset lands one sector further in the file.
  ASSERT_EQ(0, bd_pwritex_init(d.get(), 0x5a, 65536)) << bd_last_error(d.get());
  ASSERT_EQ(100000, bd_pwritex(d.get(), 0x5a, 100000, 7000)) << bd_last_error(d.get());
  mirror.replace(512 + 7000, 100000, std::string(100000, '\x5a'));
  // Past the window's end it is refused before anything is sent.
  EXPECT_EQ(-1, bd_pwritex(d.get(), 0x5a, 1024, size - 10));

  // Chained read: base 0 of the window, extents {0, 16} and {1000, 8}.
  std::string list(8 + 16, '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) list[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put32(8, 0);
  put32(12, 16);
  put32(16, 1000);
  put32(20, 8);
  std::string res(64, '\0');
  ASSERT_EQ(4 + 16 + 4 + 8, bd_chain_read(d.get(), list.data(), static_cast<int64_t>(list.size()),
                                          res.data(), static_cast<int64_t>(res.size())))
      << bd_last_error(d.get());
  EXPECT_EQ(mirror.substr(512, 16), res.substr(4, 16));
  EXPECT_EQ(mirror.substr(512 + 1000, 8), res.substr(24, 8));
  // Chained write: one record of 5 bytes at 300 of the window.
  std::string wl(8 + 8 + 5, '\0');
  for (int i = 0; i < 4; i++) wl[8 + i] = static_cast<char>((300 >> (8 * i)) & 0xff);
  wl[12] = 5;
  wl.replace(16, 5, "HELLO");
  std::string wres(16, '\0');
  ASSERT_EQ(4, bd_chain_write(d.get(), wl.data(), static_cast<int64_t>(wl.size()), wres.data(),
                              static_cast<int64_t>(wres.size())))
      << bd_last_error(d.get());
  mirror.replace(512 + 300, 5, "HELLO");
  d.reset();
  ASSERT_TRUE(write_file(shadow, mirror));
  int st = -1;
  const std::string out = run_capture({"cmp", shadow, img}, &st);
  EXPECT_EQ(0, st) << out;
}

// A saved session "///name/<path>" resolves to the session's URL and opens; an unknown name
// fails with the resolver's message, and a URL without a path leaves nothing open.
TEST_F(RemoteDisk, SavedSessionOpens) {
  const std::string img = dir_.sub("s.img");
  const std::string data = pattern_bytes(1 << 20, 5);
  ASSERT_TRUE(write_file(img, data));
  temp_dir conf;
  qv_set_conf_env((conf.path() + "/").c_str());
  qv_conf_client rec{};
  rec.prot = QV_CONF_QVP;
  snprintf(rec.name, sizeof rec.name, "%s", "bsrv");
  snprintf(rec.ip, sizeof rec.ip, "%s", "127.0.0.1");
  snprintf(rec.port, sizeof rec.port, "%d", qvp_);
  snprintf(rec.user, sizeof rec.user, "%s", kUser);
  snprintf(rec.pwd, sizeof rec.pwd, "%s", kPasswd);
  ASSERT_EQ(0, qv_conf_client_set_info(nullptr, &rec));
  pl_errp e{};
  dev_ptr d = open("///bsrv" + img, kRO, &e);
  ASSERT_TRUE(d) << errp_get_msg(&e);
  EXPECT_STREQ("qvsd", bd_drv_name(d.get()));
  std::string back(4096, '\0');
  ASSERT_EQ(4096, bd_pread(d.get(), back.data(), back.size(), 8192));
  EXPECT_EQ(data.substr(8192, 4096), back);
  // The handle's URL copy is the path as given, and a saved session's password is not in it.
  const char* shown = nullptr;
  ASSERT_EQ(0, bd_ioctl(d.get(), BD_CTL_URL, &shown, sizeof shown));
  EXPECT_EQ(std::string("///bsrv") + img, shown);
  d.reset();
  EXPECT_FALSE(open("///nosuch" + img, kRO, &e));
  EXPECT_NE(std::string(errp_get_msg(&e)).find("does not exist"), std::string::npos)
      << errp_get_msg(&e);
  EXPECT_FALSE(open(url(""), kRO, &e));
  EXPECT_EQ(-2, e.code) << errp_get_msg(&e);
  qv_set_conf_env("/nonexistent/");
}

// qvps checks the server's certificate against the trust anchors: the server's own certificate
// connects, another one does not.
TEST_F(RemoteDisk, QvpsTrustsOnlyTheServersCertificate) {
  const std::string img = dir_.sub("t.img");
  ASSERT_TRUE(write_file(img, pattern_bytes(65536, 9)));
  temp_dir other;
  int st = -1;
  (void)run_capture({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", other.sub("k.pem"),
                     "-out", other.sub("c.pem"), "-days", "2", "-subj", "/CN=qvsd-test"},
                    &st);
  ASSERT_EQ(0, st);
  auto trust = [](const std::string& file) {
    libssl_set_ca_file(file.c_str());
    libssl_exit();  // the next connect makes the process's configuration with the new anchors
  };
  pl_errp e{};
  trust(other.sub("c.pem"));
  EXPECT_FALSE(open(url(img, "", true), kRO, &e));
  EXPECT_NE(0, e.code);
  trust(crt());
  dev_ptr d = open(url(img, "", true), kRO, &e);
  ASSERT_TRUE(d) << errp_get_msg(&e);
  std::string back(100, '\0');
  EXPECT_EQ(100, bd_pread(d.get(), back.data(), back.size(), 1000));
  EXPECT_EQ(read_file(img).substr(1000, 100), back);
  d.reset();
  trust("");
}

// Instance A opens, for the Python peer, a disk that instance B serves; neither log holds the
// password or the volume key the URL carries.
TEST_F(RemoteDisk, OneInstanceServesADiskAnotherServes) {
  const std::string img = dir_.sub("chain.img");
  const std::string data = pattern_bytes(200000, 13);
  ASSERT_TRUE(write_file(img, data));
  const int a_qvp = qv_test::free_port();
  qv_test::instance a(crt(), key(), a_qvp, 0);
  ASSERT_TRUE(a.wait_ready()) << a.output();
  auto peer_ops = [&](const std::vector<std::string>& steps) {
    return qv_test::peer_ops_at(a_qvp, steps);
  };
  const std::string out =
      peer_ops({"open", url(img), "0x8001", "pread", "0", "65536", "pread", "65536", "65536",
                "pread", "131072", "65536", "pread", "196608", "65536", "close"});
  std::string want = "codec errno=0\nopen errno=0 [] fd=1\n";
  for (int i = 0; i < 4; ++i) {
    const std::string part = data.substr(static_cast<size_t>(i) * 65536, 65536);
    want += "pread errno=0 len=" + std::to_string(part.size()) + " data=" + hex(part) + "\n";
  }
  want += "close errno=0 [Success.]\n";
  EXPECT_TRUE(want == out) << out.substr(0, 400);
  // With a volume key: A enciphers whole 512-byte units, B stores what A sends.
  const std::string plain(512, 's');
  const std::string enc = peer_ops({"open", url(img, std::string("?alg=aes&key=") + kKey),
                                    "0x8004", "pwrite", "512", plain, "close"});
  EXPECT_NE(enc.find("pwrite errno=0 len=512"), std::string::npos) << enc;
  EXPECT_NE(read_file(img).substr(512, 512), plain);
  EXPECT_EQ(read_file(img).substr(0, 512), data.substr(0, 512));
  const qv_test::run_result r = a.stop();
  EXPECT_EQ(0, r.exit_code);
  for (const std::string& log : {read_file(a.log()), read_file(srv_->log())}) {
    EXPECT_EQ(log.find(kPasswd), std::string::npos);
    EXPECT_EQ(log.find(kKey), std::string::npos);
  }
  EXPECT_NE(read_file(a.log()).find("chain.img"), std::string::npos) << "A logged its open";
}

// Packed blocks of a remote qvz image pass unchanged into a local one; a cipher on either side
// turns the pass-through off.
TEST_F(RemoteDisk, PackedCopyPassesOnlyWithoutCipher) {
  const std::string src_img = dir_.sub("src.qvz");
  const std::string data = pattern_bytes(5 * 65536 + 1000, 17);
  pl_errp e{};
  {
    dev_ptr w(bd_open2s(src_img.c_str(), kRW | OS_PF_CREAT, nullptr, &e));
    ASSERT_TRUE(w) << errp_get_msg(&e);
    bd_zparams z{1, 1, 512, 65536};
    ASSERT_EQ(0, bd_ioctl(w.get(), BD_CTL_ZPARAMS_SET, &z, sizeof z));
    for (size_t off = 0; off < data.size(); off += 65536) {
      const size_t n = std::min<size_t>(65536, data.size() - off);
      ASSERT_EQ(static_cast<int64_t>(n),
                bd_pwrite(w.get(), data.data() + off, n, static_cast<int64_t>(off)));
    }
    ASSERT_EQ(0, bd_ioctl(w.get(), BD_CTL_FINISH, nullptr, 0));
  }
  log_capture log;
  dev_ptr in = open(url(src_img), kRO, &e);
  ASSERT_TRUE(in) << errp_get_msg(&e);
  ASSERT_EQ(static_cast<int64_t>(data.size()), bd_size(in.get()));
  const std::string copy = dir_.sub("copy.qvz");
  dev_ptr out(bd_open2s(copy.c_str(), kRW | OS_PF_CREAT, nullptr, &e));
  ASSERT_TRUE(out) << errp_get_msg(&e);
  bd_zcopy zc{0, 512, 65536};
  ASSERT_EQ(0, bd_zcopy_negotiate(in.get(), out.get(), &zc)) << bd_last_error(in.get());
  ASSERT_EQ(1u, zc.pass);
  // What the stack asks of the remote driver (the levels' limits, the write check) is no error.
  EXPECT_FALSE(log_capture::has("cmd_code")) << "the remote driver took a question for an error";
  std::vector<uint8_t> buf(2 * 65536);
  for (int64_t off = 0;; off += 65536) {
    uint32_t zlen = 0;
    const int64_t n = bd_preadz(in.get(), buf.data(), 65536, &zlen, off);
    ASSERT_GE(n, 0) << bd_last_error(in.get());
    if (n == 0) break;
    ASSERT_GT(zlen, 0u);
    if (n == 65536) {
      ASSERT_LT(zlen, static_cast<uint32_t>(n)) << "the block came packed";
    }
    ASSERT_EQ(n, bd_pwritez(out.get(), buf.data(), static_cast<size_t>(n), zlen, off))
        << bd_last_error(out.get());
  }
  ASSERT_EQ(0, bd_ioctl(out.get(), BD_CTL_FINISH, nullptr, 0));
  out.reset();
  dev_ptr c(bd_open2s(copy.c_str(), kRO, nullptr, &e));
  ASSERT_TRUE(c) << errp_get_msg(&e);
  std::string back(data.size(), '\0');
  ASSERT_EQ(static_cast<int64_t>(data.size()), bd_pread(c.get(), back.data(), back.size(), 0));
  EXPECT_EQ(data, back);
  c.reset();

  // A cipher on the remote side, then on the local side: no pass-through.
  const std::string keyq = std::string("?alg=aes&key=") + kKey;
  dev_ptr in_enc = open(url(src_img, keyq), kRO, &e);
  ASSERT_TRUE(in_enc) << errp_get_msg(&e);
  const std::string other = dir_.sub("other.qvz");
  dev_ptr out2(bd_open2s(other.c_str(), kRW | OS_PF_CREAT, nullptr, &e));
  ASSERT_TRUE(out2) << errp_get_msg(&e);
  bd_zcopy z2{1, 512, 65536};
  ASSERT_EQ(0, bd_zcopy_negotiate(in_enc.get(), out2.get(), &z2));
  EXPECT_EQ(0u, z2.pass);
  out2.reset();
  dev_ptr out3(bd_open2s((other + "2" + keyq).c_str(), kRW | OS_PF_CREAT, nullptr, &e));
  ASSERT_TRUE(out3) << errp_get_msg(&e);
  bd_zcopy z3{1, 512, 65536};
  ASSERT_EQ(0, bd_zcopy_negotiate(in.get(), out3.get(), &z3));
  EXPECT_EQ(0u, z3.pass);
}

// The connection is cut inside a reply: the read fails, and so does the next one, which never
// takes the rest of the old reply for its answer.
TEST_F(RemoteDisk, ConnectionCutMidReadFailsTheRead) {
  const std::string img = dir_.sub("cut.img");
  const std::string data = pattern_bytes(16 << 20, 19);
  ASSERT_TRUE(write_file(img, data));
  relay r(qvp_);
  ASSERT_NE(0, r.port());
  pl_errp e{};
  dev_ptr d = open(url(img, "?read_timeout=5", false, r.port()), kRO, &e);
  ASSERT_TRUE(d) << errp_get_msg(&e);
  r.arm((3 << 20) + 777);
  std::string back(data.size(), '\x5a');
  EXPECT_EQ(-1, bd_pread(d.get(), back.data(), back.size(), 0));
  EXPECT_TRUE(r.cut());
  EXPECT_NE(0, bd_last_errno(d.get()));
  std::string small(4096, '\x5a');
  EXPECT_EQ(-1, bd_pread(d.get(), small.data(), small.size(), 4096));
  EXPECT_EQ(std::string(4096, '\x5a'), small);
}

// The opener's argument is the connection's abort hook: a stop set from another thread ends a
// read that waits on a silent server long before the read time-out.
TEST_F(RemoteDisk, AbortHookEndsAWaitingRead) {
  const std::string img = dir_.sub("stall.img");
  ASSERT_TRUE(write_file(img, pattern_bytes(1 << 20, 23)));
  relay r(qvp_);
  net_abort_hook hook{0, nullptr, nullptr};
  const bd_caller caller{&hook, nullptr, nullptr, nullptr};
  pl_errp e{};
  dev_ptr d = open(url(img, "?read_timeout=30", false, r.port()), kRO, &e, &caller);
  ASSERT_TRUE(d) << errp_get_msg(&e);
  r.stall();
  qv_test::stopwatch w;
  double stopped_at = 0;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stopped_at = w.ms();
    hook.stop = 1;
  });
  std::string back(65536, '\0');
  EXPECT_EQ(-1, bd_pread(d.get(), back.data(), back.size(), 0));
  const double took = w.ms();
  stopper.join();
  // Soon after the stop, long before the 30 s read time-out.
  QV_EXPECT_TIME_WITHIN(took, stopped_at);
}

// A remote device is named by what its server answers for the handle it opened, with the
// server's kernel. On this kernel that is the name a local open gives the file (device and
// inode), under every host name. A server that says it runs on another kernel (its answer
// rewritten on the way) names the storage by a digest of that kernel's id and the answer: the
// same through two instances of that kernel, another for another file, and another for a third
// kernel that gives the same answer (a machine cloned from that one, whose files keep their device
// and inode). A server that answers no kernel is named by the host and port of its URL with the
// answer: the same through one relay after the server behind it started again, another through
// another relay. One that answers no storage either leaves the device named by its URL. Every
// name carries the server's mark of the very file, the one a local open gives it, and whose
// names they are: two files a kernel names are told apart, a name through another kernel is
// told from none this kernel or a third one gives, and a URL tells nothing.
TEST_F(RemoteDisk, StorageIsNamedByTheServersKernelElseByTheUrl) {
  const std::string img = dir_.sub("id.img"), other = dir_.sub("id2.img");
  ASSERT_TRUE(write_file(img, pattern_bytes(1 << 20, 29)));
  ASSERT_TRUE(write_file(other, pattern_bytes(1 << 20, 31)));
  const auto ident_of = [&](const std::string& u) {
    pl_errp e{};
    dev_ptr d = open(u, kRO, &e);
    EXPECT_TRUE(d) << errp_get_msg(&e);
    return d ? d->ident : bd_ident{};
  };
  struct stat st{};
  ASSERT_EQ(0, stat(img.c_str(), &st));
  std::string by_name = url(img);
  by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
  const bd_ident id = ident_of(url(img));
  EXPECT_TRUE(id == (bd_ident{BD_IDENT_FILE, st.st_dev, st.st_ino}));
  EXPECT_FALSE(id.served_here) << "the test is not the daemon";
  EXPECT_TRUE(ident_of(by_name) == id);
  EXPECT_FALSE(ident_of(url(other)) == id);
  // The server's mark of the very file is the one a local open gives it, and this kernel names
  // both.
  const bd_ident local = ident_of(img);
  EXPECT_NE(local.mark, 0u);
  EXPECT_EQ(id.mark, local.mark);
  EXPECT_EQ(id.namer, BD_NAMER_HERE);
  EXPECT_TRUE(bd_ident_same(id, local));
  const int b_qvp = qv_test::free_port();
  auto b = std::make_unique<qv_test::instance>(crt(), key(), b_qvp, 0);
  ASSERT_TRUE(b->wait_ready()) << b->output();
  using renames = std::vector<std::pair<std::string, std::string>>;
  // Each relay rewrites what the servers behind it answer of themselves.
  const auto through = [&](int port, const renames& ren, const std::string& path) {
    relay r(port);
    for (const auto& [from, to] : ren) r.rename(from, to);
    const std::string u = url(path, "?read_timeout=5", false, r.port());
    return std::make_pair(ident_of(u), u.substr(0, u.find('?')));
  };
  std::string boot;
  for (const char c : read_file("/proc/sys/kernel/random/boot_id")) {
    if (c != '-' && c != '\n') boot += c;
  }
  ASSERT_EQ(boot.size(), 32u);
  // Another kernel's id, and a third's: texts of the same length.
  const auto kernel = [&](char not_first, char other) {
    return renames{{"boot_id=[" + boot,
                    "boot_id=[" + std::string(32, boot[0] == not_first ? other : not_first)}};
  };
  const renames away = kernel('a', 'b');
  const bd_ident far = through(qvp_, away, img).first;
  EXPECT_EQ(far.kind, BD_IDENT_NAME);
  EXPECT_TRUE(through(b_qvp, away, img).first == far) << "a second instance of that kernel";
  const bd_ident far_other = through(qvp_, away, other).first;
  EXPECT_FALSE(far_other == far);
  EXPECT_FALSE(far == id);
  // That kernel names both of its files apart; no kernel tells its name of the file from this
  // kernel's, which may be the same file (it is).
  EXPECT_EQ(far.mark, local.mark);
  EXPECT_NE(far.namer, 0u);
  EXPECT_NE(far.namer, BD_NAMER_HERE);
  EXPECT_TRUE(bd_ident_two(far, far_other));
  EXPECT_FALSE(bd_ident_two(far, id));
  EXPECT_FALSE(bd_ident_two(far, ident_of(other))) << "another file here, named by this kernel";
  const bd_ident twin = through(qvp_, kernel('c', 'd'), img).first;
  EXPECT_EQ(twin.kind, BD_IDENT_NAME);
  EXPECT_FALSE(twin == far) << "a clone of that kernel's machine";
  EXPECT_FALSE(bd_ident_two(twin, far)) << "two kernels' names";
  {
    relay r(b_qvp);
    r.rename("boot_id", "boot_xx");
    const std::string u = url(img, "?read_timeout=5", false, r.port());
    const bd_ident by_url = ident_of(u);
    EXPECT_EQ(by_url.kind, BD_IDENT_NAME);
    EXPECT_FALSE(by_url == id);
    EXPECT_NE(by_url.namer, 0u) << "the server at that host and port names its files";
    ASSERT_EQ(0, kill(b->pid(), SIGKILL));
    (void)b->finish();
    b = std::make_unique<qv_test::instance>(crt(), key(), b_qvp, 0);
    ASSERT_TRUE(b->wait_ready()) << b->output();
    EXPECT_TRUE(ident_of(u) == by_url) << "the server started again";
    EXPECT_FALSE(through(b_qvp, {{"boot_id", "boot_xx"}}, img).first == by_url)
        << "another relay's port";
  }
  const auto [fallback, bare] = through(
      qvp_, {{"srv_id", "srv_xx"}, {"boot_id", "boot_xx"}, {"ident_kind", "ident_xxxx"}}, img);
  EXPECT_TRUE(fallback == bd_ident_of_name("qvsd", bare.c_str()));
  EXPECT_EQ(fallback.namer, 0u) << "a URL names no storage apart from another";
  qv_test::stop_checked(b.get());
}

// A writable device whose connection is gone cannot have its close confirmed by the server: the
// close fails. A read-only one has nothing to confirm and closes with 0, whether its connection
// was cut in a read before the close or its server was killed and the close's own request finds
// it gone.
TEST_F(RemoteDisk, OnlyAWritableCloseFailsWhenTheServerIsGone) {
  const std::string img = dir_.sub("gone.img");
  ASSERT_TRUE(write_file(img, pattern_bytes(1 << 20, 37)));
  for (const bool killed : {false, true}) {
    for (const bool writable : {false, true}) {
      SCOPED_TRACE(std::string(killed ? "server killed" : "cut in a read") +
                   (writable ? ", writable" : ", read-only"));
      relay r(qvp_);
      std::unique_ptr<qv_test::instance> own;
      int port = r.port();
      if (killed) {
        port = qv_test::free_port();
        own = std::make_unique<qv_test::instance>(crt(), key(), port, 0,
                                                  std::vector<std::string>{}, "write_enable=1\n");
        ASSERT_TRUE(own->wait_ready()) << own->output();
      }
      pl_errp e{};
      bd_dev* d = bd_open2s(url(img, "?read_timeout=5", false, port).c_str(),
                            writable ? kRW : kRO, nullptr, &e);
      ASSERT_NE(d, nullptr) << errp_get_msg(&e);
      if (writable) {
        ASSERT_EQ(3, bd_pwrite(d, "abc", 3, 0)) << bd_last_error(d);
      }
      if (killed) {
        ASSERT_EQ(0, kill(own->pid(), SIGKILL));
        (void)own->finish();
      } else {
        r.arm(1);
        std::string back(4096, '\0');
        EXPECT_EQ(-1, bd_pread(d, back.data(), back.size(), 0));
      }
      EXPECT_EQ(writable ? -1 : 0, bd_close(d));
    }
  }
}

}  // namespace
