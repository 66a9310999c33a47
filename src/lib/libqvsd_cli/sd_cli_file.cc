// The client's file requests and the file API above them: the open variants, close, the control
// call, and reads and writes in transfer-block pieces, with every count the server answers
// checked against the piece that was asked for, so no answer can write past the caller's buffer.
#include <cstdio>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_flags.h"
#include "libpal/string/str_conv_esc.h"
#include "libpal/string/str_ver.h"
#include "libqvsd_cli/internal/sd_cli_comm.h"
#include "libqvsd_cli/sd_client.h"

namespace {

constexpr blobmsg_policy k_err_policy[] = {{qvp_f::ERRNO, BLOBMSG_TYPE_INT32},
                                           {qvp_f::ERRNO_STR, BLOBMSG_TYPE_STRING}};
constexpr blobmsg_policy k_fd_policy[] = {{qvp_f::ERRNO, BLOBMSG_TYPE_INT32},
                                          {qvp_f::ERRNO_STR, BLOBMSG_TYPE_STRING},
                                          {qvp_f::FD, BLOBMSG_TYPE_INT64}};
constexpr const char* k_upgrade = "not supported, please upgrade qvsd to the latest version";

// How a read treats the reply's data: unpacked into the caller's buffer, or copied packed.
enum class read_mode { plain, packed };

// One read request of at most len bytes into buf: *got gets the plain count; in packed mode buf
// holds 2 * len bytes and *packed the packed size.
int cli_read_imp(qvsd_cli_ctx* conn, int64_t fd, void* buf, int len, int64_t offset, int* got,
                 read_mode mode, int* packed) {
  static constexpr blobmsg_policy pol[] = {{qvp_f::ERRNO, BLOBMSG_TYPE_INT32},
                                           {qvp_f::ERRNO_STR, BLOBMSG_TYPE_STRING},
                                           {qvp_f::LEN, BLOBMSG_TYPE_INT32},
                                           {qvp_f::FLAGS, BLOBMSG_TYPE_INT32},
                                           {qvp_f::DATA, BLOBMSG_TYPE_BINARY}};
  int ret = cli_req_begin(conn);
  if (ret != CLI_OK) return ret;
  if (blobmsg_add_u64(&conn->req, qvp_f::FD, static_cast<uint64_t>(fd)) != 0 ||
      blobmsg_add_u32(&conn->req, qvp_f::LEN, static_cast<uint32_t>(len)) != 0 ||
      (offset >= 0 &&
       blobmsg_add_u64(&conn->req, qvp_f::OFFSET, static_cast<uint64_t>(offset)) != 0))
    return CLI_NO_MEMORY;
  blob_attr* tb[5] = {};
  ret = client_send_request(conn, offset >= 0 ? qvp_req::pread : qvp_req::read);
  if (ret != CLI_OK) return ret;
  uint32_t r = 0;
  int64_t direct = -1;
  // The data of a plain read that came as it is lands in buf without an unpack.
  ret = mode == read_mode::plain
            ? client_recv_read_reply(conn, buf, static_cast<uint32_t>(len), &direct, &r)
            : client_recv_response(conn, &r);
  if (ret != CLI_OK) return ret;
  if (direct >= 0) {
    conn->srv_errno = 0;
    *got = static_cast<int>(direct);
    return CLI_OK;
  }
  ret = cli_check_reply(conn, pol, 5, tb);
  if (ret == CLI_DATA_ERROR) LOGE(SDCLI_TAG, "parse data error\n");
  if (ret != CLI_OK) return ret;
  const auto n = static_cast<int32_t>(blobmsg_get_u32(tb[2]));
  // The server's count must lie within the piece asked for.
  if (n < 0 || n > len) {
    LOGD(SDCLI_TAG, "read len=%d > need=%d\n", n, len);
    cli_drop_sock(conn);
    return CLI_DATA_ERROR;
  }
  const uint32_t plen = blobmsg_data_len(tb[4]);
  if (mode == read_mode::packed) {
    *packed = 0;
    if (n > 0) {
      if (plen > 2 * static_cast<uint32_t>(len)) {
        LOGD(SDCLI_TAG, "pack_len=%u > 2*len=%u\n", plen, 2 * static_cast<uint32_t>(len));
        return CLI_UNPACK_ERROR;
      }
      memcpy(buf, blobmsg_data(tb[4]), plen);
      *packed = static_cast<int>(plen);
    }
    *got = n;
    return CLI_OK;
  }
  int un = 0;
  if (plen > 0 || n > 0) {
    un = sdcomp_unpack(&conn->zc, blobmsg_data(tb[4]), plen, buf, static_cast<size_t>(len));
    if (un < 0) {
      LOGD(SDCLI_TAG, "sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", static_cast<int>(plen),
           len, un);
      return CLI_UNPACK_ERROR;
    }
  }
  if (un != n) return CLI_DATA_ERROR;
  *got = n;
  return CLI_OK;
}

// One write request of len plain bytes: packed here with the connection's codec, or (packed_len
// >= 0) already packed by the caller. *put gets the count the server wrote.
int cli_write_imp(qvsd_cli_ctx* conn, int64_t fd, const void* data, int len, int packed_len,
                  int64_t offset, int* put) {
  static constexpr blobmsg_policy pol[] = {{qvp_f::ERRNO, BLOBMSG_TYPE_INT32},
                                           {qvp_f::ERRNO_STR, BLOBMSG_TYPE_STRING},
                                           {qvp_f::LEN, BLOBMSG_TYPE_INT32}};
  int ret = cli_req_begin(conn);
  if (ret != CLI_OK) return ret;
  if (blobmsg_add_u64(&conn->req, qvp_f::FD, static_cast<uint64_t>(fd)) != 0 ||
      blobmsg_add_u32(&conn->req, qvp_f::FLAGS, 0) != 0 ||
      blobmsg_add_u32(&conn->req, qvp_f::LEN, static_cast<uint32_t>(len)) != 0 ||
      (offset >= 0 &&
       blobmsg_add_u64(&conn->req, qvp_f::OFFSET, static_cast<uint64_t>(offset)) != 0))
    return CLI_NO_MEMORY;
  if (packed_len >= 0) {
    if (blobmsg_add_field(&conn->req, BLOBMSG_TYPE_BINARY, "data", data, packed_len) != 0)
      return CLI_NO_MEMORY;
  } else {
    const int bound = zcomp_bound(static_cast<size_t>(len));
    void* room = nullptr;
    blob_attr* field =
        blobmsg_alloc_binary_buffer(&conn->req, qvp_f::DATA, static_cast<size_t>(bound), &room);
    if (field == nullptr) return CLI_NO_MEMORY;
    const int packed = sdcomp_pack_stream(&conn->zc, data, static_cast<size_t>(len), room,
                                          static_cast<size_t>(bound));
    if (packed < 0) return CLI_UNPACK_ERROR;
    if (blobmsg_add_binary_buffer(&conn->req, field, static_cast<size_t>(packed)) != 0)
      return CLI_NO_MEMORY;
  }
  blob_attr* tb[3] = {};
  ret = cli_request(conn, offset >= 0 ? qvp_req::pwrite : qvp_req::write, pol, 3, tb);
  if (ret != CLI_OK) return ret;
  const auto n = static_cast<int32_t>(blobmsg_get_u32(tb[2]));
  if (n < 0 || n > len) {
    LOGD(SDCLI_TAG, "write len=%d > need=%d\n", n, len);
    cli_drop_sock(conn);
    return CLI_DATA_ERROR;
  }
  *put = n;
  return CLI_OK;
}

// The open variants' common part: a new handle, the request built by add_fields, the reply's
// "fd", and the handle listed in its connection. NULL with the error record set on failure.
template <typename Fields>
qvsd_cli_file* open_common(qvsd_cli_ctx* conn, const char* path, uint32_t flags, qvp_req code,
                           Fields add_fields) {
  auto* f = static_cast<qvsd_cli_file*>(os_malloc0(sizeof(qvsd_cli_file)));
  if (f == nullptr || (f->path = os_strdup(path)) == nullptr) {
    os_free(f);
    (void)cli_done(conn, CLI_NO_MEMORY);
    return nullptr;
  }
  f->kind = 1;
  f->conn = conn;
  f->flags = flags;
  f->rd_timeout_pending = f->wr_timeout_pending = conn->windows;
  int ret = cli_req_begin(conn);
  if (ret == CLI_OK) ret = add_fields();
  blob_attr* tb[3] = {};
  if (ret == CLI_OK) ret = cli_request(conn, code, k_fd_policy, 3, tb);
  if (ret == CLI_DATA_ERROR) LOGE(SDCLI_TAG, "parse data error\n");
  if (ret == CLI_OK) {
    f->fd = static_cast<int64_t>(blobmsg_get_u64(tb[2]));
    if (!cli_file_add(conn, f)) ret = CLI_NO_MEMORY;
  }
  if (cli_done(conn, ret) != 0) {
    os_free(f->path);
    os_free(f);
    return nullptr;
  }
  return f;
}

bool ver_below(const qvsd_cli_ctx* conn, const char* v) { return str_ver_cmp(conn->version, v) < 0; }

// The pending per-handle time-outs of a Windows server go out before the first transfer.
int send_pending_read_timeout(qvsd_cli_file* file) {
  if (file->rd_timeout_pending == 0) return 0;
  if (qvsd_cli_set_fd_read_timeout(file, file->conn->read_timeout_ms - 1000) != 0) return -1;
  file->rd_timeout_pending = 0;
  return 0;
}

void send_pending_write_timeout(qvsd_cli_file* file) {
  if (file->wr_timeout_pending == 0) return;
  (void)qvsd_cli_set_fd_write_timeout(file, file->conn->write_timeout_ms);
  file->wr_timeout_pending = 0;
}

// Before server 1.6.4 a positioned transfer is a seek and a plain one.
int position(qvsd_cli_file* file, int64_t offset) {
  if (offset < 0) return 0;
  if (file->conn->from_1_6_4 == 0 && qvsd_cli_seek(file, offset, 0) < 0) return -1;
  file->pos = offset;
  return 0;
}

int set_fd_timeout(qvsd_cli_file* file, int cmd, int ms, const char* what) {
  char text[32];
  snprintf(text, sizeof text, "%d", ms);
  const int rc = cli_done(file->conn, cli_file_ioctl(file->conn, file->fd, cmd, text, -1));
  if (rc != 0) LOGW(SDCLI_TAG, "warn: %s %s\n", what, errp_get_msg(file->conn->errp));
  return rc;
}

int close_imp(qvsd_cli_file* file, const os_file_attr* attr, bool remove, bool send) {
  qvsd_cli_ctx* conn = file->conn;
  int rc = 0;
  if (send && cli_has_sock(conn)) {
    int ret;
    if (attr != nullptr) {
      char text[256];
      cli_attr_text(attr, text, sizeof text);
      ret = cli_file_ioctl(conn, file->fd, qvp_num(qvp_ioctl::set_fstat_close), text, -1);
    } else {
      ret = cli_fd_request(conn, qvp_req::close, file->fd);
    }
    rc = cli_done(conn, ret);
  }
  if (remove) cli_file_remove(conn, file);
  os_free(file->path);
  os_free(file);
  return rc;
}

}  // namespace

