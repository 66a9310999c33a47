// The client's request calls for the server information, the control sub-commands and the file
// requests, and the file API above them: reads and writes in transfer-block pieces with every
// count the server answers checked against the piece that was asked for.
#include <cstdio>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libqvsd/internal/sd_cli_comm.h"
#include "libqvsd/sd_client.h"

namespace {

constexpr blobmsg_policy k_err_policy[] = {{"errno", BLOBMSG_TYPE_INT32},
                                           {"errno_str", BLOBMSG_TYPE_STRING}};

// The API's ending: the result into the error record, 0 or -1.
int done(qvsd_cli_ctx* conn, int ret) {
  qvsd_cli_set_last_error(conn, ret);
  return ret == CLI_OK ? 0 : -1;
}

int cli_file_ioctl(qvsd_cli_ctx* conn, int64_t fd, int cmd, const void* data, int len) {
  int ret = cli_req_begin(conn);
  if (ret != CLI_OK) return ret;
  if (len < 0) len = data != nullptr ? static_cast<int>(strlen(static_cast<const char*>(data)) + 1) : 0;
  if (blobmsg_add_u64(&conn->req, "fd", static_cast<uint64_t>(fd)) != 0 ||
      blobmsg_add_u32(&conn->req, "cmd", static_cast<uint32_t>(cmd)) != 0 ||
      blobmsg_add_u32(&conn->req, "len", static_cast<uint32_t>(len)) != 0 ||
      blobmsg_add_field(&conn->req, BLOBMSG_TYPE_BINARY, "data", data, len) != 0)
    return CLI_NO_MEMORY;
  blob_attr* tb[2] = {};
  ret = cli_request(conn, 20, k_err_policy, 2, tb);
  if (ret == CLI_OK && cmd == 10001 && data != nullptr) {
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

int cli_fd_request(qvsd_cli_ctx* conn, int code, int64_t fd) {
  int ret = cli_req_begin(conn);
  if (ret != CLI_OK) return ret;
  if (blobmsg_add_u64(&conn->req, "fd", static_cast<uint64_t>(fd)) != 0) return CLI_NO_MEMORY;
  blob_attr* tb[2] = {};
  return cli_request(conn, code, k_err_policy, 2, tb);
}

// One read request of at most len bytes into buf: *got gets the count.
int cli_read_imp(qvsd_cli_ctx* conn, int64_t fd, void* buf, int len, int64_t offset, int* got) {
  static constexpr blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32},
                                           {"errno_str", BLOBMSG_TYPE_STRING},
                                           {"len", BLOBMSG_TYPE_INT32},
                                           {"flags", BLOBMSG_TYPE_INT32},
                                           {"data", BLOBMSG_TYPE_BINARY}};
  int ret = cli_req_begin(conn);
  if (ret != CLI_OK) return ret;
  if (blobmsg_add_u64(&conn->req, "fd", static_cast<uint64_t>(fd)) != 0 ||
      blobmsg_add_u32(&conn->req, "len", static_cast<uint32_t>(len)) != 0 ||
      (offset >= 0 && blobmsg_add_u64(&conn->req, "offset", static_cast<uint64_t>(offset)) != 0))
    return CLI_NO_MEMORY;
  blob_attr* tb[5] = {};
  ret = cli_request(conn, offset >= 0 ? 29 : 12, pol, 5, tb);
  if (ret == CLI_DATA_ERROR) LOGE(SDCLI_TAG, "parse data error\n");
  if (ret != CLI_OK) return ret;
  const auto n = static_cast<int32_t>(blobmsg_get_u32(tb[2]));
  // The server's count must lie within the piece asked for.
  if (n < 0 || n > len) {
    LOGD(SDCLI_TAG, "read len=%d > need=%d\n", n, len);
    return CLI_DATA_ERROR;
  }
  const uint32_t plen = blobmsg_data_len(tb[4]);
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

int cli_write_imp(qvsd_cli_ctx* conn, int64_t fd, const void* data, int len, int64_t offset,
                  int* put) {
  static constexpr blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32},
                                           {"errno_str", BLOBMSG_TYPE_STRING},
                                           {"len", BLOBMSG_TYPE_INT32}};
  int ret = cli_req_begin(conn);
  if (ret != CLI_OK) return ret;
  if (blobmsg_add_u64(&conn->req, "fd", static_cast<uint64_t>(fd)) != 0 ||
      blobmsg_add_u32(&conn->req, "flags", 0) != 0 ||
      blobmsg_add_u32(&conn->req, "len", static_cast<uint32_t>(len)) != 0 ||
      (offset >= 0 && blobmsg_add_u64(&conn->req, "offset", static_cast<uint64_t>(offset)) != 0))
    return CLI_NO_MEMORY;
  const int bound = zcomp_bound(static_cast<size_t>(len));
  void* room = nullptr;
  blob_attr* field =
      blobmsg_alloc_binary_buffer(&conn->req, "data", static_cast<size_t>(bound), &room);
  if (field == nullptr) return CLI_NO_MEMORY;
  const int packed = sdcomp_pack(&conn->zc, data, static_cast<size_t>(len), room,
                                 static_cast<size_t>(bound));
  if (packed < 0) return CLI_UNPACK_ERROR;
  if (blobmsg_add_binary_buffer(&conn->req, field, static_cast<size_t>(packed)) != 0)
    return CLI_NO_MEMORY;
  blob_attr* tb[3] = {};
  ret = cli_request(conn, offset >= 0 ? 30 : 13, pol, 3, tb);
  if (ret != CLI_OK) return ret;
  const auto n = static_cast<int32_t>(blobmsg_get_u32(tb[2]));
  if (n < 0 || n > len) return CLI_DATA_ERROR;
  *put = n;
  return CLI_OK;
}

