// Set-up of a log context from the program's configuration: the choice of the context (the
// process-wide one, or a separate one for a second set-up), the loading of the "log" section, and
// the application of its keys in their fixed order. Every value read is echoed as a diagnostics line,
// except the log file key, whose value is shown as "***".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/internal/log_ctx.h"
#include "liblog/liblog.h"
#include "libpal/env/env_var.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_size.h"
#include "libpal/string/str_url.h"

namespace {

// The value of a key, or NULL when absent or empty; echoed as "log.KEY=value" unless told not to.
const char* read_key(log_conf_get_fn get, void* conf, const char* section, const char* key,
                     bool echo) {
  const char* v = get(conf, section, key);
  if (!v || !*v) return nullptr;
  if (echo) {
    char esc[1024];
    const char* shown = v;
    char masked[URL_BUF_SIZE];
    if (std::strcmp(key, "key") == 0) {
      shown = "***";
    } else if (std::strcmp(key, "bsvlog") == 0 || std::strcmp(key, "syslog") == 0) {
      // Destination URLs may carry a cipher key or credentials in their options.
      shown = url_safe_fmt(v, masked);
    }
    log_dbg("log.%s=%s\n", key, shown == v ? log_esc(v, esc, sizeof(esc)) : shown);
  }
  return v;
}

// Smallest log file size the "file_size" key accepts.
constexpr int kMinFileSize = 2048;

const void* as_value(int v) { return reinterpret_cast<const void*>(intptr_t{v}); }

}  // namespace

log_ctx* log2_init_apply(log_ctx* ctx, const char* name, log_conf_get_fn get, void* conf) {
  log_ctx* c = log_get_ctx(ctx);
  if (!get) return c;
  char section[256];
  const int n = name ? std::snprintf(section, sizeof(section), "log_%s", name)
                     : std::snprintf(section, sizeof(section), "log");
  if (n < 0 || static_cast<size_t>(n) >= sizeof(section)) return c;

  if (const char* v = read_key(get, conf, section, "debug", true)) {
    if (std::strcmp(v, "1") == 0) g_log_dbg.store(true, std::memory_order_relaxed);
  }
  if (const char* v = read_key(get, conf, section, "level", true)) {
    if (!c->level_from_env) (void)log2_ioctl(c, LOG_IOC_LEVEL_NAME, v, 0);
  }
  if (const char* v = read_key(get, conf, section, "flags", true)) {
    (void)log2_ioctl(c, LOG_IOC_FLAGS_TAGS, v, 0);
  }
  if (const char* v = read_key(get, conf, section, "syslog", true)) {
    (void)log2_ioctl(c, LOG_IOC_SYSLOG_OPEN, v, 0);
    (void)log2_ioctl(c, LOG_IOC_SYSLOG_ON, as_value(1), 0);
  }
  if (const char* v = read_key(get, conf, section, "bsvlog", true)) {
    (void)log2_ioctl(c, LOG_IOC_BSV_OPEN, v, 0);
  }
  if (const char* v = read_key(get, conf, section, "file_dir", true)) {
    (void)log2_ioctl(c, LOG_IOC_FILE_DIR, v, 0);
  }
  if (const char* v = read_key(get, conf, section, "file_mode", false)) {
    if ((v[0] == 'a' || v[0] == 'w') && v[1] == '\0') {
      c->sinks.file_mode[0] = v[0];
      c->sinks.file_mode[1] = '\0';
    } else {
      char esc[256];
      log_dbg("mode %s err\n", log_esc(v, esc, sizeof(esc)));
    }
  }
  if (const char* v = read_key(get, conf, section, "file", true)) {
    // The file switch goes on even when the open failed; the sink then writes nothing.
    (void)log2_ioctl(c, LOG_IOC_FILE_OPEN, v, 0);
    (void)log2_ioctl(c, LOG_IOC_FILE_ON, as_value(1), 0);
  }
  if (const char* v = read_key(get, conf, section, "max_num_file", true)) {
    (void)log2_ioctl(c, LOG_IOC_FILE_MAX_NUM, as_value(str_atoi(v)), 0);
  }
  if (const char* v = read_key(get, conf, section, "key", true)) {
    (void)log2_ioctl(c, LOG_IOC_FILE_KEY, v, 0);
  }
  if (const char* v = read_key(get, conf, section, "file_size", true)) {
    const uint64_t bytes = str_parse_size(v);
    const int size = bytes > INT32_MAX ? INT32_MAX : static_cast<int>(bytes);
    if (size < kMinFileSize) {
      log2_printf(c, LV_WARN, "tag", __FILE__, __LINE__, __func__,
                  "log2_ioctl log.file_size=%d (must>=%d error)\n", size, kMinFileSize);
    } else {
      log_dbg("log2_ioctl log.file_size=%d\n", size);
      (void)log2_ioctl(c, LOG_IOC_FILE_MAX_SIZE, as_value(size), 0);
    }
  }
  return c;
}

log_ctx* log2_init_read(const char* kind, const char* source, const char* name, int reuse,
                        const log_conf_reader* reader) {
  if (const char* e = os_getenv("QV_LOG_DBG")) {
    if (std::strtol(e, nullptr, 10) != 0) g_log_dbg.store(true, std::memory_order_relaxed);
  }

  log_ctx* c;
  const int state = g_log_state.load(std::memory_order_acquire);
  if (state == LOG_STATE_NONE || state == LOG_STATE_FIRST_USE || reuse) {
    c = log_get_ctx(nullptr);
    g_log_state.store(LOG_STATE_CONFIGURED, std::memory_order_release);
  } else {
    // A second set-up from a file gets a context of its own; the process-wide one keeps its
    // settings and may be configured again.
    c = log_ctx_new();
    if (c == nullptr) return nullptr;
    g_log_state.store(LOG_STATE_FIRST_USE, std::memory_order_release);
  }

  const bool is_file = kind && std::strcmp(kind, "ini_file") == 0;
  const bool is_str = kind && std::strcmp(kind, "ini_str") == 0;
  // Ini text may hold the log file key: it is never echoed.
  const char* shown = !source ? "" : is_str ? "***" : source;
  char esc[1024];
  log_dbg("ctx=%p conf=[%s]\n", static_cast<void*>(c), log_esc(shown, esc, sizeof(esc)));
  if (!source) return c;

  void* conf = nullptr;
  if (is_file) {
    conf = reader != nullptr ? reader->load_file(source) : nullptr;
    if (!conf) log_dbg("conf_load [%s] failed\n", esc);
  } else if (is_str) {
    conf = reader != nullptr ? reader->load_str(source) : nullptr;
    if (!conf) log_dbg("conf_load_str [%s] failed\n", esc);
  } else {
    char kesc[256];
    log_dbg("type [%s] error\n", log_esc(kind, kesc, sizeof(kesc)));
  }
  if (!conf) return c;
  log2_init_apply(c, name, reader->get, conf);
  reader->free(conf);
  return c;
}
