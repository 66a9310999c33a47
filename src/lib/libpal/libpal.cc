// Start and stop of the platform library as two ordered lists of steps, and the process
// identity recorded at start. Modules that need starting or stopping add their step to the list.
// The modules below know nothing of this one: what they need from it is registered with them.
#include "libpal/libpal.h"

#include "liblog/liblog.h"
#include "liblog_sinks/log_sink_ops.h"
#include "libpal/env/tid_name.h"
#include "libpal/memory/memory.h"
#include "libpal/network/os_socket.h"
#include "libpal/os/os_fd.h"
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

// Start steps in order. The logger's sinks come first, so that every later step can log to
// them; the identity comes last: platform_started tells the rest of the process that everything
// before it is in place.
constexpr pl_step kInitSteps[] = {
    {"log_sinks", log_sinks_start},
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

// Before main: a stream used before pl_init starts the whole platform through this.
[[gnu::constructor]] void register_start() { qvfile_set_platform_start(pl_init); }

}  // namespace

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
