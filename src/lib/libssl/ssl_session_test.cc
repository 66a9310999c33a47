#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "libnet/net_connect.h"
#include "libnet/internal/net_test_peer.h"
#include "libnet/net_handle.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"
#include "libpal/network/os_socket.h"
#include "libssl/internal/ssl_int.h"
#include "libssl/libssl.h"
#include "libssl/ssl_x509.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace {

using qv_net_test::free_port;
using qv_net_test::listen_any;
using qv_net_test::wait_listening;
using qv_test::run_capture;

// A TLS server on its own thread: each connection is handshaken with ssl_srv_new, then served by
// the given procedure. A connection whose handshake fails is closed and the next one served.
class tls_server {
 public:
  using serve_fn = void (*)(net_handle* nc);
  tls_server(ssl_srv_conf* conf, serve_fn serve, const os_ipaddr* at = nullptr)
      : conf_(conf), serve_(serve) {
    lsock_ = listen_any(&port_, 16, at);
    th_ = std::thread([this] { run(); });
  }
  ~tls_server() {
    stop_ = true;
    th_.join();
    os_socket_exit(lsock_);
  }
  int port() const { return port_; }
  int handshakes() const { return ok_; }

 private:
  void run() {
    while (!stop_) {
      if (os_socket_wait_impl(lsock_, 1, 50) <= 0) continue;
      uint64_t s = os_socket_accept(lsock_, nullptr);
      if (s == 0) continue;
      net_handle nc{};
      nc.obj.sock = s;
      nc.read_timeout = 3000;
      nc.ssl = ssl_srv_new(conf_, &nc);
      if (nc.ssl != nullptr) {
        ok_++;
        serve_(&nc);
      }
      (void)net_close(&nc);
    }
  }
  ssl_srv_conf* conf_;
  serve_fn serve_;
  uint64_t lsock_ = 0;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> ok_{0};
  std::thread th_;
};

void echo_line(net_handle* nc) {
  char line[256];
  int n = net_gets(nc, line, sizeof(line));
  if (n > 0) (void)net_printf(nc, "%s\n", line);
}

class TlsSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new qv_test::temp_dir();
    key_ = dir_->sub("qvsd.key");
    crt_ = dir_->sub("qvsd.crt");
    ASSERT_EQ(0, ssl_create_key_x509_file(key_.c_str(), crt_.c_str()));
    other_key_ = dir_->sub("other.key");
    other_crt_ = dir_->sub("other.crt");
    ASSERT_EQ(0, ssl_create_key_x509_file(other_key_.c_str(), other_crt_.c_str()));
    conf_ = ssl_srv_conf_new(crt_.c_str(), key_.c_str());
    ASSERT_NE(nullptr, conf_);
  }
  static void TearDownTestSuite() {
    ssl_srv_conf_destroy(conf_);
    libssl_exit();
    libssl_set_ca_file(nullptr);
    delete dir_;
  }
  // The process's client configuration trusting the given file (empty: the system's store).
  static void trust(const std::string& file) {
    libssl_exit();
    libssl_set_ca_file(file.c_str());
    ASSERT_EQ(0, libssl_init());
  }
  static qv_test::temp_dir* dir_;
  static std::string key_, crt_, other_key_, other_crt_;
  static ssl_srv_conf* conf_;
};
qv_test::temp_dir* TlsSession::dir_ = nullptr;
std::string TlsSession::key_, TlsSession::crt_, TlsSession::other_key_, TlsSession::other_crt_;
ssl_srv_conf* TlsSession::conf_ = nullptr;

std::string s_client(int port, const std::string& ca, const std::string& extra, int* st) {
  const std::string cmd = "echo ping | openssl s_client -connect 127.0.0.1:" +
                          std::to_string(port) + " -CAfile " + ca + " -verify_return_error -ign_eof " +
                          extra + " 2>&1";
  return run_capture({"sh", "-c", cmd}, st);
}

