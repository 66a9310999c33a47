// Whole-file digests for listings: one streaming digest of the chosen algorithm fed in pieces,
// so a file of any size is hashed with a fixed buffer.
#include "libpal/tframe/file_hash2.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "liblog/liblog.h"
#include "libpal/comm/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_owner.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/xxh3.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_owner.h"
#include "libpal/os/os_flags.h"
#include "libpal/os/os_fs.h"

namespace {

constexpr size_t kPiece = 2u << 20;

// One running digest of a listing algorithm.
class stream_digest {
 public:
  explicit stream_digest(uint32_t algo) : algo_(algo) {
    if (algo_ == 2) pl_md5_init(&md5_);
    if (algo_ == 3) xxh3_ = pl_xxh3_128_new();
  }
  ~stream_digest() { pl_xxh3_128_free(xxh3_); }
  stream_digest(const stream_digest&) = delete;
  stream_digest& operator=(const stream_digest&) = delete;

  bool ok() const { return algo_ <= 2 || xxh3_ != nullptr; }
  void update(const void* p, size_t n) {
    switch (algo_) {
      case 0: crc_ = hash_crc32c(p, n, crc_); break;
      case 1: crc_ = hash_crc32c_sw(p, n, crc_); break;
      case 2: pl_md5_update(&md5_, p, n); break;
      default: pl_xxh3_128_update(xxh3_, p, n); break;
    }
  }
  int text(char* out, size_t size) {
    if (algo_ <= 1) {
      return snprintf(out, size, "%08x", crc_) == 8 ? 0 : -1;
    }
    uint8_t d[16];
    if (algo_ == 2) {
      pl_md5_final(&md5_, d);
    } else if (pl_xxh3_128_final(xxh3_, d) != 0) {
      return -1;
    }
    if (size < 33) return -1;
    for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", d[i]);
    return 0;
  }

 private:
  uint32_t algo_;
  uint32_t crc_ = 0;
  pl_md5_ctx md5_{};
  pl_xxh3_128_ctx* xxh3_ = nullptr;
};

void put_error(char* text, size_t size) {
  snprintf(text, size, "E=%d", os_verr_get(errno));
}

}  // namespace

mfile_hash* mfile_hash_init(const char* algo, int64_t limit) {
  static const char* const names[] = {"crc32c", "crc32c_s", "md5", "xxh3"};
  uint32_t id = 4;
  for (uint32_t i = 0; i < 4 && algo != nullptr; ++i) {
    if (strcmp(algo, names[i]) == 0) id = i;
  }
  if (id == 4) {
    LOGE("pal", "invalid algo=[%s]", algo != nullptr ? algo : "");
    return nullptr;
  }
  auto* h = static_cast<mfile_hash*>(os_malloc0(sizeof(mfile_hash)));
  if (h == nullptr) return nullptr;
  if (mem_buf_init(&h->buf, 4096) != 0) {
    os_free(h);
    return nullptr;
  }
  h->algo = id;
  h->limit = limit;
  return h;
}

void mfile_hash_free(mfile_hash* h) {
  if (h == nullptr) return;
  mem_buf_exit(&h->buf);
  os_free(h);
}

int mfile_hash_buf(mfile_hash* h, char* text, size_t size) {
  if (h == nullptr || text == nullptr || h->buf.len == 0 || h->algo > 3) return -1;
  stream_digest d(h->algo);
  if (!d.ok()) return -1;
  d.update(h->buf.data, h->buf.len);
  return d.text(text, size);
}

namespace {

// Digest text of the first file_size bytes that read(buf, len, off) delivers, in pieces of at
// most 2 MiB. Text left unchanged without memory, when nothing could be read or when stop (NULL:
// none) is non-zero before a piece; "E=%d" for a failed read.
template <class Read>
void digest_pieces(const mfile_hash* h, int64_t file_size, char* text, size_t size,
                   const std::atomic<int32_t>* stop, Read read) {
  qv::heap_ptr<uint8_t> buf(
      static_cast<uint8_t*>(os_malloc(std::min<size_t>(kPiece, static_cast<size_t>(file_size)))));
  stream_digest d(h->algo);
  if (buf == nullptr || !d.ok()) return;
  int64_t done = 0;
  while (done < file_size) {
    if (stop != nullptr && stop->load() != 0) return;
    const size_t want = std::min<size_t>(kPiece, static_cast<size_t>(file_size - done));
    const int64_t n = read(buf.get(), want, done);
    if (n < 0) {
      put_error(text, size);
      return;
    }
    if (n == 0) break;
    d.update(buf.get(), static_cast<size_t>(n));
    done += n;
  }
  if (done == 0) return;
  (void)d.text(text, size);
}

}  // namespace

