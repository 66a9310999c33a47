// Whole-file writes and copies; the missing parent directories are created first.
#include <cstring>
#include <memory>
#include <string>

#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_util.h"
#include "libpal/string/str_path.h"

namespace {

// Writes len bytes as one block into a created or emptied file. An empty block only creates or
// empties the file, which counts as success.
int write_file(const char* path, const void* data, size_t len, const char* mode) {
  if (path == nullptr || (data == nullptr && len > 0)) return -1;
  (void)os_mkdir_parent(path);
  qv::unique_file f(fopen(path, mode));
  if (!f) return -1;
  if (len > 0 && fwrite(data, len, 1, f.get()) != 1) return -1;
  // Buffered data that cannot be written shows at close.
  return fclose(f.release()) == 0 ? 0 : -1;
}

}  // namespace

int os_file_write_str(const char* path, const char* text) {
  return write_file(path, text, text != nullptr ? strlen(text) : 0, "we");
}

int os_file_write_bin(const char* path, const void* data, size_t len) {
  return write_file(path, data, len, "wbe");
}

int os_file_copy(const char* src, const char* dst) {
  if (src == nullptr || dst == nullptr || dst[0] == '\0') return -1;
  return pl_border(-1, [&] {
    std::string target = dst;
    if (target.back() == '/' || target.back() == '\\') target += path_basename(src);
    qv::unique_file in(fopen(src, "rbe"));
    if (!in) return -1;
    (void)os_mkdir_parent(target.c_str());
    qv::unique_file out(fopen(target.c_str(), "w+be"));
    if (!out) return -1;
    unsigned char piece[4096];
    for (;;) {
      size_t n = fread(piece, 1, sizeof(piece), in.get());
      if (n > 0 && fwrite(piece, 1, n, out.get()) != n) return -1;
      if (n < sizeof(piece)) {
        if (ferror(in.get())) return -1;
        break;
      }
    }
    return fclose(out.release()) == 0 ? 0 : -1;
  });
}
