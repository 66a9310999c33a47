// The client side of the request protocol: a connection handle that connects to a running
// service over qvp or qvps, logs in, learns the server's version and picks a transfer block
// size, and the remote file handles whose calls each become one request and one reply.
//
// Every failing call fills the caller's error record given at connect (status code and text)
// and returns -1 or NULL. A connection and its handles belong to one thread at a time; only
// qvsd_cli_req_stop may be called from another thread. Log lines go under the tag "sdcli";
// they never carry a password or a login key.
#pragma once
#include <cstddef>
#include <cstdint>

#include "libnet/net_handle.h"
#include "libpack/blob.h"
#include "libpack/zcomp.h"
#include "libpal/comm/verror.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/os_sysinfo.h"

// Internal results of the request functions (qvsd_cli_set_last_error turns them into the
// connection's error record).
enum qvsd_cli_result : int {
  CLI_OK = 0,
  CLI_NET_ERROR = 1,
  CLI_DATA_ERROR = 2,
  CLI_TIMEOUT = 3,
  CLI_SRV_ERROR = 4,
  CLI_NO_MEMORY = 5,
  CLI_USER_STOP = 6,
  CLI_UNPACK_ERROR = 7,
  CLI_LEN_ERROR = 8,
  CLI_NO_NAMES = 9,
  CLI_NOT_SUPPORTED = 10,
};

struct qvsd_cli_ctx;

// A remote open file or device.
struct qvsd_cli_file {
  uint32_t kind;  // 1
  qvsd_cli_ctx* conn;
  char* path;
  uint32_t flags;      // os_pf_flags of the open
  int64_t fd;          // the server's handle
  int64_t pos;         // kept by the client
  uint8_t rd_timeout_pending;
  uint8_t wr_timeout_pending;
};

// A remote open directory: one listing block at a time, parsed line by line.
struct qvsd_cli_dir_ctx {
  uint32_t kind;  // 2
  qvsd_cli_ctx* conn;
  int64_t fd;        // the server's directory handle
  char* buf;         // listing block (block_size + 1 bytes), allocated on the first read
  int64_t pos;       // read position in buf; -1: the next read fetches a new block
  uint32_t len;      // bytes of the block in buf (a NUL always follows them)
  os_dirent entry;   // the last entry returned
  uint64_t count;    // entries returned
};

// The connection handle.
struct qvsd_cli_ctx {
  uint32_t kind;  // 0
  net_handle nc;
  uint8_t proto;          // the server's protocol byte from the first reply; 0 until then
  char login_key[41];     // made by the challenge login; wiped at free
  char url[8192];         // the connect URL with the port filled in
  char log_file[4096];
  char* host;
  uint16_t port;
  int32_t read_timeout_ms, write_timeout_ms;
  pl_errp* errp;  // the caller's record; not owned
  char* user;
  char* password;  // wiped at free
  int32_t os_type;
  int32_t srv_errno;
  char srv_error[4096];
  blob_buf req;  // the request being built; wiped at free
  uint8_t* rbuf;
  uint32_t rbuf_cap;
  uint32_t block_size;
  zcomp_ex zc;
  char version[32];
  uint8_t allow_shell;
  uint8_t from_1_8_2, from_1_5_3, from_1_6_4, from_1_8_5;
  uint8_t windows;
  uint8_t tls;          // connected over qvps
  uint8_t pwd_login;    // the URL allows the stored-password login over plain qvp
  uint8_t fixing;      // a recovery is running
  uint8_t fix_failed;  // a recovery failed: the connection is dead
  uint32_t last_code;  // code of the last request sent outside a recovery
  uint64_t send_count;  // requests sent outside a recovery
  uint64_t srv_ctx_id;  // the server's id of this connection's context
  char srv_id[33];      // the serving instance's id from its "info" reply; "" when it gave none
  char boot_id[33];     // the serving kernel's id from the same reply; "" when it gave none
  int32_t fail_test;    // simulated failure mode, 0 off
  uint8_t recovery;     // recovery enabled
  qvsd_cli_file** files;  // open file handles
  size_t nfiles, files_cap;
  qvsd_cli_dir_ctx** dirs;  // open directories
  size_t ndirs, dirs_cap;
};

// ---- Library ----
int qvsd_cli_init();
void qvsd_cli_lib_exit();

// ---- Connect and close ----
// url: "qvp://user:password@host[:port][?options]" or "qvps://..."; options "connect_timeout",
// "read_timeout", "write_timeout" (seconds, 1..600), "pack" (codec name, default "lz4") and
// "pwd_login=1" (allow the stored-password login over plain qvp). errp must not be NULL; it is
// the connection's error record from then on. NULL on failure with errp filled.
qvsd_cli_ctx* qvsd_cli_connect3_imp(const char* url, net_abort_hook* abort_hook, int login_flag,
                                    char* scratch, pl_errp* errp);
