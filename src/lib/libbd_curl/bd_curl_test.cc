// The "curl" driver against real servers on 127.0.0.1: a Range-capable HTTP server of the tests
// (tests/tools/range_http.py), python3's own http.server (no Range), and pyftpdlib. Reads equal
// what curl(1) fetches for the same range; a server that ignores Range never yields wrong bytes;
// the system's own query keys never reach a server; redirects and size probes behave.
#include "libbd_curl/bd_curl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "libblock/bd_test_layer.h"
#include "libpal/os/os_flags.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_base64.h"
#include "support/emulator.h"
#include "support/fork_child.h"
#include "support/free_port.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace {

using qv_test::background;
using qv_test::read_file;
using qv_test::run_capture;
using qv_test::temp_dir;
using qv_test::write_file;

constexpr uint32_t kR = OS_PF_RO | OS_PF_BDEV;

struct dev_closer {
  void operator()(bd_dev* d) const { (void)bd_close(d); }
};
using dev_ptr = std::unique_ptr<bd_dev, dev_closer>;

void init() {
  pl_errp e{};
  ASSERT_EQ(bd_curl_register(&e), 0) << e.msg;
}

std::string tool_path(const char* name) {
  const char* src = std::getenv("QV_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/tests/tools/" + name;
}

using qv_test::free_port;
using qv_test::port_listens;

// The URL with the driver's own waits at the suite's wait limit: a server's handshake on a
// loaded machine (TLS in a Python server, SSH with a forked sshd) can take longer than the
// driver's default connect time of 6 s, while a refusal still comes at once.
std::string patient(const std::string& url) {
  const std::string s = std::to_string(qv_test::kWaitLimit.count() / 1000);
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "connect_timeout=" + s +
         "&read_timeout=" + s;
}

// An https open through the TLS test server. The size probe caps each attempt at 300 ms,
// handshake included; a Python server on a loaded machine can take longer, and then every
// attempt ends before the server is even verified ("Unknown file size ..."). Such an open is
// tried again until the suite's wait limit; any other outcome is the answer.
bd_dev* open_https(const std::string& url, pl_errp* e) {
  const auto until = std::chrono::steady_clock::now() + qv_test::kWaitLimit;
  for (;;) {
    bd_dev* d = bd_open2s(patient(url).c_str(), kR, nullptr, e);
    if (d != nullptr || std::chrono::steady_clock::now() >= until ||
        strcmp(e->msg, "Unknown file size or zero-length file") != 0) {
      return d;
    }
  }
}

std::string image_bytes(size_t n) {
  std::mt19937 rng(5);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The test's own Range server over dir; the port once it listens.
struct range_server {
  range_server(const temp_dir& t, const std::string& mode, bool no_head = false)
      : log(t.sub("req.log")),
        port_file(t.sub("port." + mode)),
        proc(args(t, mode, no_head)) {}
  std::vector<std::string> args(const temp_dir& t, const std::string& mode, bool no_head) const {
    std::vector<std::string> a{qv_test::python3(), tool_path("range_http.py"), "--root",
                               t.sub("www"), "--log", log, "--mode", mode, "--port-file",
                               port_file};
    if (no_head) a.emplace_back("--no-head");
    return a;
  }
  int port() {
    QV_EXPECT_EVENTUALLY(qv_test::exists_nofollow(port_file));
    return std::atoi(read_file(port_file).c_str());
  }
  std::string log;
  std::string port_file;
  background proc;
};

class BdCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    init();
    // Only proxies a case names: none from the environment (the tests stay on 127.0.0.1).
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(v);
    }
    ASSERT_EQ(mkdir(t_.sub("www").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(t_.sub("www/disk.img"), img_));
  }
  temp_dir t_;
  const std::string img_ = image_bytes(3 * 1048576 + 1536);  // whole sectors, as disk images are
};

