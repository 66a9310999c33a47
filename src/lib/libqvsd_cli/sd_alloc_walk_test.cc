// Failing allocations along the main road of a session (connect and login, open, write, read,
// close, exit) with the server started in-process on a free loopback port: every allocation of
// the client's calls in turn. Each run must end in a result or a clean failure (no exception, no
// block kept, no hang).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/os/os_flags.h"
#include "libqvsd_cli/sd_client.h"
#include "libqvsd_cli/sd_client_test_peer.h"
#include "support/alloc_fail.h"
#include "support/fs_fixture.h"

namespace {

class SdAllocWalk : public sd_client_test::InProcessServer {
 protected:
  void SetUp() override {
    // The hooks go in before the server's threads start.
    alloc_fail::install();
    InProcessServer::SetUp();
    url = "qvp://admin:pw@127.0.0.1:" + std::to_string(port) + "/?read_timeout=10";
    path = dir.sub("walked");
  }

  // One session through the client library; true when every step succeeded, false at the first
  // that failed. Everything the session took is released either way. No gtest assertions: they
  // allocate while the calling thread is armed.
  bool session() const {
    pl_errp e{};
    qvsd_cli_ctx* c = qvsd_cli_connect_url(url.c_str(), &e);
    if (c == nullptr) return false;
    bool ok = false;
    qvsd_cli_file* f = qvsd_cli_open(c, path.c_str(), OS_PF_RW | OS_PF_CREAT);
    if (f != nullptr) {
      uint8_t data[3000];
      uint8_t got[3000] = {};
      for (size_t i = 0; i < sizeof data; i++) data[i] = static_cast<uint8_t>(i * 7 + i / 100);
      ok = qvsd_cli_pwrite(f, data, sizeof data, 100) == static_cast<int64_t>(sizeof data) &&
           qvsd_cli_pread(f, got, sizeof got, 100) == static_cast<int64_t>(sizeof got) &&
           memcmp(data, got, sizeof data) == 0;
      ok = qvsd_cli_close(f) == 0 && ok;
    }
    ok = qvsd_cli_exit(c) == 0 && ok;
    return ok;
  }

  std::string url;
  std::string path;
};

TEST_F(SdAllocWalk, ClientCallsFailCleanlyAtEveryAllocation) {
  const uint64_t steps = alloc_fail_walk([&] { return session(); });
  EXPECT_GT(steps, 20u);
}

TEST_F(SdAllocWalk, DaemonAnswersOrDropsAtEveryAllocationAndKeepsServing) {
  ASSERT_TRUE(session());
  uint64_t n = 1;
  for (; n < 100000; n++) {
    bool hit = false;
    {
      alloc_fail::shared_scope armed(n, {"listen", "qvp_cli"});
      const auto t0 = std::chrono::steady_clock::now();
      (void)session();
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count();
      // A session waits on the daemon only up to the client's read time-out (10 s): a run that
      // long means the daemon stopped answering without dropping the connection.
      EXPECT_LT(ms, 9000) << "allocation " << n << " failing";
      hit = armed.hit();
    }
    ASSERT_TRUE(session()) << "no session after allocation " << n << " failed";
    if (!hit) break;
  }
  EXPECT_GT(n, 20u);
  EXPECT_LT(n, 100000u);
}

}  // namespace
