// The client's control calls: the "ioctl2" request call, and the small calls that each format one
// sub-command text of "ioctl" or "ioctl2" (paths and handles, extended attributes, hashing and
// byte counting, pattern and chained writes, the remote configuration, directory-listing and
// batch file-list jobs, disk health, shell command lines, the remote shell switch, linking the
// jobs of two connections) with their server version gates; and the session recovery switches.
//
// Every call takes any handle (connection, file or directory: cli_get_ctx) and returns 0, a
// length or a count, or -1 with the connection's error record set. A call that needs a newer
// server fails with -12 and sends nothing. Names travel in tab-separated texts: a name holding a
// tab, CR or LF is refused with -2 before anything is sent (paths of the attribute calls and the
// listing job travel escaped instead). Text answers are terminated at their length: an answer
// buffer of size bytes holds at most size - 1 bytes of text and its NUL.
#pragma once
#include <cstddef>
#include <cstdint>

#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_stat.h"

struct qvsd_cli_ctx;
struct qvsd_cli_file;
struct qvsd_cli_dir_ctx;
struct net_handle;

// ---- The ioctl2 request ----
// Sub-command cmd with len bytes of data (-1: a text and its NUL); the answer (at most olen
// bytes) is copied into buf; *out_len gets its length. 0 or -1.
int qvsd_cli_ioctl2(void* handle, int cmd, const void* data, int len, void* buf, int olen,
                    int* out_len);
// The same, the answer left in the connection's receive buffer: *out points at it until the next
// request on the connection.
int qvsd_cli_ioctl2_ref(void* handle, int cmd, const void* data, int len, const void** out,
                        int olen, int* out_len);

// ---- Paths (ioctl) ----
int qvsd_cli_mkdir(void* handle, const char* path);
int qvsd_cli_mkdirs(void* handle, const char* path);
int qvsd_cli_rmdir(void* handle, const char* path);
int qvsd_cli_remove(void* handle, const char* path);
// flag: the server's removal flags (servers from 1.7.8).
int qvsd_cli_rmdir2(void* handle, const char* path, int flag);
int qvsd_cli_remove2(void* handle, const char* path, int flag);
int qvsd_cli_rename(void* handle, const char* old_path, const char* new_path, uint32_t replace);
int qvsd_cli_set_attrib(void* handle, const char* path, uint32_t attrib);
int qvsd_cli_access(void* handle, const char* path, uint32_t mode);
int qvsd_cli_mkdir2(void* handle, const char* path, uint32_t mode);
int qvsd_cli_mknod(void* handle, const char* path, uint32_t mode, uint64_t device);
int qvsd_cli_mkfifo(void* handle, const char* path, uint32_t mode);
// A hard link / symbolic link named second that points at first.
int qvsd_cli_link(void* handle, const char* first, const char* second);
int qvsd_cli_symlink(void* handle, const char* first, const char* second);
int qvsd_cli_chmod(void* handle, const char* path, uint32_t mode);
int qvsd_cli_lchmod(void* handle, const char* path, uint32_t mode);
int qvsd_cli_chown(void* handle, const char* path, uint32_t uid, uint32_t gid);
int qvsd_cli_lchown(void* handle, const char* path, uint32_t uid, uint32_t gid);
int qvsd_cli_utime(void* handle, const char* path, const os_file_times_arg* times);
int qvsd_cli_lutime(void* handle, const char* path, const os_file_times_arg* times);
int qvsd_cli_truncate(void* handle, const char* path, int64_t length);
// Attributes of a path; the path travels escaped.
int qvsd_cli_set_file_stat(void* handle, const char* path, const os_file_attr* attr);
// Re-creates a directory, link (attr->link_target, escaped) or file with its attributes.
int qvsd_cli_create_file_stat(void* handle, const char* path, const os_file_attr* attr);
// The same for every name of a double-NUL list (no names: -1, nothing sent).
int qvsd_cli_create_file_stat_zz(void* handle, const char* names, const os_file_attr* attr);

