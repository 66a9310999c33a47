// Test helper: collects the formatted text of every log call while it lives, through the
// logger's external hook, so that tests can check the lines a failure logs.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "liblog/liblog.h"

namespace textb_test {

class LogCapture {
 public:
  LogCapture() {
    lines().clear();
    (void)log_set_hook(nullptr, hook);
  }
  ~LogCapture() { (void)log_set_hook(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  static std::string all() {
    std::string s;
    for (const auto& l : lines()) s += l;
    return s;
  }
  static bool has(const std::string& part) { return all().find(part) != std::string::npos; }
  static void clear() { lines().clear(); }

 private:
  static int hook(int, const char*, const char*, int, const char*, int, const char* fmt,
                  va_list ap) {
    char buf[2048];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    lines().emplace_back(buf);
    return 0;
  }
};

}  // namespace textb_test
