// The numbered control call of OS file handles and its wrappers, the time-out clamp, error
// classes, stream-name types and the redirection of the standard-stream drivers.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/comm/verror.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/os_drv.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_sysinfo.h"

namespace {

bool is_physical_memory(const char* path) {
  return path != nullptr && (strcmp(path, "/dev/mem") == 0 || strcmp(path, "/dev/pmem") == 0 ||
                             strcmp(path, "/dev/ram") == 0);
}

constexpr uint32_t kTimeoutMin = 1000;
constexpr uint32_t kTimeoutMax = 600000;

}  // namespace

bool os_file_read_write_timeout(os_file* file, int code, uint32_t ms) {
  if (ms <= 999) {
    LOGW("pal", "timeout=%ds fix=%ds error: too short\n", static_cast<int>(ms / 1000),
         static_cast<int>(kTimeoutMin / 1000));
    ms = kTimeoutMin;
  } else if (ms > kTimeoutMax) {
    LOGW("pal", "timeout=%ds fix=%ds error: too long\n", static_cast<int>(ms / 1000),
         static_cast<int>(kTimeoutMax / 1000));
    ms = kTimeoutMax;
  }
  return os_file_ioctl(file, code, &ms, sizeof(ms));
}

bool os_file_ioctl(os_file* ctx, int code, void* buf, size_t len) {
  if (ctx == nullptr) return false;
  PL_CHK_ASSERT("pal", ctx->ops->ioctl, false);
  if (code == OS_FILE_GET_INFO && buf != nullptr && len >= sizeof(os_file_info)) {
    static_cast<os_file_info*>(buf)->model[0] = '\0';
  }
  const bool ok = ctx->ops->ioctl(ctx->h, code, buf, len);
  if (ok && code == OS_FILE_GET_INFO && buf != nullptr && len >= sizeof(os_file_info)) {
    auto* info = static_cast<os_file_info*>(buf);
    // Only a host block device is asked for its model: the sources are keyed by the device's
    // last name, which a regular file may share with a disk. Other drivers that report a block
    // device (the virtual devices) give their own model, and their handle word is no descriptor.
    if (is_physical_memory(ctx->path)) {
      snprintf(info->model, sizeof(info->model), "%s", "PhysicalMemory");
    } else if (info->type == OS_FILE_TYPE_BLOCK && ctx->ops == &os_local_file_ops) {
      (void)os_dev_get_model(static_cast<int>(os_file_fd(ctx)), info->model, sizeof(info->model),
                             ctx->path);
    }
  }
  return ok;
}

bool os_file_get_info(os_file* file, os_file_info* info) {
  return os_file_ioctl(file, OS_FILE_GET_INFO, info, sizeof(*info));
}

int os_file_get_info_status(os_file* file, os_file_info* info) {
  return os_file_get_info(file, info) ? 0 : -1;
}

uint32_t os_file_sector_size(os_file* file) {
  os_file_info info{};
  return os_file_get_info(file, &info) ? info.sector_size : 0;
}

bool os_file_fstat(os_file* file, os_stat_info* st) {
  return os_file_ioctl(file, OS_FILE_GET_STAT, st, sizeof(*st));
}

bool os_file_get_sparse_ranges(os_file* file, void* buf) {
  return os_file_ioctl(file, OS_FILE_GET_SPARSE_RANGES, buf, 0);
}

bool os_file_sparse_support(os_file* file) {
  return os_file_ioctl(file, OS_FILE_GET_SPARSE_SUPPORT, nullptr, 0);
}

bool os_file_punch_hole(os_file* file, uintptr_t reserved, int64_t off, int64_t len) {
  os_file_punch_arg a{reserved, off, len};
  return os_file_ioctl(file, OS_FILE_PUNCH_HOLE, &a, 0);
}

bool os_file_futime(os_file* file, const os_file_times_arg* times) {
  if (times == nullptr) return false;
  os_file_times_arg t = *times;
  return os_file_ioctl(file, OS_FILE_SET_TIMES, &t, sizeof(t));
}

