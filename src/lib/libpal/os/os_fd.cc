// Portable descriptors over os_file handles: two locked slot tables (every open descriptor, and
// those opened while a non-default operation table was installed), the start-up standard handles
// as descriptors 0, 1 and 2, and the descriptor calls through the current table.
#include "libpal/os/os_fd.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/env/pl_owner.h"
#include "libpal/memory/slot_table.h"
#include "libpal/os/os_drv.h"
#include "libpal/os/os_fs.h"
#include "libpal/vfile/qvfile.h"
#include "libpal/vfile/qvfile_drv.h"
#include "libpal/os/os_priv.h"

os_file* g_pl_stdin = nullptr;
os_file* g_pl_stdout = nullptr;
os_file* g_pl_stderr = nullptr;

namespace {

os_file* default_open(const char* name, uint32_t flags, va_list) {
  return os_file_open(name, flags);
}

constexpr pl_file_ops kDefaultOps = {
    .open = default_open,
    .close = os_file_close_status,
    .read = os_file_read,
    .write = os_file_write,
    .pread = os_file_pread,
    .pwrite = os_file_pwrit,
    .seek = os_file_seek,
};

std::atomic<const pl_file_ops*> g_ops{nullptr};
slot_table g_main{};    // every open descriptor
slot_table g_second{};  // descriptors opened under a non-default table
bool g_running = false;
uint64_t g_std_h[3];  // driver handles of the start-up standard handles

const pl_file_ops* cur_ops() {
  const pl_file_ops* o = g_ops.load(std::memory_order_acquire);
  return o != nullptr ? o : &kDefaultOps;
}

os_file* std_handle(int n) {
  switch (n) {
    case 0:
      return g_pl_stdin;
    case 1:
      return g_pl_stdout;
    case 2:
      return g_pl_stderr;
    default:
      return nullptr;
  }
}

bool is_any_std_handle(os_file* f) {
  return f != nullptr && (f == g_pl_stdin || f == g_pl_stdout || f == g_pl_stderr);
}

os_file* get_or_fail(int fd) {
  os_file* f = fd >= 0 && g_running ? static_cast<os_file*>(slot_table_get(&g_main, fd)) : nullptr;
  if (f == nullptr) os_set_errno_verr(VERR_INVALID_HANDLE);
  return f;
}

// Makes file the driver of the buffered standard stream of fd when fd is 0, 1 or 2; NULL (the
// slot was emptied) gives the stream back its start-up standard handle, so that it never keeps a
// handle the descriptor layer may close. What the stream holds for its old driver goes there first.
void follow_std_stream(int64_t fd, os_file* file) {
  if (fd < 0 || fd > 2) return;
  qvfile_handle* const streams[3] = {qv_stdin, qv_stdout, qv_stderr};
  const int n = static_cast<int>(fd);
  if (streams[n] != nullptr) (void)qvflush(streams[n]);
  (void)qvfile_set_std_handle(n, file != nullptr ? file : std_handle(n));
}

bool table_init(slot_table* t) {
  *t = {};
  t->lock = 1;
  return slot_table_init(t) == 0;
}

}  // namespace

int pl_file_init() {
  if (g_running) return 0;
  const pl_file_ops* expected = nullptr;
  (void)g_ops.compare_exchange_strong(expected, &kDefaultOps);
  va_list none{};
  g_pl_stdin = cur_ops()->open("/dev/stdin", OS_PF_RO, none);
  PL_ASSERT_T("pal", g_pl_stdin != nullptr, "g_pl_stdin!=NULL");
  g_pl_stdout = cur_ops()->open("/dev/stdout", OS_PF_WO, none);
  PL_ASSERT_T("pal", g_pl_stdout != nullptr, "g_pl_stdout!=NULL");
  g_pl_stderr = cur_ops()->open("/dev/stderr", OS_PF_WO, none);
  PL_ASSERT_T("pal", g_pl_stderr != nullptr, "g_pl_stderr!=NULL");
  g_std_h[0] = g_pl_stdin->h;
  g_std_h[1] = g_pl_stdout->h;
  g_std_h[2] = g_pl_stderr->h;
  if (!table_init(&g_main) || !table_init(&g_second)) return -1;
  const bool other = cur_ops() != &kDefaultOps;
  for (int n = 0; n < 3; n++) {
    if (slot_table_add(&g_main, std_handle(n)) != 0) return -1;
    if (other && slot_table_add(&g_second, std_handle(n)) != 0) return -1;
  }
  g_running = true;
  return 0;
}

int pl_file_exit() {
  if (!g_running) return 0;
  g_running = false;
  // A take fails only past the used length, which the table reads under its lock: a thread
  // that opens meanwhile may grow it.
  void* p = nullptr;
  for (uint64_t i = 0; slot_table_take(&g_main, i, &p) == 0; i++) {
    if (p != nullptr) (void)cur_ops()->close(static_cast<os_file*>(p));
  }
  (void)slot_table_exit(&g_main);
  (void)slot_table_exit(&g_second);
  g_pl_stdin = g_pl_stdout = g_pl_stderr = nullptr;
  return 0;
}

