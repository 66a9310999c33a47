// Fuzz target of the number readers: the source-style parser in every base, the validating
// text-to-integer functions and the version reader must accept or refuse any text without
// undefined behaviour, and agree with each other where they overlap.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/string/str_num.h"
#include "libpal/string/str_ver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 10000) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  const char* s = text.c_str();

  for (int base : {0, 2, 8, 10, 16}) {
    value2 v;
    str_parse_all_number_s(&v, s, base, 0);
    switch (v.type) {
      case VT2_I32: case VT2_U32: case VT2_I64: case VT2_U64: case VT2_DOUBLE:
        break;
      default:
        abort();
    }
    (void)value2_get_u64(&v);
    (void)value2_get_i64(&v);
    (void)value2_get_double(&v);
  }

  // A text that is plain decimal digits reads the same through both readers.
  if (!text.empty() && text.size() < 19 && text.find_first_not_of("0123456789") == std::string::npos &&
      text[0] != '0') {
    if (str_ato64u(s) != str_parse_u64(s)) abort();
  }
  (void)str_atoi(s);
  (void)str_atoll(s);
  (void)str_ato8u(s);
  (void)str_ato64x(s);
  uint64_t ver = str_ver_to_u64(s);
  if (ver != 0 && (ver >> 48) == 0) abort();  // a valid version never has a first part of 0
  return 0;
}
