// Writes and reads through one of the connection's file handles as "ioctl2" sub-commands: the
// chained extent lists (10114, 10115, file_chain.h) and the pattern write (10108, 10109), whose
// pattern buffer the connection keeps between its steps (shared with "pwritx") on its user's job
// account. Every write goes through sd_write_run: checked whole first, then in pieces, a later
// failure answering what landed; a record list asks every record before its first write.
#include <cinttypes>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/memory/mem_random.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_chain.h"
#include "libqvsd/internal/sd_ioctl2_rows.h"
#include "libqvsd/internal/sd_req_timer.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_file.h"
#include "libqvsd/sd_handle.h"
#include "libqvsd/sd_rule.h"
#include "libqvsd/sd_srv.h"

namespace {

constexpr const char* TAG = "sdsrv";

int64_t chain_pread(void* h, void* buf, size_t len, int64_t off) {
  return vf_pread(static_cast<vf_handle*>(h), buf, len, off);
}
int64_t chain_pwrite(void* h, const void* buf, size_t len, int64_t off) {
  return sd_write_buf(static_cast<vf_handle*>(h), static_cast<const uint8_t*>(buf), len, off);
}
void chain_vperror(void* h, pl_errp* errp) { (void)vf_vperror(static_cast<vf_handle*>(h), errp); }
int chain_check(void* h, size_t len, int64_t off) {
  return vf_write_check(static_cast<vf_handle*>(h), len, off) == 0 ? 0 : -1;
}

constexpr file_chain_io kChainIo = {chain_pread, chain_pwrite, chain_vperror, chain_check};

// 10114 / 10115: the packed list in "data" on the connection's own handle "fd". The list is
// validated whole (lengths never negative, every position inside 0..INT64_MAX) before any I/O,
// and a write list's every record is asked of the handle (vf_write_check); writes need the
// write right.
int chain_io(sd_x2& a, bool write) {
  sd_req_timer tm(a.c.ctx);
  a.out_len = 0;
  int64_t r = -1;
  vf_handle* h = nullptr;
  if (write && check_write_allowed_2(a.c.ctx, &a.c.err) == 0) {
    // refused: the status is in the call's record
  } else if ((h = sd_x2_handle(a, a.fd)) != nullptr) {
    if (a.out == nullptr) {
      ERRP_SET(&a.c.err, VERR_INVALID_PARAMETER, "olen=0");
    } else {
      r = write ? file_chain_cpwrite_buf(h, &kChainIo, a.raw, static_cast<int64_t>(a.raw_len),
                                         a.out, static_cast<int64_t>(a.olen), &a.c.err)
                : file_chain_cpread_buf(h, &kChainIo, a.raw, static_cast<int64_t>(a.raw_len),
                                        a.out, static_cast<int64_t>(a.olen), &a.c.err);
      if (r < 0 && a.c.err.code == 0) {
        ERRP_SET(&a.c.err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
      }
      if (r >= 0) a.out_len = static_cast<size_t>(r);
    }
  }
  LOG_AT_FN(write ? "srv_chain_write" : "srv_chain_read", tm.level(r < 0, LV_DBG, LV_VERB), TAG,
            "fd=0x%zx len=%zu time=[%s] ret=%zd err: %s\n", static_cast<size_t>(a.fd), a.raw_len,
            tm.text(), static_cast<ssize_t>(r), r < 0 ? errp_get_msg(&a.c.err) : "");
  return r < 0 ? -1 : 0;
}
int x2_chain_read(sd_x2& a) { return chain_io(a, false); }
int x2_chain_write(sd_x2& a) { return chain_io(a, true); }

// ---- Pattern writes ----

// The largest pattern buffer a client may ask for.
constexpr uint32_t kPwxMaxBuf = 64u << 20;

// The pieces of a pattern write: the buffer, with fresh random bytes for every piece when its
// fill is random.
const uint8_t* pattern_piece(void* user, uint64_t, size_t n) {
  auto* w = static_cast<pwritex*>(user);
  if (w->fill == 256) (void)memory_random_fill(w->buf, n);
  return w->buf;
}

// 10109: "x64|u32|u32" handle, fill value (0-255, 256 random), buffer size; needs the write right.
int x2_pwritex_init(sd_x2& a) {
  sd_ioctl2_state* s = sd_x2_state(a);
  a.out_len = 0;
  char* f[3] = {};
  uint64_t id = 0, fill = 0, size = 0;
  int r = -1;
  if (sd_x2_fields(a.text, f, 3) != 3 || !sd_x2_u64(f[0], 16, &id) || !sd_x2_u64(f[1], 10, &fill) ||
      !sd_x2_u64(f[2], 10, &size) || fill > 256 || size == 0 || size > kPwxMaxBuf) {
    (void)sd_x2_bad_param(a);
  } else if (check_write_allowed_2(a.c.ctx, &a.c.err) != 0 && sd_x2_handle(a, id) != nullptr) {
    // The old buffer goes first: the new one is charged alone.
    pwritex* w = sd_x2_pattern(a.c);
    (void)pwritex_destroy(w);
    s->pwx_open = false;
    w->mem.set_account(a.c.ctx->job_mem);
    if (pwritex_init(w, nullptr, static_cast<uint32_t>(fill), static_cast<uint32_t>(size)) != 0) {
      errp_set_from(&a.c.err, &s->pwx_err);
      if (a.c.err.code == 0) ERRP_SET(&a.c.err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    } else {
      s->pwx_open = true;
      s->pwx_fd = id;
      r = 0;
    }
  }
  LOG_AT_FN("srv_pwritex_init", log_level_pick(sd_x2_traced(a.c.ctx) ? 1 : 0, r != 0 ? 1 : 0, LV_DBG,
                                               LV_VERB),
            TAG, "ret=%d err: %s\n", r, r != 0 ? errp_get_msg(&a.c.err) : "");
  return r;
}

// 10108: "u64|u32" offset, length; "%u" the bytes written. Needs the write right.
int x2_pwritex_exec(sd_x2& a) {
  sd_ioctl2_state* s = sd_x2_state(a);
  sd_req_timer tm(a.c.ctx);
  a.out_len = 0;
  char* f[2] = {};
  uint64_t off = 0, len = 0;
  int64_t r = -1;
  if (sd_x2_fields(a.text, f, 2) != 2 || !sd_x2_u64(f[0], 10, &off) || !sd_x2_u64(f[1], 10, &len) ||
      len > UINT32_MAX || off > static_cast<uint64_t>(INT64_MAX) - len) {
    (void)sd_x2_bad_param(a);
  } else if (!s->pwx_open) {
    ERRP_SET(&a.c.err, VERR_INVALID_PARAMETER, "no pattern write");
  } else if (check_write_allowed_2(a.c.ctx, &a.c.err) != 0) {
    vf_handle* h = sd_x2_handle(a, s->pwx_fd);
    if (h != nullptr) {
      r = len == 0 ? 0
                   : sd_write_run(h, static_cast<int64_t>(off), len,
                                  {.bytes = pattern_piece, .user = &s->pwx,
                                   .piece = s->pwx.buf_size});
      if (r < 0) {
        (void)vf_vperror(h, &a.c.err);
        if (a.c.err.code == 0) ERRP_SET(&a.c.err, VERR_INVALID_PARAMETER, "pwrite failed");
      } else {
        (void)sd_x2_text(a, "%u", static_cast<uint32_t>(r));
      }
    }
  }
  LOG_AT_FN("srv_pwritex_exec", tm.level(r < 0, LV_DBG, LV_VERB), TAG,
            "offset=%lld len=%llu time=[%s] ret=%lld err: %s\n", static_cast<long long>(off),
            static_cast<unsigned long long>(len), tm.text(), static_cast<long long>(r),
            r < 0 ? errp_get_msg(&a.c.err) : "");
  return r < 0 ? -1 : 0;
}

constexpr sd_ioctl2_row kIoRows[] = {
    {.cmd = qvp_ioctl2::pwritex_init, .run = x2_pwritex_init},
    {.cmd = qvp_ioctl2::pwritex_exec, .run = x2_pwritex_exec},
    {.cmd = qvp_ioctl2::chain_read, .run = x2_chain_read},
    {.cmd = qvp_ioctl2::chain_write, .run = x2_chain_write},
};

}  // namespace

constinit const std::span<const sd_ioctl2_row> g_x2_io_rows{kIoRows};

pwritex* sd_x2_pattern(sd_call& c) {
  sd_ioctl2_state* s = sd_x2_state_of(c);
  if (s->pwx.buf == nullptr) s->pwx.mem.set_account(c.ctx->job_mem);
  s->pwx.errp = &s->pwx_err;
  errp_clear(&s->pwx_err);
  return &s->pwx;
}

void sd_x2_pattern_end(sd_ioctl2_state* s) {
  (void)pwritex_destroy(&s->pwx);
  s->pwx_open = false;
}
