// Control of log contexts: the process-wide context and its creation on first use, log2_ioctl,
// levels, switches, the state queries and texts, the external hook, and the exit. Also the
// logger's diagnostics, which go to standard error and never through the log.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "liblog/internal/log_ctx.h"
#include "liblog/liblog.h"
#include "libpal/env/clock.h"
#include "libpal/env/env_var.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/env/tid_name.h"
#include "libpal/string/str_safe_quote.h"
#include "liblog/internal/log_ctx.h"
#include "liblog/internal/log_guard.h"

std::atomic<int> g_log_state{LOG_STATE_NONE};
std::atomic<bool> g_log_dbg{false};

namespace {

std::atomic<log_ctx*> g_log_ctx{nullptr};

// Default settings; the level comes from "QV_LOG_LEVEL" when that names a level.
void log_ctx_setup(log_ctx* c, std::atomic<int>* gate) {
  log_sinks_init(&c->sinks);
  int level = LV_DBG;
  if (const char* env = os_getenv("QV_LOG_LEVEL")) {
    const int lv = log_level_from_name(env);
    if (lv >= 0) {
      level = std::max<int>(lv, LV_CRIT);
      c->level_from_env = 1;
    }
  }
  c->level.store(level, std::memory_order_relaxed);
  c->console_level.store(level, std::memory_order_relaxed);
  c->gate = gate;
  const qv::lock lk(c->ctl_mu);
  log_gate_update(c);
}

log_ctx* process_ctx() {
  // Created once, in storage of its own (its first use never fails for want of memory), and never
  // destroyed: detached threads may log while the process ends.
  alignas(log_ctx) static unsigned char storage[sizeof(log_ctx)];
  static log_ctx* const ctx = [] {
    auto* c = new (storage) log_ctx;
    log_ctx_setup(c, &g_log_gate);
    g_log_ctx.store(c, std::memory_order_release);
    int none = LOG_STATE_NONE;
    g_log_state.compare_exchange_strong(none, LOG_STATE_FIRST_USE);
    return c;
  }();
  return ctx;
}

// Runs f with the context's lock held; a call from inside a log call of this thread on the same
// context already holds it.
template <class F>
int with_lock(log_ctx* c, F f) {
  const uint32_t tid = log_tid();
  if (log_in_call(c, tid)) return f();
  // Inside the lock this thread counts as inside a log call: a line logged by the sinks or the
  // modules they call is dropped by the re-entrancy guard instead of waiting on this lock.
  log_call_guard guard(c, tid);
  return f();
}

// Level changes never go below crit, so that no setting silences a crit line.
void store_level(log_ctx* c, int level, bool console_too) {
  level = std::max<int>(level, LV_CRIT);
  const qv::lock lk(c->ctl_mu);
  c->level.store(level, std::memory_order_relaxed);
  if (console_too) c->console_level.store(level, std::memory_order_relaxed);
  log_gate_update(c);
}

const char* text_of(const void* value) { return static_cast<const char*>(value); }
int int_of(const void* value) { return static_cast<int>(reinterpret_cast<intptr_t>(value)); }

}  // namespace

