// The "null", "zero" and "random" drivers: devices without an object (driver handle 1). "null"
// swallows writes, "zero" reads zeros, "random" reads bytes from the kernel's random source.
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "libpal/basic/pl_check.h"
#include "libpal/os/os_drv.h"

uint64_t os_comm_file_init(const char*, uint32_t) {
  return 1;
}
bool os_comm_file_exit(uint64_t) {
  return true;
}
bool os_comm_file_sync(uint64_t) {
  return true;
}
bool os_comm_file_truncate(uint64_t, int64_t) {
  return true;
}
int64_t os_comm_file_seek(uint64_t, int64_t, int) {
  return 0;
}
int64_t os_comm_file_offset(uint64_t) {
  return 0;
}
int64_t os_comm_file_size(uint64_t) {
  return 0;
}

bool os_comm_file_ioctl(uint64_t, int code, void* buf, size_t len) {
  if (code == OS_FILE_GET_INFO && buf != nullptr && len >= sizeof(os_file_info)) {
    auto* info = static_cast<os_file_info*>(buf);
    info->type = OS_FILE_TYPE_CHAR;
    info->size = 0;
    info->offset = 0;
    info->sector_size = 512;
    return true;
  }
  if (code == OS_FILE_GET_ERROR_CLASS && buf != nullptr) {
    *static_cast<uint64_t*>(buf) = 0;
    return true;
  }
  return false;
}

int64_t os_null_file_writ(uint64_t, const void*, size_t len) {
  return static_cast<int64_t>(len);
}

int64_t os_null_file_pwrit(uint64_t, const void*, size_t len, int64_t) {
  return static_cast<int64_t>(len);
}

int64_t os_zero_file_read(uint64_t file, void* data, size_t len) {
  PL_CHK_ASSERT("pal", file && data, -1);
  memset(data, 0, len);
  return static_cast<int64_t>(len);
}

int64_t os_zero_file_pread(uint64_t file, void* data, size_t len, int64_t) {
  return os_zero_file_read(file, data, len);
}

int64_t os_random_file_read(uint64_t file, void* buf, size_t len) {
  PL_CHK_ASSERT("pal", file && buf, -1);
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    const ssize_t r = getrandom(p + done, len - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(len);
}

int64_t os_random_file_pread(uint64_t file, void* buf, size_t len, int64_t) {
  return os_random_file_read(file, buf, len);
}

const os_file_ops os_null_file_ops = {
    "null",
    os_comm_file_init,
    nullptr,
    nullptr,
    nullptr,
    os_comm_file_exit,
    nullptr,
    os_null_file_writ,
    nullptr,
    os_null_file_pwrit,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    os_comm_file_sync,
    os_comm_file_truncate,
    os_comm_file_seek,
    os_comm_file_offset,
    os_comm_file_size,
    os_comm_file_ioctl,
};

const os_file_ops os_zero_file_ops = {
    "zero",
    os_comm_file_init,
    nullptr,
    nullptr,
    nullptr,
    os_comm_file_exit,
    os_zero_file_read,
    nullptr,
    os_zero_file_pread,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    os_comm_file_seek,
    os_comm_file_offset,
    os_comm_file_size,
    os_comm_file_ioctl,
};

const os_file_ops os_random_file_ops = {
    "random",
    os_comm_file_init,
    nullptr,
    nullptr,
    nullptr,
    os_comm_file_exit,
    os_random_file_read,
    nullptr,
    os_random_file_pread,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    os_comm_file_seek,
    os_comm_file_offset,
    os_comm_file_size,
    os_comm_file_ioctl,
};
