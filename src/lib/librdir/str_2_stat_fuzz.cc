// Fuzz target of the listing reader: outside bytes as the text of a one-level listing, read with
// the Windows drops and the hard-link table on, then once more without options into the same
// pool, so lines, attribute lists, hard links and the pool's growth all see hostile input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "librdir/misc.h"
#include "librdir/mstat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  mstat* pool = mstat_new(nullptr);
  mstat_hl* hl = mstat_hl_new();
  if (pool == nullptr || hl == nullptr) return 0;
  uint64_t files = 0, dirs = 0;
  const libdir_stat_opts o{.windows_target = static_cast<uint8_t>(size & 1),
                           .find_hardlinks = 1,
                           .dropped_files = &files,
                           .dropped_dirs = &dirs,
                           .base = "/base",
                           .hl = hl};
  (void)str_2_stat(text.c_str(), &o, pool);
  (void)str_2_stat(text.c_str(), nullptr, pool);
  uint64_t n = 0;
  const mstat_entry* e = mstat_get_item(pool, &n);
  for (uint64_t i = 0; i < n; i++) {
    if (e[i].name != nullptr && e[i].name[0] == '\0') __builtin_trap();  // names end with \0\0
  }
  mstat_hl_free(hl);
  (void)mstat_release(pool);
  return 0;
}
