// The chained copy-and-compare job: extent lists, read and write batches in the packed forms,
// direct transfers in I/O-size pieces under the rate limiter, and the compare of two sides.
#include <algorithm>
#include <cstring>
#include <limits>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/basic/vec_typed.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/os/os_file.h"
#include "libpal/tframe/file_chain.h"
#include "libpal/utils/rate_limit.h"

namespace {

constexpr int32_t kDefaultIoSize = 1 << 20;
// Base, then one extent header: the smallest request a batch makes.
constexpr int32_t kMinIoSize = 16;

void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_i32(uint8_t* p, int32_t s) {
  uint32_t v;
  memcpy(&v, &s, 4);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

int32_t get_i32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  int32_t s;
  memcpy(&s, &v, 4);
  return s;
}

int64_t os_pread(void* h, void* buf, size_t len, int64_t off) {
  return os_file_pread(static_cast<os_file*>(h), buf, len, off);
}

int64_t os_pwrite(void* h, const void* buf, size_t len, int64_t off) {
  return os_file_pwrit(static_cast<os_file*>(h), buf, len, off);
}

file_chain_extent* ext_at(const file_chain_side* s, uint64_t i) {
  return static_cast<file_chain_extent*>(s->extents->items[i]);
}

void free_extents(file_chain_side* s) {
  if (s->extents == nullptr) return;
  for (uint64_t i = 0; i < s->extents->count; ++i) {
    file_chain_extent* e = ext_at(s, i);
    os_free(e->data);
    os_free(e);
  }
  vec_ptr_free(s->extents);
  s->extents = nullptr;
}

void clear_counters(file_chain_side* s) {
  s->res_need = s->req_used = 0;
  s->batch_first = s->batch_count = 0;
  s->err_off = 0;
  s->err_dir = 0;
  s->err_name = nullptr;
  s->rlen = s->rlen_total = s->wlen = s->wlen_total = 0;
  s->rd_req_bytes = s->rd_payload = s->wr_req_bytes = s->wr_payload = 0;
}

int side_count(const file_chain_ctx* job) {
  return job->side[1] != nullptr ? 2 : 1;
}

// A new extent of [off, off + len) at the end of the side's list; false without memory.
bool push_extent(file_chain_side* s, int32_t off, int32_t len) {
  auto* e = static_cast<file_chain_extent*>(os_malloc0(sizeof(file_chain_extent)));
  if (e == nullptr) return false;
  e->offset = off;
  e->length = len;
  e->data = static_cast<uint8_t*>(os_malloc0(len > 0 ? static_cast<size_t>(len) : 1));
  if (e->data == nullptr || vec_ptr_push(s->extents, e) != 0) {
    os_free(e->data);
    os_free(e);
    return false;
  }
  return true;
}

// Stores the pending extent on every side. Each side's list has the same extents in the same
// order, so a failure on side 1 takes the new extent off side 0 again.
bool flush_pending(file_chain_ctx* job) {
  if (job->pend_len == 0) return true;
  file_chain_side* s0 = job->side[0];
  if (!push_extent(s0, job->pend_off, job->pend_len)) return false;
  if (job->side[1] != nullptr && !push_extent(job->side[1], job->pend_off, job->pend_len)) {
    file_chain_extent* e = ext_at(s0, s0->extents->count - 1);
    os_free(e->data);
    os_free(e);
    --s0->extents->count;
    return false;
  }
  job->pend_len = 0;
  return true;
}

// Stable, so both sides keep one order for extents with equal keys.
template <class Less>
void sort_side(file_chain_side* s, Less less) {
  auto** first = reinterpret_cast<file_chain_extent**>(s->extents->items);
  std::stable_sort(first, first + s->extents->count, less);
}

// The position of an extent in the object; false when it is outside 0..INT64_MAX.
bool ext_pos(const file_chain_side* s, const file_chain_extent* e, int64_t done, int64_t* pos) {
  const int64_t p = s->base + e->offset;
  if (p < 0 || p > std::numeric_limits<int64_t>::max() - e->length) return false;
  *pos = p + done;
  return true;
}

int failed(file_chain_ctx* job, int side, const char* name, int32_t dir, int64_t off) {
  file_chain_side* s = job->side[side];
  s->err_name = name;
  s->err_dir = dir;
  s->err_off = off;
  if (job->on_error != nullptr) job->on_error(job, side);
  return -1;
}

// True when the progress hook asks to stop.
bool stop_asked(file_chain_ctx* job, int side) {
  if (job->progress == nullptr) return false;
  const int r = job->progress(job, side);
  if (r != 0) job->progress_result = r;
  return r != 0;
}

void start_call(file_chain_ctx* job, file_chain_side* s, void* handle, int64_t base) {
  s->handle = handle;
  s->base = base;
  s->rlen = s->wlen = 0;
  s->res_need = s->req_used = 0;
  s->batch_first = s->batch_count = 0;
  job->progress_result = 0;
  job->err_result = 0;
}

// What differs between reading and writing an extent: the call's name and direction in the
// failure record, and the counters its bytes go to.
struct direction {
  const char* name;                        // "pread" / "pwrite"
  int32_t dir;                             // 1 read, 0 write
  int32_t file_chain_extent::*ext_bytes;   // rlen / wlen
  int64_t file_chain_side::*call_bytes;    // rlen / wlen
  int64_t file_chain_side::*total_bytes;   // rlen_total / wlen_total
  int64_t file_chain_side::*payload;       // rd_payload / wr_payload
};

constexpr direction kRead{"pread", 1, &file_chain_extent::rlen, &file_chain_side::rlen,
                          &file_chain_side::rlen_total, &file_chain_side::rd_payload};
constexpr direction kWrite{"pwrite", 0, &file_chain_extent::wlen, &file_chain_side::wlen,
                           &file_chain_side::wlen_total, &file_chain_side::wr_payload};

// Counts n more bytes moved for extent e, which has moved done bytes in this call.
void count_moved(const direction& d, file_chain_side* s, file_chain_extent* e, int64_t done,
                 int64_t n) {
  e->*d.ext_bytes = static_cast<int32_t>(done);
  s->*d.call_bytes += n;
  s->*d.total_bytes += n;
  s->*d.payload += n;
}

// Adds the header of extent i (its offset and the count) to the side's batch, which starts with
// the side's base when it is empty.
void batch_add(file_chain_side* s, uint64_t i, int32_t count) {
  if (s->batch_count == 0) {
    put_u64(s->req, static_cast<uint64_t>(s->base));
    s->req_used = 8;
    s->batch_first = i;
  }
  put_i32(s->req + s->req_used, ext_at(s, i)->offset);
  put_i32(s->req + s->req_used + 4, count);
  s->req_used += 8;
  ++s->batch_count;
}

// Spreads the n bytes of a batch's result over the batch's extents. The result comes from the
// peer: one entry per extent, a 32-bit count and after it the entry's body. Every entry is checked
// against the rest of the result before take(e, len, body, room) sees it; take checks the count
// against the extent and the room left, and returns the size of the body, or -1 when the count
// does not fit. Faults are logged under the caller's name fn. 0 / -1.
template <class Take>
int take_result(const file_chain_ctx* job, file_chain_side* s, int64_t n, const char* fn,
                Take take) {
  if (n > job->buf_size) {
    LOG_AT_FN(fn, LV_ERR, "pal", "blen=%d error: Too much Data", static_cast<int>(n));
    return -1;
  }
  const uint8_t* p = s->res;
  int64_t rest = n;
  uint64_t idx = 0;
  while (rest > 0) {
    if (rest <= 3) {
      LOG_AT_FN(fn, LV_ERR, "pal", "blen=%d error: Not Enough Data", static_cast<int>(rest));
      return -1;
    }
    if (idx >= s->batch_count) {
      LOG_AT_FN(fn, LV_ERR, "pal", "idx=%d error: Too much Data", static_cast<int>(idx));
      return -1;
    }
    file_chain_extent* e = ext_at(s, s->batch_first + idx);
    const int32_t len = get_i32(p);
    const int64_t body = take(e, len, p + 4, rest - 4);
    if (body < 0) {
      LOG_AT_FN(fn, LV_ERR, "pal", "len=%d error: Data may be incorrect or incomplete", len);
      return -1;
    }
    p += 4 + body;
    rest -= 4 + body;
    ++idx;
  }
  return 0;
}

// Moves len bytes of one extent in I/O-size pieces under the rate limiter; io(done, piece, pos)
// moves one piece and returns the bytes it moved, or -1 with the failure recorded. 0, 1 when the
// progress hook stopped the job, -1.
template <class Io>
int move_direct(file_chain_ctx* job, int side, const direction& d, file_chain_extent* e,
                int32_t len, Io io) {
  file_chain_side* s = job->side[side];
  speed_limit lim;
  speed_limit_init(&lim, job->rate_cap);
  int64_t done = 0;
  while (done < len) {
    const int64_t piece = std::min<int64_t>(job->io_size, len - done);
    int64_t pos;
    if (!ext_pos(s, e, done, &pos)) return failed(job, side, d.name, d.dir, s->base);
    int64_t n = piece;
    if (!job->dry_run) {
      n = io(done, piece, pos);
      if (n < 0) return -1;
      n = std::min(n, piece);
    }
    done += n;
    count_moved(d, s, e, done, n);
    if (n < piece || done == len) break;
    speed_limit_wait(&lim, static_cast<uint64_t>(n));
    if (stop_asked(job, side)) return 1;
  }
  return 0;
}

// The result of a read or write call: its bytes to *total (may be NULL); 0, also when the
// progress hook stopped it, else the error hook's result or -1.
int call_result(const file_chain_ctx* job, int rc, int64_t moved, int64_t* total) {
  if (total != nullptr) *total = moved;
  if (rc >= 0) return 0;
  return job->err_result < 0 ? job->err_result : -1;
}

int64_t call_cpread(file_chain_ctx* job, file_chain_side* s) {
  if (job->dry_run) {
    return file_chain_cpread_buf(s->handle, nullptr, s->req, s->req_used, s->res, job->buf_size,
                                 nullptr);
  }
  if (job->cpread != nullptr) {
    return job->cpread(s->handle, s->req, s->req_used, s->res, job->buf_size);
  }
  const file_chain_io io{job->pread, job->pwrite, nullptr};
  return file_chain_cpread_buf(s->handle, &io, s->req, s->req_used, s->res, job->buf_size, nullptr);
}

int64_t call_cpwrite(file_chain_ctx* job, file_chain_side* s) {
  if (job->dry_run) {
    return file_chain_cpwrite_buf(s->handle, nullptr, s->req, s->req_used, s->res, job->buf_size,
                                  nullptr);
  }
  if (job->cpwrite != nullptr) {
    return job->cpwrite(s->handle, s->req, s->req_used, s->res, job->buf_size);
  }
  const file_chain_io io{job->pread, job->pwrite, nullptr};
  return file_chain_cpwrite_buf(s->handle, &io, s->req, s->req_used, s->res, job->buf_size,
                                nullptr);
}

// Sends the read batch and spreads its result over the batch's extents. The result comes from
// the peer, so every entry is checked against the rest of the result and against the extent it
// fills before a byte is copied.
int send_read_batch(file_chain_ctx* job, int side) {
  file_chain_side* s = job->side[side];
  if (s->batch_count == 0) return 0;
  s->rd_req_bytes += s->req_used;
  const int64_t n = call_cpread(job, s);
  if (n < 0) return failed(job, side, "cpread", 1, s->base);
  const int rc = take_result(job, s, n, __func__,
                             [&](file_chain_extent* e, int32_t len, const uint8_t* body,
                                 int64_t room) -> int64_t {
                               if (len < 0 || len > e->length || len > room) return -1;
                               if (!job->dry_run) memcpy(e->data, body, static_cast<size_t>(len));
                               count_moved(kRead, s, e, len, len);
                               return len;
                             });
  if (rc != 0) return rc;
  s->batch_count = 0;
  s->req_used = 0;
  s->res_need = 0;
  return 0;
}

// Adds extent i to the read batch, sending the batch first when the extent would not fit.
int batch_read(file_chain_ctx* job, int side, uint64_t i) {
  file_chain_side* s = job->side[side];
  file_chain_extent* e = ext_at(s, i);
  if (s->batch_count > 0 &&
      (s->req_used + 8 > job->io_size || s->res_need + e->length + 4 > job->io_size)) {
    if (send_read_batch(job, side) != 0) return -1;
  }
  batch_add(s, i, e->length);
  s->res_need += 4 + e->length;
  return 0;
}

// Reads one extent in I/O-size pieces. 0, 1 when the progress hook stopped the job, -1.
int read_direct(file_chain_ctx* job, int side, file_chain_extent* e) {
  file_chain_side* s = job->side[side];
  return move_direct(job, side, kRead, e, e->length,
                     [&](int64_t done, int64_t piece, int64_t pos) -> int64_t {
                       const int64_t n =
                           job->pread(s->handle, e->data + done, static_cast<size_t>(piece), pos);
                       return n < 0 ? failed(job, side, "pread", 1, pos) : n;
                     });
}

int read_side(void* handle, file_chain_ctx* job, int side, int64_t base, int64_t* total) {
  file_chain_side* s = job->side[side];
  PL_CHK_ASSERT("pal", s->extents != nullptr, -1);
  start_call(job, s, handle, base);
  // The extents are filled afresh: nothing of an earlier read counts.
  for (uint64_t i = 0; i < s->extents->count; ++i) ext_at(s, i)->rlen = 0;
  int rc = 0;
  for (uint64_t i = 0; i < s->extents->count && rc == 0; ++i) {
    file_chain_extent* e = ext_at(s, i);
    if (job->chain_read && e->length + 4 < job->io_size) {
      rc = batch_read(job, side, i);
    } else {
      rc = send_read_batch(job, side);
      if (rc == 0) rc = read_direct(job, side, e);
    }
    if (rc == 0 && stop_asked(job, side)) rc = 1;
  }
  if (rc == 0) rc = send_read_batch(job, side);
  return call_result(job, rc, s->rlen, total);
}

// Sends the write batch; the result's counts become the extents' bytes written.
int send_write_batch(file_chain_ctx* job) {
  file_chain_side* s = job->side[0];
  if (s->batch_count == 0) return 0;
  s->wr_req_bytes += s->req_used;
  const int64_t n = call_cpwrite(job, s);
  if (n < 0) return failed(job, 0, "cpwrite", 0, s->base);
  const int rc = take_result(job, s, n, __func__,
                             [&](file_chain_extent* e, int32_t len, const uint8_t*,
                                 int64_t) -> int64_t {
                               if (len < 0 || len > e->rlen) return -1;
                               count_moved(kWrite, s, e, len, len);
                               return 0;
                             });
  if (rc != 0) return rc;
  s->batch_count = 0;
  s->req_used = 0;
  return 0;
}

// Adds the bytes extent i read to the write batch, sending the batch first when they would not
// fit in one I/O size.
int batch_write(file_chain_ctx* job, uint64_t i) {
  file_chain_side* s = job->side[0];
  file_chain_extent* e = ext_at(s, i);
  if (s->batch_count > 0 && s->req_used + e->rlen + 8 > job->io_size) {
    if (send_write_batch(job) != 0) return -1;
  }
  batch_add(s, i, e->rlen);
  memcpy(s->req + s->req_used, e->data, static_cast<size_t>(e->rlen));
  s->req_used += e->rlen;
  return 0;
}

int write_direct(file_chain_ctx* job, file_chain_extent* e) {
  file_chain_side* s = job->side[0];
  return move_direct(job, 0, kWrite, e, e->rlen,
                     [&](int64_t done, int64_t piece, int64_t pos) -> int64_t {
                       const int64_t n =
                           job->pwrite(s->handle, e->data + done, static_cast<size_t>(piece), pos);
                       return n < 0 ? failed(job, 0, "pwrite", 0, pos + piece) : n;
                     });
}

}  // namespace

