// Fuzz target of the partition readers: outside bytes as a device image (after one byte that
// picks the sector size: 512 << (byte & 3)), scanned by the five readers in probe order. Every
// entry listed must be well formed: a terminated name and a list that matches its count.
#include <cstdint>
#include <cstring>

#include "libpart/internal/part_test_mem_dev.h"
#include "libpart/libpart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  part_mem_dev dev{.data = data + 1, .size = size - 1};
  const uint32_t sector = 512u << (data[0] & 3);
  part_list list;
  char err[PART_ERR_SIZE];
  if (libpart_scan(&dev, &kPartMemOps, static_cast<int64_t>(size - 1), sector, "fuzz", true, &list,
                   err) != 0)
    return 0;
  if (list.count == 0 || list.entries == nullptr) __builtin_trap();
  for (uint64_t i = 0; i < list.count; ++i) {
    if (memchr(list.entries[i]->name, 0, sizeof list.entries[i]->name) == nullptr) __builtin_trap();
  }
  part_list_free(&list);
  return 0;
}
