// Remote directories on the client: open, the listing read one block at a time and handed out
// line by line, and close. A listing block is parsed only within the bytes that arrived.
#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_owner.h"
#include "libpal/string/str_tsv.h"
#include "libqvsd_cli/internal/sd_cli_comm.h"
#include "libqvsd_cli/sd_client.h"

namespace {

constexpr blobmsg_policy k_err_policy[] = {{qvp_f::ERRNO, BLOBMSG_TYPE_INT32},
                                           {qvp_f::ERRNO_STR, BLOBMSG_TYPE_STRING}};

// opendir (41), or opendir2 (45) with flags.
int cli_opendir_imp(qvsd_cli_ctx* conn, const char* path, const char* pattern, bool with_flag,
                    uint32_t flag, int64_t* fd) {
  static constexpr blobmsg_policy pol[] = {{qvp_f::ERRNO, BLOBMSG_TYPE_INT32},
                                           {qvp_f::ERRNO_STR, BLOBMSG_TYPE_STRING},
                                           {qvp_f::FD, BLOBMSG_TYPE_INT64}};
  if (cli_req_begin(conn) != CLI_OK || blobmsg_add_string(&conn->req, qvp_f::PATH, path) != 0 ||
      blobmsg_add_string(&conn->req, "pattern", pattern != nullptr ? pattern : "") != 0 ||
      (with_flag && blobmsg_add_u32(&conn->req, qvp_f::FLAG, flag) != 0))
    return CLI_NO_MEMORY;
  blob_attr* tb[3] = {};
  const int ret = cli_request(conn, with_flag ? qvp_req::opendir2 : qvp_req::opendir, pol, 3, tb);
  if (ret == CLI_DATA_ERROR) LOGE(SDCLI_TAG, "[%s] error: parse data\n", path);
  if (ret == CLI_OK) *fd = static_cast<int64_t>(blobmsg_get_u64(tb[2]));
  return ret;
}

// One listing block into buf (size bytes of room): *len gets its unpacked length.
int cli_readdir(qvsd_cli_ctx* conn, int64_t fd, char* buf, uint32_t size, uint32_t* len) {
  static constexpr blobmsg_policy pol[] = {{qvp_f::ERRNO, BLOBMSG_TYPE_INT32},
                                           {qvp_f::ERRNO_STR, BLOBMSG_TYPE_STRING},
                                           {qvp_f::LEN, BLOBMSG_TYPE_INT32},
                                           {qvp_f::DATA, BLOBMSG_TYPE_BINARY}};
  if (cli_req_begin(conn) != CLI_OK ||
      blobmsg_add_u64(&conn->req, qvp_f::FD, static_cast<uint64_t>(fd)) != 0 ||
      blobmsg_add_u32(&conn->req, qvp_f::LEN, size) != 0)
    return CLI_NO_MEMORY;
  blob_attr* tb[4] = {};
  const int ret =
      cli_request(conn, conn->from_1_5_3 != 0 ? qvp_req::readdir2 : qvp_req::readdir, pol, 4, tb);
  if (ret == CLI_DATA_ERROR) LOGE(SDCLI_TAG, "parse data error\n");
  else if (ret == CLI_SRV_ERROR) LOGV(SDCLI_TAG, "ctx->last_error=%d\n", conn->srv_errno);
  else if (ret != CLI_OK && ret != CLI_NO_MEMORY)
    LOGD(SDCLI_TAG, "client_recv_response ret=%d\n", ret);
  if (ret != CLI_OK) return ret;
  const int n = sdcomp_unpack(&conn->zc, blobmsg_data(tb[3]), blobmsg_data_len(tb[3]), buf, size);
  if (n < 0) {
    LOGD(SDCLI_TAG, "sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n",
         static_cast<int>(blobmsg_data_len(tb[3])), static_cast<int>(size), n);
    return CLI_UNPACK_ERROR;
  }
  *len = static_cast<uint32_t>(n);
  return CLI_OK;
}

int cli_closedir(qvsd_cli_ctx* conn, int64_t fd) {
  return cli_fd_request(conn, qvp_req::closedir, fd);
}

int dirent_parse(bool long_form, const char* line, size_t len, os_dirent* ent) {
  // The line with a NUL after it: the field reader cuts it in place.
  qv::heap_ptr<char> text(os_strndup(line, len));
  if (text == nullptr) return -1;
  uint32_t type = 0, mode = 0, uid = 0, gid = 0, ans = 0, wns = 0, cns = 0;
  uint64_t at = 0, wt = 0, ct = 0, size = 0, nlink = 0, dev = 0, rdev = 0, ino = 0, bs = 0,
           blocks = 0;
  char* name = nullptr;
  char* link = nullptr;
  int want = 0;
  int got = 0;
  if (long_form) {
    want = 19;
    got = str_scanf_sep_val(text.get(), "\t", 0,
                            "u32|u32|u32|u32|u64|u64|u64|u64|u32|u32|u32|u64|u64|u64|u64|u64|u64|"
                            "str|str",
                            &type, &mode, &uid, &gid, &at, &wt, &ct, &size, &ans, &wns, &cns,
                            &nlink, &dev, &rdev, &ino, &bs, &blocks, &name, &link);
  } else {
    want = 10;
    got = str_scanf_sep_val(text.get(), "\t", 0, "u32|u32|u32|u32|u64|u64|u64|u64|str|str", &type,
                            &mode, &uid, &gid, &at, &wt, &ct, &size, &name, &link);
  }
  if (got != want) return -1;
  ent->st.type = type;
  ent->st.mode = mode;
  ent->st.uid = uid;
  ent->st.gid = gid;
  ent->st.atime = static_cast<int64_t>(at);
  ent->st.mtime = static_cast<int64_t>(wt);
  ent->st.ctime = static_cast<int64_t>(ct);
  ent->st.size = size;
  ent->st.atime_ns = ans;
  ent->st.mtime_ns = wns;
  ent->st.ctime_ns = cns;
  if (want == 19) {
    ent->st.nlink = nlink;
    ent->st.dev = dev;
    ent->st.rdev = rdev;
    ent->st.ino = ino;
    ent->st.blksize = static_cast<int64_t>(bs);
    ent->st.blocks = static_cast<int64_t>(blocks);
  }
  ent->xattr_list = nullptr;
  snprintf(ent->name, sizeof ent->name, "%s", name != nullptr ? name : "");
  snprintf(ent->link, sizeof ent->link, "%s", link != nullptr ? link : "");
  return 0;
}

}  // namespace

