// The connection server on a free loopback port, driven by a raw socket client: what ends a
// connection without a reply, what a malformed frame may not do, and the login requests.
#include "libqvsd/sd_srv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/version.h>
#if MBEDTLS_VERSION_MAJOR < 3
#include <mbedtls/ssl_internal.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "libpack/blobmsg.h"
#include "libpack/zcomp.h"
#include "liblog/log_limit.h"
#include "libpwd/libpwd.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/network/os_socket.h"
#include "libpal/network/os_socket_owner.h"
#include "libpal/os/os_flags.h"
#include "libqvproto/qvp_proto.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_handle.h"
#include "libqvsd/sd_ioctl.h"
#include "libqvsd/sd_ioctl2.h"
#include "libqvsd/internal/sd_ioctl2_rows.h"
#include "libqvsd/internal/sd_ioctl_rows.h"
#include "libqvsd/internal/sd_srv_int.h"
#include "libqvsd/internal/sd_subcmd_index.h"
#include "libssl/internal/ssl_int.h"
#include "libssl/libssl.h"
#include "support/mem_budget_scope.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
#include "support/socket_tables.h"
#include "support/wait_until.h"

namespace {

// One request field.
struct field {
  const char* name;
  int type;
  std::string s;
  uint64_t u = 0;
};

std::vector<uint8_t> message(const std::vector<field>& fields) {
  blob_buf b{};
  EXPECT_EQ(blob_buf_init(&b, 2), 0);
  for (const field& f : fields) {
    if (f.type == BLOBMSG_TYPE_STRING) EXPECT_EQ(blobmsg_add_string(&b, f.name, f.s.c_str()), 0);
    else if (f.type == BLOBMSG_TYPE_BINARY)
      EXPECT_EQ(blobmsg_add_field(&b, f.type, f.name, f.s.data(), static_cast<int>(f.s.size())), 0);
    else if (f.type == BLOBMSG_TYPE_INT64) EXPECT_EQ(blobmsg_add_u64(&b, f.name, f.u), 0);
    else EXPECT_EQ(blobmsg_add_u32(&b, f.name, static_cast<uint32_t>(f.u)), 0);
  }
  const auto* root = static_cast<const blob_attr*>(b.buf);
  std::vector<uint8_t> m(static_cast<uint8_t*>(b.buf),
                         static_cast<uint8_t*>(b.buf) + blob_pad_len(root));
  blob_buf_free(&b);
  return m;
}

std::vector<uint8_t> frame(int code, const std::vector<uint8_t>& msg) {
  std::vector<uint8_t> f = {'Q', 'V', 1, static_cast<uint8_t>(code)};
  f.insert(f.end(), msg.begin(), msg.end());
  return f;
}

class raw_client {
 public:
  explicit raw_client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  // With the socket's receive buffer set to rcvbuf bytes before it connects (a slow reader's
  // small window).
  raw_client(int port, int rcvbuf) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  int fd() const { return fd_; }
  // The peer end of a local socket pair.
  struct adopt {};
  raw_client(adopt, int fd) : fd_(fd) {}
  ~raw_client() { close(fd_); }
  void send_bytes(const std::vector<uint8_t>& b) {
    EXPECT_EQ(send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  // The next reply's fields, or an empty list when the connection ended (*closed set) or
  // nothing came within ms.
  std::vector<std::pair<std::string, std::string>> reply(int ms = 3000, bool* closed = nullptr) {
    std::vector<std::pair<std::string, std::string>> out;
    got_bytes_ = false;
    uint8_t head[8];
    if (!read_all(head, 8, ms, closed)) return out;
    EXPECT_EQ(head[0], 'Q');
    EXPECT_EQ(head[2], 2);
    EXPECT_EQ(head[3], 0xFF);
    const uint32_t len = ((uint32_t{head[4]} << 24) | (uint32_t{head[5]} << 16) |
                          (uint32_t{head[6]} << 8) | head[7]) & 0xffffff;
    std::vector<uint8_t> body(((len + 3) & ~3u) - 4 + 4);
    memcpy(body.data(), head + 4, 4);
    if (!read_all(body.data() + 4, body.size() - 4, ms, closed)) return out;
    const auto* root = reinterpret_cast<const blob_attr*>(body.data());
    const auto* a = static_cast<const blob_attr*>(blob_data(root));
    const auto* end = reinterpret_cast<const uint8_t*>(root) + blob_raw_len(root);
    while (reinterpret_cast<const uint8_t*>(a) < end) {
      std::string v = blob_id(a) == BLOBMSG_TYPE_STRING  ? std::string(blobmsg_get_string(a))
                      : blob_id(a) == BLOBMSG_TYPE_INT64 ? std::to_string(blobmsg_get_u64(a))
                      : std::to_string(static_cast<int32_t>(blobmsg_get_u32(a)));
      out.emplace_back(blobmsg_name(a), v);
      a = blob_next(a);
    }
    return out;
  }
  // True when the server closed the connection without sending anything.
  bool closed_silently(int ms = 3000) {
    bool closed = false;
    const auto r = reply(ms, &closed);
    return r.empty() && closed && !got_bytes_;
  }
  std::string login(int code, const std::vector<field>& f, const char* key = "errno") {
    send_bytes(frame(code, message(f)));
    for (auto& [k, v] : reply()) {
      if (k == key) return v;
    }
    return "none";
  }

 private:
  bool read_all(uint8_t* p, size_t n, int ms, bool* closed) {
    size_t got = 0;
    while (got < n) {
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, ms) <= 0) return false;
      const ssize_t r = recv(fd_, p + got, n - got, 0);
      if (r <= 0) {
        if (closed != nullptr) *closed = true;
        return false;
      }
      got_bytes_ = true;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  bool got_bytes_ = false;
};

class SdSrv : public ::testing::Test {
 protected:
  void start(const std::string& extra = "") {
    char stored[LIBPWD_HASH_SIZE];
    ASSERT_EQ(libpwd_hash_pwd("hashed", stored, sizeof stored), 0);
    ASSERT_TRUE(qv_test::write_file(dir.sub("users.ini"),
                                    std::string("[bob]\npasswd=") + stored + "\n"));
    ASSERT_TRUE(qv_test::write_file(
        dir.sub("qvsd.ini"), "[qvsd]\nuser=admin\npasswd=pw\nqvp_server_port=1\n"
                             "qvp_server_addr=127.0.0.1\nread_timeout=" + std::to_string(read_timeout_s) +
                             "\nuser_conf=" +
                                 dir.sub("users.ini") + "\n" + extra));
    qvsd_conf_init(&conf);
    ASSERT_EQ(qvsd_conf_load(&conf, dir.sub("qvsd.ini").c_str()), 0);
    ASSERT_EQ(qvsd_start_server2(&conf, &port, &tls_port), 0);
    ASSERT_GT(port, 1);
  }
  // Starts both listeners, the TLS one with a certificate made by openssl (its path in crt).
  void start_tls(const std::string& extra = "") {
    crt = dir.sub("qvsd.crt");
    const std::string key = dir.sub("qvsd.key");
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
        key + "' -out '" + crt + "' -days 2 -subj /CN=qvsd-test >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    start("qvps_server_port=1\nqvps_server_addr=127.0.0.1\nqvps_crt_file=" + crt +
          "\nqvps_key_file=" + key + "\n" + extra);
    if (HasFatalFailure()) return;
    ASSERT_GT(tls_port, 1);
  }
  // Starts the service with extra, and a listener of its own for the accepts the test hands it
  // (srv_owner_wait) as a listener's accepting thread would: NULL when it did not start.
  sd_server* start_with_handover(const std::string& extra) {
    start(extra);
    return HasFatalFailure() ? nullptr : sd_server_start(&conf, "127.0.0.1", 1, 0, nullptr);
  }
  void TearDown() override {
    (void)qvsd_stop_server();
    qvsd_conf_free(&conf);
    (void)libpwd_key_prefix_set(LIBPWD_KEY_PREFIX_DEFAULT);
  }
  qv_test::temp_dir dir;
  std::string crt;  // the TLS listener's certificate (start_tls)
  int read_timeout_s = 3;  // the configuration's read_timeout
  qvsd_conf conf;
  int port = 0;
  int tls_port = 0;  // with a certificate and key in the configuration
};

std::vector<uint8_t> head_with_len(uint32_t len, int code = 1) {
  return {'Q', 'V', 1, static_cast<uint8_t>(code), static_cast<uint8_t>(len >> 24),
          static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
          static_cast<uint8_t>(len)};
}

// The probe ("init" for the user ":"), which a client may send before it logs in.
std::vector<uint8_t> probe_frame() {
  return frame(1,
               message({{"user", BLOBMSG_TYPE_STRING, ":"}, {"passwd", BLOBMSG_TYPE_STRING, ""}}));
}

// Whether the next reply c reads within ms answers the probe (with its refusal, "errno" 1).
bool probe_answered(raw_client& c, int ms) {
  bool answered = false;
  for (const auto& [k, v] : c.reply(ms)) {
    if (k == "errno") answered = v == "1";
  }
  return answered;
}

// Connects a client to lsn, sends the probe and hands the accept to srv as a listener's accepting
// thread would: the client, or nullptr when the accept or its peer failed.
std::unique_ptr<raw_client> hand_over_probe(sd_server* srv, const qv_test::loopback_listener& lsn) {
  auto c = std::make_unique<raw_client>(lsn.port());
  c->send_bytes(probe_frame());
  const int fd = lsn.accept_one();
  if (fd < 0) {
    ADD_FAILURE() << "the test's listener accepted nothing";
    return nullptr;
  }
  const uint64_t sock = static_cast<uint64_t>(fd) + 1;
  os_ipaddr peer{};
  if (os_socket_peer(sock, &peer) == 0) {
    ADD_FAILURE() << "the accepted socket has no peer";
    (void)close(fd);
    return nullptr;
  }
  EXPECT_EQ(0, srv_owner_wait(srv, qv::unique_sock(sock), &peer));
  return c;
}

TEST_F(SdSrv, FramesThatEndTheConnectionWithoutAReply) {
  start();
  const auto open_req = frame(10, message({{"path", BLOBMSG_TYPE_STRING, "/etc/passwd"}}));
  struct row {
    const char* what;
    std::vector<uint8_t> bytes;
  } rows[] = {
      {"bad magic", {'X', 'V', 1, 1, 0, 0, 0, 4}},
      {"length 0", head_with_len(0)},
      {"header cut short", {'Q', 'V', 1}},
      {"request before login", open_req},
      {"frame above the pre-login cap", head_with_len(QVP_PRELOGIN_MAX_FRAME + 4)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    raw_client c(port);
    c.send_bytes(r.bytes);
    EXPECT_TRUE(c.closed_silently(6000));
  }
}

// A first unit the login gate refuses ends its connection without a reply, and with the line
// the gate writes for it, at its level, wherever the refusal is made: at the accept when the
// unit comes with the connection, by the connection's thread or in the lobby when it comes after
// a silence. Each unit over both listeners: over TLS any first record that is no handshake is a
// failed handshake. Then a flood of such units: at most ten of these lines below warn level a
// second, and the next line after some were left out says how many.
TEST_F(SdSrv, RefusedFirstUnitsAreLoggedAsTheLoginGateLogsThem) {
  // Room for the silent connections below beside each other (one address: the loopback).
  start_tls("max_clients=256\nmax_prelogin_per_ip=32\n");
  if (HasFatalFailure()) return;
  const int level = log_get_level(nullptr);
  (void)log_set_level(nullptr, LV_VERB);
  struct expected {
    int level;
    std::string line;
    bool operator==(const expected&) const = default;
  };
  const expected tls_line{LV_ERR, "ssl_srv_new failed\n"};
  const auto gate = [](const char* cmd) {
    return expected{LV_ERR, std::string("ip=127.0.0.1 cmd=") + cmd +
                                " error: need to be certified first \n"};
  };
  const auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  const struct row {
    const char* name;
    std::vector<uint8_t> unit;
    expected plain;
  } rows[] = {
      {"open", frame(10, message({{"path", BLOBMSG_TYPE_STRING, "/etc/passwd"}})), gate("open")},
      {"ioctl", frame(20, message({{"cmd", BLOBMSG_TYPE_INT32, "", 10004}})), gate("ioctl")},
      {"a code no request has", frame(17, message({})), gate("unknown")},
      {"an HTTP request", bytes("GET / HTTP/1.0\r\n\r\n"), {LV_VERB, "magic error 47 45\n"}},
      {"init with L = 0", head_with_len(0), {LV_DBG, "recv_len=0 < 4\n"}},
      {"init past the cap before login", head_with_len(QVP_PRELOGIN_MAX_FRAME + 1),
       {LV_DBG, "recv_len=65540 >= 65536\n"}},
      {"a TLS alert record", bytes(std::string("\x15\x03\x01\x00\x02\x02\x28", 7)),
       {LV_VERB, "magic error 15 03\n"}},
      {"a TLS application-data record",
       bytes(std::string("\x17\x03\x03\x00\x05hello", 10)), {LV_VERB, "magic error 17 03\n"}},
  };
  // Each line is written before its connection closes.
  const auto expect_lines = [](const std::vector<const expected*>& want) {
    for (const expected* w : want) {
      const size_t n = static_cast<size_t>(
          std::count_if(want.begin(), want.end(), [&](const expected* o) { return *o == *w; }));
      EXPECT_EQ(n, log_capture::count_at(w->level, w->line))
          << "at level " << w->level << ": " << w->line << log_capture::all();
    }
  };
  // Lines are at most twenty a second (of the log's time stamps, the wall clock's): each batch
  // starts in a second of its own.
  const auto next_second = [] {
    const int64_t now = os_time_sec();
    (void)qv_test::wait_until([&] { return os_time_sec() != now; });
  };
  {
    SCOPED_TRACE("the unit with the connection");
    for (const bool tls : {false, true}) {
      next_second();
      for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + (tls ? " over TLS" : " over plain TCP"));
        log_capture cap;
        raw_client c(tls ? tls_port : port);
        c.send_bytes(r.unit);
        EXPECT_TRUE(c.closed_silently(6000));
        expect_lines({tls ? &tls_line : &r.plain});
      }
    }
  }
  {
    SCOPED_TRACE("the unit after a silence");
    next_second();
    log_capture cap;
    std::vector<std::unique_ptr<raw_client>> quiet;
    std::vector<const expected*> want;
    for (const bool tls : {false, true}) {
      for (const row& r : rows) {
        quiet.push_back(std::make_unique<raw_client>(tls ? tls_port : port));
        want.push_back(tls ? &tls_line : &r.plain);
      }
    }
    // Handed over after the listener's wait for first bytes: the later ones wait in the lobby.
    ASSERT_TRUE(qv_test::wait_until([&] { return ctx_count() == static_cast<int>(quiet.size()); }));
    for (size_t i = 0; i < quiet.size(); i++) quiet[i]->send_bytes(rows[i % std::size(rows)].unit);
    for (const auto& c : quiet) EXPECT_TRUE(c->closed_silently(6000));
    expect_lines(want);
  }
  {
    SCOPED_TRACE("a flood of them");
    next_second();
    log_capture cap;
    const int64_t start = os_time_sec();
    std::vector<std::unique_ptr<raw_client>> flood;
    for (int i = 0; i < 100; i++) {
      flood.push_back(std::make_unique<raw_client>(port));
      flood.back()->send_bytes(rows[3].unit);
    }
    for (const auto& c : flood) EXPECT_TRUE(c->closed_silently(6000));
    const auto seconds = static_cast<size_t>(os_time_sec() - start + 1);
    // Lines below warn level take half of the twenty a second.
    const size_t lines = log_capture::count_at(LV_VERB, "magic error 47 45\n");
    constexpr size_t kPerSec = LOG_LIMIT_PER_SEC / 2;
    EXPECT_GE(lines, kPerSec);
    EXPECT_LE(lines, kPerSec * seconds);
    // A line in a later second says how many were left out before it: each refusal is named
    // or counted.
    next_second();
    raw_client one(port);
    one.send_bytes(rows[3].unit);
    EXPECT_TRUE(one.closed_silently(6000));
    const std::string left_out = " lines about peers' connections and logins were left out";
    size_t named = 0, counted = 0;
    EXPECT_TRUE(qv_test::wait_until([&] {
      named = log_capture::count_at(LV_VERB, "magic error 47 45\n");
      counted = 0;
      for (const std::string& m : log_capture::messages()) {
        if (m.find(left_out) != std::string::npos) counted += std::stoul(m);
      }
      return named + counted == 101;
    })) << named << " named, " << counted << " counted";
    EXPECT_EQ(named, lines + 1);
  }
  (void)log_set_level(nullptr, level);
}

TEST_F(SdSrv, RootShorterThanItsHeaderIsAnEmptyMessage) {
  start();
  raw_client c(port);
  for (uint32_t len : {1u, 2u, 3u}) {
    SCOPED_TRACE(len);
    c.send_bytes(head_with_len(len));  // init without fields: dropped, no reply
    EXPECT_TRUE(c.reply(300).empty());
  }
  EXPECT_EQ(c.login(1, {{"user", BLOBMSG_TYPE_STRING, ":"}, {"passwd", BLOBMSG_TYPE_STRING, ""}}),
            "1");
}

// Accepts from the machine itself whose owner only the socket tables can name (where the
// kernel's diagnostics cannot be asked) wait for a reading of them and are counted by their
// local account: with max_prelogin_per_ip 3, the probes of three connections of this test's
// account are answered, and the two after them are refused at the account's share, with its
// line. One still waiting when its listener stops is taken on first, or goes with it.
TEST_F(SdSrv, AcceptsWaitingForTheSocketTablesCountByTheirAccount) {
  sd_server* srv = start_with_handover("max_prelogin_per_ip=3\n");
  ASSERT_NE(srv, nullptr);
  // The connections come through a listener of the test's own, each handed over as an accept.
  const qv_test::loopback_listener lsn;
  ASSERT_GE(lsn.fd, 0);
  log_capture cap;
  std::vector<std::unique_ptr<raw_client>> clients;
  for (int i = 0; i < 5; i++) {
    clients.push_back(hand_over_probe(srv, lsn));
    ASSERT_NE(clients.back(), nullptr);
  }
  // A busy machine may take its time over the reading and the threads: the suite's wait limit.
  const int ms = qv_test::kWaitMs;
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(probe_answered(*clients[static_cast<size_t>(i)], ms)) << i;
  }
  for (int i = 3; i < 5; i++) {
    EXPECT_TRUE(clients[static_cast<size_t>(i)]->closed_silently(ms)) << i;
  }
  const std::string share = "[local account " + std::to_string(geteuid()) +
                            " at max_prelogin_per_ip=3]";
  EXPECT_TRUE(qv_test::wait_until([&] { return log_capture::count_at(LV_WARN, share) == 2; }))
      << log_capture::all();
  // One more waits for the next reading when its listener stops: taken on before the listener
  // goes, or closed with it; nothing names the listener afterwards (as the sanitizer build
  // would see).
  clients.clear();
  const auto last = hand_over_probe(srv, lsn);
  ASSERT_NE(last, nullptr);
  (void)sd_server_stop(srv);
  bool closed = false;
  const auto answer = last->reply(ms, &closed);
  EXPECT_TRUE(closed || !answer.empty());
}

