// Our side of a row whose peer is an outside program, run the same way as the peer: as a whole
// process of its own. The benchmark program starts itself again as "PROGRAM --qv-side NAME
// ARGS...", which runs the side registered under NAME and exits with its status, so that both
// sides pay for a program's start, its connect and its exit alike.
#pragma once

#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "libpal/libpal.h"

namespace qv_bench {

// A side's work: its arguments; 0 when it did all of it.
using self_fn = int (*)(const std::vector<std::string>& args);

inline std::map<std::string, self_fn>& self_sides() {
  static std::map<std::string, self_fn> m;
  return m;
}

// Registers a side at static initialisation: `const qv_bench::self_side reg{"name", fn};`.
struct self_side {
  self_side(const char* name, self_fn fn) { self_sides()[name] = fn; }
};

inline constexpr const char* kSideFlag = "--qv-side";

// This program's own path, read once before anything can change the working directory.
inline const std::string& self_path() {
  static const std::string p = [] {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("/proc/self/exe");
  }();
  return p;
}

// When the program was started as a side (argv[1] is kSideFlag), runs it after the platform
// library and init (when given; non-zero fails the side) and returns its exit status; -1
// otherwise.
inline int run_side_if_asked(int argc, char** argv, int (*init)() = nullptr) {
  (void)self_path();
  if (argc < 3 || std::strcmp(argv[1], kSideFlag) != 0) return -1;
  const auto it = self_sides().find(argv[2]);
  if (it == self_sides().end()) return 2;
  (void)pl_init();
  if (init != nullptr && init() != 0) return 1;
  return it->second(std::vector<std::string>(argv + 3, argv + argc)) == 0 ? 0 : 1;
}

// The argv that runs side name with args as a process of its own.
inline std::vector<std::string> self_argv(const std::string& name,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> a = {self_path(), kSideFlag, name};
  a.insert(a.end(), args.begin(), args.end());
  return a;
}

}  // namespace qv_bench
