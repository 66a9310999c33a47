// The client library against a real qvsd instance on loopback, over "qvp" and "qvps": connect
// and log in, the server's facts, reads and writes in pieces, packed transfers with lz4, stat of
// a handle, and a connection cut by a relay in the middle of a read loop. Every instance gets a
// temporary qvsd.ini with free loopback ports, dies with the test program and is stopped with
// SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "daemon/qvsd_relay.h"
#include "daemon/qvsd_client_fixture.h"
#include "libpal/os/os_flags.h"
#include "libqvsd_cli/internal/sd_cli_comm.h"
#include "libqvsd_cli/sd_client.h"
#include "libssl/libssl.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/time_bound.h"

namespace {

using qv_test::read_file;
using qv_test::temp_dir;

using qv_test::kPasswd;
using qv_test::kUser;

class ClientDaemon : public qv_test::ClientServiceDaemon,
                     public ::testing::WithParamInterface<bool> {
 protected:
  std::string url(int port, const std::string& query = "") const {
    return client_url(GetParam(), port, query);
  }
  int port() const { return GetParam() ? qvps_ : qvp_; }

  temp_dir dir_;
};

// Connect, the challenge login, the server's facts and version gates, the stored-password login
// on the same connection, and a log that never shows the password or a key.
TEST_P(ClientDaemon, ConnectLogsInAndLearnsTheServer) {
  std::string lines;
  qvsd_cli_ctx* c = nullptr;
  {
    log_capture cap;
    c = qvsd_cli_connect_url(url(port(), "?key=0badc0de55&read_timeout=20").c_str(), &err_);
    lines = log_capture::all();
  }
  ASSERT_NE(c, nullptr) << err_.msg;
  EXPECT_EQ(lines.find(kPasswd), std::string::npos);
  EXPECT_EQ(lines.find("0badc0de55"), std::string::npos);
  EXPECT_EQ(c->proto, 2);
  EXPECT_STREQ(c->version, "1.8.13.0");
  EXPECT_EQ(c->from_1_5_3 + c->from_1_6_4 + c->from_1_8_2 + c->from_1_8_5, 4);
  EXPECT_EQ(c->windows, 0);
  EXPECT_EQ(c->read_timeout_ms, 20000);
  EXPECT_GT(c->block_size, 0u);
  EXPECT_EQ(qvsd_cli_log_path_supported(c), 1);
  ASSERT_NE(qvsd_cli_log_path(c), nullptr);
  EXPECT_NE(std::string(qvsd_cli_log_path(c)).find("qvsd.log"), std::string::npos);
  // The stored-password login speaks the same server: right and wrong password.
  EXPECT_EQ(cli_init1(c, kUser, kPasswd), CLI_OK);
  EXPECT_EQ(cli_init1(c, kUser, "wrong"), CLI_SRV_ERROR);
  EXPECT_NE(c->srv_errno, 0);
  EXPECT_EQ(qvsd_cli_exit(c), 0);
  // A wrong password fails the connect with the server's status.
  EXPECT_EQ(qvsd_cli_connect_url(
                (std::string(GetParam() ? "qvps" : "qvp") + "://root:bad@127.0.0.1:" +
                 std::to_string(port()) + "/")
                    .c_str(),
                &err_),
            nullptr);
  EXPECT_NE(err_.code, 0);
}

// Reads and writes in pieces against a std::vector shadow, packed writes and reads with lz4,
// stat of the handle, truncate and close.
TEST_P(ClientDaemon, FileLoopsAndPackedTransfers) {
  qvsd_cli_ctx* c = qvsd_cli_connect_url(url(port(), "?pack=lz4").c_str(), &err_);
  ASSERT_NE(c, nullptr) << err_.msg;
  c->block_size = 8192;  // many pieces per call
  const std::string path = dir_.sub("data.bin");
  qvsd_cli_file* f = qvsd_cli_open(c, path.c_str(), OS_PF_RW | OS_PF_CREAT);
  ASSERT_NE(f, nullptr) << err_.msg;
  EXPECT_EQ(qvsd_cli_get_pack_type(f), ZCOMP_ID_LZ4);
  std::mt19937 rng(11);
  std::vector<uint8_t> shadow(100000);
  for (size_t i = 0; i < shadow.size(); i++)
    shadow[i] = static_cast<uint8_t>(i % 3 == 0 ? rng() : i / 1000);
  ASSERT_EQ(qvsd_cli_pwrite(f, shadow.data(), static_cast<int64_t>(shadow.size()), 0),
            static_cast<int64_t>(shadow.size()))
      << err_.msg;
  std::vector<uint8_t> back(shadow.size() + 16, 0xee);
  ASSERT_EQ(qvsd_cli_pread(f, back.data(), static_cast<int64_t>(shadow.size()), 0),
            static_cast<int64_t>(shadow.size()))
      << err_.msg;
  EXPECT_EQ(memcmp(back.data(), shadow.data(), shadow.size()), 0);
  EXPECT_EQ(back[shadow.size()], 0xee);
  EXPECT_EQ(f->pos, static_cast<int64_t>(shadow.size()));
  // Past the end: fewer bytes, and the rest of the buffer untouched.
  std::fill(back.begin(), back.end(), 0xee);
  EXPECT_EQ(qvsd_cli_pread(f, back.data(), 50000, 90000), 10000) << err_.msg;
  EXPECT_EQ(back[10000], 0xee);

  // Packed write: data packed here with the connection's codec.
  const std::string plain(5000, 'q');
  std::string packed(static_cast<size_t>(zcomp_bound(plain.size())), 0);
  const int plen = sdcomp_pack(&c->zc, plain.data(), plain.size(), packed.data(), packed.size());
  ASSERT_GT(plen, 0);
  EXPECT_EQ(qvsd_cli_pwritez(f, packed.data(), 5000, plen, 200000), 5000) << err_.msg;
  // Packed read of the same range, unpacked here.
  std::vector<char> zbuf(2 * 5000);
  int zlen = -1;
  EXPECT_EQ(qvsd_cli_preadz(f, zbuf.data(), 5000, &zlen, 200000), 5000) << err_.msg;
  ASSERT_GT(zlen, 0);
  std::string un(5000, 0);
  EXPECT_EQ(sdcomp_unpack(&c->zc, zbuf.data(), static_cast<size_t>(zlen), un.data(), un.size()),
            5000);
  EXPECT_EQ(un, plain);

  os_stat_info st{};
  ASSERT_EQ(qvsd_cli_fstat(f, &st), 0) << err_.msg;
  EXPECT_EQ(st.size, 205000u);
  EXPECT_EQ(st.type, 2u);
  ASSERT_EQ(qvsd_cli_ftruncate(f, 10), 0) << err_.msg;
  EXPECT_EQ(qvsd_cli_seek(f, 0, 2), 10);
  EXPECT_EQ(qvsd_cli_fsync(f), 0) << err_.msg;
  EXPECT_EQ(qvsd_cli_close(f), 0) << err_.msg;
  EXPECT_EQ(read_file(path).size(), 10u);
  EXPECT_EQ(qvsd_cli_exit(c), 0);
}

// A relay cuts the connection in the middle of a read loop: the call fails within the read
// time-out without writing past the caller's buffer, and the next call fails at once instead of
// reading what was left on the way.
TEST_P(ClientDaemon, ConnectionCutInTheMiddleOfAReadLoop) {
  const std::string path = dir_.sub("big.bin");
  std::string content(1 << 20, 0);
  std::mt19937 rng(5);
  for (char& ch : content) ch = static_cast<char>(rng());
  ASSERT_TRUE(qv_test::write_file(path, content));
  qv_test::cutting_relay relay(port());
  qvsd_cli_ctx* c = qvsd_cli_connect_url(url(relay.port, "?read_timeout=3").c_str(), &err_);
  ASSERT_NE(c, nullptr) << err_.msg;
  c->block_size = 4096;
  qvsd_cli_file* f = qvsd_cli_open(c, path.c_str(), OS_PF_RO);
  ASSERT_NE(f, nullptr) << err_.msg;
  // One answered request: the measure for a call that fails at once.
  os_stat_info st{};
  qv_test::stopwatch w;
  ASSERT_EQ(qvsd_cli_fstat(f, &st), 0) << err_.msg;
  const double fstat_ms = w.ms();
  relay.cut_after(100000);
  std::vector<char> buf(content.size() + 64, '\x5a');
  w.restart();
  EXPECT_EQ(qvsd_cli_pread(f, buf.data(), static_cast<int64_t>(content.size()), 0), -1);
  const double pread_ms = w.ms();
  EXPECT_NE(err_.code, 0);
  EXPECT_TRUE(relay.cut());
  for (size_t i = content.size(); i < buf.size(); i++) ASSERT_EQ(buf[i], '\x5a');
  w.restart();
  EXPECT_EQ(qvsd_cli_fstat(f, &st), -1);
  QV_EXPECT_TIME_WITHIN(w.ms(), fstat_ms);
  QV_EXPECT_TIME_WITHIN(pread_ms, qv_test::measured_sleep_ms(3000));
  EXPECT_EQ(qvsd_cli_close(f), 0);  // nothing to send on a closed connection
  EXPECT_EQ(qvsd_cli_exit(c), 0);
}

// The attribute, directory and handle calls of the client library against the daemon, compared
// with what the test sees on disk: stat and lstat of a link to a directory, statfs, a listing of
// long-form lines with a long link target, open2 with finfo, seek, futime and a record lock, and
// path sub-commands through the generic ioctl call.
TEST_P(ClientDaemon, AttributeDirectoryAndHandleCalls) {
  const std::string d = dir_.sub("t");
  ASSERT_EQ(0, mkdir(d.c_str(), 0755));
  ASSERT_EQ(0, mkdir((d + "/sub").c_str(), 0755));
  ASSERT_EQ(0, symlink("sub", (d + "/lsub").c_str()));
  const std::string target(3000, 'x');
  ASSERT_EQ(0, symlink(target.c_str(), (d + "/long").c_str()));
  qvsd_cli_ctx* c = qvsd_cli_connect_url(url(port(), "?pack=lz4").c_str(), &err_);
  ASSERT_NE(c, nullptr) << err_.msg;
  os_stat_info st{};
  ASSERT_EQ(0, qvsd_cli_stat(c, (d + "/lsub").c_str(), &st)) << err_.msg;
  struct stat want {};
  ASSERT_EQ(0, stat((d + "/sub").c_str(), &want));
  EXPECT_EQ(st.type, 1u);
  EXPECT_EQ(st.ino, want.st_ino);
  ASSERT_EQ(0, qvsd_cli_lstat(c, (d + "/lsub").c_str(), &st)) << err_.msg;
  EXPECT_EQ(st.type, 0x102u);
  EXPECT_EQ(st.size, 3u);
  EXPECT_EQ(-1, qvsd_cli_stat(c, (d + "/none").c_str(), &st));
  EXPECT_EQ(-102, err_.code);
  os_statfs_info fs{};
  ASSERT_EQ(0, qvsd_cli_statfs(c, d.c_str(), &fs)) << err_.msg;
  EXPECT_GT(fs.total_bytes, 0u);

  qvsd_cli_dir_ctx* dir = qvsd_cli_opendir2(c, d.c_str(), nullptr, 0);
  ASSERT_NE(dir, nullptr) << err_.msg;
  std::vector<std::string> names;
  bool long_seen = false;
  while (os_dirent* e = qvsd_cli_readdir(dir)) {
    names.push_back(e->name);
    if (names.back() == "long") long_seen = e->link == target && (e->st.type & 0x100) != 0;
    if (names.back() == "lsub") {
      EXPECT_EQ(e->st.type & 0x1ff, 0x101u);
    }
  }
  EXPECT_EQ(err_.code, 0) << err_.msg;
  EXPECT_EQ(0, qvsd_cli_closedir(dir));
  EXPECT_EQ(names.size(), 5u);  // ".", "..", sub, lsub, long
  EXPECT_TRUE(long_seen);

  qvsd_cli_file* f = qvsd_cli_open2(c, (d + "/f").c_str(), OS_O_RDWR | OS_O_CREAT, 0600);
  ASSERT_NE(f, nullptr) << err_.msg;
  ASSERT_EQ(qvsd_cli_pwrite(f, "0123456789", 10, 0), 10);
  EXPECT_EQ(qvsd_cli_seek(f, -3, 2), 7);
  os_file_info info{};
  ASSERT_EQ(0, qvsd_cli_finfo(f, &info)) << err_.msg;
  EXPECT_EQ(info.type, 2u);
  EXPECT_EQ(info.size, 10);
  const os_file_times_arg times = {{1500000000, 7}, {1500000001, 8}, {0, 0}};
  ASSERT_EQ(0, qvsd_cli_futime(f, &times)) << err_.msg;
  ASSERT_EQ(0, stat((d + "/f").c_str(), &want));
  EXPECT_EQ(want.st_mtim.tv_sec, 1500000001);
  EXPECT_EQ(want.st_mtim.tv_nsec, 8);
  EXPECT_EQ(0, qvsd_cli_flock(f, OS_FILE_LOCK_EXCLUSIVE | OS_FILE_LOCK_NOWAIT, 0, 0)) << err_.msg;
  EXPECT_EQ(0, qvsd_cli_flock(f, OS_FILE_UNLOCK, 0, 0)) << err_.msg;
  EXPECT_EQ(0, qvsd_cli_close(f));

  std::string text = d + "/made/deep";
  EXPECT_EQ(0, qvsd_cli_ioctl(c, 10042, text.data(), -1)) << err_.msg;
  EXPECT_EQ(0, stat(text.c_str(), &want));
  std::string rename = d + "/f" + '\t' + d + "/g" + '\t' + "0";
  EXPECT_EQ(0, qvsd_cli_ioctl(c, 10016, rename.data(), -1)) << err_.msg;
  EXPECT_EQ(0, stat((d + "/g").c_str(), &want));
  EXPECT_EQ(0, qvsd_cli_exit(c));
}

INSTANTIATE_TEST_SUITE_P(QvpAndQvps, ClientDaemon, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "qvps" : "qvp";
                         });

}  // namespace
