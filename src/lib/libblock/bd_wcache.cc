// The write cache's layer as the device's stack lists it: its options and when a device gets it.
// The cache itself lives in a module above the block layer, which registers its record by this
// layer's name at start; until then a URL asking for it is refused, so writes meant for a cache
// never land on its base.
#include "libblock/bd_drv.h"
#include "libblock/internal/bd_priv.h"

namespace {

// A URL the probe chose a driver for and whose query names a cache (even an empty one: the
// default cache name).
bool wants_cache(const bd_stack_plan& p, const bd_opts& o) {
  return p.probed && o.has(BD_WCACHE_FILE);
}

}  // namespace

const bd_layer_desc bd_wcache_desc = {.name = "wcache",
                                      .keys = {"wcache", "wcache_read", "wcache_max_size"},
                                      .when = wants_cache,
                                      .own = true};