qvsd_cli_ctx* qvsd_cli_connect3(const char* url, net_abort_hook* abort_hook, int login_flag,
                                pl_errp* errp);
qvsd_cli_ctx* qvsd_cli_connect(const char* url, net_abort_hook* abort_hook, pl_errp* errp);
qvsd_cli_ctx* qvsd_cli_connect_url(const char* url, pl_errp* errp);
qvsd_cli_ctx* qvsd_cli_connect_nologin(const char* url, pl_errp* errp);
// Closes every open handle (with its close request when send is set), sends the exit request
// when send is set, and frees the connection: the exit request's result (0 when none was sent).
int qvsd_cli_exit_imp(qvsd_cli_ctx* conn, int send);
int qvsd_cli_exit(qvsd_cli_ctx* conn);
int qvsd_cli_exit_local(qvsd_cli_ctx* conn);
// Frees the connection without any request; the password, login key and request buffer are
// wiped first.
void qvsd_cli_free(qvsd_cli_ctx* conn);

// ---- Last error ----
void qvsd_cli_set_last_error(qvsd_cli_ctx* conn, int result);
const char* qvsd_cli_err_name(int result);
const char* qvsd_cli_get_last_error(void* handle);
int qvsd_cli_get_last_errno(void* handle);
int qvsd_cli_set_last_errno(void* handle, int code);
void qvsd_cli_copy_last_error(void* handle, pl_errp* errp);

// ---- Server facts and stop ----
// The server's log file path (servers from 1.8.2; else NULL with -12 in the error record).
const char* qvsd_cli_log_path(qvsd_cli_ctx* conn);
int qvsd_cli_log_path_supported(void* handle);
int qvsd_cli_shell_allowed(void* handle);
int qvsd_cli_is_windows(const qvsd_cli_ctx* conn);
int qvsd_cli_get_pack_type(const qvsd_cli_file* file);
// 1 while the connection has its network connection (a failed receive closes it), else 0.
int qvsd_cli_connected(const qvsd_cli_ctx* conn);
// Ends a pending read or write of the connection with the user-stop result; any thread.
int qvsd_cli_req_stop(qvsd_cli_ctx* conn);
void qvsd_cli_clear_abort_hook(qvsd_cli_ctx* conn);
// Maps any handle (connection, file, directory) to its connection; *fd gets the remote handle of
// a file or directory.
qvsd_cli_ctx* cli_get_ctx(void* handle, int64_t* fd);

// ---- Requests ----
// Generic control call: code 0 the information record (buf: os_file_info), 1 the error class of
// the last server status (buf: int64_t; no request, the error record untouched), 2 fstat (buf:
// os_stat_info), 6 futime (buf: os_file_times_arg), 7 flock (buf: os_file_lock_arg); any other
// code is the ioctl sub-command of that number with buf (len bytes, -1: a text and its NUL).
int qvsd_cli_ioctl(void* handle, int code, void* buf, int len);
// The local codes of qvsd_cli_ioctl (below any ioctl sub-command number).
inline constexpr int QVSD_CLI_IOCTL_FINFO = 0;
inline constexpr int QVSD_CLI_IOCTL_ERR_CLASS = 1;
inline constexpr int QVSD_CLI_IOCTL_FSTAT = 2;
inline constexpr int QVSD_CLI_IOCTL_FUTIME = 6;
inline constexpr int QVSD_CLI_IOCTL_FLOCK = 7;
int qvsd_cli_info(qvsd_cli_ctx* conn, char* out, int size);
qvsd_cli_file* qvsd_cli_open(qvsd_cli_ctx* conn, const char* path, uint32_t flags);
// Opens with POSIX-style flags (O_*) and creation mode bits.
qvsd_cli_file* qvsd_cli_open2(qvsd_cli_ctx* conn, const char* path, int32_t flag, int32_t mode);
// Opens with CreateFile-style arguments; security and temp_handle are not sent.
qvsd_cli_file* qvsd_cli_wopen(qvsd_cli_ctx* conn, const char* path, uint32_t desire_access,
                              uint32_t share_mode, const void* security, uint32_t creat_disp,
                              uint32_t flag_attrib, int64_t temp_handle);