int cli_done(qvsd_cli_ctx* conn, int ret) {
  qvsd_cli_set_last_error(conn, ret);
  return ret == CLI_OK ? 0 : -1;
}

int cli_fd_request(qvsd_cli_ctx* conn, qvp_req code, int64_t fd) {
  int ret = cli_req_begin(conn);
  if (ret != CLI_OK) return ret;
  if (blobmsg_add_u64(&conn->req, qvp_f::FD, static_cast<uint64_t>(fd)) != 0) return CLI_NO_MEMORY;
  blob_attr* tb[2] = {};
  return cli_request(conn, code, k_err_policy, 2, tb);
}

int cli_file_ioctl(qvsd_cli_ctx* conn, int64_t fd, int cmd, const void* data, int len) {
  int ret = cli_req_begin(conn);
  if (ret != CLI_OK) return ret;
  if (len < 0)
    len = data != nullptr ? static_cast<int>(strlen(static_cast<const char*>(data)) + 1) : 0;
  if (blobmsg_add_u64(&conn->req, qvp_f::FD, static_cast<uint64_t>(fd)) != 0 ||
      blobmsg_add_u32(&conn->req, qvp_f::CMD, static_cast<uint32_t>(cmd)) != 0 ||
      blobmsg_add_u32(&conn->req, qvp_f::LEN, static_cast<uint32_t>(len)) != 0 ||
      blobmsg_add_field(&conn->req, BLOBMSG_TYPE_BINARY, "data", data, len) != 0)
    return CLI_NO_MEMORY;
  blob_attr* tb[2] = {};
  ret = cli_request(conn, qvp_req::ioctl, k_err_policy, 2, tb);
  if (ret == CLI_OK && cmd == qvp_num(qvp_ioctl::pack) && data != nullptr) {
    char name[16];
    snprintf(name, sizeof name, "%s", static_cast<const char*>(data));
    if (strcmp(name, conn->zc.name) != 0 || conn->zc.zc == nullptr) {
      memcpy(conn->zc.name, name, sizeof name);
      if (zcomp_open_ex(&conn->zc) != 0) {
        LOGD(SDCLI_TAG, "cli_ioctl_imp ret=%d\n", -1);
        return CLI_UNPACK_ERROR;
      }
    }
  }
  return ret;
}

