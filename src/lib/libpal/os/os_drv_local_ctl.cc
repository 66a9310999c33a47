// The "file" driver's size, sector-size and control slots: the size of files, block devices and
// devices that only tell their size by reading, the sector-size probe, and the numbered control
// codes (information, stat, holes, times, range locks, mode and owner).
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"
#include "libpal/env/malloc_align_owner.h"
#include "libpal/os/os_drv.h"
#include "libpal/os/os_file_lock.h"

namespace {

inline int fd_of(uint64_t file) {
  return static_cast<int>(file - 1);
}

constexpr int64_t kProbeBlock = 4096;

using aligned_buf = qv::aligned_ptr<uint8_t>;

aligned_buf new_probe_buf() { return qv::make_aligned(kProbeBlock, kProbeBlock); }

// true when a positioned read of one probe block at off returns it in full.
bool block_reads_full(int fd, uint8_t* buf, int64_t off) {
  ssize_t r;
  do {
    r = pread(fd, buf, kProbeBlock, off);
  } while (r < 0 && errno == EINTR);
  return r == kProbeBlock;
}

int64_t block_device_size(int fd) {
  uint64_t bytes = 0;
  if (ioctl(fd, BLKGETSIZE64, &bytes) == 0) return static_cast<int64_t>(bytes);
  // The older query counts 512-byte units whatever the logical sector size.
  unsigned long sectors = 0;
  if (ioctl(fd, BLKGETSIZE, &sectors) == 0) return static_cast<int64_t>(sectors) * 512;
  return 0;
}

bool set_times(int fd, const os_file_times_arg* t) {
  struct timespec ts[2];
  ts[0].tv_sec = t->access.sec;
  ts[0].tv_nsec = t->access.sec != 0 ? static_cast<uint32_t>(t->access.nsec) : UTIME_OMIT;
  ts[1].tv_sec = t->write.sec;
  ts[1].tv_nsec = t->write.sec != 0 ? static_cast<uint32_t>(t->write.nsec) : UTIME_OMIT;
  if (futimens(fd, ts) == 0) return true;
  // The microsecond call has no leave-unchanged marker: a time that stays takes its current
  // value.
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  struct timeval tv[2];
  tv[0].tv_sec = t->access.sec != 0 ? t->access.sec : st.st_atim.tv_sec;
  tv[0].tv_usec =
      t->access.sec != 0 ? static_cast<uint32_t>(t->access.nsec) / 1000 : st.st_atim.tv_nsec / 1000;
  tv[1].tv_sec = t->write.sec != 0 ? t->write.sec : st.st_mtim.tv_sec;
  tv[1].tv_usec =
      t->write.sec != 0 ? static_cast<uint32_t>(t->write.nsec) / 1000 : st.st_mtim.tv_nsec / 1000;
  return futimes(fd, tv) == 0;
}

bool fill_info(int fd, uint64_t file, os_file_info* info) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  uint32_t sector = 0;
  if (S_ISDIR(st.st_mode)) {
    info->type = OS_FILE_TYPE_DIR;
    sector = 512;
  } else if (S_ISBLK(st.st_mode)) {
    info->type = OS_FILE_TYPE_BLOCK;
    int ss = 0;
    if (ioctl(fd, BLKSSZGET, &ss) == 0 && ss > 0) sector = static_cast<uint32_t>(ss);
  } else {
    info->type = OS_FILE_TYPE_FILE;
  }
  if (sector == 0) sector = os_local_file_sector_probe(file);
  if (sector == 0) sector = 512;
  info->sector_size = sector;
  int64_t size = st.st_size;
  if (size == 0) {
    size = os_local_file_size(file);
    if (size < 0) size = 0;
  }
  info->size = size;
  info->offset = lseek(fd, 0, SEEK_CUR);
  return true;
}

}  // namespace

int64_t os_local_file_size_probe(uint64_t file) {
  PL_CHK_ASSERT("pal", file, -1);
  const int fd = fd_of(file);
  aligned_buf buf = new_probe_buf();
  if (!buf) return -1;
  // Positioned reads leave the descriptor offset where it is.
  if (!block_reads_full(fd, buf.get(), 0)) return 0;
  int64_t full = 0;  // last offset known to read in full
  int64_t at = kProbeBlock;
  bool found_short = false;
  for (int i = 0; i < 102400 && !found_short; i++) {
    if (!block_reads_full(fd, buf.get(), at)) {
      found_short = true;
      break;
    }
    full = at;
    // An endless device reads in full everywhere: stop before the offset overflows.
    if (at > std::numeric_limits<int64_t>::max() / 2) return 0;
    at *= 2;
  }
  if (!found_short) return 0;
  int64_t shrt = at;  // first offset known to read short
  while (shrt - full > kProbeBlock) {
    const int64_t mid = full + ((shrt - full) / 2 / kProbeBlock) * kProbeBlock;
    if (block_reads_full(fd, buf.get(), mid)) {
      full = mid;
    } else {
      shrt = mid;
    }
  }
  return full + kProbeBlock;
}

