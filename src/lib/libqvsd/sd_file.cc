// The data requests: "open", "read"/"pread", "write"/"pwrite" and "close", the one way every
// request writes through a handle, and the reader of the jobs' attribute text.
#include "libqvsd/sd_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "libnet/net_handle.h"
#include "libpal/basic/pl_endian.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/pl_border.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_flags.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_tsv.h"
#include "libpal/string/str_url.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_srv.h"
#include "libqvsd/sd_handle.h"
#include "libqvsd/sd_rule.h"
#include "liblog/liblog.h"
#include "libqvsd/sd_conf.h"

namespace {

constexpr const char* TAG = "sdsrv";

// 1 when offset and offset + len are usable file offsets.
bool range_ok(int64_t offset, uint64_t len) {
  return offset >= 0 && len <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - offset);
}

// The path an "open" names, with its argument form resolved: the log file for the type
// "app_log". 0, or -1 with errp filled.
int open_args_path(char* path, std::string& out, pl_errp* errp) {
  const char* q = strchr(path, '?');
  char type[64] = "";
  (void)str_kv_get(q != nullptr ? q + 1 : path, "&", "type", type, sizeof type);
  if (strcmp(type, "app_log") != 0) {
    LOGD(TAG, "path=[%s] type=[%s] not found", path, type);
    ERRP_SET(errp, VERR_NOT_FOUND, "%s", verr2str(VERR_NOT_FOUND));
    return -1;
  }
  const char* log = log_get_file_name(nullptr);
  out = log != nullptr ? log : "";
  return 0;
}

// Checks and opens; the new handle's id, or 0 with errp filled.
uint64_t open_checked(srv_ctx* ctx, char* path, uint32_t flags, pl_errp* errp) {
  return pl_border<uint64_t>(0, [&]() -> uint64_t {
    std::string name = path;
    std::string streams;  // the stream part of a double-NUL name, after the path's NUL
    if (flags & OS_PF_NAME_ZZ_END) {
      size_t n = 0;
      str_unescape_cstr_inplace(path, &n);
      const size_t first = strlen(path);
      name = path;
      if (n > first + 1) streams.assign(path + first + 1, n - 1 - (first + 1));
    }
    if (flags & OS_PF_ARGS) {
      if (open_args_path(path, name, errp) != 0) return 0;
    }
    if (sd_rights_confined(ctx->rights)) {
      // A user with rules: the path, whatever form it came in, goes through the confined open;
      // an attribute stream is then reached through the descriptor of the file opened.
      if (streams.empty() || streams[0] == '\0') streams.clear();
      vf_handle* h = vf_open_confined(ctx, name.c_str(), streams.c_str(), streams.size(),
                                      flags & ~OS_PF_NAME_ZZ_END, errp);
      return h != nullptr ? h->id : 0;
    }
    char resolved[4096];
    if (!sd_check_path(ctx->conf, ctx->rights, ctx->cwd, name.c_str(), sd_open_check_flags(flags),
                       resolved, sizeof resolved, errp)) {
      return 0;
    }
    std::string target = resolved;
    if (flags & OS_PF_NAME_ZZ_END) {
      target.push_back(0);
      target += streams;
      target.append(2, '\0');
    }
    vf_handle* h = vf_open(ctx, target.data(), flags, 0, errp);
    return h != nullptr ? h->id : 0;
  });
}

