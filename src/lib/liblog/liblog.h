// The logger: the one log call of the system, its levels, flags and shorthands, and the control of
// the process-wide log context (levels, display flags, console switch, user callbacks, external hook,
// recent-lines buffer, start and exit). Every module logs through log2_printf with a level, a module
// tag and the call site; the context decides what is written where. The logger's own diagnostics and
// complaints go to standard error directly, never through the log.
//
// Thread safety: every call may come from any thread. One mutex per context serialises the writing
// of a line; a log call made from inside a log call on the same thread (a sink or a callback that
// logs) is dropped instead of dead-locking.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct log_ctx;

// Levels: the low byte of the flags word (syslog severities).
enum log_level : int {
  LV_CRIT = 2,
  LV_ERR = 3,
  LV_WARN = 4,
  LV_NOTI = 5,
  LV_INFO = 6,
  LV_DBG = 7,
  LV_VERB = 8,
};

// Flag bits above the level byte.
inline constexpr int LOG_F_ERRNO = 0x100;     // append the text of the saved errno
inline constexpr int LOG_F_NOEXIT = 0x200;    // a crit line does not end the process
inline constexpr int LOG_F_BSV = 0x400;       // also send the binary record to the collector
inline constexpr int LOG_F_BSV_ONLY = 0x800;  // send only the binary record

// Display flags of a context: which parts the text line gets, in this order.
inline constexpr uint32_t LOG_D_TID = 0x01;        // "[%u] " kernel thread id
inline constexpr uint32_t LOG_D_TIME = 0x02;       // "%02d:%02d:%02d " local time
inline constexpr uint32_t LOG_D_FUNC = 0x04;       // "%s(): " function of the call site
inline constexpr uint32_t LOG_D_FILE = 0x08;       // "[%s:%d] " source file and line
inline constexpr uint32_t LOG_D_FILE_BASE = 0x10;  // the source file cut after its last "\" or "/"
inline constexpr uint32_t LOG_D_COLOUR = 0x20;     // console line coloured by level
inline constexpr uint32_t LOG_D_TIME_MS = 0x40;    // "%02d:%02d:%02d.%03d " (when 0x02 is off)
inline constexpr uint32_t LOG_D_TID_NAME = 0x80;   // "[%s] " thread label
inline constexpr uint32_t LOG_D_DEFAULT = 0x27;

// User callback: (level, tag, line text, length); called under the context's lock.
using log_user_fn = void (*)(int level, const char* tag, const char* text, int len);
// External hook: receives every call (before the level test) instead of all processing. eno is
// the errno value current at the call.
using log_hook_fn = int (*)(int flags, const char* tag, const char* file, int line,
                            const char* func, int eno, const char* fmt, va_list ap);

// ---- Log calls ----------------------------------------------------------------------------------
// ctx NULL: the process-wide context (created on first use). An empty tag becomes "tag"; func may
// be NULL. Returns the formatted message length; 0 when dropped by level, dropped as a nested call
// or handed to the external hook; -1 when formatting failed (the line is still written, with a fixed
// message) or after log2_exit. A level-2 call without LOG_F_NOEXIT (and without LOG_F_BSV_ONLY)
// ends the process with status 1 once the line is written. errno is kept.
int log2_printf(log_ctx* ctx, int flags, const char* tag, const char* file, int line,
                const char* func, const char* fmt, ...)
    __attribute__((format(printf, 7, 8)));
int log2_vprintf(log_ctx* ctx, int flags, const char* tag, const char* file, int line,
                 const char* func, const char* fmt, va_list ap)
    __attribute__((format(printf, 7, 0)));
// Writes an already formatted text like log2_printf, without the external hook; 0, or -1 after
// log2_exit.
int log2_print_str(log_ctx* ctx, int flags, const char* tag, const char* file, int line,
                   const char* func, const char* text);
// The output step alone for a ready line (callbacks, console, file, syslog, recent lines, crit
// exit); len -1 means strlen. 0, or -1 after log2_exit.
int log_write_raw(log_ctx* ctx, int flags, const char* tag, const char* text, int len);
// Forward into the process-wide context; they have the external hook's signature so that one
// logger can forward into another. log_hook_printf ignores eno; log_hook_vprintf sets errno to eno
// when flags hold LOG_F_ERRNO. Both return log2_vprintf's result.
int log_hook_printf(int flags, const char* tag, const char* file, int line, const char* func,
                    int eno, const char* fmt, ...) __attribute__((format(printf, 7, 8)));
int log_hook_vprintf(int flags, const char* tag, const char* file, int line, const char* func,
                     int eno, const char* fmt, va_list ap) __attribute__((format(printf, 7, 0)));

// ---- Control --------------------------------------------------------------------------------------
// The context itself, or for NULL the process-wide context (created and stored on first use; never
// freed, as detached threads may log until the process ends).
log_ctx* log_get_ctx(log_ctx* ctx);
// Number of log calls inside the context's critical section (0 or 1).
int log_is_busy(log_ctx* ctx);

