// Test runs under a user-mode emulator (the cross build's suite runs the target's binaries through
// qemu-user; QV_EMULATOR then holds the emulator's path): starting the project's own programs
// through it, and skipping what the emulator itself cannot do.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace qv_test {

inline const char* emulator() {
  const char* e = std::getenv("QV_EMULATOR");
  return e != nullptr && *e != '\0' ? e : nullptr;
}

// The command line of one of the project's own programs: args as they are natively, the emulator
// in front under emulation (the kernel cannot run the target's binary by itself there).
inline std::vector<std::string> own_program(std::vector<std::string> args) {
  if (emulator() != nullptr) args.insert(args.begin(), emulator());
  return args;
}

}  // namespace qv_test

// qemu-user 7.2 aborts a child forked from a multi-threaded process as soon as the child starts a
// thread of its own (an assertion in its vCPU set-up; the child exits 127). Since the platform
// always has its signal thread, such tests run natively only.
#define QV_SKIP_FORK_THEN_THREAD_UNDER_EMULATOR()                                             \
  do {                                                                                        \
    if (qv_test::emulator() != nullptr)                                                       \
      GTEST_SKIP() << "the emulator aborts a forked child of a threaded process that starts " \
                      "a thread; runs natively";                                              \
  } while (0)
