// Helpers of the tests that check digests against outside tools: the lower-case hex text of a
// digest, and the digest words a tool prints (the first word of a line, as md5sum, sha*sum,
// xxhsum and rhash print them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "support/fs_fixture.h"

namespace qv_test {

// Lower-case hex of n bytes.
inline std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// The first word of the tool's output: its digest of one file.
inline std::string tool_digest(const std::vector<std::string>& args) {
  const std::string out = run_capture(args);
  return out.substr(0, out.find_first_of(" \t\n"));
}

// The first whitespace-separated word of every line of the tool's output: one digest a file.
inline std::vector<std::string> tool_digests(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  std::istringstream out(run_capture(args));
  for (std::string line; std::getline(out, line);) {
    words.push_back(line.substr(0, line.find_first_of(" \t")));
  }
  return words;
}

}  // namespace qv_test