void cli_attr_text(const os_file_attr* attr, char* out, size_t size) {
  snprintf(out, size, "%d\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u", static_cast<int>(attr->type),
           attr->mode, attr->mode2, static_cast<unsigned long long>(attr->ctime),
           static_cast<unsigned long long>(attr->mtime),
           static_cast<unsigned long long>(attr->atime), attr->uid, attr->gid);
}

int qvsd_cli_ioctl(void* handle, int code, void* buf, int len) {
  int64_t fd = 0;
  qvsd_cli_ctx* conn = cli_get_ctx(handle, &fd);
  if (conn == nullptr) return -1;
  switch (code) {
    case QVSD_CLI_IOCTL_FINFO:
      return cli_done(conn, cli_finfo(conn, fd, static_cast<os_file_info*>(buf)));
    case QVSD_CLI_IOCTL_ERR_CLASS:
      *static_cast<int64_t*>(buf) = os_errno_2_class(conn->os_type, conn->srv_errno);
      return 0;
    case QVSD_CLI_IOCTL_FSTAT:
      return cli_done(conn, cli_fstat(conn, fd, static_cast<os_stat_info*>(buf)));
    case QVSD_CLI_IOCTL_FUTIME:
      return cli_done(conn, cli_futime(conn, fd, static_cast<const os_file_times_arg*>(buf)));
    case QVSD_CLI_IOCTL_FLOCK:
      return cli_done(conn, cli_flock(conn, fd, static_cast<const os_file_lock_arg*>(buf)));
    default:
      return cli_done(conn, cli_file_ioctl(conn, fd, code, buf, len));
  }
}