bool file_add(qvsd_cli_ctx* conn, qvsd_cli_file* f) {
  if (conn->nfiles == conn->files_cap) {
    const size_t cap = conn->files_cap == 0 ? 8 : conn->files_cap * 2;
    auto* p = static_cast<qvsd_cli_file**>(os_malloc(cap * sizeof(qvsd_cli_file*)));
    if (p == nullptr) return false;
    if (conn->nfiles > 0) memcpy(p, conn->files, conn->nfiles * sizeof(qvsd_cli_file*));
    os_free(conn->files);
    conn->files = p;
    conn->files_cap = cap;
  }
  conn->files[conn->nfiles++] = f;
  return true;
}

void file_remove(qvsd_cli_ctx* conn, const qvsd_cli_file* f) {
  for (size_t i = 0; i < conn->nfiles; i++) {
    if (conn->files[i] == f) {
      conn->files[i] = conn->files[--conn->nfiles];
      return;
    }
  }
}

}  // namespace

int qvsd_cli_ioctl(void* handle, int code, void* buf, int len) {
  int64_t fd = 0;
  qvsd_cli_ctx* conn = cli_get_ctx(handle, &fd);
  if (conn == nullptr) return -1;
  return done(conn, cli_file_ioctl(conn, fd, code, buf, len));
}

int qvsd_cli_info(qvsd_cli_ctx* conn, char* out, int size) {
  static constexpr blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32},
                                           {"errno_str", BLOBMSG_TYPE_STRING},
                                           {"info", BLOBMSG_TYPE_STRING}};
  int ret = cli_req_begin(conn);
  if (ret == CLI_OK && blobmsg_add_string(&conn->req, "param", "") != 0) ret = CLI_NO_MEMORY;
  blob_attr* tb[3] = {};
  if (ret == CLI_OK) ret = cli_request(conn, 4, pol, 3, tb);
  if (ret == CLI_OK && size > 0) snprintf(out, static_cast<size_t>(size), "%s", blobmsg_get_string(tb[2]));
  return done(conn, ret);
}

