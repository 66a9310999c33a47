// The loopback ports tests start their servers on (support/free_port.h).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "support/free_port.h"
#include "support/fs_fixture.h"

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
    const int type = i % 2 == 0 ? SOCK_STREAM : SOCK_DGRAM;
    const int port = qv_test::free_port(type);
    EXPECT_GE(port, lo);
    EXPECT_LT(port, hi);
    EXPECT_TRUE(pd::binds(port, type)) << port;
    EXPECT_TRUE(picked.insert(port).second) << port << " picked twice";
  }
}

// A port whose file names another live process (this test's parent) is not handed out; one
// whose process has ended is taken over.
TEST(TestPorts, ClaimHoldsWhileItsProcessLives) {
  const int port = qv_test::free_port();
  ASSERT_GT(port, 0);
  const std::string file = claim_dir() + "/" + std::to_string(port);
  auto owned_by = [&](pid_t pid) {
    ASSERT_TRUE(qv_test::write_file(file, std::to_string(pid) + "\n"));
  };
  owned_by(getppid());
  EXPECT_FALSE(pd::claim(claim_dir(), port));
  // A pid that has ended: a short program's, reaped.
  pid_t gone = -1;
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  ASSERT_EQ(posix_spawn(&gone, "/bin/true", nullptr, nullptr, argv, environ), 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  owned_by(gone);
  EXPECT_TRUE(pd::claim(claim_dir(), port));
  EXPECT_FALSE(pd::claim(claim_dir(), port));  // now this process's own
}

}  // namespace