// An accept waits for a reading of the socket tables begun after it: one begun before may list
// its address pair as it was before the connect, a socket its owner closed (a connecting port
// used again while its pair waits out its close, as the loopback allows), and would take the
// connection for gone. The tables here are the test's own: the IPv4 one a file, the IPv6 one a
// FIFO, at which the reading that the first accept starts waits until the second accept has
// come and the IPv4 table lists its connection held.
TEST_F(SdSrv, AnAcceptWaitsForAReadingOfTheSocketTablesBegunAfterIt) {
  sd_server* srv = start_with_handover("max_prelogin_per_ip=3\n");
  ASSERT_NE(srv, nullptr);
  const qv_test::loopback_listener lsn;
  ASSERT_GE(lsn.fd, 0);
  ASSERT_EQ(0, mkdir(dir.sub("proc").c_str(), 0700));
  ASSERT_EQ(0, mkdir(dir.sub("proc/net").c_str(), 0700));
  const std::string v4 = dir.sub("proc/net/tcp"), v6 = dir.sub("proc/net/tcp6");
  ASSERT_EQ(0, mkfifo(v6.c_str(), 0600));
  const auto probe = probe_frame();
  constexpr unsigned kEstablished = 0x01, kTimeWait = 0x06;
  const unsigned me = geteuid();
  // The first connection, accepted: its connecting end and the listener's.
  raw_client x(lsn.port());
  x.send_bytes(probe);
  const int xfd = lsn.accept_one();
  ASSERT_GE(xfd, 0);
  const uint64_t xsock = static_cast<uint64_t>(xfd) + 1;
  os_ipaddr x_from{}, listener{};
  ASSERT_NE(0, os_socket_peer(xsock, &x_from));
  ASSERT_NE(0, os_socket_local(xsock, &listener));
  // The second one's connecting socket, its port chosen before it connects.
  const int yfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(yfd, 0);
  raw_client y(raw_client::adopt{}, yfd);
  sockaddr_in ya{};
  ya.sin_family = AF_INET;
  ya.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t ylen = sizeof ya;
  ASSERT_EQ(0, bind(yfd, reinterpret_cast<sockaddr*>(&ya), sizeof ya));
  ASSERT_EQ(0, getsockname(yfd, reinterpret_cast<sockaddr*>(&ya), &ylen));
  os_ipaddr y_from{};
  ASSERT_EQ(1, os_ipaddr_ip_cstr_set(&y_from, "127.0.0.1", ntohs(ya.sin_port)));
  const std::string x_held =
      qv_test::socket_table_line(0, x_from, listener, kEstablished, me, 4242);
  ASSERT_TRUE(qv_test::write_file(
      v4, qv_test::kSocketTableHeading + x_held +
              qv_test::socket_table_line(1, y_from, listener, kTimeWait, 0, 0)));
  const qv_test::proc_root root(dir.sub("proc"));
  EXPECT_EQ(0, srv_owner_wait(srv, qv::unique_sock(xsock), &x_from));
  // The reading waits at the FIFO once a writer's open that does not wait finds a reader.
  int gate = -1;
  ASSERT_TRUE(qv_test::wait_until([&] {
    gate = open(v6.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return gate >= 0;
  }));
  // Meanwhile the second connects and is accepted; from then on the tables list it held.
  ASSERT_EQ(0, connect(yfd, reinterpret_cast<const sockaddr*>(&lsn.addr), sizeof lsn.addr));
  y.send_bytes(probe);
  const int accepted = lsn.accept_one();
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(0, srv_owner_wait(srv, qv::unique_sock(static_cast<uint64_t>(accepted) + 1), &y_from));
  ASSERT_TRUE(qv_test::write_file(
      v4, qv_test::kSocketTableHeading + x_held +
              qv_test::socket_table_line(1, y_from, listener, kEstablished, me, 4343)));
  // The IPv6 table lists nothing, to every reading from here on.
  const std::string empty = qv_test::kSocketTableHeading;
  EXPECT_EQ(static_cast<ssize_t>(empty.size()), write(gate, empty.data(), empty.size()));
  close(gate);
  std::atomic<bool> stop{false};
  std::thread tables([&] {
    while (!stop.load()) {
      const int w = open(v6.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      (void)!write(w, empty.data(), empty.size());
      close(w);
    }
  });
  // Both are counted by this account: their probes are answered.
  EXPECT_TRUE(probe_answered(x, qv_test::kWaitMs)) << "the first";
  EXPECT_TRUE(probe_answered(y, qv_test::kWaitMs)) << "the second";
  stop = true;
  tables.join();
  (void)sd_server_stop(srv);
}

// Accepts that wait for a reading of the socket tables each hold their socket, so no more wait
// than there are places before login: with two places, while a reading is held at the tables
// (FIFOs nobody writes yet), two accepts wait and the third is taken on at once as from the
// loopback network, its probe answered before any reading ends.
TEST_F(SdSrv, NoMoreAcceptsWaitForTheSocketTablesThanThereArePlaces) {
  sd_server* srv = start_with_handover("max_clients=8\nmax_prelogin_clients=2\n");
  ASSERT_NE(srv, nullptr);
  const qv_test::loopback_listener lsn;
  ASSERT_GE(lsn.fd, 0);
  ASSERT_EQ(0, mkdir(dir.sub("proc").c_str(), 0700));
  ASSERT_EQ(0, mkdir(dir.sub("proc/net").c_str(), 0700));
  const std::vector<std::string> tables = {dir.sub("proc/net/tcp"), dir.sub("proc/net/tcp6")};
  for (const std::string& t : tables) ASSERT_EQ(0, mkfifo(t.c_str(), 0600));
  const qv_test::proc_root root(dir.sub("proc"));
  std::vector<std::unique_ptr<raw_client>> clients;
  for (int i = 0; i < 3; i++) {
    clients.push_back(hand_over_probe(srv, lsn));
    ASSERT_NE(clients.back(), nullptr);
  }
  EXPECT_TRUE(probe_answered(*clients[2], qv_test::kWaitMs)) << "the one past the places";
  // The reading is still held: the two waiting have had no answer.
  EXPECT_TRUE(clients[0]->reply(0).empty());
  EXPECT_TRUE(clients[1]->reply(0).empty());
  // Every reading from here on finds the tables empty, until the owners' thread has ended.
  const std::string empty = qv_test::kSocketTableHeading;
  std::atomic<bool> stop{false};
  std::thread feed([&] {
    while (!stop.load()) {
      bool fed = false;
      for (const std::string& t : tables) {
        const int w = open(t.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w < 0) continue;
        (void)!write(w, empty.data(), empty.size());
        close(w);
        fed = true;
      }
      if (!fed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The listener and the owners' thread stop while the tables still answer: a reading left at a
  // FIFO nobody writes would hold the thread's end.
  (void)sd_server_stop(srv);
  srv_owners_stop();
  stop = true;
  feed.join();
}

// A record of the TLS layer that the server answers is no step of a login: a peer that, once
// its handshake is over, sends nothing but hellos of a renegotiation (each refused with an
// alert) keeps its place no longer than one that stays silent. With max_prelogin_per_ip 1, a
// newcomer of the same account takes it a login's time after it spoke.
TEST_F(SdSrv, TlsRecordsTheServerAnswersKeepNoPlace) {
#if MBEDTLS_VERSION_MAJOR >= 3
  GTEST_SKIP() << "the hello is written with the 2.28 line's record call";
#else
  start_tls("max_prelogin_per_ip=1\n");
  if (HasFatalFailure()) return;
  // The process's client configuration is made again, trusting this test's certificate.
  libssl_exit();
  libssl_set_ca_file(crt.c_str());
  net_handle a{};
  a.read_timeout = qv_test::kWaitMs;
  pl_errp e{};
  const std::string url = "qvps://127.0.0.1:" + std::to_string(tls_port);
  const int opened = net_open3(&a, url.c_str(), nullptr, &e);
  libssl_set_ca_file(nullptr);
  ASSERT_EQ(opened, 0) << e.msg;
  const uint64_t spoke_by = os_clock_ms();
  // A hello with an empty body every 10 ms, in a record of the session; the alerts go unread.
  std::atomic<bool> stop{false};
  std::thread hellos([&] {
    mbedtls_ssl_context* s = &a.ssl->ssl;
    while (!stop.load()) {
      s->out_msgtype = MBEDTLS_SSL_MSG_HANDSHAKE;
      s->out_msglen = 4;
      memcpy(s->out_msg, "\x01\x00\x00\x00", 4);
      if (mbedtls_ssl_write_record(s, 1) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  while (os_clock_ms() < spoke_by + SRV_ADMIT_LOGIN_MS + 100) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  raw_client b(port);
  b.send_bytes(probe_frame());
  EXPECT_TRUE(probe_answered(b, 3000));
  stop = true;
  hellos.join();
  (void)net_close(&a);
  // The next client that needs one makes it again.
  libssl_exit();
#endif
}

TEST_F(SdSrv, PasswordLoginProbeAndLockOut) {
  start();
  raw_client c(port);
  for (int i = 0; i < 8; i++) {  // the probe never counts
    EXPECT_EQ(c.login(1, {{"user", BLOBMSG_TYPE_STRING, ":"}, {"passwd", BLOBMSG_TYPE_STRING, ""}}),
              "1");
  }
  EXPECT_EQ(c.login(1, {{"user", BLOBMSG_TYPE_STRING, "admin"}, {"passwd", BLOBMSG_TYPE_STRING, "pw"}},
                    "os_type"),
            "2");
  // Logged in: an unknown code is answered and the connection stays.
  c.send_bytes(frame(17, message({})));
  auto r = c.reply();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0].second, "1");
  EXPECT_EQ(r[1].second, "unsupported commands, please upgrade qvsd to the latest version");

  raw_client d(port);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(d.login(1, {{"user", BLOBMSG_TYPE_STRING, "admin"}, {"passwd", BLOBMSG_TYPE_STRING, "no"}}),
              "1");
  }
  EXPECT_EQ(d.login(1, {{"user", BLOBMSG_TYPE_STRING, "admin"}, {"passwd", BLOBMSG_TYPE_STRING, "pw"}}),
            "2");
  EXPECT_EQ(d.login(90, {{"user", BLOBMSG_TYPE_STRING, "admin"}, {"ver", BLOBMSG_TYPE_INT32, "", 7}}),
            "2");
}

// The lines of a connection's thread are held with those strangers repeat until its login, and
// from the login on they are its user's: the login's own line is written while a flood takes
// every second's lines of strangers.
TEST_F(SdSrv, ALoginsOwnLineIsNotHeldWithStrangersLines) {
  start();
  if (HasFatalFailure()) return;
  const int level = log_get_level(nullptr);
  (void)log_set_level(nullptr, LV_VERB);
  log_capture cap;
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop.load()) {
      for (int i = 0; i < LOG_LIMIT_PER_SEC; i++) {
        (void)log_limit_due_from(LV_WARN, 1);
        (void)log_limit_due_from(LV_VERB, 1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_TRUE(qv_test::wait_until([] { return !log_limit_due_from(LV_VERB, 0); }));
  raw_client c(port);
  EXPECT_EQ(c.login(1, {{"user", BLOBMSG_TYPE_STRING, "admin"},
                        {"passwd", BLOBMSG_TYPE_STRING, "pw"}}),
            "0");
  stop = true;
  flood.join();
  EXPECT_EQ(1u, log_capture::count_at(LV_VERB, "qvsd init request ok\n"));
  (void)log_set_level(nullptr, level);
}

TEST_F(SdSrv, StoredFormAsThePassword) {
  start();
  char stored[LIBPWD_HASH_SIZE];
  ASSERT_EQ(libpwd_hash_pwd("hashed", stored, sizeof stored), 0);
  raw_client c(port);
  EXPECT_EQ(c.login(1, {{"user", BLOBMSG_TYPE_STRING, "bob"}, {"passwd", BLOBMSG_TYPE_STRING, stored}}),
            "0");
  raw_client d(port);
  EXPECT_EQ(d.login(1, {{"user", BLOBMSG_TYPE_STRING, "bob"}, {"passwd", BLOBMSG_TYPE_STRING, "hashed"}}),
            "0");
}

TEST_F(SdSrv, ChallengeLoginWithTheConfiguredPrefixAnswersOnce) {
  start("login_key_prefix=zq9x!\n");
  raw_client c(port);
  EXPECT_EQ(c.login(91, {{"lkey", BLOBMSG_TYPE_STRING, "x"}}), "1");  // nothing pending
  EXPECT_EQ(c.login(90, {{"user", BLOBMSG_TYPE_STRING, "admin"}, {"ver", BLOBMSG_TYPE_INT32, "", 77}},
                    "ver"),
            "77");
  const std::string cert =
      c.login(90, {{"user", BLOBMSG_TYPE_STRING, "admin"}, {"ver", BLOBMSG_TYPE_INT32, "", 1}}, "cert");
  ASSERT_EQ(cert.size(), 256u);
  char key[LIBPWD_KEY_SIZE];
  ASSERT_EQ(libpwd_build_key("admin", "pw", cert.c_str(), key, sizeof key), 0);
  EXPECT_EQ(c.login(91, {{"lkey", BLOBMSG_TYPE_STRING, key}}), "0");
  EXPECT_EQ(c.login(91, {{"lkey", BLOBMSG_TYPE_STRING, key}}), "1");  // used once
  // The key under the default prefix does not log in.
  raw_client d(port);
  const std::string cert2 =
      d.login(90, {{"user", BLOBMSG_TYPE_STRING, "admin"}, {"ver", BLOBMSG_TYPE_INT32, "", 1}}, "cert");
  ASSERT_EQ(libpwd_key_prefix_set(LIBPWD_KEY_PREFIX_DEFAULT), 0);
  ASSERT_EQ(libpwd_build_key("admin", "pw", cert2.c_str(), key, sizeof key), 0);
  EXPECT_EQ(d.login(91, {{"lkey", BLOBMSG_TYPE_STRING, key}}), "1");
}

TEST_F(SdSrv, ExitEndsTheConnectionAndStopFreesLiveOnes) {
  start();
  raw_client c(port);
  EXPECT_EQ(c.login(1, {{"user", BLOBMSG_TYPE_STRING, "admin"},
                        {"passwd", BLOBMSG_TYPE_STRING, "pw"}}),
            "0");
  c.send_bytes(frame(2, message({})));
  EXPECT_TRUE(c.closed_silently());
  raw_client idle1(port), idle2(port);
  QV_EXPECT_EVENTUALLY(ctx_count() >= 2);
  EXPECT_EQ(ctx_count(), 2);
  EXPECT_EQ(qvsd_stop_server(), 0);
  EXPECT_EQ(ctx_count(), 0);
  EXPECT_TRUE(idle1.closed_silently());
}

// One large reply taken in 64 KiB pieces on its own connection, pause_ms after each piece; a
// reader that stalls takes nothing after its first piece until it is let go.
struct slow_reader {
  slow_reader(int port, const std::string& path, int pause_ms, bool stalls)
      : c(port, 65536), pause_ms(pause_ms), stalls(stalls) {
    EXPECT_EQ(c.login(1, {{"user", BLOBMSG_TYPE_STRING, "admin"},
                          {"passwd", BLOBMSG_TYPE_STRING, "pw"}}),
              "0");
    // Replies carry the data as it is.
    const std::string none("none", 5);
    EXPECT_EQ(c.login(20, {{"fd", BLOBMSG_TYPE_INT64, "", 0},
                           {"cmd", BLOBMSG_TYPE_INT32, "", 10001},
                           {"len", BLOBMSG_TYPE_INT32, "", none.size()},
                           {"data", BLOBMSG_TYPE_BINARY, none}}),
              "0");
    c.send_bytes(frame(10, message({{"path", BLOBMSG_TYPE_STRING, path},
                                    {"mode", BLOBMSG_TYPE_INT64, "", 1}})));
    std::string fd = "none";
    for (auto& [k, v] : c.reply()) {
      if (k == "fd") fd = v;
    }
    EXPECT_NE(fd, "none");
    handle = std::strtoull(fd.c_str(), nullptr, 10);
  }
  ~slow_reader() {
    let_go = true;
    if (reader.joinable()) reader.join();
  }
  // Asks for len bytes at offset 0 and reads the reply on a thread of its own.
  void start(uint32_t len) {
    c.send_bytes(frame(29, message({{"fd", BLOBMSG_TYPE_INT64, "", handle},
                                    {"len", BLOBMSG_TYPE_INT32, "", len},
                                    {"offset", BLOBMSG_TYPE_INT64, "", 0}})));
    reader = std::thread([this] { take(); });
  }
  void take() {
    std::vector<uint8_t> piece(65536);
    size_t want = 8;
    while (got < want) {
      pollfd pf{c.fd(), POLLIN, 0};
      if (poll(&pf, 1, qv_test::kWaitMs) <= 0) return;
      const ssize_t r = recv(c.fd(), piece.data(), std::min(piece.size(), want - got), 0);
      if (r <= 0) return;
      if (got < 8) head.insert(head.end(), piece.begin(), piece.begin() + std::min<ssize_t>(r, 8));
      got += static_cast<size_t>(r);
      if (want == 8 && head.size() >= 8) {
        const uint32_t len = qvp_word(head.data() + 4) & QVP_LEN_MASK;
        want = 8 + qvp_round(len) - 4;
        frame_len = want;
      }
      if (!first_piece.exchange(true) && stalls) {
        (void)qv_test::wait_until([this] { return let_go.load(); });
      }
      usleep(static_cast<useconds_t>(pause_ms) * 1000);
    }
    // After a whole reply only the connection's end may come.
    pollfd pf{c.fd(), POLLIN, 0};
    uint8_t extra = 0;
    ended_after = poll(&pf, 1, qv_test::kWaitMs) == 1 && recv(c.fd(), &extra, 1, 0) <= 0;
  }
  raw_client c;
  const int pause_ms;
  const bool stalls;
  uint64_t handle = 0;
  std::thread reader;
  std::atomic<bool> first_piece{false}, let_go{false};
  std::vector<uint8_t> head;
  size_t got = 0, frame_len = 0;
  bool ended_after = false;
};

// A stop while large replies are on their way to readers of every pace: each reply goes out
// whole, then the connection ends, even to a reader that needs seconds more for it; a reader
// that takes nothing does not hold the stop up, and only its frame is cut.
TEST_F(SdSrv, StopSendsEveryReplyInHandWholeToReadersThatTakeIt) {
  read_timeout_s = 60;
  start();
  const uint32_t len = 8 << 20;
  std::string data(len, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  ASSERT_TRUE(qv_test::write_file(dir.sub("big"), data));
  // The slowest takes 128 pieces at 25 ms: seconds after the stop, with its window full all
  // the while.
  const struct {
    int pause_ms;
    bool stalls;
  } paces[] = {{0, false}, {2, false}, {10, false}, {25, false}, {0, true}};
  std::vector<std::unique_ptr<slow_reader>> readers;
  for (const auto& p : paces) {
    readers.push_back(std::make_unique<slow_reader>(port, dir.sub("big"), p.pause_ms, p.stalls));
    readers.back()->start(len);
  }
  for (auto& r : readers) QV_ASSERT_EVENTUALLY(r->first_piece.load());
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    EXPECT_EQ(qvsd_stop_server(), 0);
    stopped = true;
  });
  // The stalled reader's transfer stands still: the stop ends it and returns.
  QV_EXPECT_EVENTUALLY(stopped.load());
  for (auto& r : readers) r->let_go = true;
  stop.join();
  for (size_t i = 0; i < readers.size(); i++) {
    slow_reader& r = *readers[i];
    if (r.reader.joinable()) r.reader.join();
    SCOPED_TRACE("pause " + std::to_string(paces[i].pause_ms) + " ms" +
                 (paces[i].stalls ? ", stalled" : ""));
    ASSERT_GT(r.frame_len, len);
    if (paces[i].stalls) {
      EXPECT_LT(r.got, r.frame_len) << "a stalled peer's frame is the one a stop may cut";
    } else {
      EXPECT_EQ(r.got, r.frame_len);
      EXPECT_TRUE(r.ended_after);
    }
  }
  EXPECT_EQ(ctx_count(), 0);
}

// A context of the pool served over one end of a local socket pair: the test holds the peer.
struct pair_ctx {
  srv_ctx* ctx = nullptr;
  std::unique_ptr<raw_client> peer;
};

pair_ctx make_pair_ctx(qvsd_conf* conf, const sd_user_rights* rights, const char* text) {
  pair_ctx p;
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  p.ctx = malloc_ctx();
  EXPECT_NE(p.ctx, nullptr);
  p.ctx->nc.type = NET_SOCKET_TYPE;
  p.ctx->nc.obj.sock = static_cast<uint64_t>(sv[0]) + 1;
  p.ctx->nc.read_timeout = 3000;
  p.ctx->conf = conf;
  p.ctx->rights = rights;
  p.ctx->logged_in = 1;
  snprintf(p.ctx->ip, sizeof p.ctx->ip, "%s", text);
  // The reply each context would send: its errno_str tells them apart.
  EXPECT_EQ(blob_buf_init(&p.ctx->reply, 2), 0);
  EXPECT_EQ(blobmsg_add_u32(&p.ctx->reply, "errno", 0), 0);
  EXPECT_EQ(blobmsg_add_string(&p.ctx->reply, "errno_str", text), 0);
  fcntl(sv[1], F_SETFL, 0);
  p.peer = std::make_unique<raw_client>(raw_client::adopt{}, sv[1]);
  return p;
}

struct ctx_state {
  bool has_thread;
  uint64_t last_active_ms;
  uint64_t replies;
};

// The state of a context as another connection sees it, or false when the id is not valid for
// the user.
bool visit_state(uint64_t id, const sd_user_rights* rights, ctx_state* st) {
  return ctx_visit(id, rights, [](srv_ctx* c, void* user) {
    auto* s = static_cast<ctx_state*>(user);
    s->has_thread = c->thread != nullptr;
    s->last_active_ms = c->last_active_ms.load();
    s->replies = c->reply_count.load();
  }, st) == 0;
}

// Waits until the kept context id has no thread any more (its connection ended); st then holds
// its state.
bool wait_thread_ended(uint64_t id, const sd_user_rights* rights, ctx_state* st) {
  return qv_test::wait_until([&] { return visit_state(id, rights, st) && !st->has_thread; });
}

std::string dump_text() {
  char* d = ctx_dump();
  std::string s = d != nullptr ? d : "";
  os_free(d);
  return s;
}

// A context whose client asked to be kept outlives its connection with its open handles, counts
// toward max_clients, is named only for its own user, and is freed by the sweep once idle for
// longer than the keep time.
TEST_F(SdSrv, KeptContextOutlivesItsConnectionUntilTheSweep) {
  start("max_clients=1\n");
  sd_user_rights mine{}, other{};
  pair_ctx k = make_pair_ctx(&conf, &mine, "10.0.0.1");
  ASSERT_NE(k.ctx, nullptr);
  ASSERT_TRUE(qv_test::write_file(dir.sub("f"), "x"));
  pl_errp e{};
  ASSERT_NE(vf_open(k.ctx, dir.sub("f").c_str(), OS_PF_RO, 0, &e), nullptr);
  k.ctx->free_at_end = 0;
  const uint64_t id = k.ctx->id;
  ASSERT_EQ(srv_start_thread_work(k.ctx), 0);
  EXPECT_EQ(dump_text(), "ctx[0].ip=[10.0.0.1]\nctx[0][0].file=[" + dir.sub("f") + "]\n");

  raw_client refused(port);  // the kept context fills the one place
  EXPECT_TRUE(refused.closed_silently());

  k.peer.reset();  // the connection breaks
  ctx_state st{};
  EXPECT_TRUE(wait_thread_ended(id, &mine, &st));
  EXPECT_EQ(ctx_count(), 1);
  EXPECT_TRUE(ctx_is_valid(id, &mine));
  EXPECT_FALSE(ctx_is_valid(id, &other));
  EXPECT_FALSE(ctx_is_valid(id, nullptr));
  EXPECT_FALSE(ctx_is_valid(id + 1, &mine));
  EXPECT_NE(dump_text().find("ctx[0][0].file="), std::string::npos);  // its handle is kept

  EXPECT_EQ(ctx_sweep(st.last_active_ms + SD_KEEP_MS), 0);
  EXPECT_EQ(ctx_sweep(st.last_active_ms - 1), 0);  // a clock before its activity frees nothing
  EXPECT_EQ(ctx_sweep(st.last_active_ms + SD_KEEP_MS + 1), 1);
  EXPECT_EQ(ctx_count(), 0);
  EXPECT_EQ(dump_text(), "");
}

// The sweep runs by itself on its command thread; a context freed at the end of its connection
// is never swept.
TEST_F(SdSrv, SweepRunsOnItsTimer) {
  start();
  const uint64_t now = os_clock_ms();
  if (now <= SD_KEEP_MS + 1000) GTEST_SKIP() << "monotonic clock too young";
  sd_user_rights mine{};
  srv_ctx* kept = malloc_ctx();
  srv_ctx* fresh = malloc_ctx();
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(fresh, nullptr);
  fresh->last_active_ms = now - SD_KEEP_MS - 1000;  // old, but freed at its end: not kept
  kept->rights = &mine;
  kept->last_active_ms = now - SD_KEEP_MS - 1000;
  const uint64_t kept_id = kept->id;
  kept->free_at_end = 0;
  EXPECT_TRUE(qv_test::wait_until([] { return ctx_count() == 1; }));
  EXPECT_FALSE(ctx_is_valid(kept_id, &mine));
  EXPECT_EQ(ctx_count(), 1);
}

// Two connections of the user race to re-attach the same kept context while the sweep runs:
// at most one wins; the sweep frees the context only when no attach has claimed it; the winner's
// connection is served by the kept context, the loser keeps its own connection.
TEST_F(SdSrv, ReattachIsClaimedOnceAgainstTheSweep) {
  start();
  sd_user_rights mine{};
  int won = 0, swept = 0;
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    pair_ctx k = make_pair_ctx(&conf, &mine, "kept");
    pair_ctx a[2] = {make_pair_ctx(&conf, &mine, "attach0"), make_pair_ctx(&conf, &mine, "attach1")};
    ASSERT_NE(k.ctx, nullptr);
    k.ctx->free_at_end = 0;
    const uint64_t id = k.ctx->id;
    ASSERT_EQ(srv_start_thread_work(k.ctx), 0);
    k.peer.reset();
    ctx_state st{};
    ASSERT_TRUE(wait_thread_ended(id, &mine, &st));
    // Every other round the kept context is old enough for the sweep to take it.
    const bool sweepable = round % 2 == 0;
    const uint64_t sweep_now = sweepable ? st.last_active_ms + SD_KEEP_MS + 1 : st.last_active_ms;
    std::atomic<int> go{0};
    std::atomic<bool> done{false};
    int res[2] = {1, 1};
    int freed = 0;
    std::thread sweeper([&] {
      go++;
      while (go.load() < 3) {
      }
      while (!done.load()) freed += ctx_sweep(sweep_now);
      freed += ctx_sweep(sweep_now);
    });
    std::thread t[2];
    for (int i = 0; i < 2; i++) {
      t[i] = std::thread([&, i] {
        go++;
        while (go.load() < 3) {
        }
        res[i] = srv_attach_ctx(a[i].ctx, id, i);
      });
    }
    t[0].join();
    t[1].join();
    done = true;
    sweeper.join();
    const int winners = (res[0] == 0) + (res[1] == 0);
    ASSERT_LE(winners, 1);
    if (winners == 0) {
      // Only the sweep can have beaten both attaches.
      ASSERT_TRUE(sweepable);
      EXPECT_EQ(freed, 1);
      EXPECT_FALSE(ctx_is_valid(id, &mine));
      swept++;
    } else {
      won++;
      EXPECT_EQ(freed, 0);
      const int w = res[0] == 0 ? 0 : 1, l = 1 - w;
      EXPECT_EQ(res[l], -2);
      EXPECT_EQ(a[l].ctx->errp.code, -2);
      EXPECT_EQ(a[w].ctx->nc.obj.sock, 0u);
      EXPECT_NE(a[l].ctx->nc.obj.sock, 0u);
      // Attach without resend answers with the attaching request's reply, with resend the kept
      // context's last reply; then the kept context serves the connection.
      auto r = a[w].peer->reply();
      ASSERT_EQ(r.size(), 2u);
      EXPECT_EQ(r[1].second, w == 1 ? "kept" : "attach0");
      a[w].peer->send_bytes(frame(17, message({})));
      r = a[w].peer->reply();
      ASSERT_EQ(r.size(), 2u);
      EXPECT_EQ(r[0].second, "1");
      ASSERT_TRUE(visit_state(id, &mine, &st));
      EXPECT_TRUE(st.has_thread);
      EXPECT_EQ(st.replies, 1u);  // the resent reply does not count again
      a[w].peer.reset();
      ASSERT_TRUE(wait_thread_ended(id, &mine, &st));
      EXPECT_EQ(ctx_sweep(st.last_active_ms + SD_KEEP_MS + 1), 1);
    }
  }
  EXPECT_GT(won, 0);
  RecordProperty("swept", swept);
}

// What a connection's buffers hold past their usual size is held on its user's job budget: a
// reply asks before its buffers grow (refused past the budget with its text, nothing charged),
// what grew without asking (a request's frame) is charged after the request or, past the budget,
// given back at once, and the trim and the context's end give the charge back.
TEST(SdSrvBufs, ConnectionBuffersAreHeldOnTheUsersBudget) {
  constexpr uint64_t kMiB = 1 << 20;
  qv_test::budget_scope b(mem_ledger_jobs(), 16 * kMiB);
  auto* ctx = new srv_ctx();
  ctx->free_at_end = 1;
  ctx->job_mem = b.account;
  pl_errp e{};
  EXPECT_EQ(0, srv_bufs_charge(ctx, 1000, SD_IDLE_BUF_MAX, &e)) << "small replies ask nothing";
  EXPECT_EQ(0u, b.held());
  ASSERT_EQ(0, srv_bufs_charge(ctx, 4 * kMiB, 5 * kMiB, &e)) << e.msg;
  EXPECT_EQ(9 * kMiB, b.held());
  EXPECT_EQ(0, srv_bufs_charge(ctx, 2 * kMiB, 2 * kMiB, &e)) << "covered by what is charged";
  EXPECT_EQ(9 * kMiB, b.held());
  EXPECT_EQ(-8, srv_bufs_charge(ctx, 9 * kMiB, 8 * kMiB, &e));
  EXPECT_NE(std::string::npos, std::string(e.msg).find("used up")) << e.msg;
  EXPECT_NE(std::string::npos, std::string(e.msg).find("(max_user_job_mem)")) << e.msg;
  EXPECT_EQ(9 * kMiB, b.held());
  // The request made its data buffer only: the charge follows what is held.
  ASSERT_NE(zcomp_alloc_align_pagesize(&ctx->zc, 4 * kMiB), nullptr);
  srv_bufs_settle(ctx);
  EXPECT_EQ(4 * kMiB, b.held());
  // A frame grew the request buffer past the budget: the buffers go at once.
  ctx->req_buf = static_cast<uint8_t*>(os_malloc(20 * kMiB));
  ctx->req_cap = 20 * kMiB;
  srv_bufs_settle(ctx);
  EXPECT_EQ(ctx->req_buf, nullptr);
  EXPECT_EQ(ctx->zc.buf_size, 0u);
  EXPECT_EQ(0u, b.held());
  // One within it is charged until the context ends.
  ctx->req_buf = static_cast<uint8_t*>(os_malloc(3 * kMiB));
  ctx->req_cap = 3 * kMiB;
  srv_bufs_settle(ctx);
  EXPECT_EQ(3 * kMiB, b.held());
  sd_srv_ctx_free(ctx);
  EXPECT_EQ(0u, b.held());
}

// A quiet connection gives its large buffers back; only a context kept for re-attachment keeps
// its last reply whole (a client may ask for it again), any other gives a large reply buffer back
// too and answers its next request from a new one.
TEST_F(SdSrv, QuietConnectionTrimsLargeBuffersAndOnlyAKeptContextKeepsItsLastReply) {
  start();
  constexpr size_t kBig = 2 << 20;
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "kept for re-attachment" : "not kept");
    pair_ctx k = make_pair_ctx(&conf, nullptr, "quiet");
    srv_ctx* ctx = k.ctx;
    ctx->free_at_end = kept ? 0 : 1;
    ctx->req_buf = static_cast<uint8_t*>(os_malloc(kBig));
    ASSERT_NE(ctx->req_buf, nullptr);
    ctx->req_cap = kBig;
    ASSERT_NE(zcomp_alloc_align_pagesize(&ctx->zc, kBig), nullptr);
    // The reply buffer grew for a large reply; the last reply is a small one.
    void* payload = nullptr;
    ASSERT_EQ(blob_buf_init(&ctx->reply, 2), 0);
    ASSERT_NE(blobmsg_alloc_binary_buffer(&ctx->reply, "data", kBig, &payload), nullptr);
    ASSERT_EQ(blob_buf_init(&ctx->reply, 2), 0);
    ASSERT_EQ(blobmsg_add_string(&ctx->reply, "errno_str", "last"), 0);
    const auto* root = static_cast<const uint8_t*>(ctx->reply.buf);
    const std::vector<uint8_t> last(root, root + blob_pad_len(ctx->reply.head));
    // A short quiet spell keeps everything (a busy client comes back soon).
    EXPECT_EQ(srv_wait_request(ctx, 200), 0);
    EXPECT_EQ(ctx->req_cap, kBig);
    EXPECT_EQ(ctx->zc.buf_size, kBig);
    // A longer one gives the large buffers back.
    const uint64_t t0 = os_clock_ms();
    EXPECT_EQ(srv_wait_request(ctx, 1500), 0);
    EXPECT_GE(os_clock_ms() - t0, 1400u);
    EXPECT_EQ(ctx->req_cap, 0u);
    EXPECT_EQ(ctx->req_buf, nullptr);
    EXPECT_EQ(ctx->zc.buf_size, 0u);
    EXPECT_LE(ctx->reply.buflen, static_cast<int32_t>(SD_IDLE_BUF_MAX));
    if (kept) {
      root = static_cast<const uint8_t*>(ctx->reply.buf);
      EXPECT_EQ(std::vector<uint8_t>(root, root + blob_pad_len(ctx->reply.head)), last);
    }
    // A large last reply: kept whole for a client that asks for it again, else given back.
    ASSERT_EQ(blob_buf_init(&ctx->reply, 2), 0);
    blob_attr* data = blobmsg_alloc_binary_buffer(&ctx->reply, "data", kBig, &payload);
    ASSERT_NE(data, nullptr);
    memset(payload, 0x5a, kBig);
    ASSERT_EQ(blobmsg_add_binary_buffer(&ctx->reply, data, kBig), 0);
    const uint32_t big_len = blob_pad_len(ctx->reply.head);
    srv_trim_bufs(ctx);
    if (kept) {
      EXPECT_EQ(blob_pad_len(static_cast<const blob_attr*>(ctx->reply.buf)), big_len);
      EXPECT_GE(ctx->reply.buflen, static_cast<int32_t>(big_len));
    } else {
      EXPECT_LE(ctx->reply.buflen, static_cast<int32_t>(SD_IDLE_BUF_MAX));
    }
    // The next reply is built and sent whole either way.
    ASSERT_EQ(srv_reply_error(ctx, 0, "next"), 0);
    const auto sent = k.peer->reply();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], (std::pair<std::string, std::string>("errno_str", "next")));
    // Bytes from the peer end the wait at once.
    k.peer->send_bytes({1});
    EXPECT_EQ(srv_wait_request(ctx, -1), 1);
  }
}

// A connection waiting for its next request lends its large buffers to its user's budget: a
// charge that finds no room has them given back, and the connection's next request gets new
// ones. A charge that they would not make room for is refused with nothing given back, and a
// connection that is not waiting (a request in hand) gives nothing.
TEST_F(SdSrv, AWaitingConnectionsBuffersGiveWayToAChargeThatNeedsTheirRoom) {
  start();
  constexpr uint64_t kMiB = 1 << 20;
  qv_test::budget_scope b(mem_ledger_jobs(), 16 * kMiB);
  pair_ctx k = make_pair_ctx(&conf, nullptr, "lender");
  srv_ctx* ctx = k.ctx;
  ctx->free_at_end = 1;
  ctx->job_mem = b.account;
  // A read's buffers: its data and its reply, charged before they grow.
  pl_errp e{};
  ASSERT_EQ(0, srv_bufs_charge(ctx, 4 * kMiB, 5 * kMiB, &e)) << e.msg;
  ASSERT_NE(zcomp_alloc_align_pagesize(&ctx->zc, 4 * kMiB), nullptr);
  void* payload = nullptr;
  ASSERT_EQ(blob_buf_init(&ctx->reply, 2), 0);
  ASSERT_NE(blobmsg_alloc_binary_buffer(&ctx->reply, "data", 5 * kMiB, &payload), nullptr);
  srv_bufs_settle(ctx);
  const uint64_t bufs = b.held();
  ASSERT_GE(bufs, 9 * kMiB);
  const uint64_t need = 16 * kMiB - bufs + kMiB;

  EXPECT_EQ(-8, mem_charge(b.account, need, nullptr)) << "a request in hand gives nothing";
  EXPECT_EQ(bufs, b.held());

  // The connection's thread waits in rounds shorter than its trim, so only a give takes the
  // buffers.
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    while (!stop.load()) (void)srv_wait_request(ctx, 500);
  });
  // Lent: the look finds room where the charge would have them give way.
  QV_EXPECT_EVENTUALLY(mem_room(b.account, need, nullptr) == 0);
  EXPECT_EQ(-8, mem_charge(b.account, 16 * kMiB + 1, &e)) << "more than all of it";
  EXPECT_NE(std::string::npos, std::string(e.msg).find("(max_user_job_mem)")) << e.msg;
  EXPECT_EQ(bufs, b.held()) << "a refused charge has nothing given back";
  // A round's wait may have ended between the look and the charge.
  QV_EXPECT_EVENTUALLY(mem_charge(b.account, need, nullptr) == 0);
  EXPECT_EQ(need, b.held()) << "the buffers gave their room";
  stop.store(true);
  k.peer->send_bytes({1});
  waiter.join();
  EXPECT_EQ(ctx->zc.buf_size, 0u);
  EXPECT_LE(ctx->reply.buflen, static_cast<int32_t>(SD_IDLE_BUF_MAX));
  EXPECT_EQ(ctx->bufs.held(), 0u);
  EXPECT_EQ(ctx->bufs.lent(), 0u);
  mem_release(b.account, need);

  // The next request's buffers are charged and made again.
  ASSERT_EQ(0, srv_bufs_charge(ctx, 4 * kMiB, 5 * kMiB, &e)) << e.msg;
  ASSERT_NE(zcomp_alloc_align_pagesize(&ctx->zc, 4 * kMiB), nullptr);
  srv_bufs_settle(ctx);
  EXPECT_GE(b.held(), 4 * kMiB);
  srv_trim_bufs(ctx);
  EXPECT_EQ(0u, b.held());
}

// A context is re-attached only by a logged-in connection of its own user, only while it is
// kept (no thread), and never to itself.
TEST_F(SdSrv, ReattachRefusals) {
  start();
  sd_user_rights mine{}, other{};
  pair_ctx k = make_pair_ctx(&conf, &mine, "kept");
  pair_ctx a = make_pair_ctx(&conf, &other, "a");
  ASSERT_NE(k.ctx, nullptr);
  k.ctx->free_at_end = 0;
  ASSERT_EQ(srv_start_thread_work(k.ctx), 0);
  EXPECT_EQ(srv_attach_ctx(a.ctx, k.ctx->id, 0), -2);  // another user
  a.ctx->rights = &mine;
  EXPECT_EQ(srv_attach_ctx(a.ctx, k.ctx->id, 0), -2);  // its connection still runs
  EXPECT_EQ(srv_attach_ctx(k.ctx, k.ctx->id, 0), -2);  // itself
  k.peer.reset();
  ctx_state st{};
  ASSERT_TRUE(wait_thread_ended(k.ctx->id, &mine, &st));
  a.ctx->logged_in = 0;
  EXPECT_EQ(srv_attach_ctx(a.ctx, k.ctx->id, 0), -2);  // not logged in
  EXPECT_EQ(srv_attach_ctx(a.ctx, 0, 0), -2);
  EXPECT_STREQ(a.ctx->errp.msg, "Invalid parameter.");
  EXPECT_NE(a.ctx->nc.obj.sock, 0u);
}

// A connection re-attached with requests behind the attaching one already in its receive buffer
// (they came in the same segment): the kept context answers each of them once, in order.
TEST_F(SdSrv, ReattachCarriesTheBufferedRequests) {
  start();
  sd_user_rights mine{};
  pair_ctx k = make_pair_ctx(&conf, &mine, "kept");
  ASSERT_NE(k.ctx, nullptr);
  k.ctx->free_at_end = 0;
  const uint64_t id = k.ctx->id;
  ASSERT_EQ(srv_start_thread_work(k.ctx), 0);
  k.peer.reset();
  ctx_state st{};
  ASSERT_TRUE(wait_thread_ended(id, &mine, &st));
  pair_ctx a = make_pair_ctx(&conf, &mine, "attach");
  ASSERT_EQ(net_set_recv_buffer(&a.ctx->nc, SD_RECV_BUF_SIZE), 0);
  // The attaching request (an unknown code stands for it), then "info" and an unknown code.
  std::vector<uint8_t> seg = frame(17, message({}));
  for (const auto& f : {frame(4, message({})), frame(18, message({}))})
    seg.insert(seg.end(), f.begin(), f.end());
  a.peer->send_bytes(seg);
  int code = 0;
  ASSERT_EQ(srv_recv_request(a.ctx, &code), SD_RECV_OK);
  EXPECT_EQ(code, 17);
  EXPECT_EQ(net_recv_pending(&a.ctx->nc), seg.size() - 8);
  ASSERT_EQ(srv_attach_ctx(a.ctx, id, 0), 0);
  EXPECT_EQ(net_recv_pending(&a.ctx->nc), 0u);
  auto r = a.peer->reply();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].second, "attach");
  r = a.peer->reply();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0], (std::pair<std::string, std::string>("errno", "0")));
  EXPECT_GT(r.size(), 2u);  // the server's description
  r = a.peer->reply();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].second, "unsupported commands, please upgrade qvsd to the latest version");
  EXPECT_TRUE(a.peer->reply(300).empty());
  ASSERT_TRUE(visit_state(id, &mine, &st));
  EXPECT_EQ(st.replies, 2u);
}

