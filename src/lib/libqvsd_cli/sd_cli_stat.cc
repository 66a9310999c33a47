// The client's attribute requests: stat of a path or handle, the handle's information record,
// set times, record locks, pattern writes, file-system facts, extended attributes and the
// server's block-device listing.
#include <cstdio>
#include <cstring>

#include "liblog/liblog.h"
#include "libqvsd_cli/internal/sd_cli_comm.h"
#include "libqvsd_cli/sd_client.h"

namespace {

constexpr blobmsg_policy k_err_policy[] = {{qvp_f::ERRNO, BLOBMSG_TYPE_INT32},
                                           {qvp_f::ERRNO_STR, BLOBMSG_TYPE_STRING}};

// The stat reply: the short form is the first ten entries, the long form all nineteen.
constexpr blobmsg_policy k_stat_policy[] = {{qvp_f::ERRNO, BLOBMSG_TYPE_INT32},
                                            {qvp_f::ERRNO_STR, BLOBMSG_TYPE_STRING},
                                            {qvp_f::TYPE, BLOBMSG_TYPE_INT32},
                                            {"attrib_mode", BLOBMSG_TYPE_INT32},
                                            {"uid", BLOBMSG_TYPE_INT32},
                                            {"gid", BLOBMSG_TYPE_INT32},
                                            {qvp_f::LEN, BLOBMSG_TYPE_INT64},
                                            {"time_access", BLOBMSG_TYPE_INT64},
                                            {"time_write", BLOBMSG_TYPE_INT64},
                                            {"time_create", BLOBMSG_TYPE_INT64},
                                            {"time_access_ns", BLOBMSG_TYPE_INT32},
                                            {"time_write_ns", BLOBMSG_TYPE_INT32},
                                            {"time_create_ns", BLOBMSG_TYPE_INT32},
                                            {"st_nlink", BLOBMSG_TYPE_INT64},
                                            {"st_dev", BLOBMSG_TYPE_INT64},
                                            {"st_rdev", BLOBMSG_TYPE_INT64},
                                            {"st_ino", BLOBMSG_TYPE_INT64},
                                            {"st_blksize", BLOBMSG_TYPE_INT64},
                                            {"st_blocks", BLOBMSG_TYPE_INT64}};

int path_stat(qvsd_cli_ctx* conn, const char* path, qvp_req code, os_stat_info* out) {
  if (cli_req_begin(conn) != CLI_OK || blobmsg_add_string(&conn->req, qvp_f::PATH, path) != 0)
    return CLI_NO_MEMORY;
  return cli_stat_get(conn, code, out);
}

}  // namespace

int cli_stat_get(qvsd_cli_ctx* conn, qvp_req code, os_stat_info* out) {
  const int n = conn->from_1_5_3 != 0 ? 19 : 10;
  blob_attr* tb[19] = {};
  const int ret = cli_request(conn, code, k_stat_policy, n, tb);
  if (ret == CLI_DATA_ERROR) LOGE(SDCLI_TAG, "cli_blobmsg_parse ret=%d\n", -1);
  else if (ret != CLI_OK && ret != CLI_SRV_ERROR && ret != CLI_NO_MEMORY)
    LOGD(SDCLI_TAG, "client_recv_response ret=%d\n", ret);
  if (ret != CLI_OK) return ret;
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
  return CLI_OK;
}

int cli_fstat(qvsd_cli_ctx* conn, int64_t fd, os_stat_info* out) {
  if (cli_req_begin(conn) != CLI_OK ||
      blobmsg_add_u64(&conn->req, qvp_f::FD, static_cast<uint64_t>(fd)) != 0)
    return CLI_NO_MEMORY;
  return cli_stat_get(conn, conn->from_1_5_3 != 0 ? qvp_req::fstat2 : qvp_req::fstat, out);
}

