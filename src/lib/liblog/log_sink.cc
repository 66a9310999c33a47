// The logger's side of its outside sinks: the calls the context makes (defaults, control codes,
// output step, close) mapped onto the file, syslog and collector sinks, and the hand-over of each
// log call to the binary record writer. Every call arrives with the context's lock held and the
// thread marked as inside a log call, so a line that a module called from here logs is dropped
// instead of waiting on that lock.
#include <cstddef>
#include <cstring>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_reg.h"
#include "liblog/internal/log_ctx.h"
#include "liblog/log_sink_int.h"

log_ctx* log_sink_ctx(log_sinks* s) {
  // The sinks record lives inside its context; the context is not standard-layout (mutex,
  // atomics) but its members have fixed offsets, which is all that is read here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  constexpr size_t off = offsetof(log_ctx, sinks);
#pragma GCC diagnostic pop
  return reinterpret_cast<log_ctx*>(reinterpret_cast<char*>(s) - off);
}

void log_sinks_init(log_sinks* s) {
  std::memset(s, 0, sizeof(*s));
  s->file_mode[0] = 'w';
  s->file_max_size = 0x200000;
  s->file_kind = 2;
  s->file_watch = -1;
  s->syslog.sock = -1;
}

void log_sinks_close(log_sinks* s) {
  (void)log_bsv_close(s);
  (void)log_syslog_close(s);
  (void)log_file_close(s);
  // The file key is a secret: nothing of it stays behind.
  explicit_bzero(s->file_key, sizeof(s->file_key));
}

int log_sink_file_open(log_sinks* s, const char* name) {
  return log_file_open(s, name);
}

int log_sink_file_set_dir(log_sinks* s, const char* dir) {
  return log_file_set_dir(s, dir);
}

int log_sink_file_set_max_size(log_sinks* s, int size) {
  return log_file_set_max_size(s, size);
}

int log_sink_file_prune(log_sinks* s, int count) {
  return log_file_prune(s, count);
}

int log_sink_file_set_key(log_sinks* s, const char* key) {
  return log_file_set_key(s, key);
}

int log_sink_bsv_open(log_sinks* s, const char* url) {
  return log_bsv_udp_open(s, url);
}

int log_sink_syslog_open(log_sinks* s, const char* url) {
  return log_net_open(s, url);
}

int log_sink_file_fd(const log_sinks* s) {
  return log_file_get_fd(s);
}

void log_sink_file_write(log_sinks* s, int level, const char* tag, const char* text, size_t len) {
  (void)log_file_write(s, level, tag, text, len);
}

void log_sink_syslog_write(log_sinks* s, log_ctx* ctx, int level, const char* tag, const char* line,
                           size_t len) {
  (void)log_syslog_write(s, ctx, level, tag, line, len);
}

void log_sink_record(int flags, const char* tag, const char* file, int line, const char* func,
                     const char* msg) {
  bsv_log(flags, tag, file, line, func, msg);
}

void log_sink_record_exit() {
  bsv_reg_free_all();
}