int file_chain_init(file_chain_ctx* job) {
  PL_CHK_ASSERT("pal", job != nullptr, -1);
  if (job->io_size == 0) job->io_size = kDefaultIoSize;
  if (job->io_size < kMinIoSize) {
    LOGE("pal", "io_size=%d <%d", job->io_size, kMinIoSize);
    return -1;
  }
  // Batches are built up to the I/O size inside the side buffers.
  job->buf_size = std::max(job->buf_size, job->io_size);
  if (job->pread == nullptr) job->pread = os_pread;
  if (job->pwrite == nullptr) job->pwrite = os_pwrite;
  job->side[0] = job->side[1] = nullptr;
  for (int i = 0; i < (job->compare ? 2 : 1); ++i) {
    auto* s = static_cast<file_chain_side*>(os_malloc0(sizeof(file_chain_side)));
    job->side[i] = s;
    if (s == nullptr) break;
    s->req = static_cast<uint8_t*>(os_malloc(static_cast<size_t>(job->buf_size)));
    s->res = static_cast<uint8_t*>(os_malloc(static_cast<size_t>(job->buf_size)));
    if (s->req == nullptr || s->res == nullptr) break;
  }
  const bool made = job->side[0] != nullptr && job->side[0]->res != nullptr &&
                    (!job->compare || (job->side[1] != nullptr && job->side[1]->res != nullptr));
  if (!made || file_chain_reset(job) != 0) {
    file_chain_exit(job);
    return -1;
  }
  return 0;
}