void pl_file_set_ops(const pl_file_ops* table) {
  if (table != nullptr) {
    g_ops.store(table, std::memory_order_release);
    return;
  }
  if (g_running) {
    void* p = nullptr;
    for (uint64_t i = 0; slot_table_take(&g_second, i, &p) == 0; i++) {  // as in pl_file_exit
      if (p == nullptr) continue;
      auto* f = static_cast<os_file*>(p);
      const int64_t fd = slot_table_find(&g_main, f);
      if (fd >= 0) {
        (void)slot_table_del_at(&g_main, static_cast<uint64_t>(fd));
        follow_std_stream(fd, nullptr);
      }
      if (!is_any_std_handle(f)) (void)cur_ops()->close(f);
    }
  }
  g_ops.store(&kDefaultOps, std::memory_order_release);
}

int pl_open(const char* name, uint32_t flags, ...) {
  if (!g_running) {
    os_set_errno_verr(VERR_INVALID_STATE);
    return -1;
  }
  const pl_file_ops* ops = cur_ops();
  va_list ap;
  va_start(ap, flags);
  os_file* f = ops->open(name, flags, ap);
  va_end(ap);
  if (f == nullptr) return -1;
  uint64_t idx = 0;
  if (slot_table_add_idx(&g_main, f, &idx) != 0) {
    const qv::errno_saver keep;
    (void)ops->close(f);
    return -1;
  }
  if (ops != &kDefaultOps) (void)slot_table_add(&g_second, f);
  follow_std_stream(static_cast<int64_t>(idx), f);
  return static_cast<int>(idx);
}

int pl_close(int fd) {
  os_file* f = get_or_fail(fd);
  if (f == nullptr) return -1;
  (void)slot_table_del_at(&g_main, static_cast<uint64_t>(fd));
  (void)slot_table_del(&g_second, f);
  follow_std_stream(fd, nullptr);
  // A start-up standard handle stays open wherever dup2 moved it: the standard streams and
  // os_file_reset_std_fd_proc still use it.
  if (is_any_std_handle(f)) return 0;
  return cur_ops()->close(f);
}

int64_t pl_read(int fd, void* buf, size_t len) {
  os_file* f = get_or_fail(fd);
  return f != nullptr ? cur_ops()->read(f, buf, len) : -1;
}

int64_t pl_write(int fd, const void* buf, size_t len) {
  os_file* f = get_or_fail(fd);
  return f != nullptr ? cur_ops()->write(f, buf, len) : -1;
}

int64_t pl_pread(int fd, void* buf, size_t len, int64_t off) {
  os_file* f = get_or_fail(fd);
  return f != nullptr ? cur_ops()->pread(f, buf, len, off) : -1;
}

int64_t pl_pwrite(int fd, const void* buf, size_t len, int64_t off) {
  os_file* f = get_or_fail(fd);
  return f != nullptr ? cur_ops()->pwrite(f, buf, len, off) : -1;
}

int64_t pl_seek(int fd, int64_t off, int whence) {
  os_file* f = get_or_fail(fd);
  return f != nullptr ? cur_ops()->seek(f, off, whence) : -1;
}

int pl_dup2(int old_fd, int new_fd) {
  os_file* from = get_or_fail(old_fd);
  if (from == nullptr) return -1;
  os_file* prev = get_or_fail(new_fd);
  if (prev == nullptr) return -1;
  if (old_fd == new_fd) return new_fd;
  (void)slot_table_set(&g_main, static_cast<uint64_t>(new_fd), from);
  (void)slot_table_del_at(&g_main, static_cast<uint64_t>(old_fd));
  (void)slot_table_del(&g_second, prev);
  follow_std_stream(new_fd, from);
  follow_std_stream(old_fd, nullptr);
  if (!(new_fd <= 2 && pl_is_std_handle(new_fd, prev))) (void)cur_ops()->close(prev);
  return new_fd;
}

os_file* pl_fd_get(int fd) {
  return get_or_fail(fd);
}

int pl_fd_find(os_file* file) {
  if (!g_running || file == nullptr) return -1;
  return static_cast<int>(slot_table_find(&g_main, file));
}

int pl_is_std_handle(int number, os_file* file) {
  return file != nullptr && std_handle(number) == file ? 1 : 0;
}

int pl_stat(const char*, void*) {
  LOGE("pal", "no imp!");
  return -1;
}

int pl_lstat(const char*, void*) {
  LOGE("pal", "no imp!");
  return -1;
}

int pl_access(const char* path, int mode) {
  return os_access(path, mode);
}

int pl_unlink(const char* path) {
  return os_unlink(path);
}
int pl_remove(const char* path) {
  return os_remove(path);
}
int pl_rename(const char* old_path, const char* new_path) {
  return os_rename(old_path, new_path);
}
int pl_link(const char* old_path, const char* new_path) {
  return os_link(old_path, new_path);
}
int pl_symlink(const char* target, const char* link_path) {
  return os_symlink(target, link_path);
}
int pl_mkdir(const char* path, uint32_t mode) {
  return os_mkdir2(path, mode);
}
int pl_rmdir(const char* path) {
  return os_rmdir(path);
}

void os_file_reset_std_fd_proc() {
  os_stdin_file_ops.read = os_std_file_read;
  os_stdout_file_ops.writ = os_std_file_writ;
  os_stderr_file_ops.writ = os_std_file_writ;
  if (g_pl_stdin != nullptr) g_pl_stdin->h = g_std_h[0];
  if (g_pl_stdout != nullptr) g_pl_stdout->h = g_std_h[1];
  if (g_pl_stderr != nullptr) g_pl_stderr->h = g_std_h[2];
}
