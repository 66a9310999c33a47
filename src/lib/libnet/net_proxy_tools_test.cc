// Outgoing connections through real proxy servers on loopback: microsocks (SOCKS5),
// tinyproxy (HTTP CONNECT) and dante (SOCKS4 and SOCKS5).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "libnet/internal/net_test_peer.h"
#include "libnet/net_connect.h"
#include "libnet/net_handle.h"
#include "libpal/env/clock.h"
#include "libpal/network/os_socket.h"
#include "support/fs_fixture.h"
#include "support/wait_until.h"

extern char** environ;

namespace {

using qv_net_test::free_port;
using qv_net_test::listen_any;
using qv_net_test::wait_listening;

// Echoes one line per connection until stopped.
class echo_server {
 public:
  echo_server() {
    ls_ = listen_any(&port_);
    th_ = std::thread([this] {
      while (!stop_) {
        if (os_socket_wait_impl(ls_, 1, 50) <= 0) continue;
        uint64_t s = os_socket_accept(ls_, nullptr);
        if (s == 0) continue;
        net_handle nc{};
        nc.obj.sock = s;
        nc.read_timeout = static_cast<int>(qv_test::kWaitLimit.count());
        char line[256];
        if (net_gets(&nc, line, sizeof(line)) > 0) (void)net_printf(&nc, "echo %s\n", line);
        (void)net_close(&nc);
      }
    });
  }
  ~echo_server() {
    stop_ = true;
    th_.join();
    os_socket_exit(ls_);
  }
  int port() const { return port_; }

 private:
  uint64_t ls_ = 0;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// One line through the proxy named by proxy_url to the echo server.
void echo_through(const std::string& proxy_url, int echo_port, const char* target = "127.0.0.1") {
  SCOPED_TRACE(proxy_url);
  net_handle nc{};
  pl_errp e;
  errp_clear(&e);
  std::string url = std::string("tcp://") + target + ":" + std::to_string(echo_port) +
                    "?connect_timeout=" + std::to_string(qv_test::kWaitLimit.count() / 1000) +
                    "&proxy_url=" + proxy_url;
  ASSERT_EQ(0, net_open3(&nc, url.c_str(), nullptr, &e)) << errp_get_msg(&e);
  EXPECT_GT(net_printf(&nc, "hello\n"), 0);
  char line[64];
  EXPECT_EQ(10, net_gets(&nc, line, sizeof(line)));
  EXPECT_STREQ("echo hello", line);
  (void)net_close(&nc);
}

TEST(ProxyTools, Microsocks) {
  echo_server echo;
  const int port = free_port();
  qv_test::background px({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
  ASSERT_TRUE(wait_listening(port));
  echo_through("socks5://127.0.0.1:" + std::to_string(port), echo.port());
  echo_through("socks5://127.0.0.1:" + std::to_string(port), echo.port(), "localhost");
}

TEST(ProxyTools, Tinyproxy) {
  echo_server echo;
  qv_test::temp_dir d;
  const int port = free_port();
  const std::string conf = d.sub("tinyproxy.conf");
  ASSERT_TRUE(qv_test::write_file(conf, "Port " + std::to_string(port) +
                                            "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                            "User nobody\nGroup nogroup\n"));
  qv_test::background px({"tinyproxy", "-d", "-c", conf});
  ASSERT_TRUE(wait_listening(port));
  echo_through("http://127.0.0.1:" + std::to_string(port), echo.port());
}

TEST(ProxyTools, Dante) {
  echo_server echo;
  qv_test::temp_dir d;
  const int port = free_port();
  const std::string conf = d.sub("danted.conf");
  ASSERT_TRUE(qv_test::write_file(
      conf, "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                "user.privileged: root\nuser.unprivileged: nobody\n"
                "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"));
  qv_test::background px({"danted", "-f", conf, "-p", d.sub("danted.pid"), "-N", "1"});
  ASSERT_TRUE(wait_listening(port));
  echo_through("socks5://127.0.0.1:" + std::to_string(port), echo.port());
  echo_through("socks4://127.0.0.1:" + std::to_string(port), echo.port());
}

}  // namespace