int cli_dirent_parse(const qvsd_cli_ctx* conn, const char* line, size_t len, os_dirent* ent) {
  return dirent_parse(conn->from_1_5_3 != 0, line, len, ent);
}

int cli_dirent_parse_long(const char* line, size_t len, os_dirent* ent) {
  return dirent_parse(true, line, len, ent);
}

void cli_free_dir_ctx(qvsd_cli_dir_ctx* d) {
  if (d == nullptr) {
    LOGE(SDCLI_TAG, "dctx!=NULL\n");
    return;
  }
  os_free(d->buf);
  os_free(d);
}

qvsd_cli_dir_ctx* qvsd_cli_opendir2(qvsd_cli_ctx* conn, const char* path, const char* pattern,
                                    uint32_t flags) {
  if (flags != 0 && conn->from_1_8_5 == 0) {
    (void)cli_done(conn, CLI_NOT_SUPPORTED);
    return nullptr;
  }
  auto* d = static_cast<qvsd_cli_dir_ctx*>(os_malloc0(sizeof(qvsd_cli_dir_ctx)));
  if (d == nullptr) {
    (void)cli_done(conn, CLI_NO_MEMORY);
    return nullptr;
  }
  d->kind = 2;
  d->conn = conn;
  d->pos = -1;
  int ret = cli_opendir_imp(conn, path, pattern, conn->from_1_8_5 != 0, flags, &d->fd);
  if (ret == CLI_OK && !cli_dir_add(conn, d)) ret = CLI_NO_MEMORY;
  if (cli_done(conn, ret) != 0) {
    cli_free_dir_ctx(d);
    return nullptr;
  }
  return d;
}

qvsd_cli_dir_ctx* qvsd_cli_opendir(qvsd_cli_ctx* conn, const char* path) {
  return qvsd_cli_opendir2(conn, path, nullptr, 0);
}

os_dirent* qvsd_cli_readdir(qvsd_cli_dir_ctx* dir) {
  qvsd_cli_ctx* conn = dir->conn;
  if (dir->buf == nullptr) {
    // One spare byte behind the block keeps it a terminated text whatever the server sent.
    dir->buf = static_cast<char*>(os_malloc(size_t{conn->block_size} + 1));
    if (dir->buf == nullptr) {
      (void)cli_done(conn, CLI_NO_MEMORY);
      return nullptr;
    }
  }
  if (dir->pos < 0) {
    uint32_t n = 0;
    const int ret = cli_readdir(conn, dir->fd, dir->buf, conn->block_size, &n);
    if (ret != CLI_OK) {
      (void)cli_done(conn, ret);
      cli_drop_sock(conn);
      return nullptr;
    }
    dir->buf[n] = 0;
    dir->len = n;
    dir->pos = 0;
  }
  const char* start = dir->buf + dir->pos;
  const size_t left = dir->len - static_cast<size_t>(dir->pos);
  const auto* nl = static_cast<const char*>(memchr(start, '\n', left));
  if (nl == nullptr) {
    LOGE(SDCLI_TAG, "error: info=[%s]\n", start);
    (void)cli_done(conn, CLI_DATA_ERROR);
    return nullptr;
  }
  if (nl == start) {  // the empty line that ends the listing
    (void)cli_done(conn, CLI_OK);
    return nullptr;
  }
  if (cli_dirent_parse(conn, start, static_cast<size_t>(nl - start), &dir->entry) != 0) {
    LOGE(SDCLI_TAG, "error: info=[%.*s]\n", static_cast<int>(nl - start), start);
    (void)cli_done(conn, CLI_DATA_ERROR);
    return nullptr;
  }
  dir->pos = nl + 1 - dir->buf;
  if (static_cast<uint32_t>(dir->pos) >= dir->len || dir->buf[dir->pos] == 0) dir->pos = -1;
  dir->count++;
  return &dir->entry;
}

int qvsd_cli_closedir(qvsd_cli_dir_ctx* dir) {
  qvsd_cli_ctx* conn = dir->conn;
  int rc = 0;
  if (cli_has_sock(conn)) rc = cli_done(conn, cli_closedir(conn, dir->fd));
  cli_dir_remove(conn, dir);
  cli_free_dir_ctx(dir);
  return rc;
}
