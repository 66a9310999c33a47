// Test helper: collects every log line of the process-wide context while it lives (through the
// external hook, so lines of every level are seen), for the tests of threads, the poller and the
// host and process utilities.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "liblog/liblog.h"

class os_log_capture {
 public:
  os_log_capture() {
    std::scoped_lock g(mu());
    lines().clear();
    (void)log_set_hook(nullptr, hook);
  }
  ~os_log_capture() { (void)log_set_hook(nullptr, nullptr); }
  os_log_capture(const os_log_capture&) = delete;
  os_log_capture& operator=(const os_log_capture&) = delete;

  // True when some captured line contains text.
  bool has(const std::string& text) const {
    std::scoped_lock g(mu());
    for (const std::string& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string all() const {
    std::scoped_lock g(mu());
    std::string s;
    for (const std::string& l : lines()) s += l;
    return s;
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  static int hook(int, const char*, const char*, int, const char*, int, const char* fmt,
                  va_list ap) {
    char buf[4096];
    va_list cp;
    va_copy(cp, ap);
    (void)vsnprintf(buf, sizeof(buf), fmt, cp);
    va_end(cp);
    std::scoped_lock g(mu());
    lines().emplace_back(buf);
    return 0;
  }
};
