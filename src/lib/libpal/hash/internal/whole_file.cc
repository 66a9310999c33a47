// Whole-file reading for the checksum and digest file forms. A regular file is hashed straight
// out of the page cache through read-only mappings of one window at a time, each unmapped before
// the next, so the address space used stays bounded for any file size; this saves the copy that
// read() makes, which costs about as much as a fast checksum itself. A page of a mapping that is
// gone (the file was cut shorter) or cannot be read raises SIGBUS on the touching thread: a
// handler installed once jumps back out of the sink to the window's start, the sink's state is
// put back and the read loop takes over from there. Every other SIGBUS goes on to the handler
// that was there before.
#include "libpal/hash/internal/whole_file.h"

#include <fcntl.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include "libpal/env/malloc.h"
#include "libpal/env/pl_owner.h"

namespace pl_hash {
namespace {

constexpr size_t kChunk = 2u << 20;
constexpr size_t kWindow = 8u << 20;

// The mapped window the calling thread is hashing, and where to go back to on a bus error in it.
struct bus_guard {
  const uint8_t* lo;
  const uint8_t* hi;
  sigjmp_buf* jump;
};
thread_local bus_guard t_guard{};

struct sigaction g_prev_bus {};

void on_sigbus(int signo, siginfo_t* si, void* uc) {
  const bus_guard g = t_guard;
  const auto* at = static_cast<const uint8_t*>(si->si_addr);
  // si_code > 0: raised by a fault of this thread, not sent (si_addr is then meaningless).
  if (si->si_code > 0 && g.jump != nullptr && at >= g.lo && at < g.hi) siglongjmp(*g.jump, 1);
  if ((g_prev_bus.sa_flags & SA_SIGINFO) != 0) {
    g_prev_bus.sa_sigaction(signo, si, uc);
    return;
  }
  if (g_prev_bus.sa_handler == SIG_IGN && si->si_code <= 0) return;
  if (g_prev_bus.sa_handler == SIG_DFL || g_prev_bus.sa_handler == SIG_IGN) {
    // The default action: a fault repeats on return; a sent signal is sent again.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)sigaction(signo, &dfl, nullptr);
    if (si->si_code <= 0) (void)raise(signo);
    return;
  }
  g_prev_bus.sa_handler(signo);
}

bool install_bus_handler() {
  struct sigaction sa {};
  sa.sa_sigaction = on_sigbus;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  return sigaction(SIGBUS, &sa, &g_prev_bus) == 0;
}

// True while the bus-error handler is the process's: a program that set its own handler later
// gets the read loop.
bool bus_handler_ready() {
  static const bool installed = install_bus_handler();
  struct sigaction cur {};
  return installed && sigaction(SIGBUS, nullptr, &cur) == 0 && (cur.sa_flags & SA_SIGINFO) != 0 &&
         cur.sa_sigaction == on_sigbus;
}

// Passes [p, p + len) of a mapping to sink; false when a page of it failed (the sink may have
// taken part of it).
bool feed_mapped(const uint8_t* p, size_t len, chunk_sink sink, void* arg) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 1) != 0) {
    t_guard = bus_guard{};
    return false;
  }
  t_guard = bus_guard{p, p + len, &jump};
  std::atomic_signal_fence(std::memory_order_seq_cst);
  sink(arg, p, len);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_guard = bus_guard{};
  return true;
}

struct unmapper {
  size_t len;
  void operator()(void* p) const noexcept { (void)::munmap(p, len); }
};

// Hashes a regular file through mappings from offset 0, window by window; the size is taken
// again before each window, so a file that grows or shrinks between windows reads as the read
// loop would read it. 1 when the whole file went to the sink; 0 with *done bytes passed when
// the read loop must go on from *done (not a mappable file, a mapping refused, a page failed);
// -1 when the file's status cannot be had.
int hash_mapped(int fd, chunk_sink sink, void* arg, size_t state_len, uint64_t* done) {
  *done = 0;
  uint8_t saved[kWholeFileMaxState];
  for (;;) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    // Files of /proc and the like say 0 bytes and still have some: only the read loop knows.
    if (!S_ISREG(st.st_mode) || (*done == 0 && st.st_size <= 0)) return 0;
    if (static_cast<uint64_t>(st.st_size) <= *done) return 1;
    const size_t len =
        static_cast<size_t>(std::min<uint64_t>(kWindow, static_cast<uint64_t>(st.st_size) - *done));
    void* m =
        ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, static_cast<off_t>(*done));
    if (m == MAP_FAILED) return 0;
    std::unique_ptr<void, unmapper> map(m, unmapper{len});
    std::memcpy(saved, arg, state_len);
    if (!feed_mapped(static_cast<const uint8_t*>(m), len, sink, arg)) {
      std::memcpy(arg, saved, state_len);
      return 0;
    }
    *done += len;
  }
}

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

int read_whole_file(const char* path, chunk_sink sink, void* arg, size_t state_len) {
  if (path == nullptr) return -1;
  qv::unique_fd f(::open(path, O_RDONLY | O_CLOEXEC));
  if (!f) return -1;
  (void)::posix_fadvise(f.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  if (state_len > 0 && state_len <= kWholeFileMaxState && arg != nullptr && bus_handler_ready()) {
    uint64_t done = 0;
    const int r = hash_mapped(f.get(), sink, arg, state_len, &done);
    if (r != 0) return r > 0 ? 0 : -1;
    if (done > 0 && ::lseek(f.get(), static_cast<off_t>(done), SEEK_SET) < 0) return -1;
  }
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
