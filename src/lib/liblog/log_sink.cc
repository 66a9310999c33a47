// The logger's side of its outside sinks: the table of registered sink operations and the calls
// the context makes (defaults, control codes, output step, close) dispatched through it, and the
// hand-over of each log call to the binary record writer. Every call arrives with the context's
// lock held and the thread marked as inside a log call, so a line that a module called from here
// logs is dropped instead of waiting on that lock.
#include "liblog/internal/log_sink.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "liblog/internal/log_ctx.h"
#include "libpal/env/pl_wipe.h"

namespace {

std::atomic<const log_sink_ops*> g_sink_ops[LOG_SINK_KINDS] = {};

const log_sink_ops* ops_of(log_sink_kind kind) {
  return g_sink_ops[kind].load(std::memory_order_acquire);
}

// The slot of a registered sink, or NULL when the sink or the slot is missing.
template <class Slot>
Slot slot_of(log_sink_kind kind, Slot log_sink_ops::*slot) {
  const log_sink_ops* ops = ops_of(kind);
  return ops != nullptr ? ops->*slot : nullptr;
}

}  // namespace

void log_sink_register(log_sink_kind kind, const log_sink_ops* ops) {
  if (kind < 0 || kind >= LOG_SINK_KINDS) return;
  g_sink_ops[kind].store(ops, std::memory_order_release);
}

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
  for (log_sink_kind kind : {LOG_SINK_BSV, LOG_SINK_SYSLOG, LOG_SINK_FILE}) {
    if (auto close = slot_of(kind, &log_sink_ops::close)) (void)close(s);
  }
  // The file key is a secret: nothing of it stays behind.
  pl_wipe(s->file_key, sizeof(s->file_key));
}

int log_sink_file_open(log_sinks* s, const char* name) {
  auto open = slot_of(LOG_SINK_FILE, &log_sink_ops::open);
  return open != nullptr ? open(s, name) : -1;
}

int log_sink_file_set_dir(log_sinks* s, const char* dir) {
  auto set_dir = slot_of(LOG_SINK_FILE, &log_sink_ops::set_dir);
  return set_dir != nullptr ? set_dir(s, dir) : -1;
}

int log_sink_file_set_max_size(log_sinks* s, int size) {
  auto set_max_size = slot_of(LOG_SINK_FILE, &log_sink_ops::set_max_size);
  return set_max_size != nullptr ? set_max_size(s, size) : -1;
}

int log_sink_file_prune(log_sinks* s, int count) {
  auto prune = slot_of(LOG_SINK_FILE, &log_sink_ops::prune);
  return prune != nullptr ? prune(s, count) : -1;
}

int log_sink_file_set_key(log_sinks* s, const char* key) {
  auto set_key = slot_of(LOG_SINK_FILE, &log_sink_ops::set_key);
  return set_key != nullptr ? set_key(s, key) : -1;
}

int log_sink_bsv_open(log_sinks* s, const char* url) {
  auto open = slot_of(LOG_SINK_BSV, &log_sink_ops::open);
  return open != nullptr ? open(s, url) : -1;
}

int log_sink_syslog_open(log_sinks* s, const char* url) {
  auto open = slot_of(LOG_SINK_SYSLOG, &log_sink_ops::open);
  return open != nullptr ? open(s, url) : -1;
}

int log_sink_file_fd(const log_sinks* s) {
  auto fd = slot_of(LOG_SINK_FILE, &log_sink_ops::fd);
  return fd != nullptr ? fd(s) : -1;
}

void log_sink_file_write(log_sinks* s, int level, const char* tag, const char* text, size_t len,
                         const os_timespec& at) {
  if (auto write = slot_of(LOG_SINK_FILE, &log_sink_ops::write)) {
    write(s, log_sink_ctx(s), level, tag, text, len, at);
  }
}

void log_sink_syslog_write(log_sinks* s, log_ctx* ctx, int level, const char* tag, const char* line,
                           size_t len, const os_timespec& at) {
  if (auto write = slot_of(LOG_SINK_SYSLOG, &log_sink_ops::write)) {
    write(s, ctx, level, tag, line, len, at);
  }
}

void log_sink_record(int flags, const char* tag, const char* file, int line, const char* func,
                     const char* msg) {
  if (auto record = slot_of(LOG_SINK_RECORD, &log_sink_ops::record)) {
    record(flags, tag, file, line, func, msg);
  }
}

void log_sink_record_exit() {
  if (auto exit = slot_of(LOG_SINK_RECORD, &log_sink_ops::exit)) exit();
}