int cli_finfo(qvsd_cli_ctx* conn, int64_t fd, os_file_info* out, qvsd_cli_storage* st,
              int* named) {
  // The first seven fields every server sends; the storage's three (and its mark) only servers
  // that name it.
  static constexpr blobmsg_policy pol[] = {
      {qvp_f::ERRNO, BLOBMSG_TYPE_INT32},      {qvp_f::ERRNO_STR, BLOBMSG_TYPE_STRING},
      {qvp_f::TYPE, BLOBMSG_TYPE_INT32},       {qvp_f::LEN, BLOBMSG_TYPE_INT64},
      {qvp_f::OFFSET, BLOBMSG_TYPE_INT64},     {"sector_bytes", BLOBMSG_TYPE_INT32},
      {qvp_f::INFO, BLOBMSG_TYPE_STRING},      {qvp_f::IDENT_KIND, BLOBMSG_TYPE_INT32},
      {qvp_f::IDENT_A, BLOBMSG_TYPE_INT64},    {qvp_f::IDENT_B, BLOBMSG_TYPE_INT64},
      {qvp_f::IDENT_MARK, BLOBMSG_TYPE_INT64}};
  // The storage's fields come only to a request that asks for them.
  if (cli_req_begin(conn) != CLI_OK ||
      blobmsg_add_u64(&conn->req, qvp_f::FD, static_cast<uint64_t>(fd)) != 0 ||
      (st != nullptr && blobmsg_add_u32(&conn->req, qvp_f::IDENT_ASK, 1) != 0))
    return CLI_NO_MEMORY;
  blob_attr* tb[11] = {};
  const int ret = cli_request(conn, qvp_req::finfo, pol, 7, tb);
  if (ret != CLI_OK) return ret;
  *out = os_file_info{};
  out->type = blobmsg_get_u32(tb[2]);
  out->size = static_cast<int64_t>(blobmsg_get_u64(tb[3]));
  out->offset = static_cast<int64_t>(blobmsg_get_u64(tb[4]));
  out->sector_size = blobmsg_get_u32(tb[5]);
  snprintf(out->model, sizeof out->model, "%s", blobmsg_get_string(tb[6]));
  if (st == nullptr) return CLI_OK;
  *named = 0;
  if (blobmsg_parse(pol, 11, tb, cli_reply_payload(conn), cli_reply_payload_len(conn)) == 0 &&
      tb[7] != nullptr && tb[8] != nullptr && tb[9] != nullptr) {
    *st = qvsd_cli_storage{blobmsg_get_u32(tb[7]), blobmsg_get_u64(tb[8]), blobmsg_get_u64(tb[9]),
                           tb[10] != nullptr ? blobmsg_get_u64(tb[10]) : 0};
    *named = 1;
  }
  return CLI_OK;
}

int cli_futime(qvsd_cli_ctx* conn, int64_t fd, const os_file_times_arg* t) {
  const bool ns = conn->from_1_5_3 != 0;
  if (cli_req_begin(conn) != CLI_OK ||
      blobmsg_add_u64(&conn->req, qvp_f::FD, static_cast<uint64_t>(fd)) != 0 ||
      blobmsg_add_u64(&conn->req, "time_access", static_cast<uint64_t>(t->access.sec)) != 0 ||
      blobmsg_add_u64(&conn->req, "time_write", static_cast<uint64_t>(t->write.sec)) != 0 ||
      blobmsg_add_u64(&conn->req, "time_create", static_cast<uint64_t>(t->create.sec)) != 0 ||
      (ns &&
       (blobmsg_add_u32(&conn->req, "time_access_ns", static_cast<uint32_t>(t->access.nsec)) != 0 ||
        blobmsg_add_u32(&conn->req, "time_write_ns", static_cast<uint32_t>(t->write.nsec)) != 0 ||
        blobmsg_add_u32(&conn->req, "time_create_ns", static_cast<uint32_t>(t->create.nsec)) != 0)))
    return CLI_NO_MEMORY;
  blob_attr* tb[2] = {};
  return cli_request(conn, ns ? qvp_req::futime2 : qvp_req::futime, k_err_policy, 2, tb);
}

int cli_flock(qvsd_cli_ctx* conn, int64_t fd, const os_file_lock_arg* lock) {
  if (cli_req_begin(conn) != CLI_OK ||
      blobmsg_add_u64(&conn->req, qvp_f::FD, static_cast<uint64_t>(fd)) != 0 ||
      blobmsg_add_u32(&conn->req, qvp_f::TYPE, static_cast<uint32_t>(lock->type)) != 0 ||
      blobmsg_add_u64(&conn->req, qvp_f::OFFSET, static_cast<uint64_t>(lock->offset)) != 0 ||
      blobmsg_add_u64(&conn->req, qvp_f::LEN, static_cast<uint64_t>(lock->length)) != 0)
    return CLI_NO_MEMORY;
  blob_attr* tb[2] = {};
  return cli_request(conn, qvp_req::flock, k_err_policy, 2, tb);
}

