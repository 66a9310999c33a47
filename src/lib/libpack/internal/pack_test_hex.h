// Test helpers of the packed message tests: byte strings written as hex ("86 00 00 10", spaces
// and '|' ignored, 'text' quoted as its bytes), and the bytes of a built message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libpack/blob.h"

namespace qv::pack::test {

inline std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\'') {
      for (++i; i < s.size() && s[i] != '\''; ++i) out.push_back(static_cast<uint8_t>(s[i]));
      continue;
    }
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// The whole message in buf: the root attribute with its padding.
inline std::vector<uint8_t> message_bytes(const blob_buf& buf) {
  const auto* p = static_cast<const uint8_t*>(buf.buf);
  return {p, p + blob_pad_len(static_cast<const blob_attr*>(buf.buf))};
}

// Owns a blob_buf for one test.
struct scoped_buf {
  blob_buf b{};
  scoped_buf() = default;
  scoped_buf(const scoped_buf&) = delete;
  scoped_buf& operator=(const scoped_buf&) = delete;
  ~scoped_buf() { blob_buf_free(&b); }
  blob_buf* operator->() { return &b; }
  blob_buf* get() { return &b; }
};

}  // namespace qv::pack::test
