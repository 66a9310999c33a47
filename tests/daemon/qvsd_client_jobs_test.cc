// The connection jobs through the client library against a real qvsd: a signature and a delta
// made on the server and checked with rdiff (a signature equal to rdiff's, a delta that rdiff's
// patch turns into the server's file).
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "daemon/qvsd_service_fixture.h"
#include "libqvsd_cli/sd_client.h"

namespace {

using qv_test::read_file;
using qv_test::run_capture;
using qv_test::write_file;

constexpr int kBs = 65536;

class ClientJobs : public qv_test::ServiceDaemon {
 protected:
  static void SetUpTestSuite() {
    ServiceDaemon::SetUpTestSuite();
    ASSERT_EQ(qvsd_cli_init(), 0);
  }
  std::string extra_ini() const override { return "write_enable=1\n"; }
  void SetUp() override {
    ServiceDaemon::SetUp();
    const std::string url = std::string("qvp://") + qv_test::kUser + ":" + qv_test::kPasswd +
                            "@127.0.0.1:" + std::to_string(qvp_) + "/";
    c_ = qvsd_cli_connect_url(url.c_str(), &err_);
    ASSERT_NE(c_, nullptr) << err_.msg;
  }
  void TearDown() override {
    if (c_ != nullptr) {
      EXPECT_EQ(qvsd_cli_exit(c_), 0);
    }
    ServiceDaemon::TearDown();
  }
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
  std::string drain(int cmd) {
    std::string out;
    std::vector<char> buf(kBs);
    for (int i = 0; i < 20000; i++) {
      int n = 0;
      if (qvsd_cli_ioctl2(c_, cmd, nullptr, 0, buf.data(), kBs, &n) != 0) {
        EXPECT_EQ(err_.code, -52) << err_.msg;
        if (err_.code != -52) return out;
        usleep(2000);
        continue;
      }
      if (n == 0) return out;
      out.append(buf.data(), static_cast<size_t>(n));
    }
    ADD_FAILURE() << "the job never ended";
    return out;
  }
  qvsd_cli_ctx* c_ = nullptr;
  pl_errp err_{};
};

std::string random_bytes(size_t n, unsigned seed) {
  std::string s(n, 0);
  std::mt19937 rng(seed);
  for (char& ch : s) ch = static_cast<char>(rng());
  return s;
}

TEST_F(ClientJobs, DeltaRoundTripCheckedWithRdiff) {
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

}  // namespace