void mfile_hash_file(mfile_hash* h, const char* path, int64_t file_size, char* text,
                     size_t size) {
  if (h == nullptr || path == nullptr || text == nullptr || size == 0) return;
  if (file_size > h->limit || file_size <= 0) return;
  qv::os_file_ptr f(
      os_file_open(path, OS_PF_RO | OS_PF_POPEN | OS_PF_SEQUENTIAL | OS_PF_NAME_NO_FMT));
  if (f == nullptr) {
    put_error(text, size);
    return;
  }
  digest_pieces(h, file_size, text, size, nullptr, [&](void* buf, size_t len, int64_t off) {
    return os_file_pread(f.get(), buf, len, off);
  });
}

void mfile_hash_file_at(mfile_hash* h, int dir_fd, const char* name, int64_t file_size,
                        char* text, size_t size, const std::atomic<int32_t>* stop) {
  if (h == nullptr || name == nullptr || text == nullptr || size == 0) return;
  if (file_size > h->limit || file_size <= 0) return;
  // The name may have been replaced since the caller looked at it: a link there is not followed
  // (the open fails with ELOOP), and non-blocking so that a FIFO put there cannot stall the open.
  qv::unique_fd fd(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    put_error(text, size);
    return;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    put_error(text, size);
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  (void)posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  digest_pieces(h, file_size, text, size, stop, [&](void* buf, size_t len, int64_t off) -> int64_t {
    for (;;) {
      const ssize_t n = pread(fd.get(), buf, len, off);
      if (n >= 0 || errno != EINTR) return n;
    }
  });
}

void mfile_hash_xattr(mfile_hash* h, int fd, const char* name, int64_t value_size, char* text,
                      size_t size) {
  if (h == nullptr || fd < 0 || name == nullptr || text == nullptr || size == 0) return;
  if (value_size > h->limit || value_size <= 0) return;
  if (mem_buf_resize(&h->buf, static_cast<uint64_t>(value_size)) != 0) return;
  const ssize_t n = os_fd_getxattr(fd, name, h->buf.data, static_cast<size_t>(value_size));
  if (n < 0) {
    put_error(text, size);
    return;
  }
  if (n == 0) return;
  h->buf.len = static_cast<uint64_t>(n);
  (void)mfile_hash_buf(h, text, size);
}

int mfile_hash_cmp(const char* a, const char* b) {
  if (a == nullptr || b == nullptr || *a == '\0' || *b == '\0') return -1;
  if (strncmp(a, "E=", 2) == 0 && strncmp(b, "E=", 2) == 0) return -1;
  return strcmp(a, b) == 0 ? 1 : 0;
}

int file_hash_path_str(const char* path, int algo, char* text, size_t size) {
  if (path == nullptr || text == nullptr || size == 0) return -1;
  if (algo != 0 && algo != 2 && algo != 3) return -1;
  qv::os_file_ptr f(os_file_open(path, OS_PF_RO));
  if (f == nullptr) return -1;
  qv::heap_ptr<uint8_t> buf(static_cast<uint8_t*>(os_malloc(kPiece)));
  stream_digest d(static_cast<uint32_t>(algo));
  if (buf == nullptr || !d.ok()) return -1;
  for (int64_t off = 0;;) {
    const int64_t n = os_file_pread(f.get(), buf.get(), kPiece, off);
    if (n < 0) return -1;
    if (n == 0) break;
    d.update(buf.get(), static_cast<size_t>(n));
    off += n;
  }
  return d.text(text, size);
}