// Requests as a peer may cut them, over the plain and the TLS listener: several in one segment
// (over TLS also in one record, and as records of their own in one segment), and each one split
// into single bytes. Every answer comes whole, in order, and equal to the answer of the same
// request sent alone; none is left waiting for more bytes.
class SdSrvSegments : public SdSrv, public ::testing::WithParamInterface<bool> {
 protected:
  // Starts both listeners with a certificate made by openssl; the test's port, and a client
  // handle connected to it (TLS for the parameter true).
  void start_both() {
    start_tls();
    if (HasFatalFailure()) return;
    const std::string url = std::string(GetParam() ? "qvps" : "qvp") + "://127.0.0.1:" +
                            std::to_string(GetParam() ? tls_port : port);
    // The client trusts the test's own certificate.
    libssl_set_ca_file(crt.c_str());
    // A reply that must come is waited for up to the suite's wait limit.
    nc.read_timeout = qv_test::kWaitMs;
    pl_errp e{};
    ASSERT_EQ(net_open3(&nc, url.c_str(), nullptr, &e), 0) << e.msg;
  }
  void TearDown() override {
    (void)net_close(&nc);
    libssl_set_ca_file(nullptr);
    SdSrv::TearDown();
  }
  void put(const std::vector<uint8_t>& b) {
    ASSERT_EQ(net_write(&nc, b.data(), static_cast<int>(b.size())), static_cast<int>(b.size()));
  }
  // The next reply frame's bytes, empty when none came whole.
  std::vector<uint8_t> answer() {
    std::vector<uint8_t> f(8);
    if (net_readn(&nc, f.data(), 8) != 8) return {};
    const uint32_t len = ((uint32_t{f[5]} << 16) | (uint32_t{f[6]} << 8) | f[7]);
    f.resize(8 + ((len + 3) & ~3u) - 4);
    if (net_readn(&nc, f.data() + 8, static_cast<int>(f.size() - 8)) != static_cast<int>(f.size() - 8))
      return {};
    return f;
  }
  net_handle nc{};
};