void file_chain_exit(file_chain_ctx* job) {
  if (job == nullptr) return;
  for (file_chain_side*& s : job->side) {
    if (s == nullptr) continue;
    free_extents(s);
    os_free(s->req);
    os_free(s->res);
    os_free(s);
    s = nullptr;
  }
}

int file_chain_reset(file_chain_ctx* job) {
  PL_CHK_ASSERT("pal", job != nullptr && job->side[0] != nullptr, -1);
  job->pend_off = job->pend_len = 0;
  job->progress_result = job->err_result = 0;
  for (int i = 0; i < side_count(job); ++i) {
    file_chain_side* s = job->side[i];
    free_extents(s);
    clear_counters(s);
    s->extents = vec_ptr_new(8);
    if (s->extents == nullptr) return -1;
  }
  return 0;
}

void file_chain_clear(file_chain_ctx* job) {
  if (job == nullptr) return;
  for (file_chain_side* s : job->side) {
    if (s != nullptr) free_extents(s);
  }
  job->pend_len = 0;
}

int file_chain_add(file_chain_ctx* job, int32_t off, int32_t len) {
  PL_CHK_ASSERT("pal", job != nullptr && job->side[0] != nullptr, -1);
  PL_CHK_ASSERT("pal", job->side[0]->extents != nullptr, -1);
  if (len < 0) {
    LOGE("pal", "len=%d error: invalid extent", len);
    return -1;
  }
  if (len == 0) {
    if (!flush_pending(job)) return -1;
    for (int i = 0; i < side_count(job); ++i) {
      sort_side(job->side[i], [](const file_chain_extent* a, const file_chain_extent* b) {
        return a->length < b->length;
      });
    }
    return 0;
  }
  const int64_t end = int64_t{job->pend_off} + job->pend_len;
  if (job->pend_len > 0 && end == off &&
      int64_t{job->pend_len} + len <= std::numeric_limits<int32_t>::max()) {
    job->pend_len += len;
    return 0;
  }
  if (!flush_pending(job)) return -1;
  job->pend_off = off;
  job->pend_len = len;
  return 0;
}

