// The login record file. Lines are appended through one descriptor opened for appending; the file
// is never rewritten in place: trimming writes the kept lines into a new file beside it (created
// exclusively with mode 0600, then given the old file's owner and mode), syncs it, renames it over
// the old one and syncs the directory, so a crash leaves either the old file or the trimmed one.
#include "libpal/env/pl_mutex.h"
#include "libpwd/internal/pwd_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/os_fs.h"

struct pwd_record {
  qv::mutex mu;  // one writer at a time, and the trim's swap of the descriptor
  qv::unique_fd fd GUARDED_BY(mu);
  std::string path;
  int32_t max_size = 0;
};

namespace {

int open_append(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

bool read_at(int fd, char* p, size_t len, off_t off) {
  while (len > 0) {
    const ssize_t n = pread(fd, p, len, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
    off += n;
  }
  return true;
}

std::string time_prefix() {
  const time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[64];
  const int n = snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// Keeps the lines that start within the newest max_size / 2 bytes once the file reached
// max_size. 0, or -1 with the file as it was.
int trim(pwd_record* r) REQUIRES(r->mu) {
  struct stat st {};
  if (fstat(r->fd.get(), &st) != 0) return -1;
  if (st.st_size < r->max_size) return 0;
  const size_t half = static_cast<size_t>(r->max_size / 2);
  if (half == 0) return 0;
  std::vector<char> tail(half);
  if (!read_at(r->fd.get(), tail.data(), half, st.st_size - static_cast<off_t>(half))) return -1;
  const auto* nl = static_cast<const char*>(std::memchr(tail.data(), '\n', half));
  // Without a line end in the newest half no whole line fits: nothing is kept.
  const size_t from = nl != nullptr ? static_cast<size_t>(nl - tail.data()) + 1 : half;

  const os_save_piece kept = {tail.data() + from, half - from};
  if (os_file_save_safe(r->path.c_str(), &kept, 1, &st, nullptr) != 0) return -1;
  (void)os_fsync_dir_of(r->path.c_str(), nullptr, 0);
  // Further lines go to the new file; a reopen that fails is retried by the next write.
  r->fd.reset(open_append(r->path));
  return 0;
}

int write_locked(pwd_record* r, const std::string& line) REQUIRES(r->mu) {
  if (!r->fd || !os_fd_write_all(r->fd.get(), line.data(), line.size())) {
    r->fd.reset(open_append(r->path));
    if (!r->fd || !os_fd_write_all(r->fd.get(), line.data(), line.size())) return -1;
  }
  if (r->max_size <= 0) return 0;
  return trim(r);
}

}  // namespace

pwd_record* pwd_record_open(const char* path, int32_t max_size) {
  if (path == nullptr || path[0] == '\0') {
    errno = EINVAL;
    return nullptr;
  }
  return pl_border(static_cast<pwd_record*>(nullptr), [&]() -> pwd_record* {
    auto r = std::make_unique<pwd_record>();
    r->path = path;
    r->max_size = max_size;
    const qv::lock lk(r->mu);
    r->fd.reset(open_append(r->path));
    if (!r->fd) return nullptr;
    return r.release();
  });
}

int pwd_record_write(pwd_record* r, std::string_view text) {
  if (r == nullptr) return -1;
  return pl_border(-1, [&] {
    std::string line = time_prefix();
    line.append(text);
    const qv::lock lk(r->mu);
    return write_locked(r, line);
  });
}

void pwd_record_close(pwd_record* r) {
  std::unique_ptr<pwd_record> own(r);
}

std::string qv::pwd_record_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      char esc[5];
      snprintf(esc, sizeof(esc), "\\x%02x", c);
      out.append(esc, 4);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}