TEST_P(SdSrvSegments, EveryRequestAnsweredWholeAndInOrder) {
  ASSERT_TRUE(qv_test::write_file(dir.sub("a"), "abc"));
  start_both();
  if (HasFatalFailure()) return;
  const auto login = frame(1, message({{"user", BLOBMSG_TYPE_STRING, "admin"},
                                       {"passwd", BLOBMSG_TYPE_STRING, "pw"}}));
  const auto stat_a = frame(6, message({{"path", BLOBMSG_TYPE_STRING, dir.sub("a")}}));
  const auto stat_no = frame(6, message({{"path", BLOBMSG_TYPE_STRING, dir.sub("none")}}));
  auto join = [](std::initializer_list<std::vector<uint8_t>> fs) {
    std::vector<uint8_t> b;
    for (const auto& f : fs) b.insert(b.end(), f.begin(), f.end());
    return b;
  };
  // The login and a request behind it in one segment.
  put(join({login, stat_a}));
  const std::vector<uint8_t> logged = answer();
  ASSERT_FALSE(logged.empty());
  const std::vector<uint8_t> ref_a = answer();
  ASSERT_FALSE(ref_a.empty());
  put(stat_no);
  const std::vector<uint8_t> ref_no = answer();
  ASSERT_FALSE(ref_no.empty());
  EXPECT_NE(ref_a, ref_no);
  // Three in one write: one segment, over TLS one record.
  put(join({stat_no, stat_a, stat_no}));
  EXPECT_EQ(answer(), ref_no);
  EXPECT_EQ(answer(), ref_a);
  EXPECT_EQ(answer(), ref_no);
  if (GetParam()) {
    // Records of their own gathered into one segment: the second and third record wait in the
    // connection's receive buffer, not in the socket.
    ASSERT_EQ(net_hold_writes(&nc, 1), 0);
    put(stat_a);
    put(stat_no);
    put(stat_a);
    ASSERT_EQ(net_hold_writes(&nc, 0), 0);
    EXPECT_EQ(answer(), ref_a);
    EXPECT_EQ(answer(), ref_no);
    EXPECT_EQ(answer(), ref_a);
  }
  // Byte by byte, two requests in a row.
  for (const auto& f : {stat_no, stat_a}) {
    for (uint8_t byte : f) {
      put({byte});
      usleep(200);
    }
  }
  EXPECT_EQ(answer(), ref_no);
  EXPECT_EQ(answer(), ref_a);
  // Nothing more was sent, nothing more comes.
  std::vector<uint8_t> extra(1);
  nc.read_timeout = 300;
  EXPECT_EQ(net_read(&nc, extra.data(), 1), 0);
}

