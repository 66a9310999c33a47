// The connection jobs through the client library against a real qvsd, over qvp and qvps: a
// delta transfer checked with rdiff, linked connections, the shell switch and file-list jobs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "daemon/qvsd_client_fixture.h"
#include "libnet/net_handle.h"
#include "libpal/string/str_conv_esc.h"
#include "libqvsd_cli/sd_client.h"
#include "libssl/libssl.h"
#include "support/time_bound.h"
#include "support/wait_until.h"

namespace {

using qv_test::read_file;
using qv_test::run_capture;
using qv_test::write_file;

constexpr int kBs = 65536;

// Each test runs over "qvp" and over "qvps".
class ClientJobs : public qv_test::ClientServiceDaemon,
                   public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ServiceDaemon::SetUp();
    c_ = qvsd_cli_connect_url(url().c_str(), &err_);
    ASSERT_NE(c_, nullptr) << err_.msg;
  }
  void TearDown() override {
    if (c_ != nullptr) {
      EXPECT_EQ(qvsd_cli_exit(c_), 0);
    }
    ServiceDaemon::TearDown();
  }
  std::string url() const { return client_url(GetParam()); }
  // A sub-command whose answer is not used.
  void ok(int cmd, const std::string& text) {
    ASSERT_EQ(qvsd_cli_ioctl2(c_, cmd, text.c_str(), -1, nullptr, 0, nullptr), 0)
        << cmd << ": " << err_.msg;
  }
  // Bytes pushed in pieces, then the empty piece that ends them.
  void push(int cmd, const std::string& data) {
    for (size_t i = 0; i < data.size(); i += 10000) {
      const std::string piece = data.substr(i, 10000);
      ASSERT_EQ(qvsd_cli_ioctl2(c_, cmd, piece.data(), static_cast<int>(piece.size()), nullptr, 0,
                                nullptr),
                0)
          << err_.msg;
    }
    ASSERT_EQ(qvsd_cli_ioctl2(c_, cmd, nullptr, 0, nullptr, 0, nullptr), 0) << err_.msg;
  }
  // A job's output to its end ("Retry the operation." while it runs).
  std::string drain(int cmd) { return drain_on(c_, &err_, cmd); }
  std::string drain_on(qvsd_cli_ctx* c, pl_errp* err, int cmd) {
    std::string out;
    std::vector<char> buf(kBs);
    const bool ended = qv_test::wait_until(
        [&] {
          int n = 0;
          if (qvsd_cli_ioctl2(c, cmd, nullptr, 0, buf.data(), kBs, &n) != 0) {
            EXPECT_EQ(err->code, -52) << err->msg;
            return err->code != -52;  // -52: nothing yet, ask again
          }
          out.append(buf.data(), static_cast<size_t>(n));
          return n == 0;
        },
        qv_test::kWaitLimit, std::chrono::milliseconds(2));
    if (!ended) ADD_FAILURE() << "the job never ended";
    return out;
  }
  qvsd_cli_ctx* c_ = nullptr;
};

using qv_test::random_bytes;

TEST_P(ClientJobs, DeltaRoundTripCheckedWithRdiff) {
  const std::string host = srv_->sub("host"), old = srv_->sub("old");
  const std::string base = random_bytes(500000, 7);
  std::string now = base;
  for (size_t off = 1000; off + 100 < now.size(); off += 60000) now.replace(off, 100, 100, 'x');
  now += "tail";
  ASSERT_TRUE(write_file(host, now));
  ASSERT_TRUE(write_file(old, base));
  ok(10150, "32\t" + std::to_string(kBs));

  // The server's signature of its file equals rdiff's.
  ok(10152, host + "\t2048");
  const std::string sig = drain(10154);
  ok(10153, "");
  int st = -1;
  (void)run_capture({"rdiff", "-f", "-b", "2048", "-S", "32", "signature", host, host + ".sig"},
                    &st);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(sig, read_file(host + ".sig"));

  // A delta against rdiff's signature of the old copy, made on the server, patches the old copy
  // into the server's file.
  (void)run_capture({"rdiff", "-f", "signature", old, old + ".sig"}, &st);
  ASSERT_EQ(st, 0);
  ok(10155, host);
  push(10157, read_file(old + ".sig"));
  const std::string delta = drain(10158);
  ok(10156, "");
  ASSERT_FALSE(delta.empty());
  ASSERT_TRUE(write_file(srv_->sub("delta"), delta));
  (void)run_capture({"rdiff", "-f", "patch", old, srv_->sub("delta"), srv_->sub("rebuilt")}, &st);
  ASSERT_EQ(st, 0);
  (void)run_capture({"cmp", host, srv_->sub("rebuilt")}, &st);
  EXPECT_EQ(st, 0);
  ok(10151, "");
}

