// Dotted version texts as 64-bit numbers, 16 bits per part.
#include "libpal/string/str_ver.h"

#include "libpal/string/str_num.h"
#include "libpal/string/str_vec.h"

uint64_t str_ver_to_u64(const char* text) {
  if (text == nullptr) return 0;
  str_vector parts;
  str_vector_init(&parts, 0);
  uint64_t result = 0;
  if (str_vector_split(text, ".", &parts) == 0 && parts.top >= 1 && parts.top <= 4) {
    int shift = 48;
    for (int64_t i = 0; i < parts.top; ++i, shift -= 16) {
      int32_t part = str_atoi(parts.items[i]);
      // A part outside 16 bits would spill into its neighbour ("1.65536" would read as "2.0").
      if (part < 0 || part > 0xFFFF || (i == 0 && part == 0)) {
        result = 0;
        break;
      }
      result |= static_cast<uint64_t>(part) << shift;
    }
  }
  str_vector_destroy(&parts);
  return result;
}

int str_ver_cmp(const char* a, const char* b) {
  uint64_t x = str_ver_to_u64(a);
  uint64_t y = str_ver_to_u64(b);
  return x == y ? 0 : (x > y ? 1 : -1);
}