// ---- Open handles (ioctl) ----
int qvsd_cli_fset_attr(qvsd_cli_file* file, const os_file_attr* attr);
int qvsd_cli_set_name(qvsd_cli_file* file, const char* name, uint32_t replace);
int qvsd_cli_fchmod(qvsd_cli_file* file, uint32_t mode);
int qvsd_cli_fchown(qvsd_cli_file* file, uint32_t uid, uint32_t gid);
// The server removes the file when the handle closes (flag 1) or keeps it (0).
int qvsd_cli_close_del(qvsd_cli_file* file, uint32_t flag);
// The server's self-update ("force" when force is set).
int qvsd_cli_update(void* handle, int force);

// ---- Path queries (ioctl2) ----
// Eleven figures of the file system holding path, in the server's order.
int qvsd_cli_statvfs(void* handle, const char* path, uint64_t out[11]);
// The link target / the attribute names / one attribute's value: the length, or -1.
int qvsd_cli_readlink(void* handle, const char* path, char* out, int size);
int qvsd_cli_llistxattr(void* handle, const char* path, char* out, int size);
int qvsd_cli_lgetxattr(void* handle, const char* path, const char* name, char* out, int size);
int qvsd_cli_lremovexattr(void* handle, const char* path, const char* name);
// One listing line of path (long form) into out.
int qvsd_cli_file_ldirent(void* handle, const char* path, uint32_t flags, os_dirent* out);
// Sends buf's text and second; the answer replaces buf's text (size bytes).
int qvsd_cli_cdir(void* handle, char* buf, int size, const char* second);
int qvsd_cli_realpath(void* handle, const char* first, const char* second, char* out, int size);
// Sets the server's file-creation mask; *old (when given) gets the previous one.
int qvsd_cli_umask(void* handle, uint32_t mask, uint32_t* old);
int qvsd_cli_get_crc32(void* handle, const char* path, uint32_t* out);
// Moves a remote directory's listing to entry position; the next read fetches anew.
int qvsd_cli_seekdir(qvsd_cli_dir_ctx* dir, uint64_t position);

// ---- Configuration and server variables (ioctl2) ----
// The remote configuration text: its length, or -1.
int qvsd_cli_conf_get(void* handle, char* out, int size);
// "\n"-separated key=value lines (at most 8181 characters); a "user" and "passwd" pair travels
// enciphered under the login key. Over qvps only (plain qvp: -10, nothing sent).
int qvsd_cli_conf_set(void* handle, const char* text);
int qvsd_cli_var_get(void* handle, const char* first, const char* second, char* out, int size);
// *out = 1 when the server runs read-only (asked from server 1.6.1; older: 0). 0 or -1.
int qvsd_cli_is_readonly(void* handle, int* out);

// ---- Hashing, counting, pattern and chained I/O on a file (ioctl2) ----
int qvsd_cli_hash_init(qvsd_cli_file* file, uint32_t flags, uint64_t number, int byte,
                       const char* text);
// Hashes len bytes at offset; out (size bytes) gets the running state text. Its length or -1.
int qvsd_cli_hash_cal(qvsd_cli_file* file, int64_t offset, uint32_t len, char* out, int size);
// The binary digest (or per-block list) of one algorithm flag: its length, or -1.
int qvsd_cli_hash_get(qvsd_cli_file* file, uint32_t index, void* out, int size);
// The results text of every algorithm (servers from 1.6.8); out NULL: 0 at once.
int qvsd_cli_hash_get2(qvsd_cli_file* file, char* out, int size);
// The server's algorithm mask (1023 before server 1.6.3, without a request).
int qvsd_cli_hash_support_flags(qvsd_cli_file* file, uint64_t* out);
int qvsd_cli_bcount_init(qvsd_cli_file* file, int a, uint32_t b, int c, const char* text);
int qvsd_cli_bcount_cal(qvsd_cli_file* file, int64_t offset, uint32_t len, char* out, int size);
// Pattern writes: the buffer of fill value mode (0..255, 256 random) and size bytes, then len
// bytes at offset; the count written or -1.
int qvsd_cli_pwritex_init(qvsd_cli_file* file, uint32_t mode, uint32_t size);
int64_t qvsd_cli_pwritex(qvsd_cli_file* file, uint32_t mode, int64_t len, int64_t offset);
// Chained extent I/O of a packed list: the answer's length in buf, or -1.
int qvsd_cli_chain_read(qvsd_cli_file* file, const void* list, int64_t list_len, void* buf,
                        int64_t buf_size);
