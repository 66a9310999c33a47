// The logger's side of its outside sinks (text or pcap log file, syslog server, record collector)
// and of the binary record writer. The sinks are built above the logger's core: each registers an
// operation table at start (log_sink_register), and the context reaches them only through the
// dispatch functions below, under its own lock. Until a sink has registered, its control calls
// fail and it writes nothing. The sinks keep their state in the record below, one per context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/env/clock.h"

struct log_ctx;
struct qvfile_handle;
struct bsvf_pcap;
struct log_bsv_conn;
struct log_syslog_lookup;

// The syslog sink: where lines go and the state of its one socket. The URL is
// log_sinks::syslog_url.
struct log_syslog_sink {
  char host[8192];
  int port;                  // 0: the service default ("syslog" for UDP, "syslog-conn" for TCP)
  int transport;             // 4 TCP, 2 UDP
  int sock;                  // descriptor, -1 when none
  int state;                 // 0 off, 1 configured, 2 connect tried
  log_ctx* ctx;              // the context, for its display flags
  int pending;               // 1 while a TCP connect is in progress
  int64_t pending_until_ms;  // a connect still in progress then is given up
  int64_t retry_at_ms;       // no new connect before this time (back-off)
  int backoff_ms;            // the current pause between failed tries
  // The host's addresses: being looked up on the resolver thread, or the result; NULL when none.
  log_syslog_lookup* lookup;
};

// Settings and state of a context's sinks. path is empty while no log file is open.
struct log_sinks {
  char file_path[4096];
  char file_dir[4096];
  char file_mode[2];  // "w" (default) or "a"
  int file_max_size;  // default 0x200000
  int file_max_num;
  char syslog_url[8192];
  char bsvlog_url[8192];

  // File sink: the configured name with every variable reference replaced by "?*", the key, the
  // kind (2 text, 1 pcap), and the open text stream or pcap writer.
  char file_pattern[4096];
  char file_key[128];
  int file_kind;
  qvfile_handle* file_fp;
  bsvf_pcap* file_pcap;
  int64_t file_end;  // size of the text file after the last line written
  // Watch on the open text file (inotify descriptor, -1 when none: the path is looked up
  // instead), the identity of that file, and the time (microseconds of the real-time clock) of
  // the next look for its removal or replacement.
  int file_watch;
  uint64_t file_dev;
  uint64_t file_ino;
  int64_t file_check_us;
  // After a failed write of the text file: the time (microseconds of the real-time clock) of the
  // next try, 0 while writing works; and the lines dropped since the failure.
  int64_t file_retry_us;
  uint64_t file_lost;
  log_syslog_sink syslog;
  // Collector sink: the connection shared with its opener thread; NULL until opened.
  log_bsv_conn* bsv;
};

// The outside sinks, in the order they are closed.
enum log_sink_kind : int {
  LOG_SINK_BSV = 0,     // the record collector
  LOG_SINK_SYSLOG = 1,  // the syslog server
  LOG_SINK_FILE = 2,    // the text or pcap log file
  LOG_SINK_RECORD = 3,  // the binary record writer
  LOG_SINK_KINDS = 4,
};

// One sink's operations; a slot its sink has no use for stays NULL, and a call that would reach
// it fails (-1) or does nothing. The table must outlive the process (a static constant).
struct log_sink_ops {
  const char* name;
  // Control codes: open on a file name or URL (20, 30, 31); the file sink's settings (21 to 24);
  // the descriptor of the text log file. 0 or -1 unless said otherwise.
  int (*open)(log_sinks* s, const char* target);
  int (*set_dir)(log_sinks* s, const char* dir);
  int (*set_max_size)(log_sinks* s, int size);
  int (*prune)(log_sinks* s, int count);
  int (*set_key)(log_sinks* s, const char* key);
  int (*fd)(const log_sinks* s);
  // Output step: one ready line of the context, and its time (real-time clock).
  void (*write)(log_sinks* s, log_ctx* ctx, int level, const char* tag, const char* text,
                size_t len, const os_timespec& at);
  // The binary record of each log call the context writes (the message with its errno text).
  void (*record)(int flags, const char* tag, const char* file, int line, const char* func,
                 const char* msg);
  // Closes what the sink holds for one context; process-wide exit of the sink.
  int (*close)(log_sinks* s);
  void (*exit)();
};

// Installs (NULL removes) the operations of a sink kind; a later call replaces the table. Safe
// from any thread; meant for the start of the process.
void log_sink_register(log_sink_kind kind, const log_sink_ops* ops);

// Default settings: mode "w", maximum size 0x200000, nothing open.
void log_sinks_init(log_sinks* s);
// Closes every sink (collector, syslog, file).
void log_sinks_close(log_sinks* s);

// Control, from log2_ioctl codes 20 to 24, 30 and 31; 0 or -1.
int log_sink_file_open(log_sinks* s, const char* name);
int log_sink_file_set_dir(log_sinks* s, const char* dir);
int log_sink_file_set_max_size(log_sinks* s, int size);
int log_sink_file_prune(log_sinks* s, int count);
int log_sink_file_set_key(log_sinks* s, const char* key);
int log_sink_bsv_open(log_sinks* s, const char* url);
int log_sink_syslog_open(log_sinks* s, const char* url);
// Descriptor of the text log file, -1 when none.
int log_sink_file_fd(const log_sinks* s);

// Output, from the output step; at is the line's time (real-time clock).
void log_sink_file_write(log_sinks* s, int level, const char* tag, const char* text, size_t len,
                         const os_timespec& at);
void log_sink_syslog_write(log_sinks* s, log_ctx* ctx, int level, const char* tag,
                           const char* line, size_t len, const os_timespec& at);

// The binary record of one log call (flags, tag, call site, message with its errno text): built and
// handed to the collector, the pcap file and the record readers.
void log_sink_record(int flags, const char* tag, const char* file, int line, const char* func,
                     const char* msg);
// Releases the record types and their readers (process-wide exit).
void log_sink_record_exit();
