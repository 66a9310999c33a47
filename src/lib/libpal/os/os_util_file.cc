// Whole-file reads and the byte-order mark.
#include "libpal/os/os_util.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"

void* os_file_read_all(const char* path, size_t* len, int add_nul) {
  if (len != nullptr) *len = 0;
  if (path == nullptr) return nullptr;
  qv::unique_file f(fopen(path, "rbe"));
  if (!f) return nullptr;
  return pl_border<void*>(nullptr, [&]() -> void* {
    std::vector<unsigned char> data;
    unsigned char piece[4096];
    for (;;) {
      size_t n = fread(piece, 1, sizeof(piece), f.get());
      data.insert(data.end(), piece, piece + n);
      if (n < sizeof(piece)) {
        if (ferror(f.get())) return nullptr;
        break;
      }
    }
    if (data.empty()) return nullptr;
    if (add_nul != 0) data.push_back(0);
    void* out = os_memdup(data.data(), data.size());
    if (out != nullptr && len != nullptr) *len = data.size();
    return out;
  });
}

// The file read whole, each 4096-byte piece then cut at its first NUL byte in place.
char* os_cat(const char* path) {
  constexpr size_t kPiece = 4096;
  size_t len = 0;
  auto* text = static_cast<char*>(os_file_read_all(path, &len, 1));
  if (text == nullptr) return nullptr;
  const size_t data = len - 1;  // without the added NUL
  size_t kept = 0;
  for (size_t at = 0; at < data; at += kPiece) {
    const size_t n = strnlen(text + at, std::min(kPiece, data - at));
    memmove(text + kept, text + at, n);
    kept += n;
  }
  text[kept] = '\0';
  if (kept == 0) {
    os_free(text);
    return nullptr;
  }
  return text;
}

void* os_file_read_bin(const char* path, size_t* len) {
  return os_file_read_all(path, len, 0);
}

char* os_file_read_text(const char* path) {
  return static_cast<char*>(os_file_read_all(path, nullptr, 1));
}

void os_fskip_bom(FILE* stream) {
  unsigned char b[3] = {};
  if (fread(b, 1, 3, stream) == 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return;
  (void)fseek(stream, 0, SEEK_SET);
}

void os_fwrite_bom(FILE* stream) {
  static const unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};
  (void)fwrite(kBom, 1, 3, stream);
}