bool os_file_flock(os_file* file, int32_t type, int64_t off, int64_t len) {
  os_file_lock_arg a{type, off, len};
  return os_file_ioctl(file, OS_FILE_LOCK_RANGE, &a, sizeof(a));
}

bool os_file_set_read_timeout(os_file* file, uint32_t ms) {
  return os_file_read_write_timeout(file, OS_FILE_SET_READ_TIMEOUT, ms);
}

bool os_file_set_write_timeout(os_file* file, uint32_t ms) {
  return os_file_read_write_timeout(file, OS_FILE_SET_WRITE_TIMEOUT, ms);
}

bool os_file_set_name(os_file* file, const char* new_name, int replace) {
  os_file_name_arg a{const_cast<char*>(new_name), static_cast<uint8_t>(replace != 0)};
  return os_file_ioctl(file, OS_FILE_SET_NAME, &a, sizeof(a));
}

bool os_file_ioctl_code11(os_file* file) {
  return os_file_ioctl(file, OS_FILE_SET_CODE11, nullptr, 0);
}

bool os_file_fchmod(os_file* file, uint32_t mode) {
  // The mode travels in place of the buffer pointer.
  return os_file_ioctl(file, OS_FILE_SET_MODE,
                       reinterpret_cast<void*>(static_cast<uintptr_t>(mode)), 0);
}

bool os_file_fchown(os_file* file, uint32_t uid, uint32_t gid) {
  os_file_owner_arg a{uid, gid};
  return os_file_ioctl(file, OS_FILE_SET_OWNER, &a, sizeof(a));
}

int os_file_set_delete_on_close(os_file* file, int flag) {
  if (file != nullptr) file->delete_on_close = flag != 0 ? 1 : 0;
  return 1;
}

const char* os_file_get_name(os_file* file) {
  return file != nullptr ? file->path : nullptr;
}

int64_t os_file_fd(os_file* file) {
  if (file == nullptr || file->h == 0) return -1;
  return static_cast<int64_t>(file->h - 1);
}

int os_file_last_verr(os_file*) {
  return os_verr_get(errno);
}

int os_file_last_vperror(os_file*, pl_errp* errp) {
  const qv::errno_saver keep;
  const int eno = keep.saved();
  const int code = os_verr_get(eno);
  if (errp != nullptr) {
    char text[256];
    ERRP_SET(errp, code, "%s", os_errno_2_str(eno, text, sizeof(text)));
  }
  return code;
}

int os_errno_2_class(int system, int code) {
  if (code == 0) return 0;
  if (system == 1) {
    switch (code) {
      case 2:
        return 2;
      case 23:
        return 1;
      case 1117:
        return 1;
      case 55:
        return 2;
      default:
        return 3;
    }
  }
  if (code == EIO) return 1;
  if (code == ENXIO) return 2;
  return 3;
}

int os_file_zz_type(const char* list) {
  if (list == nullptr || list[0] == '\0') return -1;
  const char* type = list + strlen(list) + 1;
  if (type[0] == '\0') return 0;
  if (strcmp(type, "S") == 0) return 1;
  if (strcmp(type, "A") == 0) return 2;
  if (strcmp(type, "X") == 0) return 3;
  return -1;
}

int os_file_set_std_fd_proc(os_file* file, uint64_t h, int64_t (*read)(uint64_t, void*, size_t),
                            int64_t (*writ)(uint64_t, const void*, size_t)) {
  os_file_ops* table = nullptr;
  if (file != nullptr) {
    if (file->ops == &os_stdin_file_ops) table = &os_stdin_file_ops;
    if (file->ops == &os_stdout_file_ops) table = &os_stdout_file_ops;
    if (file->ops == &os_stderr_file_ops) table = &os_stderr_file_ops;
  }
  if (table == nullptr) {
    LOGE("pal", "error: only support stdin|stdout|stderr");
    return 0;
  }
  file->h = h;
  if (read != nullptr) table->read = read;
  if (writ != nullptr) table->writ = writ;
  return 1;
}
