// Chunked whole-file reading for the checksum and digest file forms.
#include "libpal/hash/internal/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "libpal/env/malloc.h"

namespace pl_hash {
namespace {

constexpr size_t kChunk = 2u << 20;

struct fd_owner {
  int fd;
  ~fd_owner() {
    if (fd >= 0) ::close(fd);
  }
};

struct heap_free {
  void operator()(void* p) const { os_free(p); }
};

// Fills buf as far as the file goes: a short count only at the end of the file; -1 on error.
ssize_t read_full(int fd, uint8_t* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, buf + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

int read_whole_file(const char* path, chunk_sink sink, void* arg) {
  if (path == nullptr) return -1;
  fd_owner f{::open(path, O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return -1;
  (void)::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<uint8_t, heap_free> buf(static_cast<uint8_t*>(os_malloc(kChunk)));
  if (!buf) return -1;
  for (;;) {
    ssize_t n = read_full(f.fd, buf.get(), kChunk);
    if (n < 0) return -1;
    if (n > 0) sink(arg, buf.get(), static_cast<size_t>(n));
    if (static_cast<size_t>(n) < kChunk) return 0;
  }
}

}  // namespace pl_hash
