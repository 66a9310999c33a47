// main() of every unit-test program: the test environment (support/test_env.h) is entered, then
// the platform library is started once, as the daemon does, before any test runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "libpal/libpal.h"
#include "support/test_env.h"

namespace {

// Under a user-mode emulator, QV_EMULATOR holds the emulator's absolute path (the cross
// toolchain's emulator command sets it). A death test in the "threadsafe" style re-executes the
// test program, which the kernel refuses for the target's binary without a binfmt handler; the
// child is therefore started through the emulator, with the same arguments.
void reexec_death_tests_through_emulator() {
  const char* emulator = std::getenv("QV_EMULATOR");
  if (emulator == nullptr || *emulator == '\0') return;
  std::vector<std::string> argv{emulator};
  for (const std::string& a : testing::internal::GetArgvs()) argv.push_back(a);
  testing::internal::SetInjectableArgvs(argv);
}

}  // namespace

// Whether the running test has failed so far, for helpers shared with programs without a test
// framework (the benchmarks): they declare it weak and ask only when it is there.
extern "C" bool qv_test_failed() { return testing::Test::HasFailure(); }

int main(int argc, char** argv) {
  // Before anything reads the environment or starts a thread.
  qv_test::enter_test_env();
  testing::InitGoogleTest(&argc, argv);
  reexec_death_tests_through_emulator();
  // A death test that must see the process as it is before the platform starts (a process-wide
  // object made on first use, say) re-executes with QV_TEST_BEFORE_START set.
  const char* before_start = std::getenv("QV_TEST_BEFORE_START");
  if (before_start == nullptr || *before_start == '\0') (void)pl_init();
  return RUN_ALL_TESTS();
}