int cli_info(qvsd_cli_ctx* conn, const char* param, char* out, int size) {
  static constexpr blobmsg_policy pol[] = {{qvp_f::ERRNO, BLOBMSG_TYPE_INT32},
                                           {qvp_f::ERRNO_STR, BLOBMSG_TYPE_STRING},
                                           {qvp_f::INFO, BLOBMSG_TYPE_STRING}};
  int ret = cli_req_begin(conn);
  if (ret == CLI_OK && blobmsg_add_string(&conn->req, qvp_f::PARAM, param) != 0)
    ret = CLI_NO_MEMORY;
  blob_attr* tb[3] = {};
  if (ret == CLI_OK) ret = cli_request(conn, qvp_req::info, pol, 3, tb);
  if (ret != CLI_OK && ret != CLI_SRV_ERROR && ret != CLI_NO_MEMORY)
    LOGD(SDCLI_TAG, "client_recv_response ret=%d\n", ret);
  if (ret == CLI_OK && size > 0)
    snprintf(out, static_cast<size_t>(size), "%s", blobmsg_get_string(tb[2]));
  return ret;
}

int qvsd_cli_info(qvsd_cli_ctx* conn, char* out, int size) {
  return cli_done(conn, cli_info(conn, "", out, size));
}

qvsd_cli_file* qvsd_cli_open(qvsd_cli_ctx* conn, const char* path, uint32_t flags) {
  if (((flags & OS_PF_BAK_VSS) != 0 && ver_below(conn, "1.6.7")) ||
      ((flags & OS_PF_ARGS) != 0 && conn->from_1_8_2 == 0)) {
    ERRP_SET(conn->errp, VERR_NOT_IMPLEMENTED, "%s", k_upgrade);
    return nullptr;
  }
  // A double-NUL name list travels as its escaped text.
  char zz[4096];
  const char* sent = path;
  if ((flags & OS_PF_NAME_ZZ_END) != 0) {
    str_escape_tab_zz_buf(path, 0, zz, sizeof zz);
    if (strcmp(zz, "\\0\\0") == 0) {
      (void)cli_done(conn, CLI_NO_NAMES);
      return nullptr;
    }
    sent = zz;
  }
  LOGV(SDCLI_TAG, "%s mode=%d\n", sent, static_cast<int>(flags));
  return open_common(conn, sent, flags, qvp_req::open, [&] {
    return blobmsg_add_string(&conn->req, qvp_f::PATH, sent) != 0 ||
                   blobmsg_add_u64(&conn->req, qvp_f::MODE, flags) != 0
               ? CLI_NO_MEMORY
               : CLI_OK;
  });
}