uint32_t os_local_file_sector_probe(uint64_t file) {
  PL_CHK_ASSERT("pal", file, 0);
  const int fd = fd_of(file);
  // Aligned, so that on a direct-I/O descriptor only the length decides.
  aligned_buf buf = new_probe_buf();
  if (!buf) return 0;
  for (uint32_t len = 512; len <= 4096; len *= 2) {
    ssize_t r;
    do {
      r = pread(fd, buf.get(), len, 0);
    } while (r < 0 && errno == EINTR);
    if (r == static_cast<ssize_t>(len)) return len;
  }
  return 0;
}

int64_t os_local_file_size(uint64_t file) {
  PL_CHK_ASSERT("pal", file, -1);
  const int fd = fd_of(file);
  const off_t cur = lseek(fd, 0, SEEK_CUR);
  const off_t end = lseek(fd, 0, SEEK_END);
  if (cur >= 0) (void)lseek(fd, cur, SEEK_SET);
  if (end > 0) return end;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "fstat error: ");
    return -1;
  }
  if (S_ISBLK(st.st_mode)) return block_device_size(fd);
  if (st.st_size != 0) return st.st_size;
  return os_local_file_size_probe(file);
}

bool os_local_file_ioctl(uint64_t file, int code, void* buf, size_t len) {
  PL_CHK_ASSERT("pal", file, false);
  const int fd = fd_of(file);
  switch (code) {
    case OS_FILE_GET_INFO:
      if (buf == nullptr || len < sizeof(os_file_info)) break;
      return fill_info(fd, file, static_cast<os_file_info*>(buf));
    case OS_FILE_GET_ERROR_CLASS:
      if (buf == nullptr) break;
      *static_cast<uint64_t*>(buf) = static_cast<uint64_t>(os_errno_2_class(2, errno));
      return true;
    case OS_FILE_GET_STAT: {
      if (buf == nullptr || len < sizeof(os_stat_info)) break;
      struct stat st {};
      if (fstat(fd, &st) != 0) return false;
      os_stat_from_platform(&st, static_cast<os_stat_info*>(buf));
      return true;
    }
    case OS_FILE_GET_SPARSE_RANGES:
      LOGE("pal", "OS_FILE_GET_SPARSE_RANGES not imp!");
      return false;
    case OS_FILE_GET_SPARSE_SUPPORT:
      return true;
    case OS_FILE_PUNCH_HOLE: {
      if (buf == nullptr) break;
      const auto* a = static_cast<const os_file_punch_arg*>(buf);
      return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, a->offset, a->length) == 0;
    }
    case OS_FILE_SET_TIMES:
      if (buf == nullptr || len < sizeof(os_file_times_arg)) break;
      return set_times(fd, static_cast<const os_file_times_arg*>(buf));
    case OS_FILE_LOCK_RANGE: {
      if (buf == nullptr || len < sizeof(os_file_lock_arg)) break;
      const auto* a = static_cast<const os_file_lock_arg*>(buf);
      if (a->type == OS_FILE_UNLOCK)
        return os_file_unlock_range(fd, a->type, a->offset, a->length) == 0;
      return os_file_lock_range(fd, a->type, a->offset, a->length) == 0;
    }
    case OS_FILE_SET_READ_TIMEOUT:
    case OS_FILE_SET_WRITE_TIMEOUT:
      return true;
    case OS_FILE_SET_MODE:
      return fchmod(fd, static_cast<mode_t>(reinterpret_cast<uintptr_t>(buf))) == 0;
    case OS_FILE_SET_OWNER: {
      if (buf == nullptr || len < sizeof(os_file_owner_arg)) break;
      const auto* a = static_cast<const os_file_owner_arg*>(buf);
      return fchown(fd, a->uid, a->gid) == 0;
    }
    default:  // OS_FILE_SET_NAME, OS_FILE_SET_CODE11 and higher codes
      errno = EPERM;
      return false;
  }
  errno = EINVAL;  // a record missing or too short
  return false;
}
