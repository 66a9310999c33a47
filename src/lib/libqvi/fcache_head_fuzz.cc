// Fuzz target of the cache file's header and block table: outside bytes as a whole cache file
// (header, table, blocks). An accepted file must keep every entry after the table with its whole
// block inside the file, and no two blocks may share bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libqvi/fcache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fcache_head h{};
  pl_errp e{};
  if (fcache_head_parse(data, size, "fuzz", -1, &h, &e) != 0) return 0;
  const uint64_t count = fcache_block_count(h);
  const uint64_t read = size - FCACHE_HEAD_SIZE;
  // The table as the cache reads it: the file's bytes in place. A file too short for it is
  // refused before the table is touched, so only what the input holds is allocated.
  std::vector<uint64_t> t(read >= count * 8 ? count : 0);
  if (!t.empty()) std::memcpy(t.data(), data + FCACHE_HEAD_SIZE, count * 8);
  uint64_t cached = 0;
  if (fcache_table_places(h, t.data(), count, read, size, "fuzz", &cached, &e) != 0) return 0;
  if (fcache_table_apart(h, t.data(), count, cached, "fuzz", &e) != 0) return 0;
  const uint64_t start = FCACHE_HEAD_SIZE + 8 * count;
  std::vector<uint64_t> used;
  for (uint64_t x : t) {
    if (x == 0) continue;
    if (x < start || x + h.block_size > size) std::abort();
    used.push_back(x);
  }
  if (used.size() != cached) std::abort();
  std::sort(used.begin(), used.end());
  for (size_t i = 1; i < used.size(); ++i) {
    if (used[i] - used[i - 1] < h.block_size) std::abort();
  }
  return 0;
}
