// The client's control calls against a real qvsd over "qvp" and "qvps": path and handle calls
// checked on the file system, link targets with a backslash and a tab that come back exactly,
// hashing checked against sha256sum, byte counting, pattern writes checked byte by byte, the
// refusals that never leave the client, and the levels at which traced sub-commands log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "daemon/qvsd_client_fixture.h"
#include "libpal/os/os_flags.h"
#include "libpal/tframe/file_hash.h"
#include "libqvsd_cli/sd_client.h"
#include "libssl/libssl.h"

namespace {

using qv_test::read_file;
using qv_test::run_capture;
using qv_test::write_file;

class ClientCtl : public qv_test::ClientServiceDaemon {
 protected:
  qvsd_cli_ctx* connect(bool tls) {
    qvsd_cli_ctx* c = qvsd_cli_connect_url(client_url(tls).c_str(), &err_);
    EXPECT_NE(c, nullptr) << err_.msg;
    return c;
  }
};

std::string hex(const uint8_t* p, int n) {
  std::string s;
  char b[3];
  for (int i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

TEST_F(ClientCtl, PathAndHandleCallsActOnTheServer) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "qvps" : "qvp");
    qvsd_cli_ctx* c = connect(tls);
    ASSERT_NE(c, nullptr);
    const std::string base = srv_->sub(tls ? "t" : "p");
    ASSERT_EQ(qvsd_cli_mkdir2(c, base.c_str(), 0750), 0) << err_.msg;
    struct stat st{};
    ASSERT_EQ(stat(base.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    ASSERT_EQ(qvsd_cli_mkdirs(c, (base + "/a/b/c").c_str()), 0) << err_.msg;
    EXPECT_EQ(access((base + "/a/b/c").c_str(), F_OK), 0);
    ASSERT_TRUE(write_file(base + "/f", "hello"));
    ASSERT_EQ(qvsd_cli_rename(c, (base + "/f").c_str(), (base + "/g").c_str(), 0), 0) << err_.msg;
    EXPECT_EQ(read_file(base + "/g"), "hello");
    ASSERT_EQ(qvsd_cli_chmod(c, (base + "/g").c_str(), 0604), 0) << err_.msg;
    ASSERT_EQ(stat((base + "/g").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    ASSERT_EQ(qvsd_cli_truncate(c, (base + "/g").c_str(), 3), 0) << err_.msg;
    EXPECT_EQ(read_file(base + "/g"), "hel");
    // link(first, second): second is the new name.
    ASSERT_EQ(qvsd_cli_link(c, (base + "/g").c_str(), (base + "/h").c_str()), 0) << err_.msg;
    EXPECT_EQ(read_file(base + "/h"), "hel");
    ASSERT_EQ(qvsd_cli_symlink(c, "g", (base + "/s").c_str()), 0) << err_.msg;
    char out[256];
    EXPECT_EQ(qvsd_cli_readlink(c, (base + "/s").c_str(), out, sizeof out), 1) << err_.msg;
    EXPECT_STREQ(out, "g");
    // A link target with a backslash and a tab travels escaped and comes back exactly.
    os_file_attr attr{};
    char target[] = "x\\y\tz";
    attr.link_target = target;
    attr.type = OS_ST_LINK;
    attr.mode = 0777;
    ASSERT_EQ(qvsd_cli_create_file_stat(c, (base + "/odd").c_str(), &attr), 0) << err_.msg;
    char back[256] = "";
    ASSERT_GT(readlink((base + "/odd").c_str(), back, sizeof back - 1), 0);
    EXPECT_STREQ(back, target);
    EXPECT_EQ(qvsd_cli_readlink(c, (base + "/odd").c_str(), out, sizeof out), 5);
    EXPECT_STREQ(out, target);
    // A name with a tab is refused before it is sent.
    EXPECT_EQ(qvsd_cli_rename(c, (base + "/g\tx").c_str(), (base + "/y").c_str(), 0), -1);
    EXPECT_EQ(err_.code, -2);
    // Queries.
    uint64_t v[11] = {};
    ASSERT_EQ(qvsd_cli_statvfs(c, base.c_str(), v), 0) << err_.msg;
    EXPECT_GT(v[0], 0u);
    EXPECT_GT(v[2], 0u);
    uint32_t crc = 0;
    ASSERT_EQ(qvsd_cli_get_crc32(c, (base + "/g").c_str(), &crc), 0) << err_.msg;
    const std::string py =
        run_capture({qv_test::python3(), "-c", "import zlib;print('%x'%zlib.crc32(b'hel'))"});
    char mine[16];
    snprintf(mine, sizeof mine, "%x\n", crc);
    EXPECT_EQ(py, mine);
    char name[64];
    ASSERT_GT(qvsd_cli_var_get(c, "uid", "root", name, sizeof name), 0) << err_.msg;
    EXPECT_STREQ(name, "0");
    int ro = -1;
    EXPECT_EQ(qvsd_cli_is_readonly(c, &ro), 0) << err_.msg;
    EXPECT_EQ(ro, 0);
    // The entry of one path, directory arithmetic, the connection's mask.
    os_dirent ent{};
    ASSERT_EQ(qvsd_cli_file_ldirent(c, (base + "/g").c_str(), 0, &ent), 0) << err_.msg;
    EXPECT_EQ(ent.st.size, 3u);
    char want[4096];
    ASSERT_NE(realpath((base + "/a/b").c_str(), want), nullptr);
    char cwd[4096];
    snprintf(cwd, sizeof cwd, "%s/a", base.c_str());
    ASSERT_EQ(qvsd_cli_cdir(c, cwd, sizeof cwd, "b"), 0) << err_.msg;
    char have[4096];
    ASSERT_NE(realpath(cwd, have), nullptr) << cwd;
    EXPECT_STREQ(have, want);
    char real[4096];
    ASSERT_GE(qvsd_cli_realpath(c, (base + "/a").c_str(), "b/c/..", real, sizeof real), 0)
        << err_.msg;
    ASSERT_NE(realpath(real, have), nullptr) << real;
    EXPECT_STREQ(have, want);
    uint32_t old = 0;
    ASSERT_EQ(qvsd_cli_umask(c, 027, &old), 0) << err_.msg;
    ASSERT_EQ(qvsd_cli_umask(c, old, &old), 0) << err_.msg;
    EXPECT_EQ(old, 027u);
    // Directory positioning: after a seek to entry 1 the listing goes on from the second entry.
    qvsd_cli_dir_ctx* dir = qvsd_cli_opendir(c, (base + "/a").c_str());
    ASSERT_NE(dir, nullptr) << err_.msg;
    std::vector<std::string> names;
    while (os_dirent* e = qvsd_cli_readdir(dir)) names.push_back(e->name);
    ASSERT_GE(names.size(), 2u);
    ASSERT_EQ(qvsd_cli_seekdir(dir, 1), 0) << err_.msg;
    os_dirent* second = qvsd_cli_readdir(dir);
    ASSERT_NE(second, nullptr) << err_.msg;
    EXPECT_EQ(std::string(second->name), names[1]);
    EXPECT_EQ(qvsd_cli_closedir(dir), 0);
    // Handle calls.
    qvsd_cli_file* f = qvsd_cli_open(c, (base + "/g").c_str(), OS_PF_RW);
    ASSERT_NE(f, nullptr) << err_.msg;
    ASSERT_EQ(qvsd_cli_fchmod(f, 0640), 0) << err_.msg;
    ASSERT_EQ(stat((base + "/g").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(qvsd_cli_close_del(f, 1), 0) << err_.msg;
    ASSERT_EQ(qvsd_cli_close(f), 0) << err_.msg;
    EXPECT_NE(access((base + "/g").c_str(), F_OK), 0);
    // Removal.
    ASSERT_EQ(qvsd_cli_remove(c, (base + "/h").c_str()), 0) << err_.msg;
    ASSERT_EQ(qvsd_cli_rmdir(c, (base + "/a/b/c").c_str()), 0) << err_.msg;
    EXPECT_NE(access((base + "/a/b/c").c_str(), F_OK), 0);
    EXPECT_EQ(qvsd_cli_remove(c, (base + "/missing").c_str()), -1);
    EXPECT_NE(err_.code, 0);
    // Configuration changes go only over TLS; the server answers the same.
    EXPECT_EQ(qvsd_cli_conf_set(c, "readonly=0"), tls ? 0 : -1) << err_.msg;
    EXPECT_EQ(qvsd_cli_exit(c), 0);
  }
}

TEST_F(ClientCtl, HashingCountingAndPatternWrites) {
  const std::string path = srv_->sub("data.bin");
  std::string data(3 * 1024 * 1024 + 777, 0);
  std::mt19937 rng(5);
  for (char& ch : data) ch = static_cast<char>(rng() % 7);
  ASSERT_TRUE(write_file(path, data));
  const std::string want = run_capture({"sha256sum", path}).substr(0, 64);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "qvps" : "qvp");
    qvsd_cli_ctx* c = connect(tls);
    ASSERT_NE(c, nullptr);
    qvsd_cli_file* f = qvsd_cli_open(c, path.c_str(), OS_PF_RW);
    ASSERT_NE(f, nullptr) << err_.msg;
    uint64_t mask = 0;
    ASSERT_EQ(qvsd_cli_hash_support_flags(f, &mask), 0) << err_.msg;
    EXPECT_NE(mask & FILE_HASH_SHA256, 0u);
    ASSERT_EQ(qvsd_cli_hash_init(f, FILE_HASH_SHA256 | FILE_HASH_MD5, 4096, 0, nullptr), 0)
        << err_.msg;
    char state[4096];
    for (int64_t off = 0; off < static_cast<int64_t>(data.size()); off += 1 << 20) {
      const auto n = static_cast<uint32_t>(std::min<int64_t>(1 << 20, data.size() - off));
      ASSERT_GE(qvsd_cli_hash_cal(f, off, n, state, sizeof state), 0) << err_.msg;
    }
    uint8_t dig[64];
    ASSERT_GE(qvsd_cli_hash_get(f, FILE_HASH_SHA256, dig, sizeof dig), 32) << err_.msg;
    EXPECT_EQ(hex(dig, 32), want);
    // Byte counting over the whole file: a non-empty counters text.
    ASSERT_EQ(qvsd_cli_bcount_init(f, 0, 4096, 0, nullptr), 0) << err_.msg;
    char counts[8192];
    ASSERT_GT(qvsd_cli_bcount_cal(f, 0, static_cast<uint32_t>(data.size()), counts, sizeof counts),
              1)
        << err_.msg;
    // Pattern write: 100000 bytes of 0x41 at 5000, the rest untouched.
    ASSERT_EQ(qvsd_cli_pwritex_init(f, 0x41, 65536), 0) << err_.msg;
    ASSERT_EQ(qvsd_cli_pwritex(f, 0x41, 100000, 5000), 100000) << err_.msg;
    const std::string now = read_file(path);
    ASSERT_EQ(now.size(), data.size());
    EXPECT_EQ(now.substr(0, 5000), data.substr(0, 5000));
    EXPECT_EQ(now.substr(5000, 100000), std::string(100000, 'A'));
    EXPECT_EQ(now.substr(105000), data.substr(105000));
    ASSERT_TRUE(write_file(path, data));
    EXPECT_EQ(qvsd_cli_exit(c), 0);
  }
}

// Sub-commands whose success is logged at the verbose level without file-access tracing and at
// the debug level with it (a failure at the error level either way): the compressor choice every
// connect makes (ioctl 10001), the file-creation mask (ioctl2 10009) and the pattern write's
// set-up (ioctl2 10109). A daemon that logs down to the debug level shows their success lines
// only while tracing is on.
class TracedLevels : public qv_test::ClientServiceDaemon {
 protected:
  void SetUp() override {}
  void TearDown() override {}
};

TEST_F(TracedLevels, SuccessLinesAreVerboseUntracedAndDebugTraced) {
  struct row {
    const char* name;
    const char* func;
  } const rows[] = {{"compressor choice", "srv_pack"},
                    {"file-creation mask", "srv_umask"},
                    {"pattern write set-up", "srv_pwritex_init"}};
  for (const bool traced : {false, true}) {
    SCOPED_TRACE(traced ? "traced" : "untraced");
    const int port = qv_test::free_port();
    qv_test::instance srv(crt(), key(), port, 0, {},
                          std::string("write_enable=1\n") +
                              (traced ? "trace_file_access_enable=1\n" : ""),
                          "dbg");
    ASSERT_TRUE(srv.wait_ready()) << srv.output();
    qvsd_cli_ctx* c = qvsd_cli_connect_url(client_url(false, port).c_str(), &err_);
    ASSERT_NE(c, nullptr) << err_.msg;
    const std::string path = srv.sub("f");
    ASSERT_TRUE(write_file(path, std::string(8192, 'x')));
    qvsd_cli_file* f = qvsd_cli_open(c, path.c_str(), OS_PF_RW);
    ASSERT_NE(f, nullptr) << err_.msg;
    uint32_t old = 0;
    EXPECT_EQ(qvsd_cli_umask(c, 022, &old), 0) << err_.msg;
    EXPECT_EQ(qvsd_cli_pwritex_init(f, 0x41, 4096), 0) << err_.msg;
    // A set-up with no buffer fails and logs at the error level: once its line is in the log, so
    // is every line before it.
    EXPECT_NE(qvsd_cli_pwritex_init(f, 0x41, 0), 0);
    QV_ASSERT_EVENTUALLY(read_file(srv.log()).find("ret=-1") != std::string::npos);
    const std::string log = read_file(srv.log());
    for (const row& r : rows) {
      SCOPED_TRACE(r.name);
      bool success_line = false;
      size_t at = 0;
      while ((at = log.find(r.func, at)) != std::string::npos) {
        const size_t end = log.find('\n', at);
        success_line = success_line || log.substr(at, end - at).find("ret=-1") == std::string::npos;
        at = end;
      }
      EXPECT_EQ(traced, success_line) << log;
    }
    EXPECT_EQ(qvsd_cli_exit(c), 0);
    qv_test::stop_checked(&srv);
  }
}

}  // namespace
