// The stream drivers behind qvfile_handle: the driver record, the process-wide table of drivers
// by id, the six built-in drivers, the start and stop of the stream layer with its standard
// streams, the default driver and buffer size, and two hook points the stream layer consults but
// this system never fills: a volume layer (archive and volume paths) and a cipher.
//
// The driver table, the default driver, the volume driver and the cipher hooks are set during
// start-up and read without locks afterwards. Each driver call runs under the calling stream's
// mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/vfile/qvfile.h"

struct pl_errp;
struct mem_buf;

// Ten slots; a NULL slot means the operation is not offered. Handles are the driver's own
// objects; NULL is never a valid handle.
struct qvfile_drv {
  // Volume drivers only: mounts an archive (ext: the archive extension list, or mount options);
  // the volume, or NULL with errp filled.
  void* (*mount)(const char* path, const char* ext, pl_errp* errp);
  void (*umount)(void* vol);
  // user: the record's user data, or the volume for a volume driver. The handle, or NULL with
  // errno set.
  void* (*open)(void* user, const char* name, uint32_t pf_flags);
  int (*close)(void* h);                                  // 0 or negative
  int64_t (*size)(void* h);                               // -1 when unknown
  int64_t (*seek)(void* h, int64_t off, int whence);      // the new position, or negative
  int64_t (*read)(void* h, void* buf, size_t n);          // 0 at the end, negative on error
  int64_t (*write)(void* h, const void* data, size_t n);  // bytes written, or negative
  int (*flush)(void* h);                                  // 0 or -1
  void* user;
};

// Driver ids.
enum qvfile_drv_id : int {
  QVFILE_DRV_FILE = 0,  // os_file (default driver, standard streams)
  QVFILE_DRV_STR = 1,   // the caller's text, read-only
  QVFILE_DRV_TMP = 2,   // anonymous temporary file
  QVFILE_DRV_MEM = 3,   // growable memory writer (qvfile_mem)
  QVFILE_DRV_CMD = 4,   // a command's output, read-only
  QVFILE_DRV_FD = 5,    // an OS descriptor; its handle word is the descriptor plus one
};

// The memory writer's handle: the bytes written (a NUL is kept after len) and the position.
struct qvfile_mem {
  mem_buf* buf;
  uint64_t pos;
};

// ---- Start, stop and settings -------------------------------------------------------------------

// Starts the layer: registers the drivers and wraps the descriptor layer's standard handles as
// qv_stdin, qv_stdout and qv_stderr (run after the descriptor layer has started). A second call
// while started does nothing. 0.
int qvfile_init();
// Flushes every stream, closes the standard streams and empties the stream and volume lists. 0.
int qvfile_exit();
// Re-creates any missing standard stream (hard assertion when one cannot be made) and seeks
// qv_stdin to 0.
void qvfile_init_std_env();
// Replaces the driver handle of standard stream which (0 stdin, 1 stdout, 2 stderr) without
// flushing or locking; 0, or -1 for another number.
int qvfile_set_std_handle(int which, void* handle);
// Buffer size of streams opened later (a size below 256 KiB is taken with a warning). 0, or -1
// for a negative size or one above 1 GiB.
int qvfile_set_rw_bsize(int64_t size);
// The buffer size streams get now.
uint64_t qvfile_get_rw_bsize();
// When the layer is not started: warns "pl_init must call.." and runs the platform's start (the
// stream layer's own start when none is registered).
void qvfile_check_api(const char* name);
// Registers the platform's start (pl_init) for qvfile_check_api; the platform library does so
// before main.
void qvfile_set_platform_start(int (*start)());
// The driver of id 0..5 (NULL before qvfile_init and for other ids).
const qvfile_drv* qvfile_get_drv(int id);
const qvfile_drv* qvfile_get_file_drv();
// The default driver of qvopen: the OS file driver unless replaced.
const qvfile_drv* qvfile_get_def_drv();
// Replaces the default driver (NULL restores the OS file driver); returns the one now set.
const qvfile_drv* qvfile_set_def_drv(const qvfile_drv* drv);

// ---- Volume layer -------------------------------------------------------------------------------

// Installs the volume driver (its mount and umount slots must be set: hard assertion).
void qvfile_vfs_set_drv(const qvfile_drv* drv);
// Opens name through the volume layer on behalf of *drv (the default driver): a name "N:rest"
// opens rest on mounted volume N; a name that is no file path opens whole through *drv; a path
// through a ".zip" or ".7z" archive mounts it and opens the rest inside. 1 with *handle (and
// *drv, *vol for volume opens) set, 0 when the name is no volume path (nothing opened), -1 on
// failure.
int qvfile_vfs_open(const char* name, uint32_t pf_flags, const qvfile_drv** drv, void** vol,
                    void** handle);
// Mounts an archive and writes its index ("%d") into out (4096 bytes); 0, or -1 (logged).
int qvfile_vfs_mount(const char* path, char* out, const char* opts);
// Unmounts and removes the volume with that decimal index; 0, or -1.
int qvfile_vfs_umount(const char* index);
// Unmounts every volume and clears its slot.
void qvfile_vfs_umount_all();

// ---- Cipher hooks -------------------------------------------------------------------------------

using qvfile_crypt_open_fn = void* (*)(const char* alg, const char* key);
using qvfile_crypt_close_fn = void (*)(void* ctx);
// dir 1 encipher, 0 decipher, in place; pos is the driver position of the first byte. 0 or -1.
using qvfile_crypt_fn = int (*)(void* ctx, int dir, void* data, size_t len, int64_t pos);

// Installs the three hooks (each non-NULL: hard assertion).
void qvfile_set_crypt_func(qvfile_crypt_open_fn _o, qvfile_crypt_close_fn _c,
                           qvfile_crypt_fn _d);
// Attaches a cipher context to the stream: -1 without hooks or when the open hook fails, else 0.
int qvfile_set_crypt_key(qvfile_handle* f, const char* alg, const char* key);
// Without hooks 0; else attaches the URL's "alg" and "key" options when the key is not empty.
int qvfile_crypt_from_url(qvfile_handle* f, const char* url);
