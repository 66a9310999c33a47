// Small owners for what the system holds inside its functions: a descriptor, a block of the
// system's heap, a C stream, and the caller's errno across a clean-up. Every module uses these
// instead of writing its own; each releases through the system's own call.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "libpal/env/malloc.h"

namespace qv {

// Keeps errno as it was at construction and puts it back at the end of the scope, so clean-up
// calls cannot overwrite the error that a failing function reports.
class errno_saver {
 public:
  errno_saver() noexcept : saved_(errno) {}
  ~errno_saver() { errno = saved_; }
  errno_saver(const errno_saver&) = delete;
  errno_saver& operator=(const errno_saver&) = delete;
  int saved() const noexcept { return saved_; }

 private:
  int saved_;
};

// Move-only owner of a descriptor; closes it at the end (errno is kept across that close).
// -1 means "holds nothing".
class unique_fd {
 public:
  unique_fd() noexcept = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
  unique_fd& operator=(unique_fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes what is held (keeping errno) and takes fd.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0 && fd_ != fd) {
      errno_saver keep;
      (void)::close(fd_);
    }
    fd_ = fd;
  }
  // Closes now and reports the close: 0, or -1 with errno (for writers that must know that
  // their data reached the file). Holds nothing afterwards.
  [[nodiscard]] int close() noexcept { return fd_ < 0 ? 0 : ::close(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};

// Releases a block of the system's heap.
struct os_free_deleter {
  void operator()(void* p) const noexcept { os_free(p); }
};

// A block (or object array) from os_malloc and its relatives, freed with os_free.
template <class T>
using heap_ptr = std::unique_ptr<T, os_free_deleter>;

// Closes a C stream.
struct file_closer {
  void operator()(FILE* f) const noexcept {
    if (f != nullptr) (void)fclose(f);
  }
};

// A C stream from fopen/fdopen/popen-free sources, closed with fclose.
using unique_file = std::unique_ptr<FILE, file_closer>;

}  // namespace qv
