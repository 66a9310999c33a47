// The logger's sink calls as this build links them: the file, syslog and collector sinks and the
// binary record writer are not part of it, so opening one fails, the settings are kept for the
// information text, and the output and record calls write nothing.
#include "liblog/internal/log_sink.h"

#include <cstdio>
#include <cstring>

void log_sinks_init(log_sinks* s) {
  std::memset(s, 0, sizeof(*s));
  s->file_mode[0] = 'w';
  s->file_max_size = 0x200000;
}

void log_sinks_close(log_sinks* s) { s->file_path[0] = '\0'; }

int log_sink_file_open(log_sinks* s, const char*) {
  s->file_path[0] = '\0';
  return -1;
}

int log_sink_file_set_dir(log_sinks* s, const char* dir) {
  std::snprintf(s->file_dir, sizeof(s->file_dir), "%s", dir ? dir : "");
  return 0;
}

int log_sink_file_set_max_size(log_sinks* s, int size) {
  s->file_max_size = size < 1024 ? 1024 : size;
  return 0;
}

int log_sink_file_prune(log_sinks* s, int count) {
  s->file_max_num = count;
  return 0;
}

int log_sink_file_set_key(log_sinks*, const char*) { return -1; }

int log_sink_bsv_open(log_sinks*, const char*) { return -1; }

int log_sink_syslog_open(log_sinks*, const char*) { return -1; }

int log_sink_file_fd(const log_sinks*) { return -1; }

void log_sink_file_write(log_sinks*, int, const char*, const char*, size_t) {}

void log_sink_syslog_write(log_sinks*, log_ctx*, int, const char*, const char*, size_t) {}

void log_sink_record(int, const char*, const char*, int, const char*, const char*) {}

void log_sink_record_exit() {}