void errp_oom(pl_errp* e) {
  if (e->code == 0) ERRP_SET(e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
}

// 1 when the handle is a local file not opened for direct I/O: its reads and writes take any
// buffer, so a request's bytes can be read into or written from the message itself. Asked of the
// descriptor once per handle.
bool plain_local_file(vf_handle* h) {
  if (h->plain_file < 0) {
    auto* f = h->kind == VF_KIND_FILE ? static_cast<os_file*>(h->object) : nullptr;
    const int64_t fd = f != nullptr && f->ops == os_file_driver_list[0] ? os_file_fd(f) : -1;
    const int fl = fd >= 0 ? fcntl(static_cast<int>(fd), F_GETFL) : -1;
    h->plain_file = fl >= 0 && (fl & O_DIRECT) == 0 ? 1 : 0;
  }
  return h->plain_file == 1;
}

// The bytes of the read: positioned or at the handle's position; the count, or -1 with c.err
// filled.
int64_t read_handle(sd_call& c, bool positional, int64_t offset, void* buf, uint32_t len) {
  if (positional && !range_ok(offset, len)) {
    ERRP_SET(&c.err, VERR_INVALID_PARAMETER, "offset=%lld len=%u error: out of range",
             static_cast<long long>(offset), len);
    return -1;
  }
  const int64_t got = positional ? vf_pread(c.h, buf, len, offset) : vf_read(c.h, buf, len);
  if (got < 0) (void)vf_vperror(c.h, &c.err);
  return got;
}

// The reply's "len" and "flags", and "data" reserved for the packed form of len bytes: the data
// field, its payload in *payload; NULL without memory. *len_at gets the offset of "len" in the
// reply's buffer.
blob_attr* read_reply(sd_call& c, uint32_t got, size_t len, void** payload, size_t* len_at) {
  blob_buf* b = c.reply_begin();
  if (b == nullptr) return nullptr;
  // The root starts the buffer; the next field goes where it ends.
  *len_at = blob_pad_len(b->head);
  if (blobmsg_add_u32(b, qvp_f::LEN, got) != 0 || blobmsg_add_u32(b, qvp_f::FLAGS, 0) != 0) {
    return nullptr;
  }
  return blobmsg_alloc_binary_buffer(b, qvp_f::DATA, static_cast<size_t>(zcomp_bound(len)),
                                     payload);
}

void read_note(sd_call& c, bool positional, int64_t offset, uint32_t asked, int64_t got,
               int packed) {
  char off_text[40] = "";
  if (positional)
    snprintf(off_text, sizeof off_text, "offset=%lli ", static_cast<long long>(offset));
  c.note("%slen=%d r_len=%d p_len=%d ", off_text, static_cast<int>(asked), static_cast<int>(got),
         packed);
  c.rate_sent = packed;
}

// A read of a plain local file whose block the connection's stream sends as it is (head bytes
// of the packed form before the data, sdcomp_stream_plain_head): the bytes are read straight
// into the reply's data field, without the copy a packing makes. The operation's result, or -1
// when the read failed (c.err says why; the caller answers as for any failed read).
int read_in_place(sd_call& c, bool positional, int64_t offset, uint32_t asked, uint32_t len,
                  int head) {
  srv_ctx* ctx = c.ctx;
  void* payload = nullptr;
  // "len" is written once the count is known; the reply's buffer may move while the data field
  // is reserved, so the field is found again by its offset.
  size_t len_at = 0;
  blob_attr* data = read_reply(c, 0, len, &payload, &len_at);
  if (data == nullptr) {
    LOGD(TAG, "blobmsg_alloc_binary_buffer failed\n");
    return SD_OP_DROP;
  }
  const int64_t got = read_handle(c, positional, offset, static_cast<uint8_t*>(payload) + head, len);
  if (got < 0) return -1;
  const int packed = sdcomp_stream_plain_end(&ctx->zc, payload, len, static_cast<size_t>(got));
  auto* len_field = reinterpret_cast<blob_attr*>(static_cast<uint8_t*>(ctx->reply.buf) + len_at);
  pl_store_be32(static_cast<uint8_t*>(blobmsg_data(len_field)), static_cast<uint32_t>(got));
  if (blobmsg_add_binary_buffer(&ctx->reply, data, static_cast<size_t>(packed)) != 0) {
    LOGD(TAG, "sdcomp_pack failed\n");
    return SD_OP_DROP;
  }
  read_note(c, positional, offset, asked, got, packed);
  return SD_OP_REPLY;
}

int read_imp(sd_call& c, bool positional) {
  srv_ctx* ctx = c.ctx;
  const uint32_t asked = c.u32(1);
  const int64_t offset = positional ? c.i64(2) : 0;
  // More than one reply can carry is answered as a short read.
  uint32_t len = asked < SD_MAX_REPLY_PAYLOAD ? asked : SD_MAX_REPLY_PAYLOAD;
  int64_t got = -1;  // not read yet
  const int head = c.h != nullptr && plain_local_file(c.h) ? sdcomp_stream_plain_head(&ctx->zc, len)
                                                           : -1;
  // The reply is held on the user's budget until it has gone out and its buffers are given back:
  // one past the budget is answered as a failed read with the budget's status, having read and
  // made nothing.
  if (c.h == nullptr || srv_bufs_charge(ctx, head >= 0 ? 0 : len,
                                        zcomp_bound(len) + SD_REPLY_HEAD_ROOM, &c.err) != 0) {
    len = 0;
    got = 0;
  } else if (head >= 0) {
    const int r = read_in_place(c, positional, offset, asked, len, head);
    if (r >= 0) return r;
    len = 0;
    got = 0;  // the read failed: answered below as any failed read, the reply built again
  }
  void* buf = zcomp_alloc_align_pagesize(&ctx->zc, len != 0 ? len : 1);
  if (buf == nullptr) {
    LOGD(TAG, "sdcomp_alloc_align_pagesize len=%u failed\n", len);
    return SD_OP_DROP;
  }
  if (got < 0) {
    got = c.h != nullptr ? std::max<int64_t>(0, read_handle(c, positional, offset, buf, len)) : 0;
  }
  void* payload = nullptr;
  size_t len_at = 0;
  blob_attr* data =
      read_reply(c, static_cast<uint32_t>(got), static_cast<size_t>(got), &payload, &len_at);
  if (data == nullptr) {
    LOGD(TAG, "blobmsg_alloc_binary_buffer failed\n");
    return SD_OP_DROP;
  }
  const int packed =
      sdcomp_pack_stream(&ctx->zc, buf, static_cast<size_t>(got), payload,
                         static_cast<size_t>(zcomp_bound(static_cast<size_t>(got))));
  if (packed < 0 || blobmsg_add_binary_buffer(&ctx->reply, data, static_cast<size_t>(packed)) != 0) {
    LOGD(TAG, "sdcomp_pack failed\n");
    return packed < 0 ? SD_OP_IGNORE : SD_OP_DROP;  // packing fails only without a codec
  }
  read_note(c, positional, offset, asked, got, packed);
  return SD_OP_REPLY;
}

// The data of a write that came as one literal-only LZ4 block (what a client sends once its
// data stopped compressing: the token 0xF0, the length's extension bytes, then the bytes as they
// are) exactly len bytes long: the bytes inside the request, which can be written from there
// without the copy an unpack makes; NULL for any other form, which the codec unpacks. Only for a
// plain local file (plain_local_file), whose writes need no aligned buffer.
const uint8_t* write_literal_run(const srv_ctx* ctx, vf_handle* h, const uint8_t* p,
                                 size_t n, size_t len) {
  if (ctx->zc.zc == nullptr || zcomp_id(ctx->zc.zc) != ZCOMP_ID_LZ4 || len < 15 || n < 2 ||
      p[0] != 0xF0) {
    return nullptr;
  }
  size_t lit = 15;
  size_t i = 1;
  for (;;) {
    if (i >= n) return nullptr;
    const uint8_t b = p[i++];
    lit += b;
    if (b != 255) break;
  }
  if (lit != len || n - i != lit) return nullptr;
  return plain_local_file(h) ? p + i : nullptr;
}

int write_imp(sd_call& c, bool positional) {
  srv_ctx* ctx = c.ctx;
  blob_attr* data = c.tb[positional ? 4 : 3];
  const uint32_t flags = c.u32(1);
  const int32_t len = c.i32(2);
  const int64_t offset = positional ? c.i64(3) : 0;
  const uint32_t packed_len = blobmsg_data_len(data);
  // A write refused for its right answers 0 bytes, one on an unknown handle -1.
  int64_t ret = c.no_handle ? -1 : 0;
  uint8_t off_zero = 0;
  if (c.h != nullptr &&
      (!sd_size_ok(len) || (positional && !range_ok(offset, static_cast<uint64_t>(len))))) {
    // Refused before anything is unpacked: a length no message can carry, or a range past the
    // largest offset.
    ERRP_SET(&c.err, VERR_INVALID_PARAMETER, "len=%d offset=%lld error: out of range", len,
             static_cast<long long>(offset));
  } else if (c.h != nullptr) {
    const uint8_t* literal = write_literal_run(
        ctx, c.h, static_cast<const uint8_t*>(blobmsg_data(data)), packed_len,
        static_cast<size_t>(len));
    void* buf = const_cast<uint8_t*>(literal);
    // The buffer first: without memory for it the connection ends; data that does not unpack
    // to its length only goes without a reply.
    if (literal == nullptr && len != 0 &&
        zcomp_alloc_align_pagesize(&ctx->zc, static_cast<size_t>(len)) == nullptr)
      return SD_OP_DROP;
    if (literal == nullptr && len != 0 &&
        zcomp_unpack2_ex(&ctx->zc, blobmsg_data(data), packed_len, &buf,
                         static_cast<size_t>(len)) != 0) {
      LOGD(TAG, "zcomp_unpack2_ex len=%d error\n", len);
      return SD_OP_IGNORE;
    }
    if (len == 0) {
      if (ctx->zc.zc == nullptr) return SD_OP_IGNORE;  // no codec chosen on this connection
      buf = &off_zero;                               // a valid address for an empty write
    }
    ret = sd_write_buf(c.h, static_cast<const uint8_t*>(buf), static_cast<size_t>(len),
                       positional ? offset : -1);
    if (ret < 0) {
      (void)vf_vperror(c.h, &c.err);
      ret = -1;
    }
  }
  char off_text[40] = "";
  if (positional)
    snprintf(off_text, sizeof off_text, "offset=%lli ", static_cast<long long>(offset));
  c.note("%sflag=0x%x len=%d ret=%d ", off_text, flags, len, static_cast<int>(ret));
  blob_buf* b = c.reply_begin();
  if (b == nullptr || blobmsg_add_u32(b, qvp_f::LEN, static_cast<uint32_t>(ret)) != 0) {
    return SD_OP_DROP;
  }
  c.rate_received = packed_len;
  return SD_OP_REPLY;
}

const uint8_t* buf_bytes(void* user, uint64_t done, size_t) {
  return static_cast<const uint8_t*>(user) + done;
}

}  // namespace

