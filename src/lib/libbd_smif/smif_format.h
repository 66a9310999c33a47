// The format table of the "smif" driver: one record per image format read (and, for EWF,
// written) through a libyal library, with the library's entry points in named slots. Every
// libyal library types its handles and errors as intptr_t, so the slots take the library calls
// themselves wherever their forms agree; a slot a library does not offer stays empty.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Format kinds.
enum smif_kind : int32_t {
  SMIF_VMDK = 1,
  SMIF_VHDI = 2,
  SMIF_EWF = 3,
  SMIF_SMRAW = 4,
  SMIF_QCOW = 5,
};

using smif_h = intptr_t;    // a library handle
using smif_err = intptr_t;  // a library error

struct smif_format {
  int32_t kind;
  const char* name;
  const char* patterns;  // ";"-separated, matched ignoring case
  const char* (*version)();
  int (*error_text)(smif_err* err, char* buf, size_t size);
  int (*error_trace)(smif_err* err, char* buf, size_t size);
  void (*error_free)(smif_err** err);
  int (*handle_init)(smif_h** h, smif_err** err);
  int (*handle_free)(smif_h** h, smif_err** err);
  int (*glob_raw)(const char* name, size_t len, char*** list, int* n, smif_err** err);
  int (*glob_ewf)(const char* name, size_t len, uint8_t format, char*** list, int* n,
                  smif_err** err);
  int (*glob_free)(char** list, int n, smif_err** err);
  int (*open)(smif_h* h, const char* path, int access, smif_err** err);
  int (*open_list)(smif_h* h, char* const list[], int n, int access, smif_err** err);
  // The extent data files from a pool of opened files (libbfio), in the descriptor's order.
  int (*open_extents)(smif_h* h, intptr_t* pool, smif_err** err);
  // Where the library reads through libbfio handles of the driver's own (smif_fd_io.h): the
  // image's one file from a handle, a segment set from a pool of them in their order. A format
  // without them is opened by the names of the driver's descriptors, which its library opens
  // again (two descriptors a file).
  int (*open_io)(smif_h* h, intptr_t* io, int access, smif_err** err);
  int (*open_pool)(smif_h* h, intptr_t* pool, int access, smif_err** err);
  int (*close)(smif_h* h, smif_err** err);
  int (*set_extents_path)(smif_h* h, const char* path, size_t len, smif_err** err);
  int (*get_sector_size)(smif_h* h, uint32_t* out, smif_err** err);
  int (*get_media_size)(smif_h* h, uint64_t* out, smif_err** err);
  ssize_t (*read_at)(smif_h* h, void* buf, size_t len, int64_t off, smif_err** err);
  ssize_t (*write_at)(smif_h* h, const void* buf, size_t len, int64_t off, smif_err** err);
  int (*set_media_size)(smif_h* h, uint64_t size, smif_err** err);
  ssize_t (*write_finalize)(smif_h* h, smif_err** err);
  int (*get_header_value)(smif_h* h, const uint8_t* id, size_t id_len, uint8_t* out, size_t size,
                          smif_err** err);
  int (*set_header_value)(smif_h* h, const uint8_t* id, size_t id_len, const uint8_t* value,
                          size_t len, smif_err** err);
  int (*get_hash_value)(smif_h* h, const uint8_t* id, size_t id_len, uint8_t* out, size_t size,
                        smif_err** err);
  int (*set_hash_value)(smif_h* h, const uint8_t* id, size_t id_len, const uint8_t* value,
                        size_t len, smif_err** err);
  int (*set_max_segment_size)(smif_h* h, uint64_t size, smif_err** err);
  int (*get_offset)(smif_h* h, int64_t* out, smif_err** err);
  int (*set_sector_size)(smif_h* h, uint32_t size, smif_err** err);
  // Empty: the EWF library here writes deflate only and has no call to choose a method.
  int (*set_compression_method)(smif_h* h, uint16_t method, smif_err** err);
  int (*set_compression_values)(smif_h* h, int8_t level, uint8_t flags, smif_err** err);
  // Whether a segment set opened for reading lacks what its writer writes last (the closing
  // sections): 1 incomplete, 0 whole, -1 on error.
  int (*segments_incomplete)(smif_h* h, smif_err** err);
};

inline constexpr int SMIF_FORMAT_SLOTS = 8;

// Fills the table with the five formats (once; later calls return the first result). 0 or -1.
int libyal_smif_init();
// Takes the first free slot: 0, or -1 when all eight are used.
int smif_format_add(const smif_format* f);
// The last added format whose patterns match path ignoring case, or NULL (also without memory
// to compare).
const smif_format* smif_format_find(const char* path);
// The names, each preceded by ";", in slot order from the last to the first, into out.
char* smif_format_names(char* out, size_t size);
// The library's short error text reduced to what follows its first ":" (leading blanks
// dropped), into out; the error is freed.
char* smif_error_text(const smif_format* f, smif_err** err, char* out, size_t size);
// The library's error trace into out (the error is kept).
char* smif_error_trace(const smif_format* f, smif_err* err, char* out, size_t size);