int cli_pwritx(qvsd_cli_ctx* conn, int64_t fd, int32_t mode, int32_t len, int64_t offset,
               int32_t* out) {
  static constexpr blobmsg_policy pol[] = {{qvp_f::ERRNO, BLOBMSG_TYPE_INT32},
                                           {qvp_f::ERRNO_STR, BLOBMSG_TYPE_STRING},
                                           {qvp_f::LEN, BLOBMSG_TYPE_INT32}};
  if (cli_req_begin(conn) != CLI_OK ||
      blobmsg_add_u64(&conn->req, qvp_f::FD, static_cast<uint64_t>(fd)) != 0 ||
      blobmsg_add_u32(&conn->req, qvp_f::MODE, static_cast<uint32_t>(mode)) != 0 ||
      blobmsg_add_u32(&conn->req, qvp_f::LEN, static_cast<uint32_t>(len)) != 0 ||
      blobmsg_add_u64(&conn->req, qvp_f::OFFSET, static_cast<uint64_t>(offset)) != 0)
    return CLI_NO_MEMORY;
  blob_attr* tb[3] = {};
  const int ret = cli_request(conn, qvp_req::pwritx, pol, 3, tb);
  if (ret != CLI_OK) return ret;
  const auto n = static_cast<int32_t>(blobmsg_get_u32(tb[2]));
  // No more can have been written than was asked for.
  if (n < 0 || n > len) {
    cli_drop_sock(conn);
    return CLI_DATA_ERROR;
  }
  *out = n;
  return CLI_OK;
}

int qvsd_cli_finfo(void* handle, os_file_info* out) {
  return qvsd_cli_ioctl(handle, QVSD_CLI_IOCTL_FINFO, out, 160);
}

int qvsd_cli_finfo_storage(qvsd_cli_file* file, os_file_info* info, qvsd_cli_storage* out) {
  int named = 0;
  if (cli_done(file->conn, cli_finfo(file->conn, file->fd, info, out, &named)) != 0) return -1;
  return named;
}

int64_t qvsd_cli_size(void* handle) {
  os_file_info fi{};
  return qvsd_cli_ioctl(handle, QVSD_CLI_IOCTL_FINFO, &fi, 160) == 0 ? fi.size : -1;
}

int64_t qvsd_cli_tell(void* handle) {
  os_file_info fi{};
  return qvsd_cli_ioctl(handle, QVSD_CLI_IOCTL_FINFO, &fi, 160) == 0 ? fi.offset : -1;
}

int qvsd_cli_fstat(void* handle, os_stat_info* out) {
  return qvsd_cli_ioctl(handle, QVSD_CLI_IOCTL_FSTAT, out, sizeof *out);
}

int qvsd_cli_futime(void* handle, const os_file_times_arg* times) {
  return qvsd_cli_ioctl(handle, QVSD_CLI_IOCTL_FUTIME, const_cast<os_file_times_arg*>(times),
                        sizeof *times);
}

int qvsd_cli_flock(void* handle, int32_t type, int64_t offset, int64_t len) {
  os_file_lock_arg lock{type, offset, len};
  return qvsd_cli_ioctl(handle, QVSD_CLI_IOCTL_FLOCK, &lock, sizeof lock);
}

int qvsd_cli_stat(qvsd_cli_ctx* conn, const char* path, os_stat_info* out) {
  return cli_done(
      conn, path_stat(conn, path, conn->from_1_5_3 != 0 ? qvp_req::stat2 : qvp_req::stat, out));
}

int qvsd_cli_lstat(qvsd_cli_ctx* conn, const char* path, os_stat_info* out) {
  return cli_done(conn, path_stat(conn, path, qvp_req::lstat2, out));
}