// log2_ioctl codes; value carries an integer (cast to a pointer), a text, a callback or an out
// pointer as each code says; size is only read by LOG_IOC_GET_LEVEL.
enum log_ioctl_code : int {
  LOG_IOC_LEVEL = 1,             // level := (int)value, never below LV_CRIT
  LOG_IOC_FLAGS = 2,             // display flags := (uint32_t)value
  LOG_IOC_LEVEL_NAME = 3,        // level := level named by the text; unknown: refused, -1
  LOG_IOC_CONSOLE_LEVEL = 4,     // console level := level named by the text; unknown: refused, -1
  LOG_IOC_FLAGS_TAGS = 5,        // display flags := log_flags_from_tags(text)
  LOG_IOC_USER_FN_LOW = 6,       // user callback for levels 5 to 8 (log_user_fn)
  LOG_IOC_USER_FN_HIGH = 7,      // user callback for levels 2 to 4 (log_user_fn)
  LOG_IOC_GET_LEVEL = 8,         // *(int32_t*)value := level; size below 4: -1
  LOG_IOC_FILE_OPEN = 20,        // open the log file named by the text
  LOG_IOC_FILE_DIR = 21,         // log file directory
  LOG_IOC_FILE_MAX_SIZE = 22,    // maximum log file size (at least 1024)
  LOG_IOC_FILE_MAX_NUM = 23,     // keep at most value old log files
  LOG_IOC_FILE_KEY = 24,         // log file key text
  LOG_IOC_BSV_OPEN = 30,         // open the record collector sink on the URL text
  LOG_IOC_SYSLOG_OPEN = 31,      // open the syslog sink on the URL text
  LOG_IOC_CONSOLE_ON = 40,       // console on := value; returns the previous value
  LOG_IOC_FILE_ON = 42,          // file output on := value
  LOG_IOC_SYSLOG_ON = 43,        // syslog output on := value
};
// 0 for success unless the code says otherwise, -1 for failure. An unknown code writes
// "Invalid command code=%d\n" to standard error. After log2_exit: -1 without effect.
[[nodiscard]] int log2_ioctl(log_ctx* ctx, int code, const void* value, int size);

// Reads one setting of a configuration: the value of key in section, or NULL when absent.
using log_conf_get_fn = const char* (*)(void* conf, const char* section, const char* key);
// How a configuration is read; the configuration library supplies one (the set-up from a file or
// a text, log2_init and friends, lives there).
struct log_conf_reader {
  void* (*load_file)(const char* path);  // the configuration of a file, or NULL
  void* (*load_str)(const char* text);   // the configuration held in a text, or NULL
  log_conf_get_fn get;                   // one value (borrowed from the configuration)
  void (*free)(void* conf);              // releases a loaded configuration
};
// Configures a context from the "log" section ("log_<name>" with a name) of a configuration that
// reader loads from a file (kind "ini_file", source a path) or from a text (kind "ini_str"). The
// first set-up configures the process-wide context; a later one with reuse 0 configures a new
// separate context. Returns the context configured (also when the source does not load: it keeps
// its settings).
log_ctx* log2_init_read(const char* kind, const char* source, const char* name, int reuse,
                        const log_conf_reader* reader);
// Applies the logger's keys of section "log" ("log_<name>") read through get, in the order
// debug, level, flags, syslog, bsvlog, file_dir, file_mode, file, max_num_file, key, file_size.
// Absent and empty values are skipped. An unknown level name is refused (the level stays); the
// "key" value is never echoed. The context (NULL: process-wide) is returned.
log_ctx* log2_init_apply(log_ctx* ctx, const char* name, log_conf_get_fn get, void* conf);

// ctx NULL (or the process-wide context): the first call marks the context closed (later log
// calls return -1 at once), closes its sinks and releases its text buffer; the context record and
// its mutex stay, as detached threads may still call in. A second call returns 0. A separate
// context is closed and freed. 0.
[[nodiscard]] int log2_exit(log_ctx* ctx);

// level and console level := level (never below LV_CRIT); returns the level now set.
int log_set_level(log_ctx* ctx, int level);
// The same by name; -1 for an unknown name (refused, level unchanged), else 0.
[[nodiscard]] int log_set_level_name(log_ctx* ctx, const char* name);
int log_get_level(log_ctx* ctx);
const char* log_get_level_name(log_ctx* ctx);
// The recent-lines text: whole lines, at most 1023 bytes, newest last. Borrowed, and read at once:
// a line logged later may move the text. Read without the lock (crash handler, shell).
const char* log_get_recent_lines(log_ctx* ctx);
// Code 20 with path, then code 42 with 1; 0.
int log_set_file(log_ctx* ctx, const char* path);
// Code 40; returns the previous console switch.
int log_set_console(log_ctx* ctx, int on);
// The current log file path, empty when none (borrowed).
const char* log_get_file_name(log_ctx* ctx);
// The OS descriptor of the text log file, -1 when none.
int log_get_file_fd(log_ctx* ctx);