TEST_F(BdCurl, RangeReadsEqualCurlAndKeysNeverReachTheServer) {
  range_server srv(t_, "range");
  const int port = srv.port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/disk.img";
  const std::string url = base + "?x=1&password=hunter2&key=00112233&alg=&cookie=c%3D1&debug=1";
  pl_errp e{};
  log_capture cap;
  dev_ptr d(bd_open2s(url.c_str(), kR, nullptr, &e));
  ASSERT_TRUE(d) << e.msg;
  EXPECT_STREQ(bd_drv_name(d.get()), "curl");
  EXPECT_EQ(bd_size(d.get()), static_cast<int64_t>(img_.size()));
  const int64_t size = static_cast<int64_t>(img_.size());
  struct range {
    int64_t off;
    int64_t len;
  };
  for (const range r : {range{0, 1}, range{size - 1, 1}, range{1048576 + 17, 70000},
                        range{size - 1000, 1000}, range{0, 1048576}}) {
    SCOPED_TRACE(r.off);
    std::string got(static_cast<size_t>(r.len), '\0');
    ASSERT_EQ(bd_pread(d.get(), got.data(), got.size(), r.off), r.len) << bd_last_error(d.get());
    const std::string want =
        run_capture({"curl", "-s", "--noproxy", "*", "-r",
                     std::to_string(r.off) + "-" + std::to_string(r.off + r.len - 1), base});
    EXPECT_EQ(got, want);
    EXPECT_EQ(got, img_.substr(static_cast<size_t>(r.off), static_cast<size_t>(r.len)));
  }
  EXPECT_EQ(bd_pwrite(d.get(), "x", 1, 0), -1);
  d.reset();
  const std::string log = read_file(srv.log);
  EXPECT_NE(log.find("GET /disk.img?x=1 HTTP/1.1"), std::string::npos) << log;
  // The size probe is a GET of the first byte.
  EXPECT_EQ(log.find("GET /disk.img?x=1 HTTP/1.1\nRange: bytes=0-0\n"), 0u) << log;
  EXPECT_EQ(log.find("HEAD "), std::string::npos) << log;
  for (const char* secret : {"key=", "password=", "hunter2", "debug=", "read_timeout"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  }
  EXPECT_NE(log.find("Cookie: c=1"), std::string::npos) << log;  // the cookie goes as a header
  // The debug lines show the request, with the cookie's value and the password masked.
  EXPECT_TRUE(cap.has("GET /disk.img?x=1 HTTP/1.1"));
  EXPECT_TRUE(cap.has("Cookie: ***"));
  EXPECT_FALSE(cap.has("c=1"));
  EXPECT_FALSE(cap.has("hunter2"));
}

// A layer's options are the block layer's own wherever its row is: the suite's layer, made by the
// recipe alone (libblock/bd_test_layer.h), applies to what the server sends, and neither its
// option nor a write cache's goes to the server.
TEST_F(BdCurl, ALayersOptionsNeverReachTheServer) {
  bd_test::xor_layer_register();
  range_server srv(t_, "range");
  const std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) +
                          "/disk.img?x=1&test_xor=90&wcache_read=1&wcache_max_size=1M";
  pl_errp e{};
  dev_ptr d(bd_open2s(url.c_str(), kR, nullptr, &e));
  ASSERT_TRUE(d) << e.msg;
  std::string got(4096, '\0');
  ASSERT_EQ(bd_pread(d.get(), got.data(), got.size(), 4096), 4096) << bd_last_error(d.get());
  EXPECT_TRUE(got == bd_test::xored(img_.substr(4096, 4096), 90));
  d.reset();
  const std::string log = read_file(srv.log);
  EXPECT_NE(log.find("GET /disk.img?x=1 HTTP/1.1"), std::string::npos) << log;
  for (const char* key : {"test_xor", "wcache"}) {
    EXPECT_EQ(log.find(key), std::string::npos) << key << "\n" << log;
  }
}

