// Test helper: the fields of what "mdadm --examine" prints for a member, the oracle of the tests
// that create md superblocks.
#pragma once

#include <string>

namespace qv_test {

// The value of a line "<name> : <value>", or "<none>" when there is no such line.
inline std::string md_examined(const std::string& out, const std::string& name) {
  const size_t at = out.find(name + " : ");
  if (at == std::string::npos) return "<none>";
  const size_t from = at + name.size() + 3;
  return out.substr(from, out.find('\n', from) - from);
}

}  // namespace qv_test
