// Looks at this process's threads by name, for tests that must wait until a thread that was let
// go (flagged to stop, detached) has really ended, or until a thread has got on with its work.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace qv_test {

// The task id (as a /proc/self/task entry) of a thread of this process whose name starts with
// prefix (the system's threads are named "<name>_<4 hex digits>" where that fits the OS's 15
// bytes); empty when there is none.
inline std::string thread_task(const std::string& prefix) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return "";
  std::string found;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(in, name) && name.rfind(prefix, 0) == 0) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

// Whether a thread of this process carries a name that starts with prefix.
inline bool thread_alive(const std::string& prefix) {
  return !thread_task(prefix).empty();
}

// The bytes a thread named as thread_task finds it has asked its read calls for so far ("rchar"
// of its I/O record); -1 when there is no such thread.
inline int64_t thread_read_bytes(const std::string& prefix) {
  const std::string task = thread_task(prefix);
  if (task.empty()) return -1;
  std::ifstream in("/proc/self/task/" + task + "/io");
  std::string key;
  int64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

}  // namespace qv_test
