// The "ioctl2" request: its output buffer, the shared dispatcher over the families of
// sub-commands (one table of rows per family, internal/sd_ioctl2_rows.h) with their index, and
// what the families share: the connection's state and the reading of argument texts.
#include "libqvsd/sd_ioctl2.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libqvsd/internal/sd_flist.h"
#include "libqvsd/internal/sd_ioctl2_rows.h"
#include "libqvsd/internal/sd_rdir.h"
#include "libqvsd/internal/sd_rsync.h"
#include "libqvsd/internal/sd_subcmd_index.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_handle.h"
#include "libqvsd/sd_srv.h"

namespace {

constexpr const char* TAG = "sdsrv";

// Every family's table; the index orders their rows by number.
constexpr const std::span<const sd_ioctl2_row>* kFamilies[] = {
    &g_x2_ctx_rows, &g_x2_io_rows,   &g_x2_path_rows, &g_x2_job_rows,  &g_x2_dir_rows,
    &g_x2_list_rows, &g_x2_rdir_rows, &g_x2_tool_rows, &g_x2_rsync_rows,
};

// The rows of every family by number: built once, without the heap.
const sd_subcmd_index<sd_ioctl2_row, 128>& index_of_rows() {
  static const sd_subcmd_index<sd_ioctl2_row, 128> idx(kFamilies, "ioctl2",
                                                       "srv_ioctl2_table_check");
  return idx;
}

}  // namespace

// ---- What the families share ----

sd_ioctl2_state* sd_x2_state_of(sd_call& c) {
  srv_ctx* ctx = c.ctx;
  if (ctx->x2 == nullptr) ctx->x2 = new sd_ioctl2_state();
  return ctx->x2;
}

sd_ioctl2_state* sd_x2_state(sd_x2& a) { return sd_x2_state_of(a.c); }

bool sd_x2_traced(const srv_ctx* ctx) {
  return ctx->conf != nullptr && ctx->conf->trace_file_access_enable != 0;
}

int sd_x2_fields(char* text, char** f, int n) {
  int k = 0;
  char* p = text;
  while (k < n) {
    f[k++] = p;
    if (k == n) break;
    char* tab = strchr(p, '\t');
    if (tab == nullptr) break;
    *tab = 0;
    p = tab + 1;
  }
  return k;
}

bool sd_x2_u64(const char* s, int base, uint64_t* v) {
  if (*s == 0 || *s == '-' || *s == '+' || *s == ' ') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long x = strtoull(s, &end, base);
  if (errno != 0 || *end != 0) return false;
  *v = x;
  return true;
}
bool sd_x2_int(const char* s, int32_t* v) {
  if (*s == 0 || *s == ' ') return false;
  errno = 0;
  char* end = nullptr;
  const long x = strtol(s, &end, 10);
  if (errno != 0 || *end != 0 || x < INT32_MIN || x > INT32_MAX) return false;
  *v = static_cast<int32_t>(x);
  return true;
}

