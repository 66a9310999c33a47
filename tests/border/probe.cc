// Probe for the border check: one function with a system name that builds a text outside the
// border, one that builds it inside, and a helper of an anonymous namespace. The check must list
// the first and only the first.
#include <string>

#include "libpal/env/pl_border.h"

namespace {

std::string helper_text() { return std::string("x"); }

}  // namespace

int probe_outside(const char* s) {
  std::string copy(s);
  return static_cast<int>(copy.size());
}

int probe_inside(const char* s) {
  return pl_border(-1, [&] {
    std::string copy(s);
    return static_cast<int>(copy.size()) + static_cast<int>(helper_text().size());
  });
}