INSTANTIATE_TEST_SUITE_P(Listeners, SdSrvSegments, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "qvps" : "qvp"; });

TEST(SdSrvSizes, LargestReplyPayloadFitsTheMessageLength) {
  const uint32_t n = SD_MAX_REPLY_PAYLOAD;
  EXPECT_LE(static_cast<uint64_t>(zcomp_bound(n)) + SD_REPLY_HEAD_ROOM, BLOB_ATTR_MAX_LEN);
  EXPECT_GT(static_cast<uint64_t>(zcomp_bound(n + 1)) + SD_REPLY_HEAD_ROOM, BLOB_ATTR_MAX_LEN);
  for (int64_t bad : {int64_t{-1}, int64_t{INT32_MIN}, int64_t{n} + 1, int64_t{1} << 40}) {
    EXPECT_EQ(sd_size_ok(bad), 0) << bad;
  }
  EXPECT_EQ(sd_size_ok(0), 1);
  EXPECT_EQ(sd_size_ok(n), 1);
}

// The request table: every row is reached through the index by its own code, only the login
// requests are served before login, only exit ends the connection, exactly the requests that
// change a file's data or times need the write right, and a code without a row (a known request not
// served yet, or no request at all) finds nothing.
TEST(SdSrvTable, IndexedByCode) {
  ASSERT_EQ(srv_req_table_check(), 0);
  int before_login = 0;
  const qvp_req writers[] = {qvp_req::write,   qvp_req::pwrite,  qvp_req::ftruncate,
                             qvp_req::fsync,   qvp_req::futime,  qvp_req::futime2,
                             qvp_req::pwritx};
  for (size_t i = 0; i < g_srv_req_count; i++) {
    const srv_req_entry& e = g_srv_req_table[i];
    EXPECT_EQ(srv_req_find(qvp_num(e.code)), &e) << e.name;
    EXPECT_STREQ(e.name, qvp_req_name(qvp_num(e.code)));
    if ((e.flags & SD_REQ_BEFORE_LOGIN) != 0) before_login++;
    EXPECT_EQ((e.flags & SD_REQ_ENDS_CONN) != 0, e.code == qvp_req::exit) << e.name;
    const bool writer =
        std::find(std::begin(writers), std::end(writers), e.code) != std::end(writers);
    EXPECT_EQ((e.flags & SD_REQ_WRITE) != 0, writer) << e.name;
  }
  EXPECT_EQ(before_login, 3);
  for (int c : {0, 17, 18, 0xFF, -1, 256}) EXPECT_EQ(srv_req_find(c), nullptr) << c;
}