qvsd_cli_file* qvsd_cli_open(qvsd_cli_ctx* conn, const char* path, uint32_t flags) {
  static constexpr blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32},
                                           {"errno_str", BLOBMSG_TYPE_STRING},
                                           {"fd", BLOBMSG_TYPE_INT64}};
  auto* f = static_cast<qvsd_cli_file*>(os_malloc0(sizeof(qvsd_cli_file)));
  if (f == nullptr || (f->path = os_strdup(path)) == nullptr) {
    os_free(f);
    (void)done(conn, CLI_NO_MEMORY);
    return nullptr;
  }
  f->kind = 1;
  f->conn = conn;
  f->flags = flags;
  f->rd_timeout_pending = f->wr_timeout_pending = conn->windows;
  LOGV(SDCLI_TAG, "%s mode=%d\n", path, static_cast<int>(flags));
  int ret = cli_req_begin(conn);
  if (ret == CLI_OK && (blobmsg_add_string(&conn->req, "path", path) != 0 ||
                        blobmsg_add_u64(&conn->req, "mode", flags) != 0))
    ret = CLI_NO_MEMORY;
  blob_attr* tb[3] = {};
  if (ret == CLI_OK) ret = cli_request(conn, 10, pol, 3, tb);
  if (ret == CLI_DATA_ERROR) LOGE(SDCLI_TAG, "parse data error\n");
  if (ret == CLI_OK) {
    f->fd = static_cast<int64_t>(blobmsg_get_u64(tb[2]));
    if (!file_add(conn, f)) ret = CLI_NO_MEMORY;
  }
  if (done(conn, ret) != 0) {
    os_free(f->path);
    os_free(f);
    return nullptr;
  }
  return f;
}

int qvsd_cli_close(qvsd_cli_file* file) {
  qvsd_cli_ctx* conn = file->conn;
  int rc = 0;
  if (cli_has_sock(conn)) rc = done(conn, cli_fd_request(conn, 11, file->fd));
  file_remove(conn, file);
  os_free(file->path);
  os_free(file);
  return rc;
}

int qvsd_cli_fsync(qvsd_cli_file* file) {
  return done(file->conn, cli_fd_request(file->conn, 14, file->fd));
}

int64_t qvsd_cli_seek(qvsd_cli_file* file, int64_t offset, int whence) {
  static constexpr blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32},
                                           {"errno_str", BLOBMSG_TYPE_STRING},
                                           {"offset", BLOBMSG_TYPE_INT64}};
  qvsd_cli_ctx* conn = file->conn;
  LOGV(SDCLI_TAG, "offset=%lu mode=%d\n", static_cast<unsigned long>(offset), whence);
  int ret = cli_req_begin(conn);
  if (ret == CLI_OK && (blobmsg_add_u64(&conn->req, "fd", static_cast<uint64_t>(file->fd)) != 0 ||
                        blobmsg_add_u64(&conn->req, "offset", static_cast<uint64_t>(offset)) != 0 ||
                        blobmsg_add_u64(&conn->req, "mode", static_cast<uint64_t>(whence)) != 0))
    ret = CLI_NO_MEMORY;
  blob_attr* tb[3] = {};
  if (ret == CLI_OK) ret = cli_request(conn, 15, pol, 3, tb);
  if (done(conn, ret) != 0) return -1;
  file->pos = static_cast<int64_t>(blobmsg_get_u64(tb[2]));
  return file->pos;
}

int qvsd_cli_ftruncate(qvsd_cli_file* file, int64_t len) {
  qvsd_cli_ctx* conn = file->conn;
  int ret = cli_req_begin(conn);
  if (ret == CLI_OK && (blobmsg_add_u64(&conn->req, "fd", static_cast<uint64_t>(file->fd)) != 0 ||
                        blobmsg_add_u64(&conn->req, "len", static_cast<uint64_t>(len)) != 0))
    ret = CLI_NO_MEMORY;
  blob_attr* tb[2] = {};
  if (ret == CLI_OK) ret = cli_request(conn, 16, k_err_policy, 2, tb);
  if (done(conn, ret) != 0) return -1;
  return qvsd_cli_seek(file, 0, 1) < 0 ? -1 : 0;
}

