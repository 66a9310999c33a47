// Conversions of the portable stat record, applying attribute records to files and links, and
// the short mode texts of long listings.
#include "libpal/os/os_stat.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/comm/verror.h"
#include "libpal/os/os_file.h"

void os_stat_from_platform(const struct stat* st, os_stat_info* out) {
  if (st == nullptr || out == nullptr) return;
  *out = {};
  out->type = S_ISDIR(st->st_mode) ? OS_ST_DIR : OS_ST_FILE;
  if (S_ISLNK(st->st_mode)) out->type |= OS_ST_LINK;
  out->mode = st->st_mode;
  out->uid = st->st_uid;
  out->gid = st->st_gid;
  out->size = static_cast<uint64_t>(st->st_size);
  out->atime = st->st_atim.tv_sec;
  out->atime_ns = st->st_atim.tv_nsec;
  out->mtime = st->st_mtim.tv_sec;
  out->mtime_ns = st->st_mtim.tv_nsec;
  out->ctime = st->st_ctim.tv_sec;
  out->ctime_ns = st->st_ctim.tv_nsec;
  out->nlink = st->st_nlink;
  out->dev = st->st_dev;
  out->rdev = st->st_rdev;
  out->ino = st->st_ino;
  out->blksize = st->st_blksize;
  out->blocks = st->st_blocks;
}

void os_stat_to_platform(const os_stat_info* in, struct stat* st) {
  if (in == nullptr || st == nullptr) return;
  memset(st, 0, sizeof(*st));
  if (in->type & OS_ST_WIN_ATTR) {
    st->st_mode = (in->type & 0xff) == OS_ST_DIR ? 040775 : 0100775;
  } else {
    st->st_mode = in->mode;
  }
  st->st_uid = in->uid;
  st->st_gid = in->gid;
  st->st_size = static_cast<off_t>(in->size);
  st->st_atim.tv_sec = in->atime;
  st->st_atim.tv_nsec = in->atime_ns;
  st->st_mtim.tv_sec = in->mtime;
  st->st_mtim.tv_nsec = in->mtime_ns;
  st->st_ctim.tv_sec = in->ctime;
  st->st_ctim.tv_nsec = in->ctime_ns;
  st->st_nlink = in->nlink;
  st->st_dev = in->dev;
  st->st_rdev = in->rdev;
  st->st_ino = in->ino;
  st->st_blksize = in->blksize;
  st->st_blocks = in->blocks;
}

namespace {

uint32_t attr_mode(const os_file_attr* a) {
  return (a->type & OS_ST_WIN_ATTR) ? a->mode2 : a->mode;
}

constexpr uint32_t kSetIdBits = 0xc00;  // set-uid and set-gid

}  // namespace

int os_set_file_fstat(os_file* file, const os_file_attr* attr) {
  if (file == nullptr || attr == nullptr) {
    errno = EINVAL;
    return -1;
  }
  bool failed = false;
  os_file_times_arg t{};
  t.access.sec = attr->atime;
  t.write.sec = attr->mtime;
  t.create.sec = attr->ctime;
  if (!os_file_futime(file, &t)) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "futime err: ");
    failed = true;
  }
  // The owner goes first: a change of owner clears the set-uid and set-gid bits, so setting the
  // mode afterwards keeps them. A failed owner change drops them instead, as for paths.
  uint32_t mode = attr_mode(attr);
  if (!os_file_fchown(file, attr->uid, attr->gid)) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "fchown uid=%u gid=%u err: ", attr->uid, attr->gid);
    failed = true;
    mode &= ~kSetIdBits;
  }
  if (!os_file_fchmod(file, mode)) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "fchmod mode=0x%x err: ", mode);
    failed = true;
  }
  return failed ? -1 : 0;
}

int os_set_file_lstat(const char* path, const os_file_attr* attr) {
  if (path == nullptr || attr == nullptr) {
    errno = EINVAL;
    return -1;
  }
  bool failed = false;
  struct timespec ts[2];
  ts[0].tv_sec = attr->atime;
  ts[0].tv_nsec = attr->atime != 0 ? 0 : UTIME_OMIT;
  ts[1].tv_sec = attr->mtime;
  ts[1].tv_nsec = attr->mtime != 0 ? 0 : UTIME_OMIT;
  if (utimensat(AT_FDCWD, path, ts, AT_SYMLINK_NOFOLLOW) != 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "lutime [%s] err: ", path);
    failed = true;
  }
  uint32_t mode = attr_mode(attr);
  if (lchown(path, attr->uid, attr->gid) != 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "lchown [%s] uid=%u gid=%u err: ", path, attr->uid,
           attr->gid);
    failed = true;
    mode &= ~kSetIdBits;
  }
  if (fchmodat(AT_FDCWD, path, mode & 07777, AT_SYMLINK_NOFOLLOW) != 0) {
    // A symbolic link has no mode of its own here; leaving it is not a failure.
    struct stat st {};
    const int eno = errno;
    const bool is_link = lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
    errno = eno;
    if (!is_link || (eno != EOPNOTSUPP && eno != ENOTSUP)) {
      LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "lchmod [%s] mode=0x%x err: ", path, mode);
      return -1;
    }
  }
  return failed ? -1 : 0;
}

