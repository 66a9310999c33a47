// The "null", "zero" and "random" drivers: devices without an object (driver handle 1). "null"
// swallows writes, "zero" reads zeros, "random" reads bytes from the kernel's random source.
#include <cerrno>
#include <cstring>

#include "libpal/basic/pl_check.h"
#include "libpal/os/os_drv.h"
#include "libpal/utils/random.h"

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
  if (pl_random_fill(buf, len) != 0) return -1;
  return static_cast<int64_t>(len);
}

int64_t os_random_file_pread(uint64_t file, void* buf, size_t len, int64_t) {
  return os_random_file_read(file, buf, len);
}

const os_file_ops os_null_file_ops = {
    .name = "null",
    .init = os_comm_file_init,
    .exit = os_comm_file_exit,
    .writ = os_null_file_writ,
    .pwrit = os_null_file_pwrit,
    .sync = os_comm_file_sync,
    .truncate = os_comm_file_truncate,
    .seek = os_comm_file_seek,
    .offset = os_comm_file_offset,
    .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};

const os_file_ops os_zero_file_ops = {
    .name = "zero",
    .init = os_comm_file_init,
    .exit = os_comm_file_exit,
    .read = os_zero_file_read,
    .pread = os_zero_file_pread,
    .seek = os_comm_file_seek,
    .offset = os_comm_file_offset,
    .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};

const os_file_ops os_random_file_ops = {
    .name = "random",
    .init = os_comm_file_init,
    .exit = os_comm_file_exit,
    .read = os_random_file_read,
    .pread = os_random_file_pread,
    .seek = os_comm_file_seek,
    .offset = os_comm_file_offset,
    .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};
