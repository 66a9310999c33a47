// The panic dump directory: core dumps switched on at start, the host's core pattern pointed into
// the directory, and the old core files pruned.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/internal/os_sig_internal.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_sig.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr const char* kCorePatternFile = "/proc/sys/kernel/core_pattern";
constexpr const char* kCoreSuffix = "/%e-%p-%t-%c.core";
constexpr size_t kPatternSize = 1024;
constexpr int kKeepCores = 10;

char g_dump_dir[4096];
std::atomic<bool> g_core_ready{false};

// The kernel reads the pattern as a template: a "%" in the directory would be taken as a field,
// a line break would end it, and a relative one would be taken against each crashing process's
// own working directory. A pattern that does not fit would point somewhere else.
bool dump_dir_acceptable(const char* dir) {
  if (dir[0] != '/') return false;
  if (strpbrk(dir, "%\n\r") != nullptr) return false;
  return strlen(dir) + strlen(kCoreSuffix) < kPatternSize;
}

}  // namespace

const char* os_panic_dump_dir_text() {
  return g_dump_dir;
}

bool os_panic_core_dump_ready() {
  return g_core_ready.load(std::memory_order_acquire);
}

int os_panic_init_core_dump(const char* dir) {
  if (dir == nullptr || !dump_dir_acceptable(dir)) {
    LOGE("pal", "panic dump dir [%s] refused", dir != nullptr ? dir : "");
    return -1;
  }
  struct rlimit rl {};
  (void)getrlimit(RLIMIT_CORE, &rl);
  rl.rlim_cur = RLIM_INFINITY;
  rl.rlim_max = RLIM_INFINITY;
  if (setrlimit(RLIMIT_CORE, &rl) != 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "setrlimit error: ");
    return -1;
  }
  (void)str_safecopy2(g_dump_dir, sizeof(g_dump_dir), dir);
  char buf[kPatternSize];
  (void)str_sprintf_s2(buf, sizeof(buf), "%s%s", dir, kCoreSuffix);
  LOGV("pal", "buf=%s\n", buf);
  qv::unique_fd f(open(kCorePatternFile, O_WRONLY | O_TRUNC | O_CLOEXEC));
  const size_t len = strlen(buf);
  if (!f || write(f.get(), buf, len) != static_cast<ssize_t>(len) || f.close() != 0) {
    LOG_AT(LV_DBG | LOG_F_ERRNO, "pal", "write /proc/sys/kernel/core_pattern error:");
  }
  g_core_ready.store(true, std::memory_order_release);
  return 0;
}

int os_painc_set_dump_dir(const char* dir, const char* name) {
  LOGV("pal", "[%s][%s]==>\n", dir != nullptr ? dir : "", name != nullptr ? name : "");
  // Only root may change the host's core pattern.
  if (geteuid() != 0) return -1;
  if (dir == nullptr || dir[0] == '\0') return 0;
  if (os_panic_init_core_dump(dir) != 0) return 0;
  (void)os_dir_prune_files(dir, "*.core", kKeepCores);
  return 0;
}
