// The job records shared by the files of the delta-transfer module.
#pragma once

#include <librsync.h>

#include <atomic>
#include <cstdint>

#include "liblog/liblog.h"
#include "libpal/comm/verror.h"
#include "libpal/memory/qbuf.h"
#include "libpal/tframe/cmder.h"
#include "librsync2/librsync2.h"

inline constexpr const char* RSYNC2_TAG = "rsync2";
inline constexpr int RSYNC2_CLOSE_WAIT_MS = 20000;
inline constexpr int RSYNC2_QUEUE_WAIT_MS = 60000;
// What each stream of a job holds at most before its writer waits for the reader (the cost of
// its chunks, qbuf_chunk_cost), or one chunk of the job's buffer size when that is more.
inline constexpr uint64_t RSYNC2_QUEUE_CAP = 8u << 20;

// What every job has: its thread, its file operations and its flags.
struct rsync2_job_base {
  rsync2_param ops;  // read, pread, pwrite, close, vperror and the caller's errp
  uint32_t bs;
  cmder* thread;
  std::atomic<int32_t> stop{0};
  std::atomic<int32_t> finished{0};  // 1 once the job is done or failed
  std::atomic<int32_t> done{0};      // 1 once the job reached its end
  std::atomic<int32_t> result{0};    // a failed job's status
  bool stuck = false;                // its thread never went idle: state left alone
  pl_errp err{};                     // the job's own record when the caller gave none
  mem_hold charged;  // on ops.mem for the file open now (window, signature)
};

struct rsync_sig_job {
  rsync2_job_base b;
  int32_t strong_len;
  qbuf* out;
  rs_job_t* job;
  unsigned char* in_buf;
  unsigned char* out_buf;
  os_file* file;
};

struct rsync_delta_job {
  rsync2_job_base b;
  qbuf* in;
  qbuf* out;
  rs_job_t* load;
  rs_job_t* job;
  rs_signature_t* sumset;
  unsigned char* file_buf;
  unsigned char* sig_buf;
  unsigned char* out_buf;
  os_file* file;
  std::atomic<int32_t> state{0};  // 0 loading the signature, 1 loaded, 2 done, 3 failed
  uint64_t sig_limit;   // the most signature bytes the open file's job takes (rsync2_sig_limit)
  uint64_t sig_bytes;   // signature bytes taken since the open
  int64_t file_size;    // of the open file, -1 when not known
  // The signature's header (magic, block length, strong-sum length) as far as it came.
  unsigned char sig_head[12];
  uint32_t sig_head_len;
};

struct rsync_patch_job {
  rsync2_job_base b;
  char target[4096];
  char temp_path[4096];
  os_file* base;
  os_file* temp;
  qbuf* in;
  rs_job_t* job;
  uint64_t written;
  unsigned char* in_buf;
  unsigned char* out_buf;
  unsigned char* copy_buf;
  uint64_t copy_size;
};

// Starts the job's thread; msg runs the work for message 1.
int rsync2_base_init(rsync2_job_base* b, const rsync2_param* p, const char* name,
                     void (*work)(void* job), void* job);
// Posts message 1 (the work).
int rsync2_base_start(rsync2_job_base* b);
// Stop flag, then up to 20000 ms for the thread to go idle: 0, or -40 (logged, errp filled).
int rsync2_base_stop(rsync2_job_base* b);
// Ends the thread (after rsync2_base_stop).
void rsync2_base_exit(rsync2_job_base* b);
void rsync2_job_fail(rsync2_job_base* b, int32_t code);
// Marks the end of a stream and wakes a reader waiting for its next chunk (with an empty chunk),
// so that the end is seen at once, not after the reader's time-out.
void rsync2_stream_end(qbuf* q);
// The wait for a stream's next chunk: ms, or none once its writer ended it.
inline int64_t rsync2_wait_ms(qbuf* q, int64_t ms) {
  return qbuf_is_eof(q) ? 0 : ms;
}
// Marks the job as having reached its end (done, then finished for the readers).
void rsync2_job_done(rsync2_job_base* b);
// Charges n more bytes for the job's open file to its account: 0, or the refusal with the job's
// record filled.
int rsync2_charge(rsync2_job_base* b, uint64_t n);
// Gives back what the job charged for its file (after its thread let go of it).
void rsync2_uncharge(rsync2_job_base* b);
// What a job's window over a file of file_size bytes (negative: not known) in blocks of
// block_len bytes holds: up to two blocks, never more than twice the file.
uint64_t rsync2_window(uint64_t block_len, int64_t file_size);
// Reserves in the account of q what len bytes of the caller take as rsync2_queue_write queues
// them: 0, or the account's refusal (-8) with the job's record filled and nothing reserved.
int rsync2_queue_reserve(rsync2_job_base* b, qbuf* q, uint64_t len);
// Queues len bytes of the caller, reserved with rsync2_queue_reserve, into the job's input q in
// pieces of at most bs bytes, each waiting up to 60000 ms for room while the job has not taken
// what came before; then gives back what is left of the reservation. 0; the job's own failure
// when it ended meanwhile (it takes nothing more); else the queue's status (logged with log_fmt,
// one %d, and put into the caller's record with what).
int rsync2_queue_write(rsync2_job_base* b, qbuf* q, const void* data, uint64_t len,
                       const char* log_fmt, const char* what);
