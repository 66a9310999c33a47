// Failing allocations along the main road of a session (connect and login, open, write, read,
// close, exit) with the server started in-process on a free loopback port: every allocation of
// the client's calls in turn. Each run must end in a result or a clean failure (no exception, no
// block kept, no hang).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_flags.h"
#include "libqvsd_cli/sd_client.h"
#include "libqvsd_cli/sd_client_test_peer.h"
#include "support/alloc_fail.h"
#include "support/fs_fixture.h"
#include "support/time_bound.h"
#include "support/wait_until.h"

namespace {

class SdAllocWalk : public sd_client_test::InProcessServer {
 protected:
  // An answer that must come: the suite's wait limit.
  static constexpr int kReadTimeoutMs = qv_test::kWaitMs;

  void SetUp() override {
    // The hooks go in before the server's threads start.
    alloc_fail::install();
    InProcessServer::SetUp();
    url = "qvp://admin:pw@127.0.0.1:" + std::to_string(port) +
          "/?read_timeout=" + std::to_string(kReadTimeoutMs / 1000);
    path = dir.sub("walked");
  }

  // How a session ended: every step succeeded; a step failed on an answer or a dropped
  // connection; or a step waited out the client's read time-out, which means the daemon
  // stopped answering without dropping the connection.
  enum class end { ok, failed, timed_out };

  // One session through the client library, up to the first step that fails. Everything the
  // session took is released either way. No gtest assertions: they allocate while the calling
  // thread is armed.
  end run() const {
    pl_errp e{};
    // The caller's record gets each failed step's code. A read that waited out the time-out
    // says VERR_TIMEOUT after the whole time-out; a connection the daemon dropped reads the
    // same, but at once.
    qv_test::stopwatch step;
    const auto failed = [&] {
      return e.code == VERR_TIMEOUT && step.ms() >= kReadTimeoutMs ? end::timed_out : end::failed;
    };
    qvsd_cli_ctx* c = qvsd_cli_connect_url(url.c_str(), &e);
    if (c == nullptr) return failed();
    end result = end::failed;
    step.restart();
    qvsd_cli_file* f = qvsd_cli_open(c, path.c_str(), OS_PF_RW | OS_PF_CREAT);
    if (f == nullptr) {
      result = failed();
    } else {
      uint8_t data[3000];
      uint8_t got[3000] = {};
      for (size_t i = 0; i < sizeof data; i++) data[i] = static_cast<uint8_t>(i * 7 + i / 100);
      step.restart();
      bool done = qvsd_cli_pwrite(f, data, sizeof data, 100) == static_cast<int64_t>(sizeof data);
      if (done) {
        step.restart();
        done = qvsd_cli_pread(f, got, sizeof got, 100) == static_cast<int64_t>(sizeof got);
      }
      if (!done) {
        result = failed();
      } else if (memcmp(data, got, sizeof data) == 0) {
        result = end::ok;
      }
      step.restart();
      if (qvsd_cli_close(f) != 0 && result != end::timed_out) result = failed();
    }
    step.restart();
    if (qvsd_cli_exit(c) != 0 && result != end::timed_out) result = failed();
    return result;
  }
  bool session() const { return run() == end::ok; }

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
      alloc_fail::shared_scope armed(n, {"listen", "qvp_"});
      // The daemon answers or drops the connection: no step waits out the read time-out.
      EXPECT_NE(end::timed_out, run()) << "allocation " << n << " failing";
      hit = armed.hit();
    }
    ASSERT_TRUE(session()) << "no session after allocation " << n << " failed";
    if (!hit) break;
  }
  EXPECT_GT(n, 20u);
  EXPECT_LT(n, 100000u);
}

}  // namespace
