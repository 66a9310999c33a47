#include "libnet/net_proxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "libnet/internal/net_test_peer.h"
#include "libnet/net_handle.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/env_var.h"
#include "libpal/network/os_socket.h"
#include "libpal/string/str_vec.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

// A one-connection fake proxy: records what the client sent and answers with a script.
class fake_proxy {
 public:
  // reply(received so far) returns bytes to send, or "" to wait for more; after `rounds` replies
  // the connection stays open until the client closes.
  explicit fake_proxy(std::vector<std::pair<size_t, std::string>> script) : script_(std::move(script)) {
    ls_ = qv_net_test::listen_any(&port_, 4);
    th_ = std::thread([this] { run(); });
  }
  ~fake_proxy() {
    th_.join();
    os_socket_exit(ls_);
  }
  int port() const { return port_; }
  std::string got() const { return got_; }

 private:
  void run() {
    if (os_socket_wait_impl(ls_, 1, 5000) <= 0) return;
    uint64_t s = os_socket_accept(ls_, nullptr);
    if (s == 0) return;
    // Each step: wait until `need` bytes in all have come, then send the reply.
    for (const auto& [need, reply] : script_) {
      while (got_.size() < need) {
        if (os_socket_wait_impl(s, 1, 3000) <= 0) break;
        char b[512];
        int n = os_socket_recv(s, b, sizeof(b));
        if (n <= 0) break;
        got_.append(b, static_cast<size_t>(n));
      }
      if (!reply.empty()) (void)os_socket_send(s, reply.data(), reply.size());
    }
    // Drain until the client closes.
    while (os_socket_wait_impl(s, 1, 3000) > 0) {
      char b[512];
      int n = os_socket_recv(s, b, sizeof(b));
      if (n <= 0) break;
      got_.append(b, static_cast<size_t>(n));
    }
    os_socket_exit(s);
  }
  std::vector<std::pair<size_t, std::string>> script_;
  uint64_t ls_ = 0;
  int port_ = 0;
  std::string got_;
  std::thread th_;
};

net_connect_opt proxy_opt(int type, int port, const char* user = "", const char* pwd = "") {
  net_connect_opt o{};
  o.connect_timeout = 2000;
  o.proxy.type = type;
  snprintf(o.proxy.host, sizeof(o.proxy.host), "127.0.0.1");
  o.proxy.port = port;
  snprintf(o.proxy.user, sizeof(o.proxy.user), "%s", user);
  snprintf(o.proxy.passwd, sizeof(o.proxy.passwd), "%s", pwd);
  return o;
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(ProxyTunnel, HttpConnect) {
  struct row {
    std::string answer;
    const char* user;
    bool ok;
    const char* err;
  } rows[] = {
      {"HTTP/1.1 200 Connection established\r\nX: y\r\n\r\n", "", true, ""},
      {"HTTP/1.1 200 OK\r\n\n", "", true, ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "u", false, "proxy user or pwd error"},
      {"HTTP/1.1 502 Bad\r\n\r\n", "", false, "proxy read return error"},
      {"HTTP/1.1", "", false, "proxy recv len error"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.answer);
    fake_proxy px({{4, ""}, {0, r.ok ? r.answer + "TUNNEL" : r.answer}});
    net_connect_opt o = proxy_opt(PROXY_HTTP, px.port(), r.user, "p");
    o.connect_timeout = 500;
    pl_errp e;
    errp_clear(&e);
    uint64_t s = sock_tcp_connect("example.test", 8443, &o, &e);
    EXPECT_EQ(PROXY_HTTP, o.proxy.type);
    if (r.ok) {
      ASSERT_NE(0u, s) << errp_get_msg(&e);
      char b[6];
      ASSERT_EQ(1, os_socket_wait_impl(s, 1, 2000));
      EXPECT_EQ(6, os_socket_recv(s, b, 6));  // the tunnel's bytes were left unread
      EXPECT_EQ(0, memcmp(b, "TUNNEL", 6));
    } else {
      EXPECT_EQ(0u, s);
      EXPECT_STREQ(r.err, errp_get_msg(&e));
    }
    sock_close(s);
    if (r.user[0] != '\0') {
      EXPECT_NE(std::string::npos, px.got().find("Proxy-Authorization: Basic dTpw\r\n")) << px.got();
    }
    EXPECT_EQ(0u, px.got().rfind("CONNECT example.test:8443 HTTP/1.1\r\nHost: example.test:8443\r\n", 0));
  }
}

TEST(ProxyTunnel, Socks5Requests) {
  struct row {
    const char* target;
    std::string request;
  } rows[] = {
      {"127.0.0.1", bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1F, 0x90})},
      {"host.test", bytes({5, 1, 0, 3, 9}) + "host.test" + bytes({0x1F, 0x90})},
      {"::1", bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1F, 0x90})},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.target);
    fake_proxy px({{3, bytes({5, 0})}, {3 + r.request.size(), bytes({5, 0, 0, 1, 1, 2, 3, 4, 5, 6})}});
    net_connect_opt o = proxy_opt(PROXY_SOCKS5, px.port());
    pl_errp e;
    uint64_t s = sock_tcp_connect(r.target, 8080, &o, &e);
    EXPECT_NE(0u, s) << errp_get_msg(&e);
    sock_close(s);
    EXPECT_EQ(bytes({5, 1, 0}) + r.request, px.got());
  }
}

