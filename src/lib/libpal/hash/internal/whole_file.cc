// Chunked whole-file reading for the checksum and digest file forms.
#include "libpal/hash/internal/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "libpal/env/malloc.h"
#include "libpal/env/pl_owner.h"

namespace pl_hash {
namespace {

constexpr size_t kChunk = 2u << 20;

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
  qv::unique_fd f(::open(path, O_RDONLY | O_CLOEXEC));
  if (!f) return -1;
  (void)::posix_fadvise(f.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  qv::heap_ptr<uint8_t> buf(static_cast<uint8_t*>(os_malloc(kChunk)));
  if (!buf) return -1;
  for (;;) {
    ssize_t n = read_full(f.get(), buf.get(), kChunk);
    if (n < 0) return -1;
    if (n > 0) sink(arg, buf.get(), static_cast<size_t>(n));
    if (static_cast<size_t>(n) < kChunk) return 0;
  }
}

}  // namespace pl_hash