int file_chain_pread(void* handle, file_chain_ctx* job, int64_t base, int64_t* total) {
  PL_CHK_ASSERT("pal", job != nullptr && job->side[0] != nullptr, -1);
  return read_side(handle, job, 0, base, total);
}

int file_chain_pread2(void* handle, file_chain_ctx* job, int64_t base, int64_t* total) {
  PL_CHK_ASSERT("pal", job != nullptr, -1);
  PL_CHK_ASSERT_T("pal", job->side[1] != nullptr, "fctx!=NULL", -1);
  return read_side(handle, job, 1, base, total);
}

int file_chain_pwrite(void* handle, file_chain_ctx* job, int64_t base, int64_t* total) {
  PL_CHK_ASSERT("pal", job != nullptr && job->side[0] != nullptr, -1);
  file_chain_side* s = job->side[0];
  PL_CHK_ASSERT("pal", s->extents != nullptr, -1);
  start_call(job, s, handle, base);
  for (uint64_t i = 0; i < s->extents->count; ++i) ext_at(s, i)->wlen = 0;
  int rc = 0;
  for (uint64_t i = 0; i < s->extents->count && rc == 0; ++i) {
    file_chain_extent* e = ext_at(s, i);
    // A record must fit a batch on its own: base, header and bytes within one I/O size.
    if (job->chain_write && int64_t{e->rlen} + 16 <= job->io_size) {
      rc = batch_write(job, i);
    } else {
      rc = send_write_batch(job);
      if (rc == 0) rc = write_direct(job, e);
    }
    if (rc == 0 && stop_asked(job, 0)) rc = 1;
  }
  if (rc == 0) rc = send_write_batch(job);
  return call_result(job, rc, s->wlen, total);
}

