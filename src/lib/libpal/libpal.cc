// Start and stop of the platform library as two ordered lists of steps, and the process
// identity recorded at start. Modules that need starting or stopping add their step to the list.
#include "libpal/libpal.h"

#include <sys/sysinfo.h>

#include "liblog/liblog.h"
#include "libpal/env/clock.h"
#include "libpal/env/tid_name.h"
#include "libpal/memory/memory.h"
#include "libpal/network/os_socket.h"
#include "libpal/os/os_fd.h"
#include "libpal/os/os_host.h"
#include "libpal/os/os_proc.h"
#include "libpal/vfile/qvfile_drv.h"

namespace {

struct pl_step {
  const char* name;
  int (*run)();
};

int step_identity() {
  pl_init_identity(&g_pl_identity);
  return 0;
}

// A failure is logged and the start goes on: only writes to closed connections are affected.
int step_sockets() {
  if (os_socket_init_env() == 0) LOGE("pal", "os_socket_init_env failed\n");
  return 0;
}

int step_thread_names() {
  os_thread_name_exit();
  return 0;
}

// Start steps in order. The identity comes last: platform_started tells the rest of the
// process that everything before it is in place.
constexpr pl_step kInitSteps[] = {
    {"os", os_init},
    {"sockets", step_sockets},
    {"mem", mem_init},
    {"file", pl_file_init},
    {"qvfile", qvfile_init},
    {"identity", step_identity},
};

int step_log() {
  return log2_exit(nullptr);
}

// Stop steps in order: the OS layer, the thread names, the logger (closing its sinks), then the
// stream and descriptor layers its sinks wrote through.
constexpr pl_step kExitSteps[] = {
    {"os", os_exit},
    {"thread_names", step_thread_names},
    {"log", step_log},
    {"qvfile", qvfile_exit},
    {"file", pl_file_exit},
};

bool g_init_done = false;
bool g_exit_done = false;

#if defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
constexpr const char* kArchName = "powerpc64le";
constexpr int32_t kArchCode = 42;
#elif defined(__x86_64__)
constexpr const char* kArchName = "x64";
constexpr int32_t kArchCode = 2;
#elif defined(__aarch64__)
constexpr const char* kArchName = "arm64";
constexpr int32_t kArchCode = 10;
#elif defined(__s390x__)
constexpr const char* kArchName = "s390x";
constexpr int32_t kArchCode = 27;
#elif defined(__i386__)
constexpr const char* kArchName = "x86";
constexpr int32_t kArchCode = 1;
#else
constexpr const char* kArchName = "unknown";
constexpr int32_t kArchCode = 0;
#endif

constexpr int32_t kOsCodeLinux = 2;

}  // namespace

pl_identity g_pl_identity;

void pl_init_identity(pl_identity* id) {
  id->os_name = "linux";
  id->arch_name = kArchName;
  id->os_code = kOsCodeLinux;
  id->arch_code = kArchCode;
  id->machine_id = os_mac_id();
  struct sysinfo si {};
  int64_t now = os_time_sec();
  id->boot_time = sysinfo(&si) == 0 ? now - si.uptime : 0;
  id->start_time_wall = now;
  id->start_time_ms = os_clock_ms();
  __atomic_store_n(&id->platform_started, 1, __ATOMIC_RELEASE);
}

int pl_init() {
  LOGV("pal", "==>");
  if (g_init_done) return 0;
  g_init_done = true;
  for (const pl_step& s : kInitSteps) (void)s.run();
  return 0;
}

int pl_exit() {
  if (g_exit_done) return 0;
  g_exit_done = true;
  for (const pl_step& s : kExitSteps) (void)s.run();
  return 0;
}