// Queues n bytes of the job's output into q as one chunk, waiting for the reader while the stream
// is full. 0; 1 when the job was stopped meanwhile (nothing queued); -1 when the chunk could not
// be queued (logged with log_fmt, one %d).
int rsync2_emit(rsync2_job_base* b, qbuf* q, const void* data, size_t n, const char* log_fmt);

// How a pump ended.
struct rsync2_pump_end {
  bool done;     // the job reached RS_DONE
  bool failed;   // code is the job's failure status (already logged)
  int32_t code;
};

// The read-and-iterate pump of the jobs that read a file (signature and delta): reads the file
// in pieces of bs bytes into in_buf, runs job over them with the whole out_buf, and hands every
// output to emit(data, n), which returns 0, 1 when the job was stopped meanwhile, or a failure
// status (and logs it). Returns when the job is done, fails or the stop flag is set (neither done
// nor failed). read_fail logs the file's
// OS status (one %d); iter_failed(r, bufs) logs a result other than RS_DONE, RS_BLOCKED and
// RS_RUNNING. With limit_blocked, RS_BLOCKED after the file's end fails the job once more than 16
// passes in a row produced nothing ("rs_job_iter (delta) blocked at EOF", with " (2)" when input
// was still pending).
template <class Emit, class IterFailed>
rsync2_pump_end rsync2_pump(rsync2_job_base* b, rs_job_t* job, os_file* file,
                            unsigned char* in_buf, unsigned char* out_buf, const char* read_fail,
                            bool limit_blocked, Emit emit, IterFailed iter_failed) {
  rs_buffers_t bufs{};
  bool eof = false;
  int blocked = 0;
  for (;;) {
    if (bufs.avail_in == 0 && !eof) {
      int64_t n = b->ops.read(file, in_buf, b->bs);
      if (n < 0) {
        pl_errp e{};
        b->ops.vperror(file, &e);
        LOGE(RSYNC2_TAG, read_fail, e.code);
        return {false, true, e.code ? e.code : -1};
      }
      if (n == 0) eof = true;
      bufs.next_in = reinterpret_cast<char*>(in_buf);
      bufs.avail_in = static_cast<size_t>(n);
      bufs.eof_in = eof ? 1 : 0;
    }
    if (b->stop.load()) return {false, false, 0};
    bufs.next_out = reinterpret_cast<char*>(out_buf);
    bufs.avail_out = b->bs;
    rs_result r = rs_job_iter(job, &bufs);
    size_t produced = b->bs - bufs.avail_out;
    if (produced) {
      int w = emit(out_buf, produced);
      if (w > 0) return {false, false, 0};  // stopped while waiting for the reader
      if (w != 0) return {false, true, w};
    }
    if (r == RS_DONE) return {true, false, 0};
    if (r == RS_RUNNING) continue;
    if (r == RS_BLOCKED) {
      if (!limit_blocked || !eof) continue;
      blocked = produced ? 0 : blocked + 1;
      if (blocked > 16) {
        LOGE(RSYNC2_TAG, bufs.avail_in ? "rs_job_iter (delta) blocked at EOF (2)"
                                       : "rs_job_iter (delta) blocked at EOF");
        return {false, true, -1};
      }
      continue;
    }
    iter_failed(r, bufs);
    return {false, true, -1};
  }
}

rsync_sig_job* rsync_sig_new(const rsync2_param* p);
void rsync_sig_free(rsync_sig_job* job);
rsync_delta_job* rsync_delta_new(const rsync2_param* p);
void rsync_delta_free(rsync_delta_job* job);
rsync_patch_job* rsync_patch_new(const rsync2_param* p);
void rsync_patch_free(rsync_patch_job* job);
