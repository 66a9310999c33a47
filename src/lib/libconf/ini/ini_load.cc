// Reading ini files and texts through the buffered stream layer: files through the OS file
// driver (which skips a leading byte-order mark and turns CR LF into LF), texts through a
// read-only string stream. "*.dat" files are read whole and need a decoding hook, which the
// system does not install, so they do not load.
#include <cstdint>

#include "libconf/ini/ini_conf.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_util.h"
#include "libpal/string/str_glob.h"
#include "libpal/vfile/qvfile.h"
#include "libpal/vfile/qvfile_drv.h"

namespace {

// Decoding hook for "*.dat" files: transforms the bytes in place; 0 on success.
using ini_dat_decode_fn = int (*)(uint8_t* buf, size_t len);
const ini_dat_decode_fn g_dat_decode = nullptr;

ini_conf* parse_dat(const char* path) {
  size_t len = 0;
  auto* buf = static_cast<uint8_t*>(os_file_read_bin(path, &len));
  ini_conf* c = nullptr;
  if (buf != nullptr && len >= 2 && g_dat_decode != nullptr && g_dat_decode(buf, len) == 0) {
    buf[len - 1] = 0;
    c = ini_conf_parse_str(reinterpret_cast<const char*>(buf));
    if (c != nullptr) {
      os_free(c->path);
      c->path = os_strdup(path);
    }
  }
  os_free(buf);
  return c;
}

char* stream_gets(char* buf, int size, void* ctx) {
  return qvgets(buf, size, static_cast<qvfile_handle*>(ctx));
}

int stream_eof(void* ctx) {
  return qveof(static_cast<qvfile_handle*>(ctx));
}

int stream_error(void* ctx) {
  return qverror(static_cast<qvfile_handle*>(ctx));
}

ini_conf* parse_stream(qvfile_handle* f, const char* path) {
  const ini_line_src src{.ctx = f, .gets = stream_gets, .eof = stream_eof, .error = stream_error};
  ini_conf* c = ini_conf_parse(&src, path);
  qvclose(f);
  return c;
}

}  // namespace

ini_conf* ini_conf_parse_file(const char* path) {
  if (path == nullptr) return nullptr;
  if (pl_glob_imatch_list(path, "*.dat") == 1) return parse_dat(path);
  qvfile_handle* f = qvopen_drv(path, "r", qvfile_get_file_drv());
  if (f == nullptr) {
    iniparser_error("iniparser: cannot open %s\n", path);
    return nullptr;
  }
  return parse_stream(f, path);
}

ini_conf* ini_conf_parse_str(const char* text) {
  if (text == nullptr) return nullptr;
  qvfile_handle* f = qvopen_str(text);
  if (f == nullptr) {
    iniparser_error("iniparser: cannot open [str]\n");
    return nullptr;
  }
  return parse_stream(f, nullptr);
}