int qvsd_cli_statfs(qvsd_cli_ctx* conn, const char* path, os_statfs_info* out) {
  static constexpr blobmsg_policy pol[] = {
      {qvp_f::ERRNO, BLOBMSG_TYPE_INT32},  {qvp_f::ERRNO_STR, BLOBMSG_TYPE_STRING},
      {qvp_f::FLAGS, BLOBMSG_TYPE_INT32},  {"name_len", BLOBMSG_TYPE_INT32},
      {"avail_bytes", BLOBMSG_TYPE_INT64}, {"free_bytes", BLOBMSG_TYPE_INT64},
      {"total_bytes", BLOBMSG_TYPE_INT64}, {"fs_name", BLOBMSG_TYPE_STRING},
      {"vol_name", BLOBMSG_TYPE_STRING}};
  int ret = cli_req_begin(conn);
  if (ret == CLI_OK && blobmsg_add_string(&conn->req, qvp_f::PATH, path) != 0) ret = CLI_NO_MEMORY;
  blob_attr* tb[9] = {};
  if (ret == CLI_OK) ret = cli_request(conn, qvp_req::statfs, pol, 9, tb);
  if (ret == CLI_OK) {
    out->flags = blobmsg_get_u32(tb[2]);
    out->name_len = blobmsg_get_u32(tb[3]);
    out->avail_bytes = blobmsg_get_u64(tb[4]);
    out->free_bytes = blobmsg_get_u64(tb[5]);
    out->total_bytes = blobmsg_get_u64(tb[6]);
    snprintf(out->fs_name, sizeof out->fs_name, "%s", blobmsg_get_string(tb[7]));
    snprintf(out->vol_name, sizeof out->vol_name, "%s", blobmsg_get_string(tb[8]));
  }
  return cli_done(conn, ret);
}

int qvsd_cli_lsblk(qvsd_cli_ctx* conn, char* out, int size) {
  static constexpr blobmsg_policy pol[] = {{qvp_f::ERRNO, BLOBMSG_TYPE_INT32},
                                           {qvp_f::ERRNO_STR, BLOBMSG_TYPE_STRING},
                                           {qvp_f::LSBLK, BLOBMSG_TYPE_STRING}};
  int ret = cli_req_begin(conn);
  if (ret == CLI_OK && blobmsg_add_string(&conn->req, qvp_f::PARAM, "") != 0) ret = CLI_NO_MEMORY;
  if (ret == CLI_OK) {
    ret = client_send_request(conn, qvp_req::lsblk);
    LOGV(SDCLI_TAG, "client_send_reqest ret=%d\n", ret);
  }
  if (ret == CLI_OK) {
    uint32_t r = 0;
    ret = client_recv_response(conn, &r);
    if (ret != CLI_OK) LOGD(SDCLI_TAG, "client_recv_response ret=%d\n", ret);
  }
  blob_attr* tb[3] = {};
  if (ret == CLI_OK) ret = cli_check_reply(conn, pol, 3, tb);
  if (ret == CLI_OK && size > 0)
    snprintf(out, static_cast<size_t>(size), "%s", blobmsg_get_string(tb[2]));
  return cli_done(conn, ret);
}

int qvsd_cli_lsetxattr(void* handle, const char* path, const char* name, const void* data,
                       int len, int flags) {
  static constexpr blobmsg_policy pol[] = {{qvp_f::ERRNO, BLOBMSG_TYPE_INT32},
                                           {qvp_f::ERRNO_STR, BLOBMSG_TYPE_STRING},
                                           {qvp_f::LEN, BLOBMSG_TYPE_INT32}};
  qvsd_cli_ctx* conn = cli_get_ctx(handle, nullptr);
  if (conn == nullptr) return -1;
  if (len < 0) return cli_done(conn, CLI_LEN_ERROR);
  int ret = cli_req_begin(conn);
  if (ret == CLI_OK &&
      (blobmsg_add_string(&conn->req, qvp_f::PATH, path) != 0 ||
       blobmsg_add_string(&conn->req, qvp_f::NAME, name) != 0 ||
       blobmsg_add_u32(&conn->req, qvp_f::FLAGS, static_cast<uint32_t>(flags)) != 0 ||
       blobmsg_add_u32(&conn->req, qvp_f::LEN, static_cast<uint32_t>(len)) != 0))
    ret = CLI_NO_MEMORY;
  if (ret == CLI_OK) {
    const int bound = zcomp_bound(static_cast<size_t>(len));
    void* room = nullptr;
    blob_attr* field =
        blobmsg_alloc_binary_buffer(&conn->req, qvp_f::DATA, static_cast<size_t>(bound), &room);
    if (field == nullptr) {
      ret = CLI_NO_MEMORY;
    } else {
      const int packed = sdcomp_pack(&conn->zc, data, static_cast<size_t>(len), room,
                                     static_cast<size_t>(bound));
      if (packed < 0)
        ret = CLI_UNPACK_ERROR;
      else if (blobmsg_add_binary_buffer(&conn->req, field, static_cast<size_t>(packed)) != 0)
        ret = CLI_NO_MEMORY;
    }
  }
  blob_attr* tb[3] = {};
  if (ret == CLI_OK) ret = cli_request(conn, qvp_req::lsetxattr, pol, 3, tb);
  return cli_done(conn, ret);
}
