// Probe for the border check: functions with system names whose heads follow what is not a
// statement (include lines, a conditional block, a macro continued over lines, a language block).
// The check must list each of them.
#include <string>
#include <vector>

int heads_first(const char* s) {
  std::string copy(s);
  return static_cast<int>(copy.size());
}

#if defined(__linux__)
#define HEADS_WORDS(x) \
  (x)
#endif

int heads_after_directives(int n) {
  std::vector<int> v(static_cast<size_t>(HEADS_WORDS(n)));
  return static_cast<int>(v.size());
}

extern "C" {

int heads_in_language_block(const char* s) {
  std::string copy(s);
  return static_cast<int>(copy.size());
}

}