// The library offers TLS 1.2 alone. An older client is refused for its version; a client that
// insists on 1.3 offers only 1.3 suites in a hello the library reads as 1.2, so it is refused for
// want of a common suite. Neither counts as a handshake.
TEST_F(TlsSession, OutsideClientTls12WorksTls11And13AreRefused) {
  tls_server srv(conf_, echo_line);
  int st = -1;
  std::string out = s_client(srv.port(), crt_, "-tls1_2", &st);
  EXPECT_EQ(0, st) << out;
  EXPECT_NE(std::string::npos, out.find("Verify return code: 0 (ok)")) << out;
  EXPECT_NE(std::string::npos, out.find("\nping")) << out;
  struct row {
    const char* opts;
    const char* alert;
    const char* logged;
  } rows[] = {
      {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", "alert protocol version",
       "Handshake protocol not within min/max boundaries"},
      {"-tls1_3", "alert handshake failure", "no ciphersuites in common"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.opts);
    log_capture cap;
    out = s_client(srv.port(), crt_, r.opts, &st);
    EXPECT_NE(0, st) << out;
    EXPECT_NE(std::string::npos, out.find(r.alert)) << out;
    QV_EXPECT_EVENTUALLY(cap.has(r.logged)) << cap.all();
  }
  EXPECT_EQ(1, srv.handshakes());
}

TEST_F(TlsSession, PlainTextClientFailsTheHandshakeAndTheNextClientConnects) {
  tls_server srv(conf_, echo_line);
  log_capture cap;
  pl_errp e;
  net_connect_opt opt{};
  opt.connect_timeout = 2000;
  uint64_t s = sock_tcp_connect("127.0.0.1", srv.port(), &opt, &e);
  ASSERT_NE(0u, s);
  const char text[] = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(static_cast<int>(strlen(text)), sock_send(s, text, strlen(text)));
  char buf[64];
  (void)os_socket_wait_impl(s, 1, 3000);
  (void)sock_recv(s, buf, sizeof(buf));
  sock_close(s);
  QV_EXPECT_EVENTUALLY(cap.has("mbedtls_ssl_handshake eno="));
  int st = -1;
  std::string out = s_client(srv.port(), crt_, "-tls1_2", &st);
  EXPECT_EQ(0, st) << out;
}

TEST_F(TlsSession, ClientVerifiesTheOutsideServer) {
  const int port = free_port();
  qv_test::background srv({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                           "-cert", crt_, "-key", key_, "-keyform", "DER", "-quiet"},
                          true);
  ASSERT_TRUE(wait_listening(port));
  // The generated certificate names no host: https compares the name and fails, tcps trusts the
  // operator's file alone.
  struct row {
    const char* scheme;
    std::string ca;
    int result;
  } rows[] = {{"tcps", crt_, 0}, {"qvps", crt_, 0}, {"https", crt_, -1}, {"tcps", other_crt_, -1},
              {"tcps", "", -1}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.scheme) + " " + r.ca);
    const std::string url = std::string(r.scheme) + "://127.0.0.1:" + std::to_string(port);
    trust(r.ca);
    net_handle nc{};
    pl_errp e;
    errp_clear(&e);
    EXPECT_EQ(r.result, net_open3(&nc, url.c_str(), nullptr, &e)) << errp_get_msg(&e);
    if (r.result == 0) {
      EXPECT_NE(nullptr, nc.ssl);
      EXPECT_EQ(6, net_write(&nc, "hello\n", 6));
    } else {
      EXPECT_STREQ("ssl connection failed", errp_get_msg(&e));
      EXPECT_EQ(0u, nc.obj.sock);
    }
    (void)net_close(&nc);
  }
}

// An https certificate names its host: trusted, it passes for that name and fails for the
// address the name stands for.
TEST_F(TlsSession, HttpsComparesTheHostNameOfTheCertificate) {
  const std::string key = dir_->sub("localhost.key"), crt = dir_->sub("localhost.crt");
  int st = -1;
  (void)run_capture({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                     "-out", crt, "-days", "2", "-subj", "/CN=localhost", "-addext",
                     "subjectAltName=DNS:localhost"},
                    &st);
  ASSERT_EQ(0, st);
  ssl_srv_conf* conf = ssl_srv_conf_new(crt.c_str(), key.c_str());
  ASSERT_NE(nullptr, conf);
  // Served where the client's look-up of the name leads.
  os_ipaddr at;
  ASSERT_TRUE(os_addrinfo_addr("localhost", &at));
  {
    tls_server srv(conf, echo_line, &at);
    trust(crt);
    char text[OS_IPADDR_CSTR_MAXN];
    const std::string ip = os_ipaddr_family(&at) == OS_FAMILY_IPV4 ? "127.0.0.1" : "[::1]";
    struct row {
      std::string host;
      int result;
    } rows[] = {{"localhost", 0}, {ip, -1}};
    for (const row& r : rows) {
      SCOPED_TRACE(r.host + " " + os_ipaddr_cstr(&at, text, sizeof(text)));
      const std::string url = "https://" + r.host + ":" + std::to_string(srv.port()) + "/";
      net_handle nc{};
      nc.read_timeout = 3000;
      pl_errp e;
      errp_clear(&e);
      EXPECT_EQ(r.result, net_open3(&nc, url.c_str(), nullptr, &e)) << errp_get_msg(&e);
      if (r.result == 0) {
        EXPECT_EQ(5, net_write(&nc, "ping\n", 5));
        char line[16];
        EXPECT_EQ(4, net_gets(&nc, line, sizeof(line)));
        EXPECT_STREQ("ping", line);
      } else {
        EXPECT_STREQ("ssl connection failed", errp_get_msg(&e));
      }
      (void)net_close(&nc);
    }
    EXPECT_EQ(1, srv.handshakes());
  }
  EXPECT_EQ(0, ssl_srv_conf_destroy(conf));
}