// Linking two connections' jobs: the second connection takes the first one's delta bundle and
// reads the signature job the first one opened.
TEST_P(ClientJobs, LinkedConnectionsShareTheBundle) {
  pl_errp e2{};
  qvsd_cli_ctx* b = qvsd_cli_connect_url(url().c_str(), &e2);
  ASSERT_NE(b, nullptr) << e2.msg;
  const std::string f = srv_->sub("shared");
  ASSERT_TRUE(write_file(f, random_bytes(300001, 9)));
  ok(10150, "32\t" + std::to_string(kBs));
  ASSERT_EQ(qvsd_cli_link_ctx_item(b, c_, "rsync"), 0) << e2.msg;
  EXPECT_EQ(qvsd_cli_link_ctx_item(b, c_, "sig"), -1);
  EXPECT_EQ(e2.code, -37);
  ok(10152, f + "\t2048");
  // The first connection opened the job; the second one reads it.
  const std::string got = drain_on(b, &e2, 10154);
  int st = -1;
  (void)run_capture({"rdiff", "-f", "-b", "2048", "-S", "32", "signature", f, f + ".sig"}, &st);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(got, read_file(f + ".sig"));
  ok(10153, "");
  EXPECT_EQ(qvsd_cli_exit(b), 0);
}

// The shell switch: the connection becomes a remote shell session in pipe mode running a command
// line; a line on the session's standard input reaches it, its output comes back, and it ends
// with exit code 0.
TEST_P(ClientJobs, ShellSwitchSpeaksTheSessionMessages) {
  ASSERT_EQ(qvsd_cli_shell_allowed(c_), 1);
  // The command travels escaped: its tab must reach the shell as a tab.
  net_handle* nc =
      qvsd_cli_shell_loop(c_, "", "", "sh", "", 0, "read l; printf 'hi-%d\\t\\n' $((l+2))");
  ASSERT_NE(nc, nullptr) << err_.msg;
  auto put = [&](uint8_t type, const std::string& data) {
    std::string m(1, static_cast<char>(type));
    for (int i = 0; i < 4; i++) m += static_cast<char>((data.size() >> (8 * i)) & 0xff);
    m += data;
    ASSERT_EQ(net_writen(nc, m.data(), static_cast<int>(m.size())), static_cast<int>(m.size()));
  };
  // (type, data) of the next message from the host; type 0 when the connection ended.
  auto next = [&]() -> std::pair<int, std::string> {
    uint8_t head[5];
    if (net_readn(nc, head, 5) != 5) return {0, ""};
    const uint32_t n = head[1] | (head[2] << 8) | (head[3] << 16) | (uint32_t{head[4]} << 24);
    std::string data(n, '\0');
    if (n > 0 && net_readn(nc, data.data(), static_cast<int>(n)) != static_cast<int>(n))
      return {0, ""};
    return {head[0], data};
  };
  put(16, "40\n");
  std::string out, code, seen;
  bool exited = false;
  for (int i = 0; i < 50 && !exited; i++) {
    const auto [type, data] = next();
    if (type == 0) break;
    seen += std::to_string(type) + ":" + data + "|";
    if (type == 3) out += data;
    if (type == 2) {
      code = data.c_str();
      exited = true;
    }
  }
  EXPECT_EQ(out, "hi-42\t\n") << seen;
  EXPECT_TRUE(exited);
  EXPECT_EQ(code, "0");
  // The connection belongs to the session: it is not used for requests again.
  (void)qvsd_cli_exit_local(c_);
  c_ = nullptr;
}

// A batch file-list job: three files of the server fetched in one list; each result record (a
// 4-byte big-endian header with the length, then the bytes) equals the file.
TEST_P(ClientJobs, FileListFetchesFilesByteForByte) {
  const std::string dir = srv_->sub("tree");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "alpha\n"}, {"with\ttab", random_bytes(70000, 3)}, {"empty", ""}};
  std::string list;
  char esc[512];
  for (const auto& [name, data] : files) {
    ASSERT_TRUE(write_file(dir + "/" + name, data));
    str_escape_tab_buf(name.c_str(), esc, sizeof esc);
    list += std::string(esc) + "\t" + std::to_string(data.size()) + "\n";
  }
  list.pop_back();
  qvsd_cli_mfile_opt o{1 << 20, 30000, 1, {0xffffffffu, 0xffffffffu, 0644, 0755}};
  ASSERT_EQ(qvsd_cli_mfile_open(c_, &o), 0) << err_.msg;
  ASSERT_EQ(cli_mfile_add_list(c_, 10133, dir.c_str(), list.c_str()), 0) << err_.msg;
  std::vector<char> buf((1 << 20) + 4096);
  size_t done = 0;
  for (int round = 0; round < 50 && done < files.size(); round++) {
    const int n = qvsd_cli_mfile_get_list_ret(c_, buf.data(), static_cast<int>(buf.size()), "");
    ASSERT_GE(n, 0) << err_.msg;
    size_t off = 0;
    while (off + 4 <= static_cast<size_t>(n) && done < files.size()) {
      const auto* p = reinterpret_cast<const uint8_t*>(buf.data() + off);
      const uint32_t head = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                            (uint32_t{p[2]} << 8) | p[3];
      ASSERT_EQ(head & 0xc0000000u, 0u) << files[done].first;
      const uint32_t len = head & 0x3fffffff;
      ASSERT_LE(off + 4 + len, static_cast<size_t>(n));
      EXPECT_EQ(std::string(buf.data() + off + 4, len), files[done].second) << files[done].first;
      done++;
      off += 4 + len;
    }
  }
  EXPECT_EQ(done, files.size());
  EXPECT_EQ(qvsd_cli_mfile_close(c_), 0) << err_.msg;
}

