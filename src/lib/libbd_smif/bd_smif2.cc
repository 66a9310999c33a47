// The "smif" format table: the five libyal formats with their libraries' entry points, the
// match of a path against the patterns, and the libraries' error texts.
//
// The libraries here are Debian's: libewf 20140813 reads at an offset with read_random (later
// releases name it *_buffer_at_offset), writes at its current offset, and writes deflate only,
// so the compression-method slot stays empty; the others offer *_buffer_at_offset themselves.
// libsmraw and libvmdk read through Debian's libbfio, so they take the driver's own handles
// (open_io, open_pool); libewf, libvhdi and libqcow carry a copy of their own and open by name.
#include <libbfio.h>
#include <libewf.h>
#include <libqcow.h>
#include <libsmraw.h>
#include <libvhdi.h>
#include <libvmdk.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "libbd_smif/smif_format.h"
#include "liblog/liblog.h"
#include "libpal/env/pl_border.h"
#include "libpal/string/str_glob.h"

namespace {

constexpr const char* kTag = "block2";

smif_format g_formats[SMIF_FORMAT_SLOTS] = {};
int g_count = 0;

// EWF: the offset forms of 2014, and the UTF-8 header and hash values.
ssize_t ewf_read_at(smif_h* h, void* buf, size_t len, int64_t off, smif_err** e) {
  return libewf_handle_read_random(h, buf, len, off, e);
}
// write_random seeks first, and the 2014 library refuses a seek while part of a chunk waits in
// its buffer, which is after any write that is not a whole number of chunks. The driver takes
// writes only at the tail, which is the library's current offset, so they go through
// write_buffer there.
ssize_t ewf_write_at(smif_h* h, const void* buf, size_t len, int64_t, smif_err** e) {
  return libewf_handle_write_buffer(h, buf, len, e);
}
int ewf_get_offset(smif_h* h, int64_t* out, smif_err** e) {
  off64_t o = 0;
  const int r = libewf_handle_get_offset(h, &o, e);
  *out = o;
  return r;
}

const smif_format kVmdk = {
    .kind = SMIF_VMDK,
    .name = "vmdk",
    .patterns = "*.vmdk",
    .version = libvmdk_get_version,
    .error_text = libvmdk_error_sprint,
    .error_trace = libvmdk_error_backtrace_sprint,
    .error_free = libvmdk_error_free,
    .handle_init = libvmdk_handle_initialize,
    .handle_free = libvmdk_handle_free,
    .open = libvmdk_handle_open,
    .open_extents =
        [](smif_h* h, intptr_t* pool, smif_err** e) {
          return libvmdk_handle_open_extent_data_files_file_io_pool(h, pool, e);
        },
    .open_io = libvmdk_handle_open_file_io_handle,
    .close = libvmdk_handle_close,
    .set_extents_path = libvmdk_handle_set_extent_data_files_path,
    .get_media_size = libvmdk_handle_get_media_size,
    .read_at =
        [](smif_h* h, void* buf, size_t len, int64_t off, smif_err** e) {
          return libvmdk_handle_read_buffer_at_offset(h, buf, len, off, e);
        },
};

const smif_format kVhdi = {
    .kind = SMIF_VHDI,
    .name = "vhdi",
    .patterns = "*.vhd;*.vhdx",
    .version = libvhdi_get_version,
    .error_text = libvhdi_error_sprint,
    .error_trace = libvhdi_error_backtrace_sprint,
    .error_free = libvhdi_error_free,
    .handle_init = libvhdi_file_initialize,
    .handle_free = libvhdi_file_free,
    .open = libvhdi_file_open,
    .close = libvhdi_file_close,
    .get_sector_size = libvhdi_file_get_bytes_per_sector,
    .get_media_size = libvhdi_file_get_media_size,
    .read_at = [](smif_h* h, void* buf, size_t len, int64_t off,
                  smif_err** e) { return libvhdi_file_read_buffer_at_offset(h, buf, len, off, e); },
};

const smif_format kEwf = {
    .kind = SMIF_EWF,
    .name = "ewf",
    .patterns = "*.s01;*.e01;*.ex01",
    .version = libewf_get_version,
    .error_text = libewf_error_sprint,
    .error_trace = libewf_error_backtrace_sprint,
    .error_free = libewf_error_free,
    .handle_init = libewf_handle_initialize,
    .handle_free = libewf_handle_free,
    .glob_ewf = libewf_glob,
    .glob_free = libewf_glob_free,
    .open_list = libewf_handle_open,
    .close = libewf_handle_close,
    .get_sector_size = libewf_handle_get_bytes_per_sector,
    .get_media_size = libewf_handle_get_media_size,
    .read_at = ewf_read_at,
    .write_at = ewf_write_at,
    .set_media_size = libewf_handle_set_media_size,
    .write_finalize = libewf_handle_write_finalize,
    .get_header_value = libewf_handle_get_utf8_header_value,
    .set_header_value = libewf_handle_set_utf8_header_value,
    .get_hash_value = libewf_handle_get_utf8_hash_value,
    .set_hash_value = libewf_handle_set_utf8_hash_value,
    .set_max_segment_size = libewf_handle_set_maximum_segment_size,
    .get_offset = ewf_get_offset,
    .set_sector_size = libewf_handle_set_bytes_per_sector,
    .set_compression_method = nullptr,
    .set_compression_values = libewf_handle_set_compression_values,
    // The library marks the segments "corrupted" when the chain of sections stops before the
    // last segment's closing section, which is what a writer that never finished leaves.
    .segments_incomplete = libewf_handle_segment_files_corrupted,
};

const smif_format kSmraw = {
    .kind = SMIF_SMRAW,
    .name = "smraw",
    .patterns = "*.000;*.001",
    .version = libsmraw_get_version,
    .error_text = libsmraw_error_sprint,
    .error_trace = libsmraw_error_backtrace_sprint,
    .error_free = libsmraw_error_free,
    .handle_init = libsmraw_handle_initialize,
    .handle_free = libsmraw_handle_free,
    .glob_raw = libsmraw_glob,
    .glob_free = libsmraw_glob_free,
    .open_list = libsmraw_handle_open,
    .open_pool = libsmraw_handle_open_file_io_pool,
    .close = libsmraw_handle_close,
    .get_media_size = libsmraw_handle_get_media_size,
    .read_at =
        [](smif_h* h, void* buf, size_t len, int64_t off, smif_err** e) {
          return libsmraw_handle_read_buffer_at_offset(h, buf, len, off, e);
        },
};

const smif_format kQcow = {
    .kind = SMIF_QCOW,
    .name = "qcow",
    .patterns = "*.qcow;*.qcow2;*.qcow3",
    .version = libqcow_get_version,
    .error_text = libqcow_error_sprint,
    .error_trace = libqcow_error_backtrace_sprint,
    .error_free = libqcow_error_free,
    .handle_init = libqcow_file_initialize,
    .handle_free = libqcow_file_free,
    .open = libqcow_file_open,
    .close = libqcow_file_close,
    .get_media_size = libqcow_file_get_media_size,
    .read_at = [](smif_h* h, void* buf, size_t len, int64_t off,
                  smif_err** e) { return libqcow_file_read_buffer_at_offset(h, buf, len, off, e); },
};

int init_once() {
  struct row {
    const smif_format* f;
    const char* log;
  };
  static constexpr row kRows[] = {{&kVmdk, "libvmdk ver=%s\n"},
                                  {&kVhdi, "libvhdi ver=%s\n"},
                                  {&kEwf, "libewf ver=%s\n"},
                                  {&kSmraw, "libsmraw ver=%s\n"},
                                  {&kQcow, "libqcow ver=%s\n"}};
  for (const row& r : kRows) {
    if (smif_format_add(r.f) != 0) return -1;
    LOGV(kTag, r.log, r.f->version());
  }
  return 0;
}

}  // namespace

