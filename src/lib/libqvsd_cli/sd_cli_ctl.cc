// The control requests of the client: the "ioctl2" request call, the common shapes of the small
// sub-command calls (gate, name check, text, request, answer), and the "ioctl" sub-command calls
// on paths and open handles, one line each.
#include "libqvsd_cli/sd_cli_ctl.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_conv_esc.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_ver.h"
#include "libqvsd_cli/internal/sd_cli_ctl_priv.h"

namespace {

constexpr blobmsg_policy k_x2_policy[] = {{qvp_f::ERRNO, BLOBMSG_TYPE_INT32},
                                          {qvp_f::ERRNO_STR, BLOBMSG_TYPE_STRING},
                                          {qvp_f::DATA, BLOBMSG_TYPE_BINARY}};

}  // namespace

// The sub-commands of the recovery read their reply with the recovery switched off, so that a
// failure inside a recovery never starts another one.
int cli_ioctl2_imp(qvsd_cli_ctx* conn, int64_t fd, int cmd, const void* data, int len, void* out,
                   int olen, int* out_len, const void** out_ref, bool copy,
                   const cli_x2_ask* ask) {
  if (out_len != nullptr) *out_len = 0;
  if (ask != nullptr) *ask->answer = -1;
  int ret = cli_req_begin(conn);
  if (ret != CLI_OK) return ret;
  if (len < 0)
    len = data != nullptr ? static_cast<int>(strlen(static_cast<const char*>(data)) + 1) : 0;
  if (olen < 0) olen = 0;
  if (blobmsg_add_u64(&conn->req, qvp_f::FD, static_cast<uint64_t>(fd)) != 0 ||
      blobmsg_add_u32(&conn->req, qvp_f::CMD, static_cast<uint32_t>(cmd)) != 0 ||
      blobmsg_add_field(&conn->req, BLOBMSG_TYPE_BINARY, qvp_f::DATA, data, len) != 0 ||
      blobmsg_add_u32(&conn->req, qvp_f::OLEN, static_cast<uint32_t>(olen)) != 0 ||
      (ask != nullptr && blobmsg_add_u32(&conn->req, ask->name, ask->value) != 0))
    return CLI_NO_MEMORY;
  ret = client_send_request(conn, qvp_req::ioctl2);
  if (ret != CLI_OK || cmd == qvp_num(qvp_ioctl2::attach_ctx_reply)) return ret;
  const bool ctx_cmd = cmd >= 100 && cmd <= 110;
  const uint8_t saved = conn->recovery;
  if (ctx_cmd) conn->recovery = 0;
  uint32_t r = 0;
  ret = client_recv_response(conn, &r);
  if (ctx_cmd) conn->recovery = saved;
  if (ret != CLI_OK) return ret;
  blob_attr* tb[3] = {};
  ret = cli_check_reply(conn, k_x2_policy, 3, tb);
  if (ret != CLI_OK) return ret;
  const uint32_t dlen = blobmsg_data_len(tb[2]);
  const int n = dlen < static_cast<uint32_t>(olen) ? static_cast<int>(dlen) : olen;
  if (copy) {
    if (out != nullptr && n > 0) memcpy(out, blobmsg_data(tb[2]), static_cast<size_t>(n));
  } else if (out_ref != nullptr) {
    *out_ref = blobmsg_data(tb[2]);
  }
  if (out_len != nullptr) *out_len = n;
  if (ask != nullptr) {
    const blobmsg_policy pol[] = {{ask->name, BLOBMSG_TYPE_INT32}};
    blob_attr* field[1] = {};
    if (blobmsg_parse(pol, 1, field, cli_reply_payload(conn), cli_reply_payload_len(conn)) == 0 &&
        field[0] != nullptr)
      *ask->answer = static_cast<int32_t>(blobmsg_get_u32(field[0]));
  }
  return CLI_OK;
}

int qvsd_cli_ioctl2(void* handle, int cmd, const void* data, int len, void* buf, int olen,
                    int* out_len) {
  int64_t fd = 0;
  qvsd_cli_ctx* conn = cli_get_ctx(handle, &fd);
  if (conn == nullptr) return -1;
  return cli_done(conn, cli_ioctl2_imp(conn, fd, cmd, data, len, buf, buf != nullptr ? olen : 0,
                                       out_len, nullptr, true));
}

int qvsd_cli_ioctl2_ref(void* handle, int cmd, const void* data, int len, const void** out,
                        int olen, int* out_len) {
  int64_t fd = 0;
  qvsd_cli_ctx* conn = cli_get_ctx(handle, &fd);
  if (conn == nullptr) return -1;
  return cli_done(conn, cli_ioctl2_imp(conn, fd, cmd, data, len, nullptr, olen, out_len, out,
                                       false));
}

