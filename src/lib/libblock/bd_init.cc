// The block layer's start and stop: the layers register with the seams and the built-in drivers
// with the registry, once; at the stop every driver's exit runs.
#include "libblock/bd.h"
#include "libblock/internal/bd_priv.h"
#include "libpal/libpal.h"
#include "libqvcli/client.h"

namespace {
bool g_init_done = false;
bool g_exit_done = false;
}  // namespace

int libblock_init() {
  if (g_init_done) return 0;
  g_init_done = true;
  (void)pl_init();
  (void)qv_conf_env_init();
  bd_layers_register();
  bd_stack_start();
  bd_registry_start();
  return 0;
}

int libblock_exit() {
  if (g_exit_done) return 0;
  g_exit_done = true;
  bd_registry_stop();
  return 0;
}