TEST(ProxyTunnel, Socks5Failures) {
  struct row {
    const char* user;
    std::vector<std::pair<size_t, std::string>> script;
    const char* err;
  } rows[] = {
      {"", {{3, bytes({5, 2})}}, "Proxy read return error"},
      {"u", {{4, bytes({5, 2})}, {9, bytes({1, 1})}}, "Proxy password or user name error"},
      {"", {{3, bytes({5, 0})}, {13, bytes({5, 5, 0, 1})}}, "Connection refused!"},
      {"", {{3, bytes({5, 0})}, {13, bytes({5, 0, 0, 9, 0, 0})}}, "proxy unkown address type: 9"},
      {"", {{3, bytes({5, 0})}, {13, bytes({5, 42, 0, 1})}}, "proxy unkown error: 42"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.err);
    fake_proxy px(r.script);
    net_connect_opt o = proxy_opt(PROXY_SOCKS5, px.port(), r.user, "pw");
    pl_errp e;
    errp_clear(&e);
    EXPECT_EQ(0u, sock_tcp_connect("10.1.2.3", 80, &o, &e));
    EXPECT_STREQ(r.err, errp_get_msg(&e));
    EXPECT_EQ(PROXY_SOCKS5, o.proxy.type);
  }
}

TEST(ProxyTunnel, OverlongTextsAndIpv6OnSocks4AreRefusedBeforeSending) {
  std::string longname(256, 'u');
  struct row {
    int type;
    const char* host;
    std::string user;
    const char* err;
  } rows[] = {
      {PROXY_SOCKS5, "10.0.0.1", longname, "proxy user, password or host too long"},
      {PROXY_SOCKS4, "10.0.0.1", longname, "proxy user or host too long"},
      {PROXY_SOCKS4, "::1", "", "SOCK4 does not support IPv6"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.err);
    fake_proxy px({});
    net_connect_opt o = proxy_opt(r.type, px.port(), r.user.c_str(), "");
    pl_errp e;
    errp_clear(&e);
    EXPECT_EQ(0u, sock_tcp_connect(r.host, 80, &o, &e));
    EXPECT_STREQ(r.err, errp_get_msg(&e));
    EXPECT_EQ("", px.got());
  }
}

TEST(ProxyTunnel, Socks4AndSocks4a) {
  fake_proxy px({{12, bytes({0, 90, 0, 0, 0, 0, 0, 0})}});
  net_connect_opt o = proxy_opt(PROXY_SOCKS4, px.port(), "bob");
  pl_errp e;
  uint64_t s = sock_tcp_connect("127.0.0.2", 0x1234, &o, &e);
  EXPECT_NE(0u, s) << errp_get_msg(&e);
  sock_close(s);
  EXPECT_EQ(bytes({4, 1, 0x12, 0x34, 127, 0, 0, 2}) + "bob" + bytes({0}), px.got());
  fake_proxy bad({{9, bytes({0, 91, 0, 0, 0, 0, 0, 0})}});
  o = proxy_opt(PROXY_SOCKS4, bad.port());
  EXPECT_EQ(0u, sock_tcp_connect("127.0.0.2", 80, &o, &e));
  EXPECT_STREQ("proxy read return error", errp_get_msg(&e));
}