bool cli_gate(qvsd_cli_ctx* conn, const char* version) {
  if (version == nullptr || str_ver_cmp(conn->version, version) >= 0) return true;
  ERRP_SET(conn->errp, VERR_NOT_IMPLEMENTED, "not supported, please upgrade qvsd to the latest version");
  return false;
}

int cli_refuse(qvsd_cli_ctx* conn, int code, const char* text) {
  ERRP_SET(conn->errp, code, "%s", text != nullptr ? text : verr2str(code));
  return -1;
}

bool cli_names_ok(qvsd_cli_ctx* conn, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    // A tab would split the name into two fields on the server; CR and LF end its lines.
    if (n != nullptr && strpbrk(n, "\t\r\n") != nullptr) {
      (void)cli_refuse(conn, VERR_INVALID_PARAMETER, nullptr);
      return false;
    }
  }
  return true;
}

int cli_vformat(qvsd_cli_ctx* conn, char* out, size_t size, const char* fmt, va_list ap) {
  const int n = vsnprintf(out, size, fmt, ap);
  // A cut text would name another object: refused whole.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    (void)cli_refuse(conn, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  return n;
}

int cli_x1_text(void* handle, qvp_ioctl cmd, std::initializer_list<const char*> names,
                const char* fmt, ...) {
  int64_t fd = 0;
  qvsd_cli_ctx* conn = cli_get_ctx(handle, &fd);
  if (conn == nullptr || !cli_names_ok(conn, names)) return -1;
  char text[4096];
  va_list ap;
  va_start(ap, fmt);
  const int n = cli_vformat(conn, text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  return cli_done(conn, cli_file_ioctl(conn, fd, qvp_num(cmd), text, n + 1));
}

int cli_x2_text(void* handle, const cli_x2_row& row, std::initializer_list<const char*> names,
                void* out, int size, const char* fmt, ...) {
  int64_t fd = 0;
  qvsd_cli_ctx* conn = cli_get_ctx(handle, &fd);
  if (conn == nullptr || !cli_gate(conn, row.gate) || !cli_names_ok(conn, names)) return -1;
  // The text is measured first: long paths and command lines get a block of their own.
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  const int need = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (need < 0) {
    va_end(ap2);
    return cli_refuse(conn, VERR_INVALID_PARAMETER, nullptr);
  }
  auto* text = static_cast<char*>(os_malloc(static_cast<size_t>(need) + 1));
  if (text == nullptr) {
    va_end(ap2);
    return cli_done(conn, CLI_NO_MEMORY);
  }
  (void)vsnprintf(text, static_cast<size_t>(need) + 1, fmt, ap2);
  va_end(ap2);
  return cli_x2_send(conn, fd, row, text, need + 1, out, size, true);
}

int cli_x2_none(void* handle, const cli_x2_row& row, void* out, int size) {
  int64_t fd = 0;
  qvsd_cli_ctx* conn = cli_get_ctx(handle, &fd);
  if (conn == nullptr || !cli_gate(conn, row.gate)) return -1;
  return cli_x2_send(conn, fd, row, nullptr, 0, out, size, false);
}

int cli_x2_send(qvsd_cli_ctx* conn, int64_t fd, const cli_x2_row& row, char* text, int len,
                void* out, int size, bool owned, const cli_x2_ask* ask) {
  // A text answer keeps one byte for its terminator.
  const int olen = out == nullptr || size <= 0 ? 0 : row.text_answer ? size - 1 : size;
  int got = 0;
  const int ret =
      cli_ioctl2_imp(conn, fd, qvp_num(row.cmd), text, len, out, olen, &got, nullptr, true, ask);
  if (owned && text != nullptr) {
    if (row.wipe) str_wipe(text);
    os_free(text);
  }
  if (cli_done(conn, ret) != 0) return -1;
  if (row.text_answer && out != nullptr && size > 0) static_cast<char*>(out)[got] = 0;
  return got;
}

// ---- ioctl sub-commands on paths ----

int qvsd_cli_mkdir(void* h, const char* path) {
  return cli_x1_text(h, qvp_ioctl::mkdir, {path}, "%s", path);
}
int qvsd_cli_mkdirs(void* h, const char* path) {
  return cli_x1_text(h, qvp_ioctl::mkdirs, {path}, "%s", path);
}
int qvsd_cli_rmdir(void* h, const char* path) {
  return cli_x1_text(h, qvp_ioctl::rmdir, {path}, "%s", path);
}
int qvsd_cli_remove(void* h, const char* path) {
  return cli_x1_text(h, qvp_ioctl::remove, {path}, "%s", path);
}
int qvsd_cli_rmdir2(void* h, const char* path, int flag) {
  qvsd_cli_ctx* conn = cli_get_ctx(h, nullptr);
  if (conn == nullptr || !cli_gate(conn, "1.7.8")) return -1;
  return cli_x1_text(h, qvp_ioctl::rmdir2, {path}, "%s\t%d", path, flag);
}
int qvsd_cli_remove2(void* h, const char* path, int flag) {
  qvsd_cli_ctx* conn = cli_get_ctx(h, nullptr);
  if (conn == nullptr || !cli_gate(conn, "1.7.8")) return -1;
  return cli_x1_text(h, qvp_ioctl::remove2, {path}, "%s\t%d", path, flag);
}
int qvsd_cli_rename(void* h, const char* old_path, const char* new_path, uint32_t replace) {
  return cli_x1_text(h, qvp_ioctl::rename, {old_path, new_path}, "%s\t%s\t%u", old_path, new_path,
                     replace);
}
int qvsd_cli_set_attrib(void* h, const char* path, uint32_t attrib) {
  return cli_x1_text(h, qvp_ioctl::set_attrib, {path}, "%s\t%u", path, attrib);
}
int qvsd_cli_access(void* h, const char* path, uint32_t mode) {
  return cli_x1_text(h, qvp_ioctl::access, {path}, "%s\t%u", path, mode);
}
int qvsd_cli_mkdir2(void* h, const char* path, uint32_t mode) {
  return cli_x1_text(h, qvp_ioctl::mkdir2, {path}, "%s\t%u", path, mode);
}
int qvsd_cli_mknod(void* h, const char* path, uint32_t mode, uint64_t device) {
  return cli_x1_text(h, qvp_ioctl::mknod, {path}, "%s\t%u\t%llu", path, mode,
                     static_cast<unsigned long long>(device));
}
int qvsd_cli_mkfifo(void* h, const char* path, uint32_t mode) {
  return cli_x1_text(h, qvp_ioctl::mkfifo, {path}, "%s\t%u", path, mode);
}
// The new name goes first.
int qvsd_cli_link(void* h, const char* first, const char* second) {
  return cli_x1_text(h, qvp_ioctl::link, {first, second}, "%s\t%s", second, first);
}
int qvsd_cli_symlink(void* h, const char* first, const char* second) {
  return cli_x1_text(h, qvp_ioctl::symlink, {first, second}, "%s\t%s", second, first);
}
int qvsd_cli_chmod(void* h, const char* path, uint32_t mode) {
  return cli_x1_text(h, qvp_ioctl::chmod, {path}, "%s\t%u", path, mode);
}
int qvsd_cli_lchmod(void* h, const char* path, uint32_t mode) {
  return cli_x1_text(h, qvp_ioctl::lchmod, {path}, "%s\t%u", path, mode);
}
int qvsd_cli_chown(void* h, const char* path, uint32_t uid, uint32_t gid) {
  return cli_x1_text(h, qvp_ioctl::chown, {path}, "%s\t%u\t%u", path, uid, gid);
}
int qvsd_cli_lchown(void* h, const char* path, uint32_t uid, uint32_t gid) {
  return cli_x1_text(h, qvp_ioctl::lchown, {path}, "%s\t%u\t%u", path, uid, gid);
}

namespace {

int utime_imp(void* h, qvp_ioctl cmd, const char* path, const os_file_times_arg* t) {
  return cli_x1_text(h, cmd, {path}, "%s\t%lu\t%lu\t%lu\t%u\t%u\t%u", path,
                     static_cast<unsigned long>(t->access.sec),
                     static_cast<unsigned long>(t->write.sec),
                     static_cast<unsigned long>(t->create.sec),
                     static_cast<uint32_t>(t->access.nsec), static_cast<uint32_t>(t->write.nsec),
                     static_cast<uint32_t>(t->create.nsec));
}

// The escaped path (and link target) with the attribute text.
int attr_call(void* h, qvp_ioctl cmd, const char* escaped, const char* target,
              const os_file_attr* attr) {
  char at[256];
  cli_attr_text(attr, at, sizeof at);
  if (target == nullptr) return cli_x1_text(h, cmd, {}, "%s\t%s", escaped, at);
  char et[8192];
  str_escape_tab_buf(target, et, sizeof et);
  if (target[0] != 0 && et[0] == 0) {
    qvsd_cli_ctx* conn = cli_get_ctx(h, nullptr);
    return conn != nullptr ? cli_refuse(conn, VERR_INVALID_PARAMETER, nullptr) : -1;
  }
  return cli_x1_text(h, cmd, {}, "%s\t%s\t%s", escaped, et, at);
}

// The escaped path, refused when it does not fit.
bool escape_path(void* h, const char* path, char* out, size_t size) {
  str_escape_tab_buf(path != nullptr ? path : "", out, size);
  if (path != nullptr && path[0] != 0 && out[0] == 0) {
    qvsd_cli_ctx* conn = cli_get_ctx(h, nullptr);
    if (conn != nullptr) (void)cli_refuse(conn, VERR_INVALID_PARAMETER, nullptr);
    return false;
  }
  return true;
}

}  // namespace

int qvsd_cli_utime(void* h, const char* path, const os_file_times_arg* times) {
  return utime_imp(h, qvp_ioctl::utime, path, times);
}
int qvsd_cli_lutime(void* h, const char* path, const os_file_times_arg* times) {
  return utime_imp(h, qvp_ioctl::lutime, path, times);
}
int qvsd_cli_truncate(void* h, const char* path, int64_t length) {
  return cli_x1_text(h, qvp_ioctl::truncate, {path}, "%s\t%li", path, static_cast<long>(length));
}
int qvsd_cli_set_file_stat(void* h, const char* path, const os_file_attr* attr) {
  char ep[8192];
  if (!escape_path(h, path, ep, sizeof ep)) return -1;
  return attr_call(h, qvp_ioctl::set_file_stat, ep, nullptr, attr);
}
int qvsd_cli_create_file_stat(void* h, const char* path, const os_file_attr* attr) {
  char ep[8192];
  if (!escape_path(h, path, ep, sizeof ep)) return -1;
  return attr_call(h, qvp_ioctl::create_file_stat, ep,
                   attr->link_target != nullptr ? attr->link_target : "", attr);
}
int qvsd_cli_create_file_stat_zz(void* h, const char* names, const os_file_attr* attr) {
  qvsd_cli_ctx* conn = cli_get_ctx(h, nullptr);
  if (conn == nullptr) return -1;
  char ez[8192];
  str_escape_tab_zz_buf(names, 0, ez, sizeof ez);
  if (strcmp(ez, "\\0\\0") == 0 || ez[0] == 0) return cli_done(conn, CLI_NO_NAMES);
  return attr_call(h, qvp_ioctl::create_file_stat_zz, ez,
                   attr->link_target != nullptr ? attr->link_target : "", attr);
}

// ---- ioctl sub-commands on open handles ----

int qvsd_cli_fset_attr(qvsd_cli_file* file, const os_file_attr* attr) {
  char at[256];
  cli_attr_text(attr, at, sizeof at);
  return cli_x1_text(file, qvp_ioctl::set_fstat, {}, "%s", at);
}
int qvsd_cli_set_name(qvsd_cli_file* file, const char* name, uint32_t replace) {
  return cli_x1_text(file, qvp_ioctl::set_name, {name}, "%s\t%u", name, replace);
}
int qvsd_cli_fchmod(qvsd_cli_file* file, uint32_t mode) {
  return cli_x1_text(file, qvp_ioctl::fchmod, {}, "%u", mode);
}
int qvsd_cli_fchown(qvsd_cli_file* file, uint32_t uid, uint32_t gid) {
  return cli_x1_text(file, qvp_ioctl::fchown, {}, "%u\t%u", uid, gid);
}
int qvsd_cli_close_del(qvsd_cli_file* file, uint32_t flag) {
  return cli_x1_text(file, qvp_ioctl::fclose_del, {}, "%u", flag);
}
int qvsd_cli_update(void* h, int force) {
  int64_t fd = 0;
  qvsd_cli_ctx* conn = cli_get_ctx(h, &fd);
  if (conn == nullptr) return -1;
  if (force != 0) return cli_done(conn, cli_file_ioctl(conn, fd, qvp_num(qvp_ioctl::update),
                                                       "force", 6));
  return cli_done(conn, cli_file_ioctl(conn, fd, qvp_num(qvp_ioctl::update), nullptr, 0));
}

int qvsd_cli_rtt_probe(void* arg) {
  auto* conn = static_cast<qvsd_cli_ctx*>(arg);
  if (qvsd_cli_ioctl(conn, qvp_num(qvp_ioctl::probe), nullptr, 0) == 0) return 0;
  // Older servers answer the probe as unsupported: still a round trip.
  return strstr(conn->srv_error, "unsupported") != nullptr && conn->srv_errno != 0 ? 0 : -1;
}