// Every family's row is found through find by its own number and by nothing else, each number
// once across the families, count rows in all, and numbers without a row (between and around the
// served ones) find nothing.
template <class Row>
void expect_indexed(std::span<const std::span<const Row>> families, const Row* (*find)(int32_t),
                    size_t count, std::initializer_list<int32_t> absent) {
  std::vector<int32_t> served;
  for (const auto& family : families) {
    EXPECT_FALSE(family.empty());
    for (const Row& r : family) {
      SCOPED_TRACE(qvp_num(r.cmd));
      EXPECT_EQ(find(qvp_num(r.cmd)), &r);
      served.push_back(qvp_num(r.cmd));
    }
  }
  std::sort(served.begin(), served.end());
  EXPECT_EQ(std::adjacent_find(served.begin(), served.end()), served.end());
  EXPECT_EQ(served.size(), count);
  for (int32_t c : absent) {
    if (std::binary_search(served.begin(), served.end(), c)) continue;
    EXPECT_EQ(find(c), nullptr) << c;
  }
}

// The "ioctl2" index over its nine families.
TEST(SdSrvTable, Ioctl2RowsIndexedByNumber) {
  ASSERT_EQ(srv_ioctl2_table_check(), 0);
  const std::span<const sd_ioctl2_row> families[] = {
      g_x2_job_rows,  g_x2_path_rows, g_x2_ctx_rows,  g_x2_io_rows,   g_x2_dir_rows,
      g_x2_list_rows, g_x2_rdir_rows, g_x2_tool_rows, g_x2_rsync_rows};
  expect_indexed<sd_ioctl2_row>(
      families, srv_ioctl2_find, 61,
      {0, 1, 13, 100, 108, 10000, 10011, 10102, 10200, -1, INT32_MIN, INT32_MAX});
}

