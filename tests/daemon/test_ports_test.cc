// The loopback ports tests start their servers on (support/free_port.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "support/fork_child.h"
#include "support/free_port.h"

namespace {

namespace pd = qv_test::ports_detail;

std::string claim_dir() {
  return "/tmp/qv_test_ports." + std::to_string(geteuid());
}

// Every pick lies below the system's ephemeral range (where no connection's own end can take it
// before the server binds), binds now, and differs from every other pick of the process.
TEST(TestPorts, PicksStayOutOfTheEphemeralRangeAndApart) {
  int lo = 0, hi = 0;
  ASSERT_TRUE(pd::pool(&lo, &hi));
  std::set<int> picked;
  for (int i = 0; i < 32; i++) {
    const int port = qv_test::free_port(i % 2 == 0 ? SOCK_STREAM : SOCK_DGRAM);
    EXPECT_GE(port, lo);
    EXPECT_LT(port, hi);
    EXPECT_TRUE(pd::binds(port, SOCK_STREAM)) << port;
    EXPECT_TRUE(picked.insert(port).second) << port << " picked twice";
  }
}

// A port another process claimed is not handed out while that process lives, and is free
// again once it has ended.
TEST(TestPorts, ClaimHoldsWhileItsProcessLives) {
  const int port = qv_test::free_port();
  ASSERT_GT(port, 0);
  const std::string file = claim_dir() + "/" + std::to_string(port);
  ASSERT_EQ(truncate(file.c_str(), 0), 0);  // given up by this process
  bool refused_while_alive = false;
  const qv_test::child_result r = qv_test::run_child(
      [&](int ready) {
        if (!pd::claim(claim_dir(), port)) _exit(3);
        (void)!write(ready, "r", 1);
        usleep(1500 * 1000);
      },
      [&](pid_t) { refused_while_alive = !pd::claim(claim_dir(), port); });
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(refused_while_alive);
  EXPECT_TRUE(pd::claim(claim_dir(), port));
  EXPECT_FALSE(pd::claim(claim_dir(), port));  // now this process's own
}

}  // namespace