TEST_F(BdCurl, ServerWithoutRangeNeverYieldsWrongBytes) {
  const int port = free_port();
  background srv({qv_test::python3(), "-m", "http.server", std::to_string(port), "--bind",
                  "127.0.0.1", "--directory", t_.sub("www")});
  QV_ASSERT_EVENTUALLY(port_listens(port));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/disk.img";
  pl_errp e{};
  dev_ptr d(bd_open2s(url.c_str(), kR, nullptr, &e));
  ASSERT_TRUE(d) << e.msg;
  std::string got(4096, '\0');
  EXPECT_EQ(bd_pread(d.get(), got.data(), got.size(), 1048576), -1);
  EXPECT_NE(std::string(bd_last_error(d.get())).find("did not answer the byte range"),
            std::string::npos)
      << bd_last_error(d.get());
  // The whole image from offset 0 is what a 200 answer carries.
  std::string all(img_.size(), '\0');
  ASSERT_EQ(bd_pread(d.get(), all.data(), all.size(), 0), static_cast<int64_t>(img_.size()))
      << bd_last_error(d.get());
  EXPECT_EQ(all, img_);
}

TEST_F(BdCurl, NoContentLengthFailsAfterFiveProbes) {
  range_server srv(t_, "nolength");
  const int port = srv.port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/disk.img";
  pl_errp e{};
  EXPECT_EQ(bd_open2s(url.c_str(), kR, nullptr, &e), nullptr);
  EXPECT_STREQ(e.msg, "Unknown file size or zero-length file");
  const std::string log = read_file(srv.log);
  size_t probes = 0;
  for (size_t i = log.find("Range: bytes=0-0"); i != std::string::npos;
       i = log.find("Range: bytes=0-0", i + 1)) {
    ++probes;
  }
  EXPECT_EQ(probes, 5u) << log;
  // A missing file: the server's answer, at once.
  const std::string missing = "http://127.0.0.1:" + std::to_string(port) + "/none.img";
  EXPECT_EQ(bd_open2s(missing.c_str(), kR, nullptr, &e), nullptr);
  EXPECT_NE(std::string(e.msg).find("404"), std::string::npos) << e.msg;
}

