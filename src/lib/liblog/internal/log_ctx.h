// The log context record and the helpers shared by the logger's sources. Private to liblog.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "liblog/internal/log_sink.h"
#include "liblog/liblog.h"
#include "libpal/env/pl_mutex.h"

// Limit of the recent-lines text (with its NUL); size of the line and message buffers of a call.
inline constexpr size_t LOG_RECENT_SIZE = 1024;
inline constexpr size_t LOG_LINE_SIZE = 8192;

struct log_ctx {
  // Re-entrancy guard: set under the lock, read before it.
  std::atomic<int> busy{0};
  std::atomic<uint32_t> owner{0};
  qv::mutex mu;  // serialises the writing of a line; never destroyed for the process-wide context

  std::atomic<uint32_t> flags{LOG_D_DEFAULT};
  std::atomic<int> level{LV_DBG};
  uint8_t level_from_env = 0;
  std::atomic<uint8_t> console_on{1};
  std::atomic<int> console_level{LV_DBG};
  std::atomic<uint8_t> file_on{0};
  std::atomic<uint8_t> syslog_on{0};
  std::atomic<log_user_fn> user_low{nullptr};   // levels 5 to 8
  std::atomic<log_user_fn> user_high{nullptr};  // levels 2 to 4
  std::atomic<log_hook_fn> hook{nullptr};
  std::atomic<bool> closed{false};

  // The filter a call's level is compared with before anything else: the level while no hook is
  // set and the context is open, INT_MAX otherwise (so that those calls reach the full checks).
  // The process-wide context uses the global gate (readable before the context exists).
  std::atomic<int> own_gate{INT_MAX};
  std::atomic<int>* gate = &own_gate;
  qv::mutex ctl_mu;  // orders changes of level, hook and closed with the gate

  // Under mu. The recent-lines text is the recent_used bytes at recent + recent_at, followed by
  // a NUL; the area is twice the text's limit, so that the text moves only now and then. Text
  // never reaches the area's last byte, so a reader without the lock always meets a NUL.
  char recent[2 * LOG_RECENT_SIZE] = {};
  std::atomic<size_t> recent_at{0};  // also read without the lock
  size_t recent_used GUARDED_BY(mu) = 0;
  std::string file_text GUARDED_BY(mu);  // the file text of a call whose line was cut
  log_sinks sinks;
};

// Set-up state of the process-wide context.
enum log_state : int { LOG_STATE_NONE = 0, LOG_STATE_FIRST_USE = 1, LOG_STATE_CONFIGURED = 2 };
extern std::atomic<int> g_log_state;
// A new separate context with the default settings (level from "QV_LOG_LEVEL" when it names one),
// or NULL (errno ENOMEM) when there is no memory for it.
log_ctx* log_ctx_new();
// The process-wide context when it exists, else NULL (nothing is created).
log_ctx* log_ctx_peek();

// Recomputes the gate from level, hook and closed (call with ctl_mu held).
void log_gate_update(log_ctx* c);

// Diagnostics switch ("QV_LOG_DBG", or the key "debug" set to "1").
extern std::atomic<bool> g_log_dbg;
// Diagnostics: when on, the text (cut at 4096 bytes) to standard error, flushed.
void log_dbg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Copies text into out (size bytes) with control bytes written as "\xNN", for diagnostics that echo
// text from outside the process; returns out.
const char* log_esc(const char* text, char* out, size_t size);

// Appends a line to the recent-lines buffer (under mu).
void log_recent_add(log_ctx* c, const char* line, size_t n) REQUIRES(c->mu);
// A text and its length (not NUL-terminated); p is NULL for none.
struct log_text {
  const char* p = nullptr;
  size_t len = 0;
};
// The output step (under mu, with the guard set): callbacks, console, file, syslog, recent lines.
// line (len bytes, NUL-terminated, with head_room bytes free before it and room for the colour
// reset after it) is the text line; the file sink gets file_text in its place when that is set.
// at is the line's time (real-time clock), or NULL for the output step to read the clock. Returns
// true when the caller must end the process (crit without LOG_F_NOEXIT) once it has left the
// critical section.
bool log_output(log_ctx* c, int flags, const char* tag, char* line, size_t len, size_t head_room,
                log_text file_text, const os_timespec* at) REQUIRES(c->mu);
// Kernel thread id of the calling thread, read once per thread (again after a fork).
uint32_t log_tid();
// Ends the process for a crit line.
[[noreturn]] void log_crit_exit();