qvsd_cli_file* qvsd_cli_open2(qvsd_cli_ctx* conn, const char* path, int32_t flag, int32_t mode) {
  return open_common(conn, path, 0, qvp_req::open2, [&] {
    return blobmsg_add_string(&conn->req, qvp_f::PATH, path) != 0 ||
                   blobmsg_add_u32(&conn->req, qvp_f::FLAG, static_cast<uint32_t>(flag)) != 0 ||
                   blobmsg_add_u32(&conn->req, qvp_f::MODE, static_cast<uint32_t>(mode)) != 0
               ? CLI_NO_MEMORY
               : CLI_OK;
  });
}

qvsd_cli_file* qvsd_cli_wopen(qvsd_cli_ctx* conn, const char* path, uint32_t desire_access,
                              uint32_t share_mode, const void* /*security*/, uint32_t creat_disp,
                              uint32_t flag_attrib, int64_t temp_handle) {
  return open_common(conn, path, 0, qvp_req::wopen, [&] {
    return blobmsg_add_string(&conn->req, qvp_f::PATH, path) != 0 ||
                   blobmsg_add_u32(&conn->req, "desire_access", desire_access) != 0 ||
                   blobmsg_add_u32(&conn->req, "share_mode", share_mode) != 0 ||
                   blobmsg_add_string(&conn->req, "sec_attrib", "") != 0 ||
                   blobmsg_add_u32(&conn->req, "creat_disp", creat_disp) != 0 ||
                   blobmsg_add_u32(&conn->req, "flag_attrib", flag_attrib) != 0 ||
                   blobmsg_add_u64(&conn->req, "temp_handle", static_cast<uint64_t>(temp_handle)) !=
                       0
               ? CLI_NO_MEMORY
               : CLI_OK;
  });
}

int qvsd_cli_close(qvsd_cli_file* file) { return close_imp(file, nullptr, true, true); }

int qvsd_cli_close_set_attr(qvsd_cli_file* file, const os_file_attr* attr) {
  return close_imp(file, attr, true, true);
}

int qvsd_cli_set_fd_read_timeout(qvsd_cli_file* file, int ms) {
  return set_fd_timeout(file, qvp_num(qvp_ioctl::set_read_timeout), ms, "set_read_timeout");
}

int qvsd_cli_set_fd_write_timeout(qvsd_cli_file* file, int ms) {
  return set_fd_timeout(file, qvp_num(qvp_ioctl::set_write_timeout), ms, "set_write_timeout");
}

int qvsd_cli_fsync(qvsd_cli_file* file) {
  return cli_done(file->conn, cli_fd_request(file->conn, qvp_req::fsync, file->fd));
}

int64_t qvsd_cli_seek(qvsd_cli_file* file, int64_t offset, int whence) {
  static constexpr blobmsg_policy pol[] = {{qvp_f::ERRNO, BLOBMSG_TYPE_INT32},
                                           {qvp_f::ERRNO_STR, BLOBMSG_TYPE_STRING},
                                           {qvp_f::OFFSET, BLOBMSG_TYPE_INT64}};
  qvsd_cli_ctx* conn = file->conn;
  LOGV(SDCLI_TAG, "offset=%lu mode=%d\n", static_cast<unsigned long>(offset), whence);
  int ret = cli_req_begin(conn);
  if (ret == CLI_OK &&
      (blobmsg_add_u64(&conn->req, qvp_f::FD, static_cast<uint64_t>(file->fd)) != 0 ||
       blobmsg_add_u64(&conn->req, qvp_f::OFFSET, static_cast<uint64_t>(offset)) != 0 ||
       blobmsg_add_u64(&conn->req, qvp_f::MODE, static_cast<uint64_t>(whence)) != 0))
    ret = CLI_NO_MEMORY;
  blob_attr* tb[3] = {};
  if (ret == CLI_OK) ret = cli_request(conn, qvp_req::seek, pol, 3, tb);
  if (cli_done(conn, ret) != 0) return -1;
  file->pos = static_cast<int64_t>(blobmsg_get_u64(tb[2]));
  return file->pos;
}