TEST(ProxySettings, GetFromUrlEnvironmentAndName) {
  qv_test::temp_dir d;
  const std::string file = d.sub("qv_proxy.ini");
  proxy_info saved{};
  saved.type = PROXY_SOCKS5;
  snprintf(saved.host, sizeof(saved.host), "10.9.8.7");
  saved.port = 1080;
  snprintf(saved.user, sizeof(saved.user), "alice");
  snprintf(saved.passwd, sizeof(saved.passwd), "s3cr=t");
  ASSERT_EQ(0, conf_proxy_save(file.c_str(), "office", &saved));
  struct stat st {};
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_NE(std::string::npos, qv_test::read_file(file).find("pwd=733363723d74"));
  (void)os_unsetenv("http_proxy");
  (void)os_setenv("QV_PROXY_FILE", file.c_str(), 1);
  struct row {
    const char* url;
    const char* name;
    const char* env;
    int result;
    int type;
    const char* err;
  } rows[] = {
      {"", "", nullptr, 1, 0, ""},
      {"socks4://u:p@1.2.3.4:1080", "", nullptr, 0, PROXY_SOCKS4, ""},
      {"HTTP://1.2.3.4:3128", "", nullptr, -1, 0, "proxy protocol [HTTP] Unsupported\n"},
      {"https://1.2.3.4:3128", "", nullptr, -1, 0, "proxy protocol [https] Unsupported\n"},
      {"http://1.2.3.4", "", nullptr, -1, 0, "proxy port is empty"},
      {"", "office", nullptr, 0, PROXY_SOCKS5, ""},
      {"", "nosuch", nullptr, -1, 0, ""},
      {"", "", "http://9.9.9.9:8080", 0, PROXY_HTTP, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.url) + "|" + r.name);
    if (r.env != nullptr) (void)os_setenv("http_proxy", r.env, 1);
    proxy_info out{};
    out.type = 77;
    pl_errp e;
    errp_clear(&e);
    log_capture cap;
    EXPECT_EQ(r.result, conf_proxy_get(r.url, r.name, &out, &e));
    if (r.result == 0) {
      EXPECT_EQ(r.type, out.type);
    }
    if (r.result == 1) {
      EXPECT_EQ(77, out.type);
    }
    if (r.err[0] != '\0') {
      EXPECT_STREQ(r.err, errp_get_msg(&e));
    }
    EXPECT_FALSE(cap.has("s3cr=t"));
    if (std::string(r.name) == "office") {
      EXPECT_STREQ("alice", out.user);
      EXPECT_STREQ("s3cr=t", out.passwd);
      EXPECT_EQ(1080, out.port);
    }
    (void)os_unsetenv("http_proxy");
  }
  (void)os_unsetenv("QV_PROXY_FILE");
}

TEST(ProxySettings, FileEntries) {
  qv_test::temp_dir d;
  const std::string file = d.sub("qv_proxy.ini");
  snprintf(g_proxy_file, sizeof(g_proxy_file), "%s", file.c_str());
  ASSERT_TRUE(qv_test::write_file(file, ""));
  ASSERT_EQ(0, chmod(file.c_str(), 0644));
  proxy_info a{};
  a.type = 0;
  snprintf(a.host, sizeof(a.host), "h");
  a.port = 1;
  ASSERT_EQ(0, conf_proxy_save(file.c_str(), "zero", &a));
  struct stat st {};
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_NE(std::string::npos, qv_test::read_file(file).find("proto=unkown"));
  proxy_info out{};
  char url[8192];
  pl_errp e;
  EXPECT_EQ(-1, conf_proxy_load(file.c_str(), "zero", &out, url, &e));
  EXPECT_STREQ("proxy protocol [unkown] Unsupported\n", errp_get_msg(&e));

  a.type = PROXY_HTTP;
  std::string pw(128, 'p');
  snprintf(a.passwd, sizeof(a.passwd), "%s", pw.c_str());
  EXPECT_EQ(-1, conf_proxy_save(file.c_str(), "long", &a));
  a.passwd[0] = '\0';
  ASSERT_EQ(0, conf_proxy_save(file.c_str(), "empty", &a));
  EXPECT_EQ(0, conf_proxy_load(file.c_str(), "empty", &out, url, &e));
  EXPECT_STREQ("", out.passwd);
  EXPECT_STREQ("http://h:1", url);

  char name[256];
  EXPECT_STREQ("", conf_proxy_name_at(0, name));
  EXPECT_STREQ("zero", conf_proxy_name_at(1, name));
  EXPECT_STREQ("empty", conf_proxy_name_at(2, name));
  EXPECT_STREQ("", conf_proxy_name_at(3, name));
  ASSERT_EQ(0, conf_proxy_rename("empty", "renamed", &a));
  str_vector* v = conf_proxy_list();
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(2, v->top);
  EXPECT_EQ(-1, str_vector_find(v, "empty"));
  EXPECT_NE(-1, str_vector_find(v, "renamed"));
  str_vector_free(v);
  g_proxy_file[0] = '\0';
}

}  // namespace