// State of a context; the texts are borrowed from it (valid until its sinks change).
struct log_info {
  int32_t level;
  uint32_t flags;
  uint8_t console_on;
  uint8_t file_on;
  const char* file_path;
  int32_t file_max_size;
  uint8_t syslog_on;
  const char* syslog_url;
  const char* bsvlog_url;
};
// Fills info; 0, or -1 for a NULL info.
[[nodiscard]] int log_get_info(log_ctx* ctx, log_info* info);
// New heap text (os_free) with one "name=value" line per item of log_info; NULL when it cannot be
// made.
char* log_get_info_text(log_ctx* ctx);
// Sets (NULL clears) the external hook; 0.
[[nodiscard]] int log_set_hook(log_ctx* ctx, log_hook_fn fn);
// Names (name given) or unnames (NULL) the calling thread in the thread-name map; its result.
int log_thread_name(const char* name);

// ---- Level names and display flags ------------------------------------------------------------------
// "verb|dbg|info|noti|warn|err|crit".
const char* log_level_names();
// "log.verb=8\n...log.crit=2", built once.
const char* log_levels_text();
// Level of a name (byte-exact); NULL: -1 quietly; unknown: "error: invalid level [%s]\n" on
// standard error and -1.
int log_level_from_name(const char* name);
// Level of a file prefix ("VERB".."CRIT"); unknown: "error: invalid prefix [%s]\n" and -1.
int log_prefix_to_level(const char* prefix);
// Name, file prefix and severity word of a level; "unkown(%d)" for a level without one (in a
// per-thread buffer, overwritten by the next miss on that thread).
const char* log_level_name(int level);
const char* log_level_prefix(int level);
const char* log_level_2_severity(int level);
// Display flags of a "|"-separated tag list ("time", "time_ms", "tid", "tid_name", "func", "file",
// "no_colour"); unknown tags are reported on standard error and skipped. Starts from 0x20.
uint32_t log_flags_from_tags(const char* tags);
// Level for a request's log line: failed gives LV_ERR; untimed the untimed level; timed the fast
// level up to 2999 ms and LV_WARN from 3000 ms. When timed, *start (monotonic ms at the start) is
// replaced by the elapsed milliseconds.
int log_level_pick_timed(int timed, int failed, int64_t* start, int fast_level,
                         int untimed_level);
// failed gives LV_ERR; else timed gives timed_level, untimed untimed_level.
int log_level_pick(int timed, int failed, int timed_level, int untimed_level);

// Level gate of the process-wide context: its level while no external hook is set and it is open,
// INT_MAX otherwise (every call then goes through the full checks). Read-only for callers.
extern std::atomic<int> g_log_gate;

#if defined(__GNUC__) && !defined(__clang__)
// log2_printf on the process-wide context with the level gate tested at the call site, so that a
// call filtered out by level costs one relaxed load and a compare. The arguments are evaluated as
// for any function call.
[[gnu::always_inline, gnu::artificial]] inline int log2_printf_gated(int flags, const char* tag,
                                                                    const char* file, int line,
                                                                    const char* func,
                                                                    const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));
inline int log2_printf_gated(int flags, const char* tag, const char* file, int line,
                             const char* func, const char* fmt, ...) {
  if ((flags & 0xFF) > g_log_gate.load(std::memory_order_relaxed)) return 0;
  return log2_printf(nullptr, flags, tag, file, line, func, fmt, __builtin_va_arg_pack());
}
#define LOG_AT(flags, tag, fmt, ...) \
  log2_printf_gated((flags), (tag), __FILE__, __LINE__, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#else
#define LOG_AT(flags, tag, fmt, ...) \
  log2_printf(nullptr, (flags), (tag), __FILE__, __LINE__, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#endif

// LOG_AT with the function name given: for lines written inside a lambda on behalf of the function
// around it (a lambda's own name is "operator()"), so that the line keeps that function's name.
#define LOG_AT_FN(func, flags, tag, fmt, ...) \
  log2_printf(nullptr, (flags), (tag), __FILE__, __LINE__, (func), fmt __VA_OPT__(, ) __VA_ARGS__)

// Shorthands used by every module: level (plus flags), module tag, format.
#define LOGC(tag, fmt, ...) LOG_AT(LV_CRIT, tag, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGE(tag, fmt, ...) LOG_AT(LV_ERR, tag, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGW(tag, fmt, ...) LOG_AT(LV_WARN, tag, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGN(tag, fmt, ...) LOG_AT(LV_NOTI, tag, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGI(tag, fmt, ...) LOG_AT(LV_INFO, tag, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGD(tag, fmt, ...) LOG_AT(LV_DBG, tag, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGV(tag, fmt, ...) LOG_AT(LV_VERB, tag, fmt __VA_OPT__(, ) __VA_ARGS__)
