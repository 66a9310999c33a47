// Start and stop of the stream layer: the driver table by id, the standard streams over the
// descriptor layer's standard handles, the default driver and the default buffer size.
#include <atomic>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/os/os_fd.h"
#include "libpal/utils/id_table.h"
#include "libpal/vfile/internal/qvfile_internal.h"

namespace {

constexpr uint64_t kDefaultBufSize = 262144;
constexpr int64_t kMaxBufSize = int64_t{1} << 30;

// Ids in registration order, closed by -1; the values are filled by qvfile_init.
pl_id_value g_drv_table[7] = {{0, nullptr}, {2, nullptr}, {3, nullptr}, {1, nullptr},
                              {4, nullptr}, {5, nullptr}, {-1, nullptr}};

std::atomic<uint64_t> g_bsize{kDefaultBufSize};
std::atomic<const qvfile_drv*> g_def_drv{nullptr};
std::atomic<bool> g_started{false};
std::atomic<int (*)()> g_platform_start{nullptr};

qvfile_handle* make_std(os_file* h, const char* mode) {
  if (h == nullptr) return nullptr;
  return qvfdopen_drv(h, QVFILE_DRV_FILE, 0, mode);
}

}  // namespace

bool qvfile_started() { return g_started.load(std::memory_order_acquire); }

int qvfile_init() {
  if (qvfile_started()) return 0;
  const struct {
    int id;
    const qvfile_drv* drv;
  } regs[] = {{QVFILE_DRV_FILE, &g_qvfile_file_drv}, {QVFILE_DRV_TMP, &g_qvfile_tmp_drv},
              {QVFILE_DRV_MEM, &g_qvfile_mem_drv},   {QVFILE_DRV_STR, &g_qvfile_str_drv},
              {QVFILE_DRV_CMD, &g_qvfile_cmd_drv},   {QVFILE_DRV_FD, &g_qvfile_fd_drv}};
  for (const auto& r : regs) (void)pl_id_set_value(r.id, g_drv_table, 7, r.drv);
  g_started.store(true, std::memory_order_release);
  // Standard input gets no byte-order mark check.
  if (qv_stdin == nullptr) qv_stdin = make_std(g_pl_stdin, "r");
  if (qv_stdout == nullptr) qv_stdout = make_std(g_pl_stdout, "w");
  if (qv_stderr == nullptr) qv_stderr = make_std(g_pl_stderr, "w");
  return 0;
}

int qvfile_exit() {
  (void)qvfile_flush_all();
  for (qvfile_handle* f : {qv_stdin, qv_stdout, qv_stderr}) {
    if (f != nullptr) (void)qvclose(f);
  }
  qvfile_vfs_umount_all();
  g_started.store(false, std::memory_order_release);
  return 0;
}

void qvfile_init_std_env() {
  if (qv_stdin == nullptr) qv_stdin = make_std(g_pl_stdin, "r");
  if (qv_stdout == nullptr) qv_stdout = make_std(g_pl_stdout, "w");
  if (qv_stderr == nullptr) qv_stderr = make_std(g_pl_stderr, "w");
  PL_ASSERT_T("pal", qv_stdin != nullptr, "qv_stdin!=NULL");
  PL_ASSERT_T("pal", qv_stdout != nullptr, "qv_stdout!=NULL");
  PL_ASSERT_T("pal", qv_stderr != nullptr, "qv_stderr!=NULL");
  (void)qvseek(qv_stdin, 0, 0);
}

int qvfile_set_std_handle(int which, void* handle) {
  qvfile_handle* f;
  switch (which) {
    case 0:
      f = qv_stdin;
      break;
    case 1:
      f = qv_stdout;
      break;
    case 2:
      f = qv_stderr;
      break;
    default:
      return -1;
  }
  if (f != nullptr) f->handle = handle;
  return 0;
}

int qvfile_set_rw_bsize(int64_t size) {
  if (size < 0 || size > kMaxBufSize) {
    LOGE("pal", "bs=%lld error: out of range", static_cast<long long>(size));
    return -1;
  }
  if (size <= 0x3ffff) LOGW("pal", "bs=%d error: may too small", static_cast<int>(size));
  g_bsize.store(static_cast<uint64_t>(size));
  return 0;
}

uint64_t qvfile_get_rw_bsize() { return g_bsize.load(); }

void qvfile_check_api(const char* name) {
  (void)name;
  if (qvfile_started()) return;
  LOGW("pal", "pl_init must call..");
  int (*start)() = g_platform_start.load(std::memory_order_acquire);
  (void)(start != nullptr ? start() : qvfile_init());
}

void qvfile_set_platform_start(int (*start)()) {
  g_platform_start.store(start, std::memory_order_release);
}

const qvfile_drv* qvfile_get_drv(int id) {
  if (id < 0 || id > QVFILE_DRV_FD) return nullptr;
  for (const pl_id_value& e : g_drv_table) {
    if (e.id == id) return static_cast<const qvfile_drv*>(e.value);
  }
  return nullptr;
}

const qvfile_drv* qvfile_get_file_drv() { return &g_qvfile_file_drv; }

const qvfile_drv* qvfile_get_def_drv() {
  const qvfile_drv* d = g_def_drv.load(std::memory_order_acquire);
  return d != nullptr ? d : &g_qvfile_file_drv;
}

const qvfile_drv* qvfile_set_def_drv(const qvfile_drv* drv) {
  g_def_drv.store(drv, std::memory_order_release);
  return qvfile_get_def_drv();
}
