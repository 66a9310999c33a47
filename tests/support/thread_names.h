// Looks at this process's threads by name, for tests that must wait until a thread that was let
// go (flagged to stop, detached) has really ended.
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>

namespace qv_test {

// Whether a thread of this process carries a name that starts with prefix (the system's threads
// are named "<name>_<4 hex digits>" where that fits the OS's 15 bytes).
inline bool thread_alive(const std::string& prefix) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(in, name) && name.rfind(prefix, 0) == 0) found = true;
  }
  closedir(d);
  return found;
}

}  // namespace qv_test
