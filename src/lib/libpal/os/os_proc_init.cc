// Start and stop of the OS layer, the end of the process, and two small adapters.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "libpal/env/clock.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_priv.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_sig.h"
#include "libpal/utils/random.h"

int os_init() {
  (void)os_limits_init();
  auto seed = static_cast<uint32_t>(os_time_sec());
  srand(seed);
  os_srand(seed);
  random_set_seed(seed);
  const int rc = os_global_mutex_init();
  (void)os_sig_install();
  return rc;
}

int os_exit() {
  return os_global_mutex_exit();
}

void os_process_exit(int status) {
  exit(status);
}

void os_process_exit_now(int status) {
  _exit(status);
}

void pl_sort_none(void*) {}

long os_callback_thunk(os_callback* rec, void* a, void* b) {
  if (rec == nullptr || rec->func == nullptr) return -1;
  return rec->func(a, b, rec->user, rec);
}