int os_same_file(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return 0;
  struct stat sa {
  }, sb{};
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return 0;
  return sa.st_ino == sb.st_ino && sa.st_dev == sb.st_dev ? 1 : 0;
}

namespace {

// The disk's sequence number (Linux 5.15 and later; older headers lack the code).
#ifndef BLKGETDISKSEQ
#define BLKGETDISKSEQ _IOR(0x12, 128, uint64_t)
#endif

// FNV-1a over bytes, folded into h.
uint64_t fold(uint64_t h, const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 0x100000001b3ULL;
  return h;
}

// A digest of the folded facts, never 0 (which means "no mark").
uint64_t finish(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h != 0 ? h : 1;
}

}  // namespace

uint64_t os_fd_mark(int fd, uint64_t dev, uint64_t ino) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_dev) != dev ||
      static_cast<uint64_t>(st.st_ino) != ino) {
    return 0;
  }
  constexpr uint64_t kSeed = 0xcbf29ce484222325ULL;
  if (S_ISBLK(st.st_mode)) {
    uint64_t seq = 0;
    return ioctl(fd, BLKGETDISKSEQ, &seq) == 0 && seq != 0 ? finish(fold(kSeed, &seq, sizeof seq))
                                                          : 0;
  }
  // The handle the file system names the file by to an export: its inode number with the
  // generation a new inode gets, which is what tells a file from a later one of the same number.
  alignas(file_handle) unsigned char room[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
  auto* fh = reinterpret_cast<file_handle*>(room);
  fh->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (name_to_handle_at(fd, "", fh, &mount_id, AT_EMPTY_PATH) == 0 &&
      fh->handle_bytes <= MAX_HANDLE_SZ) {
    uint64_t h = fold(kSeed, &fh->handle_type, sizeof fh->handle_type);
    return finish(fold(h, fh->f_handle, fh->handle_bytes));
  }
  // A file system that exports no handles may still tell its generation or birth time.
  uint64_t h = kSeed;
  bool any = false;
  int gen = 0;
  if (ioctl(fd, FS_IOC_GETVERSION, &gen) == 0) {
    h = fold(h, &gen, sizeof gen);
    any = true;
  }
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0) {
    h = fold(h, &sx.stx_btime.tv_sec, sizeof sx.stx_btime.tv_sec);
    h = fold(h, &sx.stx_btime.tv_nsec, sizeof sx.stx_btime.tv_nsec);
    any = true;
  }
  return any ? finish(h) : 0;
}

namespace {

char* copy_out(const char* text, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return buf;
  const size_t n = strnlen(text, size - 1);
  memcpy(buf, text, n);
  buf[n] = '\0';
  return buf;
}

}  // namespace

char* os_mode_str(uint32_t mode, char* buf, size_t size) {
  char s[11] = "----------";
  switch (mode & S_IFMT) {
    case S_IFIFO:
      s[0] = 'p';
      break;
    case S_IFCHR:
      s[0] = 'c';
      break;
    case S_IFDIR:
      s[0] = 'd';
      break;
    case S_IFBLK:
      s[0] = 'b';
      break;
    case S_IFLNK:
      s[0] = 'l';
      break;
    case S_IFSOCK:
      s[0] = 's';
      break;
    default:
      break;
  }
  static constexpr uint32_t kBits[9] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP,
                                        S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
  static constexpr char kLetters[] = "rwxrwxrwx";
  for (int i = 0; i < 9; i++) {
    if (mode & kBits[i]) s[1 + i] = kLetters[i];
  }
  if (mode & S_ISUID) s[3] = (mode & S_IXUSR) ? 's' : 'S';
  if (mode & S_ISGID) s[6] = (mode & S_IXGRP) ? 's' : 'S';
  if (mode & S_ISVTX) s[9] = (mode & S_IXOTH) ? 't' : 'T';
  return copy_out(s, buf, size);
}

char* os_attrib_str(uint32_t attrib, char* buf, size_t size) {
  char s[10] = "---------";
  if (attrib != 0xffffffffu) {
    struct bit {
      uint32_t mask;
      char letter;
    };
    static constexpr bit kBits[9] = {{0x20, 'a'},   {0x1, 'r'},   {0x2, 'h'},
                                     {0x4, 's'},    {0x10, 'd'},  {0x800, 'c'},
                                     {0x4000, 'e'}, {0x100, 't'}, {0x400, 'l'}};
    for (int i = 0; i < 9; i++) {
      if (attrib & kBits[i].mask) s[i] = kBits[i].letter;
    }
  }
  return copy_out(s, buf, size);
}

char* os_stat_mode_str(const os_stat_info* st, char* buf, size_t size) {
  if (st == nullptr) return copy_out("", buf, size);
  if (st->type & OS_ST_WIN_ATTR) return os_attrib_str(st->mode, buf, size);
  return os_mode_str(st->mode, buf, size);
}
