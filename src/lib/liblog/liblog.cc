// The log call: the level gate, the limit on lines of a thread that serves a peer not yet known
// (log_limit.h), the re-entrancy guard, the text line built from the display flags,
// the message with its errno text, the binary record, and the output step (user callbacks, coloured
// console line, file and syslog sinks, recent-lines buffer, crit exit).
//
// A call filtered out by level costs one relaxed load of the context's gate and a compare; nothing
// else happens before it. Emitted calls format the message once, straight into the line, which is
// built on the stack without heap or printf; a message the line has no room for is formatted
// again into a message buffer, and once more into a heap text for the file text (which is never
// cut) when it is longer than that buffer too.
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "libpal/comm/verror.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
#include "libpal/env/tid_name.h"
#include "liblog/internal/log_ctx.h"
#include "liblog/internal/log_guard.h"
#include "liblog/internal/log_level.h"
#include "liblog/log_limit.h"

namespace {

constexpr char kFailMsg[] = "!!! vasprintf faild not msg !!!";
constexpr char kColourEnd[] = "\33[0m";
// Room before the line for the colour escape and after it for the reset and the terminator.
constexpr size_t kHeadRoom = 16;
constexpr size_t kTailRoom = 8;

// Bounded appends into a fixed text area, which stays NUL-terminated; whatever does not fit is
// cut (cap includes the NUL).
struct line_buf {
  char* p;
  size_t cap;
  size_t len = 0;