// The "ioctl" index over its four families: all forty sub-commands the protocol names.
TEST(SdSrvTable, IoctlRowsIndexedByNumber) {
  ASSERT_EQ(srv_ioctl_table_check(), 0);
  const std::span<const sd_ioctl_row> families[] = {g_x1_conn_rows, g_x1_path_rows, g_x1_attr_rows,
                                                    g_x1_handle_rows};
  expect_indexed<sd_ioctl_row>(families, srv_ioctl_find, 40,
                               {0, 1, 10000, 10003, 10017, 10031, 10034, 10044, 10099, 10106, 10199,
                                10203, -1, INT32_MIN, INT32_MAX});
}

int x1_noop(sd_call&, uint64_t, char*) {
  return 0;
}

// A faulty family row is left out of the index with a line that says why, and fails the start
// check: one without its function, one whose number another family's row has, one past the
// index's room. The good rows are still found.
TEST(SdSrvTable, FaultySubcommandRowsAreRefused) {
  static constexpr sd_ioctl_row first[] = {{.cmd = qvp_ioctl::probe, .run = x1_noop},
                                           {.cmd = qvp_ioctl::pack, .run = nullptr},
                                           {.cmd = qvp_ioctl::mkdir, .run = x1_noop}};
  static constexpr sd_ioctl_row second[] = {{.cmd = qvp_ioctl::probe, .run = x1_noop},
                                            {.cmd = qvp_ioctl::rmdir, .run = x1_noop}};
  const std::span<const sd_ioctl_row> a{first};
  const std::span<const sd_ioctl_row> b{second};
  const std::span<const sd_ioctl_row>* families[] = {&a, &b};
  log_capture cap;
  const sd_subcmd_index<sd_ioctl_row, 2> idx(families, "ioctl", "srv_ioctl_table_check");
  EXPECT_FALSE(idx.ok());
  EXPECT_EQ(idx.find(qvp_num(qvp_ioctl::probe)), &first[0]);
  EXPECT_EQ(idx.find(qvp_num(qvp_ioctl::mkdir)), &first[2]);
  for (qvp_ioctl left_out : {qvp_ioctl::pack, qvp_ioctl::rmdir}) {
    EXPECT_EQ(idx.find(qvp_num(left_out)), nullptr) << qvp_num(left_out);
  }
  EXPECT_EQ(cap.messages(),
            (std::vector<std::string>{"ioctl table: sub-command 10001 has no function\n",
                                      "ioctl table: sub-command 10002 repeats its number\n",
                                      "ioctl table: sub-command 10014 does not fit the index\n"}));
}

