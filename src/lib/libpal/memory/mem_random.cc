// Random fills.
#include "libpal/memory/mem_random.h"

#include <cstring>

#include "libpal/basic/pl_check.h"
#include "libpal/env/clock.h"
#include "libpal/utils/random.h"

int64_t memory_random_imp(int mode, void* buf, size_t len) {
  PL_CHK_ASSERT("pal", buf, -1);
  auto* p = static_cast<uint8_t*>(buf);
  auto next = [mode] { return mode == MEM_RANDOM_RAND ? random_u64() : random_next(); };
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t v = next();
    std::memcpy(p + i, &v, 8);
  }
  if (i < len) {
    uint64_t v = next();
    std::memcpy(p + i, &v, len - i);
  }
  return static_cast<int64_t>(len);
}

int64_t memory_random_fill(void* buf, size_t len) {
  return memory_random_imp(MEM_RANDOM_XORSHIFT, buf, len);
}

int64_t memory_random_fill_reseed(void* buf, size_t len) {
  os_srand(static_cast<uint32_t>(os_clock_ms() & 0xffffffffu));
  return memory_random_imp(MEM_RANDOM_RAND, buf, len);
}
