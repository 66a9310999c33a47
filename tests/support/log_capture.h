// Test helper: while a log_capture lives, the logger's external hook receives every log call of
// the process-wide context (every level, before the level test) and keeps its formatted text;
// the calls are then written nowhere else. Tests use it to check the lines a failure logs, or
// that nothing was logged. The texts stay readable after the capture ends, until the next one
// starts. Calls from other threads are collected too; one capture at a time. The call stacks
// that pl_dump_stack logs after a failed check can be told apart (messages, stacks).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "liblog/liblog.h"

class log_capture {
 public:
  log_capture() {
    clear();
    (void)log_set_hook(nullptr, hook);
  }
  ~log_capture() { (void)log_set_hook(nullptr, nullptr); }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  // The formatted text of each log call, in call order.
  static std::vector<std::string> lines() {
    std::scoped_lock g(mu());
    std::vector<std::string> v;
    for (const auto& [func, text] : store()) v.push_back(text);
    return v;
  }
  // All texts joined.
  static std::string all() {
    std::scoped_lock g(mu());
    std::string s;
    for (const auto& [func, text] : store()) s += text;
    return s;
  }
  // The texts of the calls other than the call stacks pl_dump_stack logs after a failed check:
  // the failure's own lines.
  static std::vector<std::string> messages() {
    std::scoped_lock g(mu());
    std::vector<std::string> v;
    for (const auto& [func, text] : store()) {
      if (func != "pl_dump_stack") v.push_back(text);
    }
    return v;
  }
  // The messages joined.
  static std::string messages_all() {
    std::string s;
    for (const std::string& l : messages()) s += l;
    return s;
  }
  // How many call stacks were logged.
  static size_t stacks() { return lines().size() - messages().size(); }
  // True when the joined texts contain part.
  static bool has(const std::string& part) { return all().find(part) != std::string::npos; }
  // How many texts contain part.
  static size_t count(const std::string& part) {
    std::scoped_lock g(mu());
    size_t n = 0;
    for (const auto& [func, text] : store()) n += text.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  // How many texts logged at level (LV_ERR, ...) contain part.
  static size_t count_at(int level, const std::string& part) {
    std::scoped_lock g(mu());
    size_t n = 0;
    for (size_t i = 0; i < store().size(); i++) {
      n += levels()[i] == level && store()[i].second.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  static void clear() {
    std::scoped_lock g(mu());
    store().clear();
    levels().clear();
  }

 private:
  // The lock and the texts are never destroyed: a thread of a process-wide pool may still be in
  // a log call, through a hook it read before the capture ended, while the process exits.
  static std::mutex& mu() {
    static auto* m = new std::mutex;
    return *m;
  }
  // (the calling function's name, the text) of each call.
  static std::vector<std::pair<std::string, std::string>>& store() {
    static auto* v = new std::vector<std::pair<std::string, std::string>>;
    return *v;
  }
  // The level of each call, beside store().
  static std::vector<int>& levels() {
    static auto* v = new std::vector<int>;
    return *v;
  }
  static int hook(int flags, const char*, const char*, int, const char* func, int,
                  const char* fmt, va_list ap) {
    va_list cp;
    va_copy(cp, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, cp);
    va_end(cp);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) {
      va_copy(cp, ap);
      (void)std::vsnprintf(text.data(), text.size() + 1, fmt, cp);
      va_end(cp);
    }
    std::scoped_lock g(mu());
    store().emplace_back(func != nullptr ? func : "", std::move(text));
    levels().push_back(flags & 0xff);
    return 0;
  }
};
