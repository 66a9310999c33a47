// The dumps.
#include "libpal/memory/mem_dump.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/string/str_tbuf.h"

namespace {

constexpr size_t kLineBytes = 16;
constexpr size_t kCharColumn = 60;
constexpr size_t kLineBuf = 256;

}  // namespace

size_t mem_hex_dump_line(const void* data, size_t len, size_t off, char* line, size_t size) {
  if (off >= len || line == nullptr || size == 0) return 0;
  const auto* p = static_cast<const uint8_t*>(data) + off;
  size_t n = len - off < kLineBytes ? len - off : kLineBytes;
  char tmp[128];
  size_t pos = static_cast<size_t>(
      std::snprintf(tmp, sizeof tmp, "%08X ", static_cast<unsigned>(off & 0xffffffffu)));
  for (size_t i = 0; i < n; ++i) {
    pos += static_cast<size_t>(std::snprintf(tmp + pos, sizeof tmp - pos, " %02x", p[i]));
    if (i == 7 && n > 8) tmp[pos++] = ' ';
  }
  while (pos < kCharColumn) tmp[pos++] = ' ';
  tmp[pos++] = '|';
  for (size_t i = 0; i < n; ++i) tmp[pos++] = (p[i] >= 32 && p[i] <= 126) ? static_cast<char>(p[i]) : '.';
  tmp[pos++] = '|';
  tmp[pos++] = '\n';
  tmp[pos] = 0;
  size_t copy = pos < size ? pos : size - 1;
  std::memcpy(line, tmp, copy);
  line[copy] = 0;
  return off + n;
}

char* mem_hex_dump(const void* data, size_t len) {
  str_tbuf* tb = str_tbuf_new();
  if (tb == nullptr) return nullptr;
  char line[kLineBuf];
  for (size_t off = 0; off < len;) {
    off = mem_hex_dump_line(data, len, off, line, sizeof line);
    if (str_tbuf_append_str(tb, line) != 0) {
      str_tbuf_free(tb);
      return nullptr;
    }
  }
  return str_tbuf_detach(tb);
}

char* mem_c_array_dump(const void* data, size_t len, const char* name) {
  if (len == 0) return nullptr;
  const auto* p = static_cast<const uint8_t*>(data);
  return pl_border<char*>(nullptr, [&] {
    std::string s;
    char tmp[64];
    std::snprintf(tmp, sizeof tmp, "[%d] = {\n    ", static_cast<int>(len));
    s.append("uint8_t ").append(name != nullptr ? name : "").append(tmp);
    // The separator goes before every byte but the first, so nothing trails the last one; the
    // string only grows.
    for (size_t i = 0; i < len; ++i) {
      if (i != 0) s.append(i % 16 == 0 ? ", \n    " : ", ");
      std::snprintf(tmp, sizeof tmp, "0x%02x", p[i]);
      s.append(tmp);
    }
    s.append("\n};\n");
    return static_cast<char*>(os_memdup(s.c_str(), s.size() + 1));
  });
}
