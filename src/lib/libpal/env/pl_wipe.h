// The one wipe of the system: key material, passwords and other secrets are cleared with it
// before their memory is given back or reused, in a way the compiler may not drop as a dead store.
#pragma once

#include <cstddef>
#include <string>

// Overwrites n bytes at p with zero bytes; NULL or n 0 does nothing.
void pl_wipe(void* p, size_t n);
// Wipes the bytes of a text that held a secret, then empties it.
inline void pl_wipe(std::string& s) {
  pl_wipe(s.data(), s.size());
  s.clear();
}

namespace qv {

// Wipes a buffer that holds a secret when the scope ends, on every way out of it.
class wipe_guard {
 public:
  wipe_guard(void* p, size_t n) noexcept : p_(p), n_(n) {}
  ~wipe_guard() { pl_wipe(p_, n_); }
  wipe_guard(const wipe_guard&) = delete;
  wipe_guard& operator=(const wipe_guard&) = delete;

 private:
  void* p_;
  size_t n_;
};

// A text that holds a secret: wiped when it goes.
struct wiped_string {
  std::string s;
  wiped_string() = default;
  wiped_string(const wiped_string&) = delete;
  wiped_string& operator=(const wiped_string&) = delete;
  ~wiped_string() { pl_wipe(s); }
};

}  // namespace qv