int file_chain_compare(file_chain_ctx* job, mem_diff* diff) {
  PL_CHK_ASSERT("pal", job != nullptr && diff != nullptr && job->side[0] != nullptr, -1);
  PL_CHK_ASSERT_T("pal", job->side[1] != nullptr, "fctx!=NULL", -1);
  file_chain_side* a = job->side[0];
  file_chain_side* b = job->side[1];
  PL_CHK_ASSERT("pal", a->extents != nullptr && b->extents != nullptr, -1);
  PL_CHK_ASSERT("pal", a->extents->count == b->extents->count, -1);
  for (file_chain_side* s : {a, b}) {
    sort_side(s, [](const file_chain_extent* x, const file_chain_extent* y) {
      return x->offset != y->offset ? x->offset < y->offset : x->length < y->length;
    });
  }
  // The first failure is the result: a later equal extent must not hide it.
  int result = 0;
  for (uint64_t i = 0; i < a->extents->count; ++i) {
    const file_chain_extent* x = ext_at(a, i);
    const file_chain_extent* y = ext_at(b, i);
    const int rc = mem_diff_add_buf_cmp(diff, static_cast<uint64_t>(a->base + x->offset), x->data,
                                        static_cast<uint64_t>(x->length), y->data,
                                        static_cast<uint64_t>(y->rlen));
    if (rc != 0 && result == 0) result = rc;
    if (rc == -1 || rc == MDIFF_STOPPED) break;
  }
  return result;
}

void file_chain_buf_dump(file_chain_ctx* job, int side) {
  PL_CHK_ASSERT_VOID("pal", job != nullptr);
  const file_chain_side* s = job->side[side == 1 ? 1 : 0];
  if (s == nullptr || s->extents == nullptr) return;
  LOGD("pal", "[%d]===========================", side == 1 ? 1 : 0);
  for (uint64_t i = 0; i < s->extents->count; ++i) {
    const file_chain_extent* e = ext_at(s, i);
    LOGD("pal", "off=%d len=%d rlen=%d wlen=%d", e->offset, e->length, e->rlen, e->wlen);
  }
  LOGD("pal", "===========================");
}