// The start check refuses a row the dispatcher could not serve safely: one without its
// operation, a policy longer than the field array, a field without a known type, a timed row
// without the name of its log line, and a handle row whose first field is not the handle's id.
TEST(SdSrvTable, FaultyRowsAreRefused) {
  static constexpr blobmsg_policy fd[] = {{qvp_f::FD, BLOBMSG_TYPE_INT64}};
  static constexpr blobmsg_policy len_first[] = {{qvp_f::LEN, BLOBMSG_TYPE_INT64},
                                                 {qvp_f::FD, BLOBMSG_TYPE_INT64}};
  static constexpr blobmsg_policy fd_as_text[] = {{qvp_f::FD, BLOBMSG_TYPE_STRING}};
  static constexpr blobmsg_policy untyped[] = {{qvp_f::FD, BLOBMSG_TYPE_UNSPEC}};
  static constexpr blobmsg_policy unknown_type[] = {{qvp_f::FD, BLOBMSG_TYPE_LAST + 1}};
  static constexpr blobmsg_policy nine[SD_REQ_FIELDS_MAX + 1] = {};
  const sd_op_fn op = [](sd_call&) { return SD_OP_REPLY; };
  const srv_req_entry good = {.code = qvp_req::fsync, .name = "fsync", .fields = fd,
                              .flags = SD_REQ_HANDLE | SD_REQ_TIMED, .op = op,
                              .log_fn = "srv_fsync"};
  EXPECT_EQ(srv_req_row_fault(good), nullptr);
  const struct {
    const char* what;
    srv_req_entry row;
  } rows[] = {
      {"no operation", {.code = qvp_req::fsync, .name = "fsync", .fields = fd}},
      {"too many fields", {.code = qvp_req::fsync, .name = "fsync", .fields = nine, .op = op}},
      {"untyped field", {.code = qvp_req::fsync, .name = "fsync", .fields = untyped, .op = op}},
      {"field of an unknown type",
       {.code = qvp_req::fsync, .name = "fsync", .fields = unknown_type, .op = op}},
      {"timed without a log name",
       {.code = qvp_req::fsync, .name = "fsync", .fields = fd, .flags = SD_REQ_TIMED, .op = op}},
      {"handle row without fields",
       {.code = qvp_req::fsync, .name = "fsync", .flags = SD_REQ_HANDLE, .op = op}},
      {"handle not first",
       {.code = qvp_req::fsync, .name = "fsync", .fields = len_first, .flags = SD_REQ_HANDLE,
        .op = op}},
      {"handle of another type",
       {.code = qvp_req::fsync, .name = "fsync", .fields = fd_as_text, .flags = SD_REQ_HANDLE,
        .op = op}},
  };
  for (const auto& r : rows) EXPECT_NE(srv_req_row_fault(r.row), nullptr) << r.what;
}

}  // namespace