namespace {

// The remote information record of a handle (the finfo request): type, size, offset, sector
// size and model text (cut to the record's 128 bytes).
int cli_finfo(qvsd_cli_ctx* conn, int64_t fd, os_file_info* out) {
  static constexpr blobmsg_policy pol[] = {
      {"errno", BLOBMSG_TYPE_INT32},  {"errno_str", BLOBMSG_TYPE_STRING},
      {"type", BLOBMSG_TYPE_INT32},   {"len", BLOBMSG_TYPE_INT64},
      {"offset", BLOBMSG_TYPE_INT64}, {"sector_bytes", BLOBMSG_TYPE_INT32},
      {"info", BLOBMSG_TYPE_STRING}};
  int ret = cli_req_begin(conn);
  if (ret != CLI_OK) return ret;
  if (blobmsg_add_u64(&conn->req, "fd", static_cast<uint64_t>(fd)) != 0) return CLI_NO_MEMORY;
  blob_attr* tb[7] = {};
  ret = cli_request(conn, 19, pol, 7, tb);
  if (ret != CLI_OK) return ret;
  *out = os_file_info{};
  out->type = blobmsg_get_u32(tb[2]);
  out->size = static_cast<int64_t>(blobmsg_get_u64(tb[3]));
  out->offset = static_cast<int64_t>(blobmsg_get_u64(tb[4]));
  out->sector_size = blobmsg_get_u32(tb[5]);
  snprintf(out->model, sizeof out->model, "%s", blobmsg_get_string(tb[6]));
  return CLI_OK;
}

}  // namespace

int qvsd_cli_finfo(void* handle, os_file_info* out) {
  int64_t fd = 0;
  qvsd_cli_ctx* conn = cli_get_ctx(handle, &fd);
  if (conn == nullptr) return -1;
  return done(conn, cli_finfo(conn, fd, out));
}

int64_t qvsd_cli_size(void* handle) {
  os_file_info fi{};
  return qvsd_cli_finfo(handle, &fi) == 0 ? fi.size : -1;
}

int64_t qvsd_cli_tell(void* handle) {
  os_file_info fi{};
  return qvsd_cli_finfo(handle, &fi) == 0 ? fi.offset : -1;
}

