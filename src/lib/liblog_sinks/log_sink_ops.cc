// The operation tables of the logger's outside sinks and their registration with the core.
#include "liblog_sinks/log_sink_ops.h"

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_reg.h"
#include "liblog/internal/log_sink.h"
#include "liblog_sinks/log_sink_int.h"

namespace {

void file_write(log_sinks* s, log_ctx*, int level, const char* tag, const char* text, size_t len,
                const os_timespec& at) {
  (void)log_file_write(s, level, tag, text, len, at);
}

void syslog_write(log_sinks* s, log_ctx* ctx, int level, const char* tag, const char* line,
                  size_t len, const os_timespec&) {
  (void)log_syslog_write(s, ctx, level, tag, line, len);
}

constexpr log_sink_ops kFileOps = {
    .name = "file",
    .open = log_file_open,
    .set_dir = log_file_set_dir,
    .set_max_size = log_file_set_max_size,
    .prune = log_file_prune,
    .set_key = log_file_set_key,
    .fd = log_file_get_fd,
    .write = file_write,
    .close = log_file_close,
};

constexpr log_sink_ops kSyslogOps = {
    .name = "syslog",
    .open = log_net_open,
    .write = syslog_write,
    .close = log_syslog_close,
};

constexpr log_sink_ops kCollectorOps = {
    .name = "bsv",
    .open = log_bsv_udp_open,
    .close = log_bsv_close,
};

constexpr log_sink_ops kRecordOps = {
    .name = "record",
    .record = bsv_log,
    .exit = bsv_reg_free_all,
};

}  // namespace

int log_sinks_start() {
  log_sink_register(LOG_SINK_FILE, &kFileOps);
  log_sink_register(LOG_SINK_SYSLOG, &kSyslogOps);
  log_sink_register(LOG_SINK_BSV, &kCollectorOps);
  log_sink_register(LOG_SINK_RECORD, &kRecordOps);
  return 0;
}