log_ctx* log_ctx_new() {
  auto* c = new (std::nothrow) log_ctx;
  if (c == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  log_ctx_setup(c, &c->own_gate);
  return c;
}

log_ctx* log_ctx_peek() { return g_log_ctx.load(std::memory_order_acquire); }

log_ctx* log_get_ctx(log_ctx* ctx) { return ctx ? ctx : process_ctx(); }

int log_is_busy(log_ctx* ctx) {
  return log_get_ctx(ctx)->busy.load(std::memory_order_relaxed);
}

int log2_ioctl(log_ctx* ctx, int code, const void* value, int size) {
  log_ctx* c = log_get_ctx(ctx);
  if (c->closed.load(std::memory_order_acquire)) return -1;
  switch (code) {
    case LOG_IOC_LEVEL:
      store_level(c, int_of(value), false);
      return 0;
    case LOG_IOC_FLAGS:
      c->flags.store(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value)),
                     std::memory_order_relaxed);
      return 0;
    case LOG_IOC_LEVEL_NAME:
    case LOG_IOC_CONSOLE_LEVEL: {
      // An unknown name is refused (log_level_from_name reports it); the level stays.
      const int lv = log_level_from_name(text_of(value));
      if (lv < 0) return -1;
      if (code == LOG_IOC_LEVEL_NAME) {
        store_level(c, lv, false);
      } else {
        c->console_level.store(std::max<int>(lv, LV_CRIT), std::memory_order_relaxed);
      }
      return 0;
    }
    case LOG_IOC_FLAGS_TAGS:
      c->flags.store(log_flags_from_tags(text_of(value)), std::memory_order_relaxed);
      return 0;
    case LOG_IOC_USER_FN_LOW:
      c->user_low.store(reinterpret_cast<log_user_fn>(const_cast<void*>(value)),
                        std::memory_order_release);
      return 0;
    case LOG_IOC_USER_FN_HIGH:
      c->user_high.store(reinterpret_cast<log_user_fn>(const_cast<void*>(value)),
                         std::memory_order_release);
      return 0;
    case LOG_IOC_GET_LEVEL:
      if (!value || size < 4) return -1;
      *static_cast<int32_t*>(const_cast<void*>(value)) = c->level.load(std::memory_order_relaxed);
      return 0;
    case LOG_IOC_FILE_OPEN:
      if (!value) return -1;
      return with_lock(c, [&] { return log_sink_file_open(&c->sinks, text_of(value)); });
    case LOG_IOC_FILE_DIR:
      if (!value) return -1;
      return with_lock(c, [&] { return log_sink_file_set_dir(&c->sinks, text_of(value)); });
    case LOG_IOC_FILE_MAX_SIZE:
      return with_lock(c, [&] {
        return log_sink_file_set_max_size(&c->sinks, std::max(int_of(value), 1024));
      });
    case LOG_IOC_FILE_MAX_NUM:
      return with_lock(c, [&] { return log_sink_file_prune(&c->sinks, int_of(value)); });
    case LOG_IOC_FILE_KEY:
      if (!value) return -1;
      return with_lock(c, [&] { return log_sink_file_set_key(&c->sinks, text_of(value)); });
    case LOG_IOC_BSV_OPEN:
      if (!value) return -1;
      return with_lock(c, [&] { return log_sink_bsv_open(&c->sinks, text_of(value)); });
    case LOG_IOC_SYSLOG_OPEN:
      if (!value) return -1;
      return with_lock(c, [&] { return log_sink_syslog_open(&c->sinks, text_of(value)); });
    case LOG_IOC_CONSOLE_ON:
      return c->console_on.exchange(static_cast<uint8_t>(int_of(value)),
                                    std::memory_order_relaxed);
    case LOG_IOC_FILE_ON:
      c->file_on.store(static_cast<uint8_t>(int_of(value)), std::memory_order_relaxed);
      return 0;
    case LOG_IOC_SYSLOG_ON:
      c->syslog_on.store(static_cast<uint8_t>(int_of(value)), std::memory_order_relaxed);
      return 0;
    default:
      std::fprintf(stderr, "Invalid command code=%d\n", code);
      return -1;
  }
}

int log2_exit(log_ctx* ctx) {
  log_ctx* proc = log_ctx_peek();
  const bool process_wide = !ctx || ctx == proc;
  log_ctx* c = process_wide ? process_ctx() : ctx;
  {
    const qv::lock lk(c->ctl_mu);
    if (c->closed.load(std::memory_order_relaxed)) return 0;
    c->closed.store(true, std::memory_order_release);
    log_gate_update(c);
  }
  // Calls already past the closed test finish their line first; later ones see closed under the
  // lock and return -1.
  with_lock(c, [&] {
    c->mu.assert_held();
    log_sinks_close(&c->sinks);
    // Emptied and its block given back; neither allocates.
    c->file_text.clear();
    c->file_text.shrink_to_fit();
    return 0;
  });
  if (process_wide) {
    log_sink_record_exit();
    os_thread_name_exit();
  } else {
    delete c;
  }
  return 0;
}

int log_set_level(log_ctx* ctx, int level) {
  log_ctx* c = log_get_ctx(ctx);
  store_level(c, level, true);
  return c->level.load(std::memory_order_relaxed);
}