int qvsd_cli_fstat(void* handle, os_stat_info* out) {
  static constexpr blobmsg_policy pol[] = {
      {"errno", BLOBMSG_TYPE_INT32},       {"errno_str", BLOBMSG_TYPE_STRING},
      {"type", BLOBMSG_TYPE_INT32},        {"attrib_mode", BLOBMSG_TYPE_INT32},
      {"uid", BLOBMSG_TYPE_INT32},         {"gid", BLOBMSG_TYPE_INT32},
      {"len", BLOBMSG_TYPE_INT64},         {"time_access", BLOBMSG_TYPE_INT64},
      {"time_write", BLOBMSG_TYPE_INT64},  {"time_create", BLOBMSG_TYPE_INT64},
      {"time_access_ns", BLOBMSG_TYPE_INT32}, {"time_write_ns", BLOBMSG_TYPE_INT32},
      {"time_create_ns", BLOBMSG_TYPE_INT32}, {"st_nlink", BLOBMSG_TYPE_INT64},
      {"st_dev", BLOBMSG_TYPE_INT64},      {"st_rdev", BLOBMSG_TYPE_INT64},
      {"st_ino", BLOBMSG_TYPE_INT64},      {"st_blksize", BLOBMSG_TYPE_INT64},
      {"st_blocks", BLOBMSG_TYPE_INT64}};
  int64_t fd = 0;
  qvsd_cli_ctx* conn = cli_get_ctx(handle, &fd);
  if (conn == nullptr) return -1;
  const int n = conn->from_1_5_3 != 0 ? 19 : 10;
  int ret = cli_req_begin(conn);
  if (ret == CLI_OK && blobmsg_add_u64(&conn->req, "fd", static_cast<uint64_t>(fd)) != 0)
    ret = CLI_NO_MEMORY;
  blob_attr* tb[19] = {};
  if (ret == CLI_OK) ret = cli_request(conn, conn->from_1_5_3 != 0 ? 26 : 21, pol, n, tb);
  if (ret == CLI_DATA_ERROR) LOGE(SDCLI_TAG, "cli_blobmsg_parse ret=%d\n", -1);
  if (done(conn, ret) != 0) return -1;
  auto u32 = [&](int i) { return blobmsg_get_u32(tb[i]); };
  auto i64 = [&](int i) { return static_cast<int64_t>(blobmsg_get_u64(tb[i])); };
  out->type = u32(2);
  out->mode = u32(3);
  out->uid = u32(4);
  out->gid = u32(5);
  out->size = static_cast<uint64_t>(i64(6));
  out->atime = i64(7);
  out->mtime = i64(8);
  out->ctime = i64(9);
  if (n == 19) {
    out->atime_ns = u32(10);
    out->mtime_ns = u32(11);
    out->ctime_ns = u32(12);
    out->nlink = static_cast<uint64_t>(i64(13));
    out->dev = static_cast<uint64_t>(i64(14));
    out->rdev = static_cast<uint64_t>(i64(15));
    out->ino = static_cast<uint64_t>(i64(16));
    out->blksize = i64(17);
    out->blocks = i64(18);
  } else {
    out->atime_ns = out->mtime_ns = out->ctime_ns = 0;
  }
  return 0;
}

int64_t qvsd_cli_pread(qvsd_cli_file* file, void* buf, int64_t len, int64_t offset) {
  qvsd_cli_ctx* conn = file->conn;
  if (len < 0) return done(conn, CLI_LEN_ERROR);
  if (offset >= 0) {
    if (conn->from_1_6_4 == 0 && qvsd_cli_seek(file, offset, 0) < 0) return -1;
    file->pos = offset;
  }
  const bool positioned = offset >= 0 && conn->from_1_6_4 != 0;
  int64_t total = 0;
  auto* p = static_cast<uint8_t*>(buf);
  for (;;) {
    const int64_t left = len - total;
    const int piece = static_cast<int>(left < conn->block_size ? left : conn->block_size);
    int got = 0;
    const int ret = cli_read_imp(conn, file->fd, p + total, piece, positioned ? file->pos : -1, &got);
    if (done(conn, ret) != 0) return -1;
    file->pos += got;
    total += got;
    if (left == piece || got < piece) return total;
  }
}

int64_t qvsd_cli_pwrite(qvsd_cli_file* file, const void* buf, int64_t len, int64_t offset) {
  qvsd_cli_ctx* conn = file->conn;
  if (len < 0) return done(conn, CLI_LEN_ERROR);
  if (offset >= 0) {
    if (conn->from_1_6_4 == 0 && qvsd_cli_seek(file, offset, 0) < 0) return -1;
    file->pos = offset;
  }
  const bool positioned = offset >= 0 && conn->from_1_6_4 != 0;
  int64_t total = 0;
  const auto* p = static_cast<const uint8_t*>(buf);
  for (;;) {
    const int64_t left = len - total;
    const int piece = static_cast<int>(left < conn->block_size ? left : conn->block_size);
    int put = 0;
    const int ret =
        cli_write_imp(conn, file->fd, p + total, piece, positioned ? file->pos : -1, &put);
    if (done(conn, ret) != 0) return -1;
    file->pos += put;
    total += put;
    if (left == piece || put < piece) return total;
  }
}
