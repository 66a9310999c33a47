// Fuzz target of the UTF conversion engine: any bytes in any pair of encodings must either
// convert or fail cleanly, measuring must agree with converting, and valid UTF-8 must come back
// unchanged through UTF-16.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libpal/string/str_utf.h"

namespace {

int64_t run(int from, int to, const uint8_t* data, size_t size, std::vector<char>* out) {
  const char* s = reinterpret_cast<const char*>(data);
  size_t left = size;
  char* d = out != nullptr ? out->data() : nullptr;
  size_t room = out != nullptr ? out->size() : 0;
  int64_t n = str_utf_convert(from, to, &s, &left, out != nullptr ? &d : nullptr, &room);
  if (n >= 0 && out != nullptr) out->resize(out->size() - room);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int from = data[0] % 8;
  const int to = data[1] % 8;
  data += 2;
  size -= 2;

  int64_t measured = run(from, to, data, size, nullptr);
  std::vector<char> out(size * 4 + 8);
  int64_t converted = run(from, to, data, size, &out);
  if (measured != converted) abort();
  if (converted >= 0 && static_cast<size_t>(converted) != out.size()) abort();

  // Valid UTF-8 survives the trip through UTF-16LE unchanged.
  if (from == STR_UTF8 && converted >= 0) {
    std::vector<char> u16(size * 2 + 8);
    if (run(STR_UTF8, STR_UTF16LE, data, size, &u16) < 0) abort();
    std::vector<char> back(size + 8);
    if (run(STR_UTF16LE, STR_UTF8, reinterpret_cast<const uint8_t*>(u16.data()), u16.size(),
            &back) < 0)
      abort();
    if (back.size() != size || memcmp(back.data(), data, size) != 0) abort();
  }

  // The text wrappers on a terminated copy.
  std::vector<char> text(reinterpret_cast<const char*>(data),
                         reinterpret_cast<const char*>(data) + size);
  text.push_back('\0');
  int64_t n16 = str_u8_to_u16_size(text.data());
  if (n16 > 0) {
    std::vector<uint16_t> u16(static_cast<size_t>(n16) / 2 + 1);
    if (str_u8_to_u16_buf(text.data(), u16.data(), static_cast<size_t>(n16)) == nullptr) abort();
    int64_t n8 = str_u16_to_u8_size(u16.data());
    if (n8 <= 0) abort();
    std::vector<char> u8(static_cast<size_t>(n8));
    if (str_u16_to_u8_buf(u16.data(), u8.data(), u8.size()) == nullptr) abort();
    if (strcmp(u8.data(), text.data()) != 0) abort();
  }
  return 0;
}