int log_set_level_name(log_ctx* ctx, const char* name) {
  const int lv = log_level_from_name(name);
  if (lv < 0) return -1;
  log_set_level(ctx, lv);
  return 0;
}

int log_get_level(log_ctx* ctx) {
  return log_get_ctx(ctx)->level.load(std::memory_order_relaxed);
}

const char* log_get_level_name(log_ctx* ctx) { return log_level_name(log_get_level(ctx)); }

const char* log_get_recent_lines(log_ctx* ctx) {
  const log_ctx* c = log_get_ctx(ctx);
  return c->recent + c->recent_at.load(std::memory_order_relaxed);
}

int log_set_file(log_ctx* ctx, const char* path) {
  (void)log2_ioctl(ctx, LOG_IOC_FILE_OPEN, path, 0);
  (void)log2_ioctl(ctx, LOG_IOC_FILE_ON, reinterpret_cast<const void*>(1), 0);
  return 0;
}

int log_set_console(log_ctx* ctx, int on) {
  return log2_ioctl(ctx, LOG_IOC_CONSOLE_ON, reinterpret_cast<const void*>(intptr_t{on}), 0);
}

const char* log_get_file_name(log_ctx* ctx) { return log_get_ctx(ctx)->sinks.file_path; }

int log_get_file_fd(log_ctx* ctx) {
  log_ctx* c = log_get_ctx(ctx);
  return with_lock(c, [&] { return log_sink_file_fd(&c->sinks); });
}

int log_get_info(log_ctx* ctx, log_info* info) {
  if (!info) return -1;
  log_ctx* c = log_get_ctx(ctx);
  info->level = c->level.load(std::memory_order_relaxed);
  info->flags = c->flags.load(std::memory_order_relaxed);
  info->console_on = c->console_on.load(std::memory_order_relaxed);
  info->file_on = c->file_on.load(std::memory_order_relaxed);
  info->file_path = c->sinks.file_path;
  info->file_max_size = c->sinks.file_max_size;
  info->syslog_on = c->syslog_on.load(std::memory_order_relaxed);
  info->syslog_url = c->sinks.syslog_url;
  info->bsvlog_url = c->sinks.bsvlog_url;
  return 0;
}

char* log_get_info_text(log_ctx* ctx) {
  log_info info;
  (void)log_get_info(ctx, &info);
  char path[4096 + 8];
  str_squote(info.file_path, path, sizeof(path));
  char* text = nullptr;
  if (os_asprintf(&text,
                  "log_level=%s\nlog_shell_enale_out=%d\nlog_file_enale_out=%d\n"
                  "log_file_name=%s\nlog_file_max_size=%d\nlog_syslog_enale_out=%d\n"
                  "log_syslog_url=%s\nlog_bsvlog_url=%s\n",
                  log_level_name(info.level), info.console_on, info.file_on, path,
                  info.file_max_size, info.syslog_on, info.syslog_url, info.bsvlog_url) < 0) {
    return nullptr;
  }
  return text;
}

int log_set_hook(log_ctx* ctx, log_hook_fn fn) {
  log_ctx* c = log_get_ctx(ctx);
  const qv::lock lk(c->ctl_mu);
  c->hook.store(fn, std::memory_order_release);
  log_gate_update(c);
  return 0;
}

int log_thread_name(const char* name) {
  return name ? os_thread_name_set(name) : os_thread_name_del();
}

void log_dbg(const char* fmt, ...) {
  if (!g_log_dbg.load(std::memory_order_relaxed)) return;
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  std::fputs(buf, stderr);
  std::fflush(stderr);
}

const char* log_esc(const char* text, char* out, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t o = 0;
  for (const char* s = text ? text : ""; *s && o + 5 < size; ++s) {
    const auto b = static_cast<unsigned char>(*s);
    if (b < 0x20 || b == 0x7f) {
      out[o++] = '\\';
      out[o++] = 'x';
      out[o++] = kHex[b >> 4];
      out[o++] = kHex[b & 0xf];
    } else {
      out[o++] = static_cast<char>(b);
    }
  }
  out[o] = '\0';
  return out;
}