int libyal_smif_init() {
  static const int result = init_once();
  return result;
}

int smif_format_add(const smif_format* f) {
  if (f == nullptr || g_count >= SMIF_FORMAT_SLOTS) return -1;
  g_formats[g_count++] = *f;
  return 0;
}

const smif_format* smif_format_find(const char* path) {
  if (path == nullptr) return nullptr;
  return pl_border<const smif_format*>(nullptr, [&]() -> const smif_format* {
    for (int i = g_count; i-- > 0;) {
      std::string list = g_formats[i].patterns;
      for (char& c : list) {
        if (c == ';') c = '|';
      }
      if (pl_glob_imatch_list(path, list.c_str()) != 0) return &g_formats[i];
    }
    return nullptr;
  });
}

char* smif_format_names(char* out, size_t size) {
  if (out == nullptr || size == 0) return out;
  // Written straight into out and cut where it ends.
  out[0] = 0;
  size_t at = 0;
  for (int i = g_count; i-- > 0 && at + 1 < size;) {
    const int n = std::snprintf(out + at, size - at, ";%s", g_formats[i].name);
    if (n < 0) break;
    at += static_cast<size_t>(n);
  }
  return out;
}

char* smif_error_text(const smif_format* f, smif_err** err, char* out, size_t size) {
  if (size == 0) return out;
  out[0] = '\0';
  if (err == nullptr || *err == nullptr) return out;
  char text[4096] = {};
  if (f->error_text(*err, text, sizeof text) < 0) text[0] = '\0';
  f->error_free(err);
  const char* p = std::strchr(text, ':');
  p = p != nullptr ? p + 1 : text;
  while (*p == ' ' || *p == '\t') ++p;
  std::snprintf(out, size, "%s", p);
  // The text may end with a line break.
  for (size_t n = std::strlen(out); n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r');)
    out[--n] = '\0';
  return out;
}

char* smif_error_trace(const smif_format* f, smif_err* err, char* out, size_t size) {
  if (size == 0) return out;
  out[0] = '\0';
  if (err != nullptr && f->error_trace(err, out, size) < 0) out[0] = '\0';
  return out;
}