TEST_F(TlsSession, SystemTrustChecksTheHostNameOwnTrustFileDoesNot) {
  trust("");
  EXPECT_TRUE(ssl_cli_conf_system_trust(nullptr));
  trust(crt_);
  EXPECT_FALSE(ssl_cli_conf_system_trust(nullptr));
}

TEST_F(TlsSession, ForcedSuiteStaysWithItsConnection) {
  tls_server srv(conf_, echo_line);
  trust(crt_);
  struct row {
    const char* suite;
    bool forced;
  } rows[] = {{"AES_256_ECB", true}, {"RC4-SHA", false}, {nullptr, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.suite != nullptr ? r.suite : "(none)");
    pl_errp e;
    net_connect_opt opt{};
    opt.connect_timeout = 2000;
    net_handle nc{};
    nc.read_timeout = 3000;
    nc.obj.sock = sock_tcp_connect("127.0.0.1", srv.port(), &opt, &e);
    ASSERT_NE(0u, nc.obj.sock);
    nc.ssl = ssl_cli_connect2(nullptr, &nc, r.suite, 0, nullptr, nullptr);
    ASSERT_NE(nullptr, nc.ssl);
    const char* name = mbedtls_ssl_get_ciphersuite(&nc.ssl->ssl);
    EXPECT_EQ(r.forced, strcmp(name, "TLS-RSA-WITH-AES-256-CBC-SHA") == 0) << name;
    EXPECT_EQ(5, net_write(&nc, "ping\n", 5));
    char line[16];
    EXPECT_EQ(4, net_gets(&nc, line, sizeof(line)));
    (void)net_close(&nc);
  }
}

TEST_F(TlsSession, PeerClosingDuringHandshakeIsRetriedOnce) {
  int port = 0;
  uint64_t ls = listen_any(&port);
  std::atomic<int> accepts{0};
  std::atomic<bool> stop{false};
  std::thread t([&] {
    while (!stop) {
      if (os_socket_wait_impl(ls, 1, 50) <= 0) continue;
      uint64_t s = os_socket_accept(ls, nullptr);
      if (s != 0) {
        accepts++;
        sock_close(s);
      }
    }
  });
  trust(crt_);
  log_capture cap;
  net_handle nc{};
  pl_errp e;
  std::string url = "qvps://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(-1, net_open3(&nc, url.c_str(), nullptr, &e));
  stop = true;
  t.join();
  os_socket_exit(ls);
  EXPECT_EQ(2, accepts.load());
  EXPECT_EQ(1u, cap.count("ssl_cli_connect aggin ..."));
}

TEST_F(TlsSession, ReceiveGivesWhatCameWithinTheTimeOut) {
  tls_server srv(conf_, [](net_handle* nc) {
    std::string sixty(60, 'z');
    (void)net_write(nc, sixty.data(), 60);
    os_sleep_ms(1500);
  });
  trust(crt_);
  net_handle nc{};
  nc.read_timeout = 800;
  pl_errp e;
  std::string url = "tcps://127.0.0.1:" + std::to_string(srv.port());
  ASSERT_EQ(0, net_open3(&nc, url.c_str(), nullptr, &e)) << errp_get_msg(&e);
  char buf[100];
  EXPECT_EQ(60, net_read(&nc, buf, 100));
  (void)net_close(&nc);
}

TEST_F(TlsSession, ServerConfWithMissingKeyFails) {
  log_capture cap;
  std::string missing = dir_->sub("missing.key");
  EXPECT_EQ(nullptr, ssl_srv_conf_new(crt_.c_str(), missing.c_str()));
  EXPECT_TRUE(cap.has("mbedtls_pk_parse_keyfile " + missing + " failed"));
}

}  // namespace
