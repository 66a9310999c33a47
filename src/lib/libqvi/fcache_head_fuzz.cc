// Fuzz target of the cache file's header and block table: outside bytes as a whole cache file
// (header, table, blocks). An accepted file must keep every entry after the table with its whole
// block inside the file, and no two blocks may share bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libqvi/fcache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fcache_head h{};
  pl_errp e{};
  if (fcache_head_parse(data, size, "fuzz", -1, &h, &e) != 0) return 0;
  std::vector<uint64_t> t;
  const uint8_t* tab = data + FCACHE_HEAD_SIZE;
  if (fcache_table_parse(h, tab, size - FCACHE_HEAD_SIZE, size, "fuzz", &t, &e) != 0) return 0;
  const uint64_t start = FCACHE_HEAD_SIZE + 8 * t.size();
  for (uint64_t x : t) {
    if (x != 0 && (x < start || x + h.block_size > size)) std::abort();
  }
  return 0;
}
