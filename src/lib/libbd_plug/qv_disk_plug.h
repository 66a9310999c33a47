// The disk plug-in interface: what a shared library exports to serve disks through the block
// layer. Every entry point is a plain C function of the library; all but qv_disk_plug_sync are
// required, and a library without one of them is not loaded. A plug-in handle is used by one
// thread at a time, like the device over it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The host's record handed to qv_disk_plug_init. log writes one line through the process's
// logger (flags: level in the low byte, as the logger's own calls).
struct bd_plug_host {
  uint64_t size;  // sizeof(struct bd_plug_host): 16
  int (*log)(int flags, const char* tag, const char* file, int line, const char* func,
             const char* fmt, ...) __attribute__((format(printf, 6, 7)));
};

// The driver's name (logged, the device's model text); lives as long as the library.
const char* qv_disk_plug_name(void);
// Resolved at load, never called.
const char* qv_disk_plug_version(void);
// Extensions and an open flag, kept in the driver record for callers; the layer does not act on
// them.
const char* qv_disk_plug_support_exts(void);
uint32_t qv_disk_plug_support_open(void);
// Once at load, before the other entry points are looked up.
int qv_disk_plug_init(const struct bd_plug_host* host);
// 0: the plug-in opens this URL (asked for every driver choice).
int qv_disk_plug_probe(const char* url, uint32_t flags);
// A handle, or NULL with an error text in err (at least 4096 bytes, zeroed).
void* qv_disk_plug_open(const char* url, uint32_t flags, char* err);
int qv_disk_plug_close(void* h);
// The OS errno of the last failed read, write or sync.
int qv_disk_plug_last_errno(void* h);
int64_t qv_disk_plug_fsize(void* h);
int qv_disk_plug_sector_size(void* h);
// Non-zero when the disk cannot grow.
int qv_disk_plug_is_fixed_size(void* h);
// Bytes moved, negative on failure.
int64_t qv_disk_plug_pread(void* h, void* buf, size_t len, int64_t off);
int64_t qv_disk_plug_pwrite(void* h, const void* buf, size_t len, int64_t off);
// Optional: negative on failure.
int qv_disk_plug_sync(void* h);

#ifdef __cplusplus
}
#endif
