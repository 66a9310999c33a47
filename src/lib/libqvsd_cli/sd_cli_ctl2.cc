// The "ioctl2" sub-command calls: path queries, the remote configuration, hashing, byte counting,
// pattern and chained writes, disk health and shell command lines. Each call is a row (code,
// version gate, text or byte answer) and a one-line text; answers parsed here are read within
// their length.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/string/str_conv_esc.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_ver.h"
#include "libpwd/libpwd.h"
#include "libqvsd_cli/internal/sd_cli_ctl_priv.h"

namespace {

// code, gate, text answer, wipe the sent text
constexpr cli_x2_row R_CONF_GET{qvp_ioctl2::conf_get, nullptr, true, false};
constexpr cli_x2_row R_CONF_SET{qvp_ioctl2::conf_set, nullptr, false, true};
constexpr cli_x2_row R_VAR_GET{qvp_ioctl2::var_get, nullptr, true, false};
constexpr cli_x2_row R_STATVFS{qvp_ioctl2::statvfs, nullptr, true, false};
constexpr cli_x2_row R_READLINK{qvp_ioctl2::readlink, nullptr, true, false};
constexpr cli_x2_row R_LLSXATTR{qvp_ioctl2::llsxattr, nullptr, false, false};
constexpr cli_x2_row R_LGETXATTR{qvp_ioctl2::lgetxattr, nullptr, false, false};
constexpr cli_x2_row R_LRMXATTR{qvp_ioctl2::lrmxattr, nullptr, false, false};
constexpr cli_x2_row R_CDIR{qvp_ioctl2::cdir, nullptr, true, false};
constexpr cli_x2_row R_REALPATH{qvp_ioctl2::realpath, nullptr, true, false};
constexpr cli_x2_row R_UMASK{qvp_ioctl2::umask, nullptr, true, false};
constexpr cli_x2_row R_CRC32{qvp_ioctl2::crc32, nullptr, true, false};
constexpr cli_x2_row R_SEEKDIR{qvp_ioctl2::seekdir, nullptr, false, false};
constexpr cli_x2_row R_SMART{qvp_ioctl2::disk_health, nullptr, true, false};
constexpr cli_x2_row R_SHELL_CMD{qvp_ioctl2::shell_cmd, nullptr, true, false};
constexpr cli_x2_row R_HASH_INIT{qvp_ioctl2::hash_init, "1.5.9", false, false};
constexpr cli_x2_row R_HASH_CAL{qvp_ioctl2::hash_cal, "1.5.9", true, false};
constexpr cli_x2_row R_HASH_GET{qvp_ioctl2::hash_result, "1.5.9", false, false};
constexpr cli_x2_row R_HASH_GET2{qvp_ioctl2::hash_blocks, "1.6.8", true, false};
constexpr cli_x2_row R_HASH_FLAGS{qvp_ioctl2::hash_flags, "1.6.3", true, false};
constexpr cli_x2_row R_BCOUNT_INIT{qvp_ioctl2::bcount_open, "1.6.2", false, false};
constexpr cli_x2_row R_BCOUNT_CAL{qvp_ioctl2::bcount_cal, "1.6.2", true, false};
constexpr cli_x2_row R_PWRITEX{qvp_ioctl2::pwritex_exec, "1.6.2", true, false};
constexpr cli_x2_row R_PWRITEX_INIT{qvp_ioctl2::pwritex_init, "1.6.2", false, false};
constexpr cli_x2_row R_CHAIN_READ{qvp_ioctl2::chain_read, nullptr, false, false};
constexpr cli_x2_row R_CHAIN_WRITE{qvp_ioctl2::chain_write, nullptr, false, false};
constexpr cli_x2_row R_VSS_MOUNT{qvp_ioctl2::vss_mount, "1.6.7", true, false};
constexpr cli_x2_row R_VSS_UMOUNT{qvp_ioctl2::vss_umount, nullptr, false, false};

constexpr int kTextAnswer = 4096;

// A number text answer read whole: "x32"/"x64" hexadecimal or "u64" decimal.
bool read_number(const char* text, int base, uint64_t* out) {
  if (text[0] == 0 || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = strtoull(text, &end, base);
  if (errno != 0 || *end != 0) return false;
  *out = v;
  return true;
}

int data_error(void* h) {
  qvsd_cli_ctx* conn = cli_get_ctx(h, nullptr);
  return conn != nullptr ? cli_done(conn, CLI_DATA_ERROR) : -1;
}

// A device text that could add options to the disk-health tool's command line.
bool device_ok(void* h, const char* device) {
  if (device != nullptr && device[0] != 0 && device[0] != '-' &&
      strpbrk(device, " \t\r\n'\"") == nullptr)
    return true;
  qvsd_cli_ctx* conn = cli_get_ctx(h, nullptr);
  if (conn != nullptr) (void)cli_refuse(conn, VERR_INVALID_PARAMETER, nullptr);
  return false;
}

}  // namespace

// ---- Path queries ----

int qvsd_cli_statvfs(void* h, const char* path, uint64_t out[11]) {
  char text[kTextAnswer];
  if (cli_x2_text(h, R_STATVFS, {path}, text, sizeof text, "%s", path) < 0) return -1;
  // Eleven whole decimal numbers, tab-separated: the typed list "u64|..." read strictly.
  uint64_t v[11] = {};
  int n = 0;
  for (char* p = text; n < 11;) {
    char* tab = strchr(p, '\t');
    if (tab != nullptr) *tab = 0;
    if (!read_number(p, 10, &v[n])) break;
    n++;
    if (tab == nullptr) break;
    p = tab + 1;
    if (n == 11) n = 12;  // a twelfth field
  }
  if (n != 11) return data_error(h);
  memcpy(out, v, sizeof v);
  return 0;
}

int qvsd_cli_readlink(void* h, const char* path, char* out, int size) {
  return cli_x2_text(h, R_READLINK, {path}, out, size, "%s", path);
}
int qvsd_cli_llistxattr(void* h, const char* path, char* out, int size) {
  return cli_x2_text(h, R_LLSXATTR, {path}, out, size, "%s", path);
}
int qvsd_cli_lgetxattr(void* h, const char* path, const char* name, char* out, int size) {
  return cli_x2_text(h, R_LGETXATTR, {path, name}, out, size, "%s\t%s", path, name);
}
int qvsd_cli_lremovexattr(void* h, const char* path, const char* name) {
  return cli_x2_text(h, R_LRMXATTR, {path, name}, nullptr, 0, "%s\t%s", path, name) < 0 ? -1 : 0;
}

int qvsd_cli_file_ldirent(void* h, const char* path, uint32_t flags, os_dirent* out) {
  int64_t fd = 0;
  qvsd_cli_ctx* conn = cli_get_ctx(h, &fd);
  if (conn == nullptr) return -1;
  char ep[8192];
  str_escape_tab_buf(path != nullptr ? path : "", ep, sizeof ep);
  if (path != nullptr && path[0] != 0 && ep[0] == 0)
    return cli_refuse(conn, VERR_INVALID_PARAMETER, nullptr);
  char text[8256];
  snprintf(text, sizeof text, "%s\t%x", ep, flags);
  const void* ans = nullptr;
  int len = 0;
  const int ret =
      cli_ioctl2_imp(conn, fd, qvp_num(qvp_ioctl2::file_ldirent), text, -1, nullptr, 0x80000,
                     &len, &ans, false);
  if (cli_done(conn, ret) != 0) return -1;
  // The line ends at its "\n", its NUL or the answer's end, whichever comes first.
  const auto* line = static_cast<const char*>(ans);
  size_t n = 0;
  while (n < static_cast<size_t>(len) && line[n] != '\n' && line[n] != 0) n++;
  if (ans == nullptr || cli_dirent_parse_long(line, n, out) != 0) return cli_done(conn, CLI_DATA_ERROR);
  return 0;
}

int qvsd_cli_cdir(void* h, char* buf, int size, const char* second) {
  return pl_border<int>(-1, [&] {
    // The directory text is copied first: the answer is written over buf.
    std::string first = buf != nullptr ? buf : "";
    return cli_x2_text(h, R_CDIR, {first.c_str(), second}, buf, size, "%s\t%s", first.c_str(),
                       second != nullptr ? second : "") < 0
               ? -1
               : 0;
  });
}
int qvsd_cli_realpath(void* h, const char* first, const char* second, char* out, int size) {
  return cli_x2_text(h, R_REALPATH, {first, second}, out, size, "%s\t%s",
                     first != nullptr ? first : "", second != nullptr ? second : "");
}
int qvsd_cli_umask(void* h, uint32_t mask, uint32_t* old) {
  char text[64];
  if (cli_x2_text(h, R_UMASK, {}, text, sizeof text, "%x", mask) < 0) return -1;
  if (old == nullptr) return 0;
  uint64_t v = 0;
  if (!read_number(text, 16, &v) || v > UINT32_MAX) return data_error(h);
  *old = static_cast<uint32_t>(v);
  return 0;
}
int qvsd_cli_get_crc32(void* h, const char* path, uint32_t* out) {
  char text[64];
  if (cli_x2_text(h, R_CRC32, {path}, text, sizeof text, "%s", path) < 0) return -1;
  uint64_t v = 0;
  if (!read_number(text, 16, &v) || v > UINT32_MAX) return data_error(h);
  *out = static_cast<uint32_t>(v);
  return 0;
}
int qvsd_cli_seekdir(qvsd_cli_dir_ctx* dir, uint64_t position) {
  if (cli_x2_text(dir, R_SEEKDIR, {}, nullptr, 0, "%lu", static_cast<unsigned long>(position)) < 0)
    return -1;
  dir->count = position;
  dir->pos = -1;
  return 0;
}

// ---- Configuration ----

int qvsd_cli_conf_get(void* h, char* out, int size) { return cli_x2_none(h, R_CONF_GET, out, size); }

int qvsd_cli_conf_set(void* h, const char* text) {
  int64_t fd = 0;
  qvsd_cli_ctx* conn = cli_get_ctx(h, &fd);
  if (conn == nullptr) return -1;
  // The credentials travel under a stream cipher keyed by the login key alone: only inside TLS.
  if (conn->tls == 0) return cli_refuse(conn, VERR_PERMISSION_DENIED, "configuration changes need qvps");
  const size_t n = text != nullptr ? strlen(text) : 0;
  if (n > 8181) return cli_refuse(conn, VERR_INVALID_PARAMETER, nullptr);
  constexpr size_t kRoom = 16384;
  auto* t = static_cast<char*>(os_malloc(kRoom));
  if (t == nullptr) return cli_done(conn, CLI_NO_MEMORY);
  memcpy(t, text != nullptr ? text : "", n + 1);
  char user[512] = "", pwd[512] = "", enc[1400] = "";
  int rc = 0;
  if (str_kv_get(t, "\n", "user", user, sizeof user) == 0 && user[0] != 0 &&
      str_kv_get(t, "\n", "passwd", pwd, sizeof pwd) == 0 && pwd[0] != 0) {
    if (libpwd_encode_pwd(user, conn->login_key, enc, sizeof enc) != 0 ||
        str_kv_set(t, kRoom, "\n", STR_KV_SET_EXIST, "user", enc) != 0 ||
        libpwd_encode_pwd(pwd, conn->login_key, enc, sizeof enc) != 0 ||
        str_kv_set(t, kRoom, "\n", STR_KV_SET_EXIST, "passwd", enc) != 0)
      rc = cli_refuse(conn, VERR_INVALID_PARAMETER, "no login key for the credentials");
  }
  pl_wipe(user, sizeof user);
  pl_wipe(pwd, sizeof pwd);
  pl_wipe(enc, sizeof enc);
  if (rc != 0) {
    pl_wipe(t, kRoom);
    os_free(t);
    return -1;
  }
  const int len = static_cast<int>(strlen(t)) + 1;
  return cli_x2_send(conn, fd, R_CONF_SET, t, len, nullptr, 0, true) < 0 ? -1 : 0;
}

int qvsd_cli_var_get(void* h, const char* first, const char* second, char* out, int size) {
  return cli_x2_text(h, R_VAR_GET, {first, second}, out, size, "%s\t%s",
                     first != nullptr ? first : "", second != nullptr ? second : "");
}

int qvsd_cli_is_readonly(void* h, int* out) {
  *out = 0;
  qvsd_cli_ctx* conn = cli_get_ctx(h, nullptr);
  if (conn == nullptr) return -1;
  if (str_ver_cmp(conn->version, "1.6.1") < 0) return 0;
  char text[4096];
  if (qvsd_cli_conf_get(h, text, sizeof text) < 0) return -1;
  char v[32];
  if (str_kv_get(text, "\n", "allow_set_readonly", v, sizeof v) == 0 && strcmp(v, "0") == 0)
    *out = 1;
  return 0;
}

// ---- Hashing and counting ----

namespace {

// One chunk of the file's job of the row's kind; out gets the job's state text.
int job_cal(qvsd_cli_file* file, const cli_x2_row& row, int64_t offset, uint32_t len, char* out,
            int size) {
  return cli_x2_text(file, row, {}, out, size, "%lld\t%u", static_cast<long long>(offset), len);
}

}  // namespace

int qvsd_cli_hash_init(qvsd_cli_file* file, uint32_t flags, uint64_t number, int byte,
                       const char* text) {
  if ((flags & ~0x3ffu) != 0 && !cli_gate(file->conn, "1.6.3")) return -1;
  return cli_x2_text(file, R_HASH_INIT, {text}, nullptr, 0, "%lx\t%u\t%u\t%u\t%s",
                     static_cast<unsigned long>(file->fd), flags,
                     static_cast<uint32_t>(number & 0xffffffffu),
                     static_cast<uint32_t>(static_cast<uint8_t>(byte)),
                     text != nullptr ? text : "") < 0
             ? -1
             : 0;
}
int qvsd_cli_hash_cal(qvsd_cli_file* file, int64_t offset, uint32_t len, char* out, int size) {
  return job_cal(file, R_HASH_CAL, offset, len, out, size);
}
int qvsd_cli_hash_get(qvsd_cli_file* file, uint32_t index, void* out, int size) {
  return cli_x2_text(file, R_HASH_GET, {}, out, size, "%u", index);
}
int qvsd_cli_hash_get2(qvsd_cli_file* file, char* out, int size) {
  if (!cli_gate(file->conn, R_HASH_GET2.gate)) return -1;
  if (out == nullptr) return 0;
  return cli_x2_none(file, R_HASH_GET2, out, size);
}
int qvsd_cli_hash_support_flags(qvsd_cli_file* file, uint64_t* out) {
  if (str_ver_cmp(file->conn->version, R_HASH_FLAGS.gate) < 0) {
    *out = 1023;
    return 0;
  }
  char text[256];
  if (cli_x2_none(file, R_HASH_FLAGS, text, sizeof text) < 0) return -1;
  if (!read_number(text, 16, out)) return data_error(file);
  return 0;
}
int qvsd_cli_bcount_init(qvsd_cli_file* file, int a, uint32_t b, int c, const char* text) {
  return cli_x2_text(file, R_BCOUNT_INIT, {text}, nullptr, 0, "%lx\t%d\t%u\t%d\t%s",
                     static_cast<unsigned long>(file->fd), a, b, c, text != nullptr ? text : "") < 0
             ? -1
             : 0;
}
int qvsd_cli_bcount_cal(qvsd_cli_file* file, int64_t offset, uint32_t len, char* out, int size) {
  return job_cal(file, R_BCOUNT_CAL, offset, len, out, size);
}

// ---- Pattern and chained writes ----

int qvsd_cli_pwritex_init(qvsd_cli_file* file, uint32_t mode, uint32_t size) {
  if (str_ver_cmp(file->conn->version, R_PWRITEX_INIT.gate) < 0) return 0;
  return cli_x2_text(file, R_PWRITEX_INIT, {}, nullptr, 0, "%lx\t%u\t%u",
                     static_cast<unsigned long>(file->fd), mode, size) < 0
             ? -1
             : 0;
}

int64_t qvsd_cli_pwritex(qvsd_cli_file* file, uint32_t mode, int64_t len, int64_t offset) {
  qvsd_cli_ctx* conn = file->conn;
  if (len < 0 || offset < 0) return cli_refuse(conn, VERR_INVALID_PARAMETER, nullptr);
  if (!cli_gate(conn, "1.5.2")) return -1;
  const bool x2 = str_ver_cmp(conn->version, R_PWRITEX.gate) >= 0;
  // One request moves at most what its 32-bit length field holds.
  constexpr int64_t piece_max = 0x40000000;
  int64_t done = 0;
  while (done < len || (len == 0 && done == 0)) {
    const int64_t piece = len - done < piece_max ? len - done : piece_max;
    int64_t n = 0;
    if (x2) {
      char text[512];
      if (cli_x2_text(file, R_PWRITEX, {}, text, sizeof text, "%lld\t%u",
                      static_cast<long long>(offset + done), static_cast<uint32_t>(piece)) < 0)
        return -1;
      uint64_t v = 0;
      if (!read_number(text, 10, &v) || v > static_cast<uint64_t>(piece)) return data_error(file);
      n = static_cast<int64_t>(v);
    } else {
      int32_t got = 0;
      if (cli_done(conn, cli_pwritx(conn, file->fd, static_cast<int32_t>(mode),
                                    static_cast<int32_t>(piece), offset + done, &got)) != 0)
        return -1;
      n = got;
    }
    done += n;
    if (n < piece || len == 0) break;
  }
  return done;
}

namespace {

int chain_call(qvsd_cli_file* file, const cli_x2_row& row, const void* list, int64_t list_len,
               void* buf, int64_t buf_size) {
  qvsd_cli_ctx* conn = file->conn;
  if (list == nullptr || list_len <= 0 || list_len > INT_MAX || buf_size < 0 || buf_size > INT_MAX)
    return cli_refuse(conn, VERR_INVALID_PARAMETER, nullptr);
  int got = 0;
  const int ret = cli_ioctl2_imp(conn, file->fd, qvp_num(row.cmd), list,
                                 static_cast<int>(list_len), buf,
                                 buf != nullptr ? static_cast<int>(buf_size) : 0, &got, nullptr,
                                 true);
  return cli_done(conn, ret) != 0 ? -1 : got;
}

}  // namespace

int qvsd_cli_chain_read(qvsd_cli_file* file, const void* list, int64_t list_len, void* buf,
                        int64_t buf_size) {
  return chain_call(file, R_CHAIN_READ, list, list_len, buf, buf_size);
}
int qvsd_cli_chain_write(qvsd_cli_file* file, const void* list, int64_t list_len, void* buf,
                         int64_t buf_size) {
  return chain_call(file, R_CHAIN_WRITE, list, list_len, buf, buf_size);
}

int qvsd_cli_vss_mount(void* h, const char* text, char* out, int size) {
  return cli_x2_text(h, R_VSS_MOUNT, {}, out, size, "%s", text != nullptr ? text : "");
}
int qvsd_cli_vss_umount(void* h) { return cli_x2_none(h, R_VSS_UMOUNT, nullptr, 0) < 0 ? -1 : 0; }

// ---- Disk health and command lines ----

int qvsd_cli_smart_scan(void* h, char* out, int size) {
  return cli_x2_text(h, R_SMART, {}, out, size, "%s", "--scan");
}
int qvsd_cli_smart_info(void* h, const char* device, char* out, int size) {
  if (!device_ok(h, device)) return -1;
  return cli_x2_text(h, R_SMART, {}, out, size, "--smart=on -j -a %s", device);
}
int qvsd_cli_smart_test(void* h, const char* device, const char* test, char* out, int size) {
  if (!device_ok(h, device) || !device_ok(h, test)) return -1;
  return cli_x2_text(h, R_SMART, {}, out, size, "-t force -t %s %s", test, device);
}
int qvsd_cli_smart_abort(void* h, const char* device, char* out, int size) {
  if (!device_ok(h, device)) return -1;
  return cli_x2_text(h, R_SMART, {}, out, size, "-X %s", device);
}
int qvsd_cli_run_shell_cmd(void* h, const char* command, char* out, int size) {
  return cli_x2_text(h, R_SHELL_CMD, {}, out, size, "%s", command != nullptr ? command : "");
}
