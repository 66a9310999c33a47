// The daemon tests' Python checks (tests/daemon/*_check.py) run from a test: each drives a started
// daemon from outside through the independent peer, prints a line a check and ends with a
// closing line (qvsd_check.py's run_main: "done"; the scripts that count their failures:
// "N failed"), with exit status 0 when every check passed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "daemon/qvsd_instance.h"
#include "support/fs_fixture.h"

namespace qv_test {

// Runs tests/daemon/<script> with args through Debian's python3 and expects exit status 0 and
// closing (by default the line "done") in what it printed; that output, for further checks.
// QV_CHECK_SHOW in the environment copies every run's output to standard error, where a passing
// test shows it too (the figures a check measured, every check's line).
inline std::string run_check(const std::string& script, const std::vector<std::string>& args,
                             const std::string& closing = "\ndone") {
  std::vector<std::string> all = {python3(), source_path("tests/daemon/" + script)};
  all.insert(all.end(), args.begin(), args.end());
  int st = -1;
  std::string out = run_capture(all, &st);
  if (getenv("QV_CHECK_SHOW") != nullptr) std::cerr << out;
  EXPECT_EQ(0, st) << out;
  EXPECT_NE(std::string::npos, out.find(closing)) << out;
  return out;
}

}  // namespace qv_test