int64_t sd_write_run(vf_handle* h, int64_t offset, uint64_t len, const sd_write_src& src) {
  const size_t most = src.piece != 0 ? std::min(src.piece, SD_WRITE_PIECE) : SD_WRITE_PIECE;
  // A request of one piece is refused whole by the write itself.
  if (len > most && vf_write_check(h, len, offset) != 0) return -1;
  uint64_t done = 0;
  do {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(len - done, most));
    const uint8_t* bytes = src.bytes(src.user, done, piece);
    const int64_t n = offset >= 0
                          ? vf_pwrite(h, bytes, piece, offset + static_cast<int64_t>(done))
                          : vf_write(h, bytes, piece);
    if (n < 0) {
      if (done == 0) return -1;
      pl_errp e{};
      (void)vf_vperror(h, &e);
      LOGW(TAG, "[%s] write ended after %llu of %llu bytes: %s\n", vf_get_handle_name(h),
           static_cast<unsigned long long>(done), static_cast<unsigned long long>(len),
           errp_get_msg(&e));
      break;
    }
    done += static_cast<uint64_t>(n);
    if (static_cast<size_t>(n) < piece) break;
  } while (done < len);
  return static_cast<int64_t>(done);
}

int64_t sd_write_buf(vf_handle* h, const uint8_t* buf, size_t len, int64_t offset) {
  return sd_write_run(h, offset, len, {.bytes = buf_bytes, .user = const_cast<uint8_t*>(buf),
                                       .piece = 0});
}