int sd_x2_bad_param(sd_x2& a) {
  ERRP_SET(&a.c.err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
  a.out_len = 0;
  return -1;
}

vf_handle* sd_x2_handle(sd_x2& a, uint64_t id) {
  vf_handle* h = vf_find_file(a.c.ctx, id, &a.c.err);
  if (h == nullptr && a.c.err.code == 0) {
    ERRP_SET(&a.c.err, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
  }
  return h;
}

// ---- The table and the dispatcher ----

const sd_ioctl2_row* srv_ioctl2_find(int32_t cmd) { return index_of_rows().find(cmd); }

int srv_ioctl2_table_check() { return index_of_rows().ok() ? 0 : -1; }

int sd_x2_text(sd_x2& a, const char* fmt, ...) {
  if (a.out == nullptr) {
    a.out_len = 0;
    return 0;
  }
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(a.out, a.olen, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) + 1 > a.olen) a.out[0] = 0;
  a.out_len = strlen(a.out) + 1;
  return 0;
}

void sd_ioctl2_free(srv_ctx* ctx) {
  sd_rsync_free(ctx);
  sd_flist_free(ctx);
  sd_rdir_free(ctx);
  sd_ioctl2_state* s = ctx->x2;
  if (s == nullptr) return;
  sd_x2_jobs_end(s);
  sd_x2_pattern_end(s);
  delete s;
  ctx->x2 = nullptr;
}

int srv_ioctl2(sd_call& c) {
  srv_ctx* ctx = c.ctx;
  const int32_t cmd = c.i32(1);
  const int32_t olen = c.i32(3);
  const auto* raw = static_cast<const uint8_t*>(blobmsg_data(c.tb[2]));
  const size_t raw_len = blobmsg_data_len(c.tb[2]);
  // olen is the client's: refused when negative or above one reply's payload, before the output
  // buffer grows to it; the output and its reply are held on the user's budget until they have
  // gone out (srv_bufs_charge), and refused with its status past it.
  char* out = nullptr;
  if (sd_size_ok(olen) == 0) {
    LOG_AT_FN("srv_ioctl2", LV_ERR, TAG, "cmd=%d olen=%d error: invalid output length\n", cmd,
              olen);
    ERRP_SET(&c.err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
  } else if (srv_bufs_charge(ctx, static_cast<uint64_t>(olen),
                             static_cast<uint64_t>(olen) + SD_REPLY_HEAD_ROOM, &c.err) != 0) {
    // refused: the status is in the call's record, and the sub-command is not run
  } else if (olen != 0) {
    out = static_cast<char*>(zcomp_alloc_align_pagesize(&ctx->zc, static_cast<size_t>(olen)));
    if (out == nullptr) {
      LOG_AT_FN("srv_ioctl2", LV_VERB, TAG, "sdcomp_alloc_align_pagesize failed\n");
      return SD_OP_DROP;
    }
  }
  // The argument text never reaches past its field: one without its NUL ends at the field's end.
  std::string text(reinterpret_cast<const char*>(raw),
                   strnlen(reinterpret_cast<const char*>(raw), raw_len));
  // The reply sends out_len bytes of the output buffer, which the connection reuses and which
  // holds what earlier requests (and, through the heap, other connections) left there: a
  // sub-command says how many bytes it produced, and one that says nothing sends nothing.
  sd_x2 a{.c = c, .fd = c.u64(0), .text = text.data(), .raw = raw, .raw_len = raw_len,
          .out = out, .olen = out != nullptr ? static_cast<size_t>(olen) : 0, .out_len = 0,
          .answered = false, .extra_name = nullptr, .extra_value = 0};
  if (c.ok()) {
    const sd_ioctl2_row* row = srv_ioctl2_find(cmd);
    if (row == nullptr) {
      LOG_AT_FN("srv_ioctl3", LV_ERR, TAG, "cmd=%d error: unsupported command\n", cmd);
      ERRP_SET(&c.err, VERR_NOT_SUPPORTED,
               "unsupported commands, please upgrade qvsd to the latest version");
      a.out_len = 0;
    } else {
      const int r = row->run(a);
      if (a.answered) return SD_OP_SILENT;
      if (r >= 0) {
        errp_clear(&c.err);
      } else if (c.err.code == 0) {
        ERRP_SET(&c.err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
      }
    }
  } else {
    a.out_len = 0;
  }
  if (a.out_len > a.olen) a.out_len = a.olen;
  blob_buf* b = c.reply_begin();
  if (b == nullptr) return SD_OP_DROP;
  void* payload = nullptr;
  blob_attr* field = blobmsg_alloc_binary_buffer(b, qvp_f::DATA, a.out_len, &payload);
  if (field == nullptr) {
    LOG_AT_FN("srv_ioctl2", LV_VERB, TAG, "blobmsg_alloc_binary_buffer failed\n");
    return SD_OP_DROP;
  }
  if (a.out_len != 0) memcpy(payload, a.out, a.out_len);
  if (a.extra_name != nullptr &&
      blobmsg_add_u32(b, a.extra_name, static_cast<uint32_t>(a.extra_value)) != 0) {
    return SD_OP_DROP;
  }
  c.rate_sent = static_cast<int64_t>(a.out_len);
  return SD_OP_REPLY;
}

