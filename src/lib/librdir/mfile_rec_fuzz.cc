// Fuzz target of the file-list record decoder: outside bytes read as a stream of records, each
// decoded record encoded again and compared byte for byte with what was read; the same bytes as
// the text of write results.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "librdir/misc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t off = 0;
  while (off < size) {
    libmfile_rec r{};
    const int64_t used = libmfile_read_get_data_len_err(data + off, size - off, &r);
    if (used < 0) {
      if (r.data != nullptr) __builtin_trap();
      break;
    }
    if (static_cast<uint64_t>(used) > size - off || used < 4) __builtin_trap();
    std::vector<uint8_t> again(static_cast<size_t>(used));
    if (r.open_err || r.read_err) {
      if (used != 8 || r.head != 4 || r.data != nullptr) __builtin_trap();
      if (libmfile_read_set_data_len_err(again.data(), 4, r.open_err, r.read_err) != 0) {
        __builtin_trap();
      }
      memcpy(again.data() + 4, data + off + 4, 4);
    } else {
      if (static_cast<uint64_t>(used) != 4u + r.head) __builtin_trap();
      if (libmfile_read_set_data_len_err(again.data(), r.head, 0, 0) != 0) __builtin_trap();
      if (r.head != 0) memcpy(again.data() + 4, r.data, r.head);
    }
    if (memcmp(again.data(), data + off, again.size()) != 0) __builtin_trap();
    os_free(r.data);
    off += static_cast<size_t>(used);
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* p = text.c_str();
  const char* end = p + strlen(p);
  while (p < end) {
    int kind = 0, value = 0;
    size_t used = 0;
    (void)libmfile_write_get_info(p, &kind, &value, &used);
    if (used == 0) __builtin_trap();
    p += used;
  }
  return 0;
}