// The end of a list read on its own: once every result is in (read with buffers of exactly
// their size, so the end never comes with them), the read that asks for the end answers it at
// once (no bytes, the end told) instead of an empty answer after the job's 30 s read time-out.
// The read as described never meets it: after the results of one list, the next list's results
// come whole, with nothing before them.
TEST_P(ClientJobs, FileListEndIsToldOnlyToTheReadThatAsks) {
  const std::string dir = srv_->sub("ends");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_TRUE(write_file(dir + "/a", "alpha"));
  qvsd_cli_mfile_opt o{1 << 16, 30000, 1, {0xffffffffu, 0xffffffffu, 0644, 0755}};
  ASSERT_EQ(qvsd_cli_mfile_open(c_, &o), 0) << err_.msg;
  // The file's record, then the open-error record of the missing name with -102.
  const std::string want = std::string("\0\0\0\5alpha" "\x80\0\0\4" "\xff\xff\xff\x9a", 17);
  std::vector<char> buf(1 << 16);
  const auto post_and_read = [&] {
    EXPECT_EQ(cli_mfile_add_list(c_, 10133, dir.c_str(), "a\t5\nmissing\t5"), 0) << err_.msg;
    std::string got;
    while (got.size() < want.size()) {
      // The call keeps one byte of out for a terminator.
      const int n = qvsd_cli_mfile_get_list_ret(c_, buf.data(),
                                                static_cast<int>(want.size() - got.size() + 1), "");
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(want, got);
  };
  qv_test::stopwatch w;
  post_and_read();
  const double results_ms = w.ms();
  w.restart();
  int ended = 0;
  EXPECT_EQ(qvsd_cli_mfile_get_list_ret_end(c_, buf.data(), static_cast<int>(buf.size()), "",
                                            &ended),
            0)
      << err_.msg;
  QV_EXPECT_TIME_WITHIN(w.ms(), results_ms);
  EXPECT_EQ(ended, 1);
  // Without asking: the end of the first list is passed over.
  post_and_read();
  post_and_read();
  EXPECT_EQ(qvsd_cli_mfile_close(c_), 0) << err_.msg;
}

// A recursive listing job (one stream, style 2): every file and directory of a tree, names with
// a tab escaped, each under its directory's "O" line, and the stream's end mark.
TEST_P(ClientJobs, ListingJobWalksTheTree) {
  const std::string top = srv_->sub("walk");
  ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((top + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((top + "/sub/deeper").c_str(), 0755), 0);
  for (const char* f : {"/a.txt", "/tab\there", "/sub/b", "/sub/deeper/c"})
    ASSERT_TRUE(write_file(top + f, f));
  qvsd_cli_rdir_opt o{0x200, 3000, 0, "", {nullptr, nullptr, nullptr, nullptr, nullptr}};
  ASSERT_EQ(qvsd_cli_rdir_open(c_, top.c_str(), &o), 0) << err_.msg;
  std::string data;
  std::vector<char> buf(1 << 20);
  for (int i = 0; i < 200 && (data.size() < 2 || data.substr(data.size() - 2) != "\r\r"); i++) {
    const int n = qvsd_cli_rdir_read_dlist(c_, buf.data(), static_cast<int>(buf.size()));
    ASSERT_GE(n, 0) << err_.msg;
    data.append(buf.data(), static_cast<size_t>(n));
  }
  ASSERT_GE(data.size(), 2u);
  EXPECT_EQ(data.substr(data.size() - 2), "\r\r");
  // "directory/name" of every F and D item.
  std::set<std::string> got;
  std::string dir;
  size_t at = 0;
  while (at < data.size()) {
    size_t end = data.find_first_of("\n\r", at);
    if (end == std::string::npos) end = data.size();
    const std::string item = data.substr(at, end - at);
    at = end + 1;
    if (item.rfind("O ", 0) == 0) {
      dir = item.substr(2);
      while (!dir.empty() && dir[0] == '/') dir.erase(0, 1);
    } else if (item.rfind("F ", 0) == 0 || item.rfind("D ", 0) == 0) {
      const std::string name = item.substr(2, item.find('\t', 2) - 2);
      got.insert(item.substr(0, 1) + (dir.empty() ? "" : dir + "/") + name);
    }
  }
  const std::set<std::string> want = {"Fa.txt", "Ftab\\there", "Dsub", "Fsub/b", "Dsub/deeper",
                                      "Fsub/deeper/c"};
  EXPECT_EQ(got, want) << data;
  EXPECT_EQ(qvsd_cli_rdir_close(c_), 0) << err_.msg;
}

INSTANTIATE_TEST_SUITE_P(Proto, ClientJobs, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "qvps" : "qvp");
                         });

}  // namespace
