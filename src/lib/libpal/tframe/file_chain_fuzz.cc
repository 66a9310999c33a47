// Fuzz target for the packed extent and record lists a peer sends: the input's first byte picks
// the read or the write form and the result size, the rest is the list. Whatever is accepted is
// carried out against a 64 KiB memory object, and no access may leave the list, the result or
// the object.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libpal/tframe/file_chain.h"

namespace {

constexpr int64_t kObj = 64 << 10;
uint8_t g_obj[kObj];

int64_t obj_pread(void*, void* buf, size_t len, int64_t off) {
  if (off >= kObj) return 0;
  const size_t n = static_cast<size_t>(kObj - off) < len ? static_cast<size_t>(kObj - off) : len;
  memcpy(buf, g_obj + off, n);
  return static_cast<int64_t>(n);
}

int64_t obj_pwrite(void*, const void* buf, size_t len, int64_t off) {
  if (off >= kObj) return 0;
  const size_t n = static_cast<size_t>(kObj - off) < len ? static_cast<size_t>(kObj - off) : len;
  memcpy(g_obj + off, buf, n);
  return static_cast<int64_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool write = data[0] & 1;
  const int64_t result_size = (data[0] >> 1) * 64;
  // The list in a buffer of its own size, so a read past it is caught.
  std::vector<uint8_t> list(data + 1, data + size);
  std::vector<uint8_t> result(static_cast<size_t>(result_size));
  const file_chain_io io{obj_pread, obj_pwrite, nullptr};
  pl_errp err{};
  const int64_t lbs = static_cast<int64_t>(list.size());
  for (const file_chain_io* p : {static_cast<const file_chain_io*>(nullptr), &io}) {
    const int64_t n = write ? file_chain_cpwrite_buf(nullptr, p, list.data(), lbs, result.data(),
                                                     result_size, &err)
                            : file_chain_cpread_buf(nullptr, p, list.data(), lbs, result.data(),
                                                    result_size, &err);
    if (n > result_size) __builtin_trap();
  }
  return 0;
}