int qvsd_cli_ftruncate(qvsd_cli_file* file, int64_t len) {
  qvsd_cli_ctx* conn = file->conn;
  int ret = cli_req_begin(conn);
  if (ret == CLI_OK &&
      (blobmsg_add_u64(&conn->req, qvp_f::FD, static_cast<uint64_t>(file->fd)) != 0 ||
       blobmsg_add_u64(&conn->req, qvp_f::LEN, static_cast<uint64_t>(len)) != 0))
    ret = CLI_NO_MEMORY;
  blob_attr* tb[2] = {};
  if (ret == CLI_OK) ret = cli_request(conn, qvp_req::ftruncate, k_err_policy, 2, tb);
  if (cli_done(conn, ret) != 0) return -1;
  return qvsd_cli_seek(file, 0, 1) < 0 ? -1 : 0;
}

int64_t qvsd_cli_pread(qvsd_cli_file* file, void* buf, int64_t len, int64_t offset) {
  qvsd_cli_ctx* conn = file->conn;
  if (len < 0) return cli_done(conn, CLI_LEN_ERROR);
  if (send_pending_read_timeout(file) != 0 || position(file, offset) != 0) return -1;
  const bool positioned = offset >= 0 && conn->from_1_6_4 != 0;
  int64_t total = 0;
  auto* p = static_cast<uint8_t*>(buf);
  for (;;) {
    const int64_t left = len - total;
    const int piece = static_cast<int>(left < conn->block_size ? left : conn->block_size);
    int got = 0;
    const int ret = cli_read_imp(conn, file->fd, p + total, piece, positioned ? file->pos : -1,
                                 &got, read_mode::plain, nullptr);
    if (cli_done(conn, ret) != 0) return -1;
    file->pos += got;
    total += got;
    if (left == piece || got < piece) return total;
  }
}

int64_t qvsd_cli_preadz(qvsd_cli_file* file, void* buf, int len, int* packed_len, int64_t offset) {
  qvsd_cli_ctx* conn = file->conn;
  if (len < 0) return cli_done(conn, CLI_LEN_ERROR);
  if (send_pending_read_timeout(file) != 0) return -1;
  if (offset >= 0 && conn->from_1_6_4 == 0 && qvsd_cli_seek(file, offset, 0) < 0) return -1;
  const int64_t at = offset >= 0 && conn->from_1_6_4 != 0 ? offset : -1;
  int got = 0;
  int packed = 0;
  const int ret = cli_read_imp(conn, file->fd, buf, len, at, &got, read_mode::packed, &packed);
  if (cli_done(conn, ret) != 0) return -1;
  if (packed_len != nullptr) *packed_len = packed;
  return got;
}

int64_t qvsd_cli_pwrite(qvsd_cli_file* file, const void* buf, int64_t len, int64_t offset) {
  qvsd_cli_ctx* conn = file->conn;
  if (len < 0) return cli_done(conn, CLI_LEN_ERROR);
  send_pending_write_timeout(file);
  if (position(file, offset) != 0) return -1;
  const bool positioned = offset >= 0 && conn->from_1_6_4 != 0;
  int64_t total = 0;
  const auto* p = static_cast<const uint8_t*>(buf);
  for (;;) {
    const int64_t left = len - total;
    const int piece = static_cast<int>(left < conn->block_size ? left : conn->block_size);
    int put = 0;
    const int ret =
        cli_write_imp(conn, file->fd, p + total, piece, -1, positioned ? file->pos : -1, &put);
    // A piece refused after earlier ones landed ends a short write: the device has changed, so
    // the call answers what changed, with the refusal as the last error.
    if (cli_done(conn, ret) != 0) return total > 0 ? total : -1;
    file->pos += put;
    total += put;
    if (left == piece || put < piece) return total;
  }
}

int64_t qvsd_cli_pwritez(qvsd_cli_file* file, const void* packed, int plain_len, int packed_len,
                         int64_t offset) {
  qvsd_cli_ctx* conn = file->conn;
  if (plain_len < 0 || packed_len < 0) return cli_done(conn, CLI_LEN_ERROR);
  send_pending_write_timeout(file);
  if (offset >= 0 && conn->from_1_6_4 == 0 && qvsd_cli_seek(file, offset, 0) < 0) return -1;
  const int64_t at = offset >= 0 && conn->from_1_6_4 != 0 ? offset : -1;
  int put = 0;
  const int ret = cli_write_imp(conn, file->fd, packed, plain_len, packed_len, at, &put);
  if (cli_done(conn, ret) != 0) return -1;
  return put;
}