// Closes the file (the close request while the connection has a socket) and frees it; 0 or -1.
int qvsd_cli_close(qvsd_cli_file* file);
// The same, the server applying the attributes to the file's path as it closes it.
int qvsd_cli_close_set_attr(qvsd_cli_file* file, const os_file_attr* attr);
// Time-outs in ms for the server's reads and writes on this handle; 0 or -1 (logged at warn).
int qvsd_cli_set_fd_read_timeout(qvsd_cli_file* file, int ms);
int qvsd_cli_set_fd_write_timeout(qvsd_cli_file* file, int ms);
int qvsd_cli_fsync(qvsd_cli_file* file);
int64_t qvsd_cli_seek(qvsd_cli_file* file, int64_t offset, int whence);
int qvsd_cli_ftruncate(qvsd_cli_file* file, int64_t len);
int qvsd_cli_fstat(void* handle, os_stat_info* out);
int qvsd_cli_futime(void* handle, const os_file_times_arg* times);
// Record lock: type OS_FILE_LOCK_SHARED / _EXCLUSIVE (| OS_FILE_LOCK_NOWAIT) or OS_FILE_UNLOCK.
int qvsd_cli_flock(void* handle, int32_t type, int64_t offset, int64_t len);
// Stat of a path, following (stat) or not following (lstat) a final symbolic link. With a server
// older than 1.5.3 the nanoseconds become 0 and the link count, devices, inode, block size and
// block count keep what the caller had in out.
int qvsd_cli_stat(qvsd_cli_ctx* conn, const char* path, os_stat_info* out);
int qvsd_cli_lstat(qvsd_cli_ctx* conn, const char* path, os_stat_info* out);
int qvsd_cli_statfs(qvsd_cli_ctx* conn, const char* path, os_statfs_info* out);
// The server's block-device listing text, cut to size.
int qvsd_cli_lsblk(qvsd_cli_ctx* conn, char* out, int size);
// Sets an extended attribute of path (flags 1 create only, 2 replace only); the value travels
// packed with the connection's codec.
int qvsd_cli_lsetxattr(void* handle, const char* path, const char* name, const void* data,
                       int len, int flags);
// The remote information record of a file handle (type, size, position, sector size, model);
// 0, or -1 with the last error set. size and tell give one field of a fresh record, or -1.
int qvsd_cli_finfo(void* handle, os_file_info* out);
// What a server names the storage of a handle by: the identity its own order of writers gives
// the storage (libblock/bd_order.h: kind 1 a file, a and b its device and inode; 2 a host device,
// a its number; 3 a digest of a name; 0 the handle's own storage, which nothing shares), and its
// mark of that very file or disk (0: none, or a server before the mark).
struct qvsd_cli_storage {
  uint32_t kind;
  uint64_t a;
  uint64_t b;
  uint64_t mark;
};
// qvsd_cli_finfo, and the storage the server names the handle by, in the same reply: 1 when the
// server named it, 0 when it did not (a server before the fields, or a handle whose storage it
// cannot name), -1 with the last error set.
int qvsd_cli_finfo_storage(qvsd_cli_file* file, os_file_info* info, qvsd_cli_storage* out);
int64_t qvsd_cli_size(void* handle);
int64_t qvsd_cli_tell(void* handle);
// len bytes at offset (-1: at the kept position) in transfer-block pieces: the bytes moved, or -1.
int64_t qvsd_cli_pread(qvsd_cli_file* file, void* buf, int64_t len, int64_t offset);
// A write whose later piece fails after earlier ones landed answers the bytes that landed (a short
// write) with the failure as the last error; -1 only when nothing was written.
int64_t qvsd_cli_pwrite(qvsd_cli_file* file, const void* buf, int64_t len, int64_t offset);
// One read request of at most len bytes whose data stays packed with the connection's codec:
// buf must hold 2 * len bytes; *packed_len gets the packed size. The plain length, or -1 (also
// for a plain length above len or packed data above 2 * len). The kept position stays.
int64_t qvsd_cli_preadz(qvsd_cli_file* file, void* buf, int len, int* packed_len, int64_t offset);
// One write request of data already packed with the connection's codec: the bytes written, or -1.
int64_t qvsd_cli_pwritez(qvsd_cli_file* file, const void* packed, int plain_len, int packed_len,
                         int64_t offset);

// ---- Directories ----
// Opens a remote directory; pattern a "|"-separated glob list (NULL: all), flags the listing
// flags (servers from 1.8.5; else -37). NULL on failure.
qvsd_cli_dir_ctx* qvsd_cli_opendir2(qvsd_cli_ctx* conn, const char* path, const char* pattern,
                                    uint32_t flags);
qvsd_cli_dir_ctx* qvsd_cli_opendir(qvsd_cli_ctx* conn, const char* path);
// The next entry (valid until the next call on dir), or NULL at the end (error record cleared)
// or on failure (error record set; a failed block read closes the connection).
os_dirent* qvsd_cli_readdir(qvsd_cli_dir_ctx* dir);
int qvsd_cli_closedir(qvsd_cli_dir_ctx* dir);

#include "libqvsd_cli/sd_cli_ctl.h"