int srv_open(sd_call& c) {
  char* path = static_cast<char*>(blobmsg_data(c.tb[0]));
  const uint64_t mode = c.u64(1);
  const auto flags = static_cast<uint32_t>(mode);
  // Logged before an escaped name is decoded in place, and masked: a block-device URL may carry
  // a cipher key or a password.
  {
    char masked[8192];
    c.subject = url_safe_fmt(path, masked);
  }
  const uint64_t fd = open_checked(c.ctx, path, flags, &c.err);
  if (fd == 0) errp_oom(&c.err);
  char names[512];
  c.note("flag=0x%lx [%s] fd=0x%zx ", static_cast<unsigned long>(mode),
         os_pf2str(flags, names, sizeof names), static_cast<size_t>(fd));
  blob_buf* b = c.reply_begin();
  if (b == nullptr || blobmsg_add_u64(b, qvp_f::FD, fd) != 0) return SD_OP_DROP;
  return SD_OP_REPLY;
}

int srv_read(sd_call& c) {
  return read_imp(c, false);
}
int srv_pread(sd_call& c) {
  return read_imp(c, true);
}
int srv_write(sd_call& c) {
  return write_imp(c, false);
}
int srv_pwrite(sd_call& c) {
  return write_imp(c, true);
}

int srv_close(sd_call& c) {
  const uint64_t fd = c.u64(0);
  char name[4096];
  // A failed OS close is reported: the handle is gone either way, but the client learns that
  // data it wrote may not have reached the file.
  const int r = vf_close_file(c.ctx, fd, name, sizeof name, &c.err);
  c.err.code = r;
  c.subject = name;
  c.note("fd=0x%zx ", static_cast<size_t>(fd));
  if (r == 0) {
    c.reply_text = verr2str(0);
    c.log_text = "ok";
  }
  return SD_OP_REPLY;
}

int sd_scanf_file_set_stat(srv_ctx* ctx, os_file_attr* attr, char* text) {
  int type = 0;
  uint32_t mode = 0, mode2 = 0, uid = 0, gid = 0;
  uint64_t created = 0, written = 0, accessed = 0;
  const int ret = str_scanf_sep_val(text, "\t", 0, "int|x32|x32|x64|x64|x64|u32|u32", &type, &mode,
                                    &mode2, &created, &written, &accessed, &uid, &gid);
  if (ret != 8) {
    LOGE(TAG, "ret=%d error: ret!=8", ret);
    ERRP_SET(&ctx->errp, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    return -1;
  }
  attr->type = static_cast<uint32_t>(type);
  attr->mode = mode;
  attr->mode2 = mode2;
  attr->ctime = static_cast<int64_t>(created);
  attr->mtime = static_cast<int64_t>(written);
  attr->atime = static_cast<int64_t>(accessed);
  attr->uid = uid;
  attr->gid = gid;
  return ret;
}