int qvsd_cli_chain_write(qvsd_cli_file* file, const void* list, int64_t list_len, void* buf,
                         int64_t buf_size);
int qvsd_cli_vss_mount(void* handle, const char* text, char* out, int size);
int qvsd_cli_vss_umount(void* handle);

// ---- Disk health and shell command lines (ioctl2) ----
// The disk-health tool's output; a device text with a blank or a quote, or starting with "-",
// is refused with -2.
int qvsd_cli_smart_scan(void* handle, char* out, int size);
int qvsd_cli_smart_info(void* handle, const char* device, char* out, int size);
int qvsd_cli_smart_test(void* handle, const char* device, const char* test, char* out, int size);
int qvsd_cli_smart_abort(void* handle, const char* device, char* out, int size);
int qvsd_cli_run_shell_cmd(void* handle, const char* command, char* out, int size);

// ---- Directory-listing and batch file-list jobs (ioctl2) ----
struct qvsd_cli_rdir_opt {
  uint32_t flags;
  int32_t num1;
  int32_t num2;
  const char* plain;     // sent as it is
  const char* text[5];   // sent escaped; NULL as ""
};
int qvsd_cli_rdir_open(void* handle, const char* path, const qvsd_cli_rdir_opt* opt);
int qvsd_cli_rdir_close(void* handle);
int qvsd_cli_rdir_enum_dir(void* handle, const char* text);
int qvsd_cli_rdir_read_dlist(void* handle, char* out, int size);
struct qvsd_cli_mfile_opt {
  int32_t num1;
  int32_t num2;
  uint8_t byte;
  uint32_t v[4];
};
int qvsd_cli_mfile_open(void* handle, const qvsd_cli_mfile_opt* opt);
int qvsd_cli_mfile_close(void* handle);
// The job's next results, whole, into out: their length (a command's end is never among them);
// 0 when nothing came within the job's read time-out; -1 on failure.
int qvsd_cli_mfile_get_list_ret(void* handle, char* out, int size, const char* text);
// The same, asking the server to tell a command's end: *ended is 1 when the read took the end
// of a command (after the results it returned, or alone: then 0 at once rather than after the
// job's read time-out), else 0. A server that does not tell it answers as above (*ended 0).
int qvsd_cli_mfile_get_list_ret_end(void* handle, char* out, int size, const char* text,
                                    int* ended);
// Adds an entry list (sub-commands 10133..10141) with an optional name.
int cli_mfile_add_list(void* handle, int cmd, const char* name, const char* text);

// ---- Remote shell and linked jobs (ioctl) ----
// Switches the connection to a remote shell session: the connection's network handle, over which
// the caller then speaks the session's messages through net_read and net_write (the handle's
// receive buffer may hold the session's first bytes already); NULL on failure (-12 before server
// 1.8.7, -10 when the server does not allow the shell).
net_handle* qvsd_cli_shell_loop(qvsd_cli_ctx* conn, const char* t1, const char* t2,
                                const char* t3, const char* t4, int number, const char* command);
// Lets the job of kind on conn use the jobs of other's server context.
int qvsd_cli_link_ctx_item(qvsd_cli_ctx* conn, qvsd_cli_ctx* other, const char* kind);

// ---- Session recovery ----
// The server keeps this connection's context when the network breaks; a later failed receive
// reconnects, re-attaches and resumes the interrupted call. 0 or -1.
int qvsd_cli_enable_recovery(qvsd_cli_ctx* conn);
int qvsd_cli_disable_recovery(qvsd_cli_ctx* conn);
// Connects and logs in again with the kept URL and credentials. 0 or -1.
int qvsd_cli_reconnect(qvsd_cli_ctx* conn);
// Simulated failures: 1 every receive fails at once, 2 also every send is counted but not written.
int qvsd_cli_set_fail_test(qvsd_cli_ctx* conn, int mode);
// The time-out ping of the connect sequence.
int qvsd_cli_rtt_probe(void* arg);
