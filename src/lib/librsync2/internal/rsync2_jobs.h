// The job records shared by the files of the delta-transfer module.
#pragma once

#include <librsync.h>

#include <atomic>
#include <cstdint>

#include "libpal/comm/verror.h"
#include "libpal/memory/qbuf.h"
#include "libpal/tframe/cmder.h"
#include "librsync2/librsync2.h"

inline constexpr const char* RSYNC2_TAG = "rsync2";
inline constexpr int RSYNC2_CLOSE_WAIT_MS = 20000;
inline constexpr int RSYNC2_QUEUE_WAIT_MS = 60000;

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

rsync_sig_job* rsync_sig_new(const rsync2_param* p);
void rsync_sig_free(rsync_sig_job* job);
rsync_delta_job* rsync_delta_new(const rsync2_param* p);
void rsync_delta_free(rsync_delta_job* job);
rsync_patch_job* rsync_patch_new(const rsync2_param* p);
void rsync_patch_free(rsync_patch_job* job);