// The size probe is a GET of the first byte range, each attempt capped at 300 ms: a server that
// refuses HEAD but serves ranges opens with the image's size; one that never answers ends five
// attempts long before the transfer's own read time-out.
TEST_F(BdCurl, SizeProbeIsACappedGetOfTheFirstByte) {
  range_server srv(t_, "range", /*no_head=*/true);
  const int port = srv.port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/disk.img";
  ASSERT_NE(run_capture({"curl", "-s", "-I", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy",
                         "*", url}),
            "200");  // the server itself refuses HEAD
  pl_errp e{};
  {
    dev_ptr d(bd_open2s(url.c_str(), kR, nullptr, &e));
    ASSERT_TRUE(d) << e.msg;
    EXPECT_EQ(bd_size(d.get()), static_cast<int64_t>(img_.size()));
    std::string got(512, '\0');
    ASSERT_EQ(bd_pread(d.get(), got.data(), got.size(), bd_size(d.get()) - 512), 512)
        << bd_last_error(d.get());
    EXPECT_EQ(got, img_.substr(img_.size() - 512));
  }
  // A listener that takes connections and never answers.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 16), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen), 0);
  const std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                             "/disk.img?connect_timeout=60&read_timeout=60";
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(bd_open2s(silent.c_str(), kR, nullptr, &e), nullptr);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_STREQ(e.msg, "Unknown file size or zero-length file");
  // One uncapped attempt would have waited the whole read time-out of 60 s.
  EXPECT_LT(took, std::chrono::seconds(60));
  int attempts = 0;
  for (int c; (c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
    ++attempts;
    close(c);
  }
  EXPECT_EQ(attempts, 5);
  close(fd);
}

TEST_F(BdCurl, RedirectsAndAccess) {
  range_server srv(t_, "range");
  const int port = srv.port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // http -> http is followed; the key stays behind.
  const std::string url = base + "/redirect?to=" + base + "/disk.img&key=aa";
  pl_errp e{};
  dev_ptr d(bd_open2s(url.c_str(), kR, nullptr, &e));
  ASSERT_TRUE(d) << e.msg;
  std::string got(100, '\0');
  ASSERT_EQ(bd_pread(d.get(), got.data(), got.size(), 5000), 100) << bd_last_error(d.get());
  EXPECT_EQ(got, img_.substr(5000, 100));
  d.reset();
  EXPECT_EQ(read_file(srv.log).find("key="), std::string::npos);
  // Only read-only opens.
  EXPECT_EQ(bd_open2s((base + "/disk.img").c_str(), OS_PF_RW | OS_PF_BDEV, nullptr, &e), nullptr);
  EXPECT_STREQ(e.msg, "Only read-only operations are supported");
}

TEST_F(BdCurl, FtpRangeReads) {
  const int port = free_port();
  background srv({"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p",
                  std::to_string(port), "-d", t_.sub("www")});
  QV_ASSERT_EVENTUALLY(port_listens(port));
  const std::string url = "ftp://127.0.0.1:" + std::to_string(port) + "/disk.img";
  pl_errp e{};
  dev_ptr d(bd_open2s(url.c_str(), kR, nullptr, &e));
  ASSERT_TRUE(d) << e.msg;
  EXPECT_EQ(bd_size(d.get()), static_cast<int64_t>(img_.size()));
  std::string got(70000, '\0');
  const int64_t off = 2 * 1048576 + 3;
  ASSERT_EQ(bd_pread(d.get(), got.data(), got.size(), off), 70000) << bd_last_error(d.get());
  EXPECT_EQ(got, img_.substr(static_cast<size_t>(off), got.size()));
  char last = 0;
  ASSERT_EQ(bd_pread(d.get(), &last, 1, static_cast<int64_t>(img_.size()) - 1), 1);
  EXPECT_EQ(last, img_.back());
}

// HTTPS with a test certificate authority. Verification stays on, so the authority must be in
// the trust store libcurl reads: the case runs in a child in a private mount namespace whose
// system bundle is the test's (bound over it), so nothing outside the test changes.
std::string tls_file(const char* name) {
  const char* d = std::getenv("QV_CURL_TLS_DIR");
  return std::string(d != nullptr ? d : "") + "/" + name;
}

TEST(BdCurlTls, Child) {
  const char* https = std::getenv("QV_CURL_TLS_CHILD");
  if (https == nullptr) GTEST_SKIP() << "runs as a child of BdCurl.Https*";
  init();
  const std::string base = https;
  const std::string img = read_file(tls_file("www/disk.img"));
  pl_errp e{};
  {
    dev_ptr d(open_https(base + "/disk.img", &e));
    ASSERT_TRUE(d) << e.msg;
    std::string got(4096, '\0');
    ASSERT_EQ(bd_pread(d.get(), got.data(), got.size(), 8192), 4096) << bd_last_error(d.get());
    EXPECT_EQ(got, img.substr(8192, 4096));
  }
  // From https a redirect to http is not followed.
  const std::string plain = std::getenv("QV_CURL_PLAIN");
  EXPECT_EQ(open_https(base + "/redirect?to=" + plain + "/disk.img", &e), nullptr);
  EXPECT_NE(std::string(e.msg).find("http"), std::string::npos) << e.msg;
  // https -> https is.
  dev_ptr d(open_https(base + "/redirect?to=" + base + "/disk.img", &e));
  EXPECT_TRUE(d) << e.msg;
}

TEST_F(BdCurl, HttpsVerifiesWithTheTrustedAuthorityAndStaysSecure) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  const std::string ca = t_.sub("ca"), srv = t_.sub("srv");
  auto ssl = [&](const std::vector<std::string>& args) {
    int st = -1;
    const std::string out = run_capture(args, &st);
    ASSERT_EQ(st, 0) << out;
  };
  ssl({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
       "/CN=qv test CA", "-keyout", ca + ".key", "-out", ca + ".crt"});
  ssl({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
       srv + ".key", "-out", srv + ".csr"});
  ASSERT_TRUE(write_file(srv + ".ext", "subjectAltName=IP:127.0.0.1\n"));
  ssl({"openssl", "x509", "-req", "-in", srv + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
       "-CAcreateserial", "-days", "2", "-extfile", srv + ".ext", "-out", srv + ".crt"});
  const std::string pf = t_.sub("port.tls");
  background tls({qv_test::python3(), tool_path("range_http.py"), "--root", t_.sub("www"), "--log",
                  t_.sub("tls.log"), "--cert", srv + ".crt", "--key", srv + ".key", "--port-file",
                  pf});
  range_server plain(t_, "range");
  const int plain_port = plain.port();
  QV_ASSERT_EVENTUALLY(qv_test::exists_nofollow(pf));
  const std::string base = "https://127.0.0.1:" + read_file(pf);
  // Outside the namespace the authority is unknown: verification refuses the server.
  pl_errp e{};
  EXPECT_EQ(open_https(base + "/disk.img", &e), nullptr);
  EXPECT_NE(std::string(e.msg).find("certificate"), std::string::npos) << e.msg;
  // Inside: the bundle holds the test's authority only.
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string cmd = "mount --bind '" + ca +
                    ".crt' /etc/ssl/certs/ca-certificates.crt && exec env "
                    "QV_CURL_TLS_DIR='" +
                    t_.path() + "' QV_CURL_TLS_CHILD='" + base +
                    "' QV_CURL_PLAIN='http://127.0.0.1:" + std::to_string(plain_port) + "' ";
  if (const char* emu = std::getenv("QV_EMULATOR"); emu != nullptr && *emu != '\0') {
    cmd += std::string("'") + emu + "' -L / ";
  }
  cmd += std::string("'") + exe + "' --gtest_filter=BdCurlTls.Child";
  int st = -1;
  const std::string out = run_capture({"unshare", "-m", "sh", "-c", cmd}, &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

// SFTP against an sshd on 127.0.0.1 (in a mount namespace of its own, with its privilege
// separation folder on a private /run): the host key must be the one "known_hosts" in the
// client settings directory names, or match the SHA-256 given as "host_key_sha256"; an unknown
// or changed key is refused.
TEST_F(BdCurl, SftpChecksTheHostKey) {
  if (geteuid() != 0) GTEST_SKIP() << "sshd and its mount namespace need root";
  const std::string home = t_.sub("home");
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((home + "/.ssh").c_str(), 0700), 0);
  auto tool_ok = [&](const std::vector<std::string>& args) {
    int st = -1;
    const std::string out = run_capture(args, &st);
    EXPECT_EQ(st, 0) << out;
    return out;
  };
  tool_ok({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-m", "PEM", "-f",
           t_.sub("host_rsa")});
  tool_ok({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-m", "PEM", "-f",
           t_.sub("other_rsa")});
  tool_ok({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-m", "PEM", "-f",
           home + "/.ssh/id_rsa"});
  ASSERT_TRUE(write_file(t_.sub("authorized_keys"), read_file(home + "/.ssh/id_rsa.pub")));
  // The client settings directory: known_hosts lies beside its file.
  ASSERT_TRUE(write_file(t_.sub("qv_client.ini"), "[conf]\n"));
  const int port = free_port();
  ASSERT_TRUE(write_file(t_.sub("sshd_config"),
                         "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " +
                             t_.sub("host_rsa") + "\nPidFile none\nAuthorizedKeysFile " +
                             t_.sub("authorized_keys") +
                             "\nStrictModes no\nPasswordAuthentication no\n"
                             "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                             "UsePAM no\nSubsystem sftp internal-sftp\n"
                             // libssh2 1.10 signs and checks RSA keys with SHA-1 only.
                             "HostKeyAlgorithms +ssh-rsa\nPubkeyAcceptedAlgorithms +ssh-rsa\n"));
  background sshd({"unshare", "-m", "sh", "-c",
                   "mount -t tmpfs none /run && mkdir -p /run/sshd && exec /usr/sbin/sshd -D -e "
                   "-f '" +
                       t_.sub("sshd_config") + "'"});
  QV_ASSERT_EVENTUALLY(port_listens(port));
  auto line_of = [&](const std::string& pub) {
    const std::string k = read_file(pub);
    const size_t sp = k.find(' ', k.find(' ') + 1);
    return "[127.0.0.1]:" + std::to_string(port) + " " + k.substr(0, sp) + "\n";
  };
  const std::string url = "sftp://root@127.0.0.1:" + std::to_string(port) + t_.sub("www/disk.img");
  struct key_case {
    const char* what;
    std::string known_hosts;
    std::string pin;
    bool opens;
  };
  auto fingerprint = [&](const std::string& pub) {
    std::string fp = tool_ok({"ssh-keygen", "-l", "-E", "sha256", "-f", pub});
    fp = fp.substr(fp.find("SHA256:") + 7);
    return fp.substr(0, fp.find(' '));
  };
  const std::vector<key_case> cases = {
      {"known", line_of(t_.sub("host_rsa.pub")), "", true},
      {"changed", line_of(t_.sub("other_rsa.pub")), "", false},
      {"unknown", "", "", false},
      {"pinned", "", fingerprint(t_.sub("host_rsa.pub")), true},
      {"wrong pin", line_of(t_.sub("host_rsa.pub")), fingerprint(t_.sub("other_rsa.pub")), false},
  };
  // libssh2 copies overlapping memory while it orders its host-key methods; the sanitizer's
  // report of that is not ours, so each case runs in a child with it suppressed.
  ASSERT_TRUE(write_file(t_.sub("asan.supp"), "interceptor_via_lib:libssh2.so\n"));
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_opts =
      std::string(asan != nullptr ? asan : "") + ":suppressions=" + t_.sub("asan.supp");
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  for (const key_case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file(t_.sub("known_hosts"), c.known_hosts));
    const std::string u = c.pin.empty() ? url : url + "?host_key_sha256=" + c.pin;
    std::vector<std::string> args = {"env",
                                     "HOME=" + home,
                                     "QV_ENV_CONF_DIR=" + t_.path(),
                                     "ASAN_OPTIONS=" + asan_opts,
                                     "QV_SFTP_URL=" + u,
                                     std::string("QV_SFTP_OPENS=") + (c.opens ? "1" : "0"),
                                     "QV_SFTP_IMG=" + t_.sub("www/disk.img")};
    if (const char* emu = std::getenv("QV_EMULATOR"); emu != nullptr && *emu != '\0') {
      args.insert(args.end(), {emu, "-L", "/"});
    }
    args.insert(args.end(), {exe, "--gtest_filter=BdCurlSftp.Child"});
    int st = -1;
    const std::string out = run_capture(args, &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
  }
  // known_hosts is never written for an unknown key.
  EXPECT_EQ(read_file(t_.sub("known_hosts")), line_of(t_.sub("host_rsa.pub")));
}

// One SFTP open of the case its parent set up: QV_SFTP_OPENS says whether it must open.
TEST(BdCurlSftp, Child) {
  const char* url = std::getenv("QV_SFTP_URL");
  if (url == nullptr) GTEST_SKIP() << "runs as a child of BdCurl.Sftp*";
  init();
  const bool opens = std::string(std::getenv("QV_SFTP_OPENS")) == "1";
  pl_errp e{};
  dev_ptr d(bd_open2s(patient(url).c_str(), kR, nullptr, &e));
  ASSERT_EQ(static_cast<bool>(d), opens) << e.msg;
  if (!d) return;
  const std::string img = read_file(std::getenv("QV_SFTP_IMG"));
  EXPECT_EQ(bd_size(d.get()), static_cast<int64_t>(img.size()));
  std::string got(4096, '\0');
  ASSERT_EQ(bd_pread(d.get(), got.data(), got.size(), 65536), 4096) << bd_last_error(d.get());
  EXPECT_EQ(got, img.substr(65536, 4096));
}

// The proxy of the URL's "proxy_url" (base64): through a SOCKS5 proxy on 127.0.0.1 the read
// works; with the proxy's port closed the open fails, so the transfer went through it.
TEST_F(BdCurl, ProxyFromTheUrl) {
  range_server srv(t_, "range");
  const std::string target = "http://127.0.0.1:" + std::to_string(srv.port()) + "/disk.img";
  const int port = free_port();
  auto url_via = [&](int p) {
    std::string u = target;
    u.resize(8192);
    const std::string proxy = "socks5://127.0.0.1:" + std::to_string(p);
    EXPECT_EQ(url_set_query_base64(u.data(), "proxy_url", proxy.c_str()), 0);
    u.resize(std::strlen(u.c_str()));
    return u;
  };
  pl_errp e{};
  EXPECT_EQ(bd_open2s(url_via(port).c_str(), kR, nullptr, &e), nullptr);
  background socks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
  QV_ASSERT_EVENTUALLY(port_listens(port));
  dev_ptr d(bd_open2s(url_via(port).c_str(), kR, nullptr, &e));
  ASSERT_TRUE(d) << e.msg;
  std::string got(512, '\0');
  ASSERT_EQ(bd_pread(d.get(), got.data(), got.size(), 4096), 512) << bd_last_error(d.get());
  EXPECT_EQ(got, img_.substr(4096, 512));
  EXPECT_EQ(read_file(srv.log).find("proxy_url"), std::string::npos);
}

// Hostile "proxy_url" values: the decoded text is bounded and ends at its terminator or at the
// end of the decoded bytes, never past them; a value that is not base64 or decodes too long
// fails the open with a text saying so (a proxy asked for is never dropped). Each open runs in
// a child, so a read past a buffer is that case's failure.
TEST_F(BdCurl, ProxyUrlIsDecodedBoundedAndTerminated) {
  QV_SKIP_FORK_THEN_THREAD_UNDER_EMULATOR();
  range_server srv(t_, "range");
  const std::string target = "http://127.0.0.1:" + std::to_string(srv.port()) + "/disk.img";
  auto b64 = [](const std::string& bytes) {
    std::string out(bytes.size() * 2 + 8, '\0');
    const int n = str_base64_encode(bytes.data(), bytes.size(), out.data(), out.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  };
  const struct {
    const char* what;
    std::string value;
    std::string err;  // "" for any refusal that names no decoding fault
  } rows[] = {
      {"3072 bytes without a terminator", b64(std::string(3072, 'A')), ""},
      {"a terminator inside", b64(std::string("http://127.0.0.1:1\0trailing", 27)), ""},
      {"not base64", "%21%21%21%21", "url param proxy_url is not base64"},
      {"decodes past the bound", b64(std::string(5000, 'B')), "url param proxy_url is too long"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string url = target + "?proxy_url=" + r.value + "&connect_timeout=2";
    const qv_test::child_result c = qv_test::run_child([&](int) {
      pl_errp e{};
      bd_dev* d = bd_open2s(url.c_str(), kR, nullptr, &e);
      std::printf("result=%s\n", d != nullptr ? "opened" : e.msg);
      std::fflush(stdout);
      if (d != nullptr) (void)bd_close(d);
    });
    EXPECT_EQ(c.signo, 0) << c.output;
    EXPECT_EQ(c.exit_code, 0) << c.output;
    const size_t at = c.output.find("result=");
    ASSERT_NE(at, std::string::npos) << c.output;
    const std::string got = c.output.substr(at + 7, c.output.find('\n', at) - at - 7);
    EXPECT_NE(got, "opened");
    if (!r.err.empty()) {
      EXPECT_EQ(got, r.err);
    }
  }
  EXPECT_EQ(read_file(srv.log).find("GET"), std::string::npos) << read_file(srv.log);
}

}  // namespace