  void put(const char* s, size_t n) {
    size_t room = cap - 1 - len;
    if (n > room) n = room;
    std::memcpy(p + len, s, n);
    len += n;
    p[len] = '\0';
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  // A decimal number, as "%d" or "%u" writes it.
  template <class T>
  void put_dec(T v) {
    char d[24];
    const auto r = std::to_chars(d, d + sizeof(d), v);
    put(d, static_cast<size_t>(r.ptr - d));
  }
  // "[text] "
  void put_field(const char* s) {
    put("[", 1);
    put(s);
    put("] ", 2);
  }
  // Makes the text end with "\n": appended, or replacing the last character when full.
  void end_line() {
    if (len > 0 && p[len - 1] == '\n') return;
    if (len + 1 < cap) {
      p[len++] = '\n';
      p[len] = '\0';
    } else if (len > 0) {
      p[len - 1] = '\n';
    }
  }
};

// Local time of day of the last second seen by this thread, so that localtime runs once a second.
struct time_cache {
  int64_t sec = -1;
  char hms[16] = {};
};
thread_local time_cache t_time;

// "hh:mm:ss " or "hh:mm:ss.mmm " of the time ts.
void put_time(line_buf& b, uint32_t dflags, const os_timespec& ts) {
  if (ts.tv_sec != t_time.sec) {
    time_t t = static_cast<time_t>(ts.tv_sec);
    struct tm tm;
    localtime_r(&t, &tm);
    std::snprintf(t_time.hms, sizeof(t_time.hms), "%02d:%02d:%02d", tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    t_time.sec = ts.tv_sec;
  }
  b.put(t_time.hms, 8);
  if (dflags & LOG_D_TIME) {
    b.put(" ", 1);
  } else {
    const int ms = static_cast<int>(ts.tv_nsec / 1000000);
    const char text[] = {'.', static_cast<char>('0' + ms / 100),
                         static_cast<char>('0' + ms / 10 % 10), static_cast<char>('0' + ms % 10),
                         ' '};
    b.put(text, sizeof(text));
  }
}

// The source file as shown: cut after its last "\" or "/" when asked.
const char* file_part(const char* file, uint32_t dflags) {
  if (!file) return "";
  if (!(dflags & LOG_D_FILE_BASE)) return file;
  const char* base = file;
  for (const char* s = file; *s; ++s) {
    if (*s == '/' || *s == '\\') base = s + 1;
  }
  return base;
}

// The file text of a call whose line was cut, into ft: the function part, the whole message
// (formatted again from fmt/ap when msg, the first len bytes of it, is cut), the errno text
// (etext, NULL when none), and a closing "\n". False when there is no memory for it.
bool build_file_text(std::string& ft, const char* func, const char* fmt, va_list* ap,
                     const char* text, const char* msg, size_t len, bool msg_whole,
                     const char* etext) {
  ft.clear();
  return pl_border_void([&] {
    if (func) ft.append(func).append("(): ", 4);
    if (fmt && !msg_whole) {
      char* full = nullptr;
      const int full_len = os_vasprintf(&full, fmt, *ap);
      qv::heap_ptr<char> own(full);
      if (full_len >= 0 && full) {
        ft.append(full, static_cast<size_t>(full_len));
      } else {
        ft.append(msg, len);
      }
    } else if (fmt) {
      ft.append(msg, len);
    } else if (text) {
      ft.append(text);
    }
    if (etext) ft.append(etext).append("\n", 1);
    if (ft.empty() || ft.back() != '\n') ft.append("\n", 1);
  });
}

// The locked part of a log call: guard, lock, line, message, record, output. fmt/ap format the
// message; text (when fmt is NULL) is used as it is. Restores errno to saved.
//
// The line is built by direct appends into one stack buffer. Its tail from the function part on
// is the file text as long as nothing was cut, so the file sink is handed that tail; only a line
// that was cut gets a file text of its own. The clock is read once for the line's time of day and
// the file record's time.
int log_emit(log_ctx* c, int flags, const char* tag, const char* file, int line, const char* func,
             const char* fmt, va_list* ap, const char* text, int saved) {
  const uint32_t tid = log_tid();
  if (log_in_call(c, tid)) return 0;  // a log call from inside a log call on this thread

  int result = 0;
  bool crit_exit = false;
  {
    log_call_guard guard(c, tid);
    if (c->closed.load(std::memory_order_acquire)) {
      errno = saved;
      return -1;
    }

    const uint32_t dflags = c->flags.load(std::memory_order_relaxed);
    // The file text is only worked out while the file output is on.
    const bool want_file = c->file_on.load(std::memory_order_relaxed) != 0;
    os_timespec now{};
    const bool timed = want_file || (dflags & (LOG_D_TIME | LOG_D_TIME_MS));
    if (timed) os_clock_realtime(&now);

    char out[kHeadRoom + LOG_LINE_SIZE + kTailRoom];
    line_buf ln{out + kHeadRoom, LOG_LINE_SIZE};
    ln.p[0] = '\0';
    if (dflags & (LOG_D_TIME | LOG_D_TIME_MS)) put_time(ln, dflags, now);
    if (dflags & LOG_D_TID) {
      ln.put("[", 1);
      ln.put_dec(tid);
      ln.put("] ", 2);
    }
    if (dflags & LOG_D_TID_NAME) {
      char label[256];
      ln.put_field(os_thread_name_get(label, sizeof(label)));
    }
    if (dflags & LOG_D_FILE) {
      ln.put("[", 1);
      ln.put(file_part(file, dflags));
      ln.put(":", 1);
      ln.put_dec(line);
      ln.put("] ", 2);
    }
    const size_t text_at = ln.len;  // where the file text begins
    const char* shown_func = (dflags & LOG_D_FUNC) ? func : nullptr;
    if (shown_func) {
      ln.put(shown_func);
      ln.put("(): ", 4);
    }

    // The message is formatted straight into the line. msg/msg_len is the message as the record
    // and the file text take it: in the line, or in msg_buf when the line had no room for all
    // of it (cut to that buffer; msg_whole tells).
    char msg_buf[LOG_LINE_SIZE];
    const char* msg = "";
    size_t msg_len = 0;
    bool msg_whole = true;
    bool msg_in_line = false;
    if (fmt) {
      const size_t room = ln.cap - ln.len;
      va_list aq;
      va_copy(aq, *ap);
      const int n = std::vsnprintf(ln.p + ln.len, room, fmt, aq);
      va_end(aq);
      if (n < 0) {
        ln.p[ln.len] = '\0';
        msg = kFailMsg;
        msg_len = sizeof(kFailMsg) - 1;
        ln.put(msg, msg_len);
        result = -1;
      } else if (static_cast<size_t>(n) < room) {
        result = n;
        msg = ln.p + ln.len;
        msg_len = static_cast<size_t>(n);
        msg_in_line = true;
        ln.len += msg_len;
      } else {
        // The line keeps what fits of it; the message buffer takes it as far as it holds.
        result = n;
        ln.len = ln.cap - 1;
        va_copy(aq, *ap);
        (void)std::vsnprintf(msg_buf, sizeof(msg_buf), fmt, aq);
        va_end(aq);
        msg = msg_buf;
        msg_len = std::min(static_cast<size_t>(n), sizeof(msg_buf) - 1);
        msg_whole = msg_len == static_cast<size_t>(n);
      }
    } else if (text) {
      const size_t n = std::strlen(text);
      msg = text;
      msg_len = std::min(n, sizeof(msg_buf) - 1);
      msg_whole = msg_len == n;
      ln.put(text, msg_len);
    }

    char etext[4096];
    size_t elen = 0;
    if (flags & LOG_F_ERRNO) {
      os_errno_2_str(saved, etext, sizeof(etext));
      elen = std::strlen(etext);
      ln.put(etext, elen);
      ln.put("\n", 1);
    }
    const bool line_whole = ln.len + 1 < ln.cap;  // nothing cut, room for the closing "\n"

    // The record carries a formatted message with its errno text, a ready text without it,
    // each cut to the message buffer. While the line holds that whole, the record reads it there.
    const char* rec = msg_buf;
    if (fmt && msg_in_line && line_whole) {
      rec = msg;  // runs to the end of the line, where its NUL is
    } else if (!fmt && msg_whole) {
      rec = text ? text : "";
    } else {
      line_buf mb{msg_buf, sizeof(msg_buf)};
      if (msg == msg_buf) {
        mb.len = msg_len;
      } else {
        mb.put(msg, msg_len);
      }
      msg_buf[mb.len] = '\0';
      if (fmt && elen > 0) {
        mb.put(etext, elen);
        mb.put("\n", 1);
      }
    }
    log_sink_record(flags, tag, file, line, func, rec);

    if (!(flags & LOG_F_BSV_ONLY)) {
      log_text ft;
      // A cut line gets a file text of its own, taken while the message in the line is whole.
      if (want_file && !(line_whole && msg_whole) &&
          build_file_text(c->file_text, shown_func, fmt, ap, text, msg, msg_len, msg_whole,
                          (flags & LOG_F_ERRNO) ? etext : nullptr)) {
        ft = log_text{c->file_text.data(), c->file_text.size()};
      }  // else, when it has no memory for that, the file sink gets the line
      ln.end_line();
      if (want_file && line_whole && msg_whole) {
        // The tail ends with "\n" as the line does: a prefix ends with a blank, so even an
        // empty tail is followed by the "\n" that ends the line.
        ft = log_text{ln.p + text_at, ln.len - text_at};
      }
      crit_exit = log_output(c, flags, tag, ln.p, ln.len, kHeadRoom, ft, timed ? &now : nullptr);
    }
  }
  if (crit_exit) log_crit_exit();
  errno = saved;
  return result;
}

// The context of a call, or NULL (with *res := -1) once it is closed.
log_ctx* log_enter(log_ctx* ctx, int* res) {
  log_ctx* c = log_get_ctx(ctx);
  if (c->closed.load(std::memory_order_acquire)) {
    *res = -1;
    return nullptr;
  }
  return c;
}

}  // namespace

std::atomic<int> g_log_gate{INT_MAX};

namespace {
// Bumped in the child of every fork, so that a thread id cached before the fork is read again.
std::atomic<unsigned> g_fork_gen{0};
void on_fork_child() { g_fork_gen.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

uint32_t log_tid() {
  static const bool registered = pthread_atfork(nullptr, nullptr, on_fork_child) == 0;
  (void)registered;
  struct cache {
    unsigned gen = ~0u;
    uint32_t tid = 0;
  };
  thread_local cache t;
  const unsigned gen = g_fork_gen.load(std::memory_order_relaxed);
  if (t.gen != gen) {
    t.tid = os_gettid();
    t.gen = gen;
  }
  return t.tid;
}

void log_gate_update(log_ctx* c) {
  const bool open = !c->closed.load(std::memory_order_relaxed) &&
                    c->hook.load(std::memory_order_relaxed) == nullptr;
  c->gate->store(open ? c->level.load(std::memory_order_relaxed) : INT_MAX,
                 std::memory_order_relaxed);
}

int log2_vprintf(log_ctx* ctx, int flags, const char* tag, const char* file, int line,
                 const char* func, const char* fmt, va_list ap) {
  const int lv = flags & 0xFF;
  if (lv > (ctx ? ctx->gate : &g_log_gate)->load(std::memory_order_relaxed)) return 0;
  // A thread serving a peer not yet known writes to the process-wide log under the limit.
  if (ctx == nullptr && !log_limit_pass(lv)) return 0;

  const int saved = errno;
  int res = 0;
  log_ctx* c = log_enter(ctx, &res);
  if (!c) return res;
  if (tag && !*tag) tag = "tag";
  if (log_hook_fn hook = c->hook.load(std::memory_order_acquire)) {
    hook(flags, tag, file, line, func, errno, fmt, ap);
    return 0;
  }
  if (c->level.load(std::memory_order_relaxed) < lv) return 0;
  va_list aq;
  va_copy(aq, ap);
  res = log_emit(c, flags, tag, file, line, func, fmt, &aq, nullptr, saved);
  va_end(aq);
  return res;
}

int log2_printf(log_ctx* ctx, int flags, const char* tag, const char* file, int line,
                const char* func, const char* fmt, ...) {
  if ((flags & 0xFF) > (ctx ? ctx->gate : &g_log_gate)->load(std::memory_order_relaxed)) return 0;
  va_list ap;
  va_start(ap, fmt);
  int n = log2_vprintf(ctx, flags, tag, file, line, func, fmt, ap);
  va_end(ap);
  return n;
}

int log2_print_str(log_ctx* ctx, int flags, const char* tag, const char* file, int line,
                   const char* func, const char* text) {
  const int lv = flags & 0xFF;
  const int saved = errno;
  int res = 0;
  log_ctx* c = log_enter(ctx, &res);
  if (!c) return res;
  if (tag && !*tag) tag = "tag";
  if (c->level.load(std::memory_order_relaxed) < lv) return 0;
  res = log_emit(c, flags, tag, file, line, func, nullptr, nullptr, text, saved);
  return res < 0 ? res : 0;
}

int log_write_raw(log_ctx* ctx, int flags, const char* tag, const char* text, int len) {
  log_ctx* c = log_get_ctx(ctx);
  if (c->closed.load(std::memory_order_acquire)) return -1;
  if (!text) return 0;
  const uint32_t tid = log_tid();
  if (log_in_call(c, tid)) return 0;
  size_t n = len < 0 ? std::strlen(text) : static_cast<size_t>(len);
  if (n > LOG_LINE_SIZE - 1) n = LOG_LINE_SIZE - 1;
  char out[kHeadRoom + LOG_LINE_SIZE + kTailRoom];
  char* line = out + kHeadRoom;
  std::memcpy(line, text, n);
  line[n] = '\0';

  bool crit_exit = false;
  {
    log_call_guard guard(c, tid);
    if (c->closed.load(std::memory_order_acquire)) return -1;
    crit_exit = log_output(c, flags, tag, line, n, kHeadRoom, log_text{}, nullptr);
  }
  if (crit_exit) log_crit_exit();
  return 0;
}

int log_hook_vprintf(int flags, const char* tag, const char* file, int line, const char* func,
                     int eno, const char* fmt, va_list ap) {
  if (flags & LOG_F_ERRNO) errno = eno;
  return log2_vprintf(nullptr, flags, tag, file, line, func, fmt, ap);
}

int log_hook_printf(int flags, const char* tag, const char* file, int line, const char* func,
                    int eno, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = log2_vprintf(nullptr, flags, tag, file, line, func, fmt, ap);
  va_end(ap);
  return n;
}

bool log_output(log_ctx* c, int flags, const char* tag, char* line, size_t len, size_t head_room,
                log_text file_text, const os_timespec* at) {
  const int lv = flags & 0xFF;
  if (c->level.load(std::memory_order_relaxed) < lv) return false;

  // The tag as callbacks and sinks see it: at most 255 bytes; only a longer one is copied.
  if (!tag) tag = "";
  char tagbuf[256];
  if (strnlen(tag, sizeof(tagbuf)) == sizeof(tagbuf)) {
    std::memcpy(tagbuf, tag, sizeof(tagbuf) - 1);
    tagbuf[sizeof(tagbuf) - 1] = '\0';
    tag = tagbuf;
  }

  log_user_fn high = c->user_high.load(std::memory_order_acquire);
  log_user_fn low = c->user_low.load(std::memory_order_acquire);
  if (high && low) (lv <= LV_WARN ? high : low)(lv, tag, line, static_cast<int>(len));

  if (c->console_on.load(std::memory_order_relaxed) &&
      c->console_level.load(std::memory_order_relaxed) >= lv) {
    const char* esc = (c->flags.load(std::memory_order_relaxed) & LOG_D_COLOUR)
                          ? log_level_colour(lv)
                          : "";
    const size_t elen = std::strlen(esc);
    if (elen > 0 && elen <= head_room) {
      // One write for the whole coloured line: escape, line, reset.
      std::memcpy(line - elen, esc, elen);
      std::memcpy(line + len, kColourEnd, sizeof(kColourEnd) - 1);
      std::fwrite(line - elen, 1, elen + len + sizeof(kColourEnd) - 1, stderr);
      line[len] = '\0';
    } else {
      std::fwrite(line, 1, len, stderr);
    }
    std::fflush(stderr);
  }

  const bool file_on = c->file_on.load(std::memory_order_relaxed) != 0;
  const bool syslog_on = c->syslog_on.load(std::memory_order_relaxed) != 0;
  os_timespec now;
  if (!at && (file_on || syslog_on)) {
    os_clock_realtime(&now);
    at = &now;
  }
  if (file_on) {
    if (file_text.p) {
      log_sink_file_write(&c->sinks, lv, tag, file_text.p, file_text.len, *at);
    } else {
      log_sink_file_write(&c->sinks, lv, tag, line, len, *at);
    }
  }
  if (syslog_on) log_sink_syslog_write(&c->sinks, c, lv, tag, line, len, *at);
  log_recent_add(c, line, len);
  return lv == LV_CRIT && !(flags & LOG_F_NOEXIT);
}

void log_recent_add(log_ctx* c, const char* line, size_t n) {
  if (n >= LOG_RECENT_SIZE) return;
  if (c->recent_used + n + 1 > LOG_RECENT_SIZE) {
    // Drop whole lines from the front until at least n bytes are free of old text.
    const size_t at = c->recent_at.load(std::memory_order_relaxed);
    const char* text = c->recent + at;
    size_t skip = 0;
    while (skip < n && skip < c->recent_used) {
      const void* nl = std::memchr(text + skip, '\n', c->recent_used - skip);
      if (!nl) return;  // no whole line left to drop: the new line is not stored
      skip = static_cast<size_t>(static_cast<const char*>(nl) - text) + 1;
    }
    c->recent_used -= skip;
    c->recent_at.store(at + skip, std::memory_order_relaxed);
  }
  // The text moves back to the front of the area only when the new line does not fit behind it,
  // which the area's double size makes rare.
  size_t at = c->recent_at.load(std::memory_order_relaxed);
  if (at + c->recent_used + n + 1 > sizeof(c->recent)) {
    std::memmove(c->recent, c->recent + at, c->recent_used);
    at = 0;
    c->recent_at.store(0, std::memory_order_relaxed);
  }
  char* end = c->recent + at + c->recent_used;
  std::memcpy(end, line, n);
  end[n] = '\0';
  c->recent_used += n;
}

void log_crit_exit() { std::exit(1); }
