// The log record (record type 1): the binary form of every log call, built inside the log call and
// handed to the record collector (as a network packet), the pcap log file and the record readers
// of the "log" type. Byte layout: doc/formats/bsv_record.md. Also the text view of the log
// readers (the debug tool's live log).
//
// Thread safety: bsv_log runs under the logger's lock, which serialises record building and hook
// calls; the hooks are installed by the log sinks under that same lock. A bsv_log_handle belongs to
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libbsv/bsv_reg.h"
#include "libbsv/bsv_value.h"

inline constexpr int BSV_LOG_MAX = 1470;       // largest log record
inline constexpr int BSV_LOG_BUF_SIZE = 1472;  // record buffer a caller provides
inline constexpr int BSV_LOG_FIXED = 21;       // fixed fields of type 1
inline constexpr int BSV_LOG_CPU_FIXED = 24;   // fixed fields of type 3

// A log record split into its fields; the texts point into the record (or at "" when missing).
struct bsv_log_rec {
  uint64_t sec;
  uint32_t usec;
  uint32_t pid;
  uint32_t tid;
  uint16_t cpu_num;  // type 3 only
  uint8_t irql;      // type 3 only
  uint8_t level;
  const char* tag;
  const char* tid_name;
  const char* file;
  const char* line;
  const char* func;
  const char* msg;
};

// The identity record of a network packet split into its fields; hostname points into the packet,
// data at the record it carries (data_len bytes).
struct bsv_net_rec {
  uint64_t sid;
  uint64_t bid;
  uint64_t stime;
  uint32_t ver_id;
  uint16_t app_id;
  uint8_t os_id;
  uint8_t arch_id;
  uint16_t type_id;
  const char* hostname;
  const uint8_t* data;
  size_t data_len;
};

// Hook of the record writer: (log flags, bytes, length, user). The network hook gets packets, the
// file hook log records.
using bsv_hook_fn = int (*)(int flags, const void* data, int len, void* user);
// Installs (or with NULL removes) the network hook, used by the record collector sink.
void bsv_set_net_hook(bsv_hook_fn fn, void* user);
// Installs (or with NULL removes) the file hook, used by the pcap log file.
void bsv_set_file_hook(bsv_hook_fn fn, void* user);

// Turns one log call into a record: no record for the tags "bsv" and "net"; registers the "log"
// type when needed; drops a leading "d:\work\qvs\" from file; level := flags & 0xFF; sends a
// packet to the network hook when the flags hold 0x400 or 0x800, the record to the file hook, and
// the record to the "log" readers. Never fails the log call.
void bsv_log(int flags, const char* tag, const char* file, int line, const char* func,
             const char* msg);
// Builds a type-1 record into rec (BSV_LOG_BUF_SIZE bytes): real-time clock, process and thread
// ids, level, then tag, thread label, file, line number text, function (NULL reads "") and message,
// the strings cut so the record is at most 1470 bytes. Its length, or -1.
int bsv_log_build(uint8_t* rec, int level, const char* tag, const char* file, int line,
                  const char* func, const char* msg);
// The same as a type-3 record with cpu_num 1 and irql 2.
int bsv_log_build_cpu(uint8_t* rec, int level, const char* tag, const char* file, int line,
                      const char* func, const char* msg);
// Split a type-1 (or type-3) record of len bytes with its layout (bsv_type_open_value) into out;
// 0, or -1 when an argument is NULL or the record is shorter than its fixed fields.
int bsv_parse_log_record(const void* rec, size_t len, const bsv_value_info* layout,
                         bsv_log_rec* out);
int bsv_parse_log_record_cpu(const void* rec, size_t len, const bsv_value_info* layout,
                             bsv_log_rec* out);
// Splits the identity record of a checked packet (bsv_parse_net_type) with the type-5 layout; the
// data runs to the packet's end, less the CRC byte when the packet carries one. 0, or -1 when an
// argument is NULL or the packet is too short.
int bsv_parse_net_record(const void* pkt, size_t len, const bsv_value_info* layout,
                         bsv_net_rec* out);

// A reader of the "log" type for its text view.
struct bsv_log_handle {
  bsv_reader* reader;
  bsv_value_info* layout;  // of the "log" type
  uint8_t buf[4096];       // whole ring slots: 16-bit length (machine order), then the record
  uint32_t fill;
  uint32_t pos;
};

// A started reader on "log" with the default ring size; NULL on failure ("bsv_open(log), error:
// %s\n" or "bsv_value_init(log) [%s], failed\n" at error level). Freed with bsv_close_log.
bsv_log_handle* bsv_open_log();
// Closes the reader and frees the handle; 0 (NULL is ignored).
int bsv_close_log(bsv_log_handle* h);
// The next record: its length with *rec pointing into the handle's buffer (valid until the next
// read), or 0 when none is waiting; -1 for a NULL handle ("h != NULL") or a damaged slot ("vlen !=
// 0").
int bsv_read_raw_log(bsv_log_handle* h, const uint8_t** rec);
// The next record as one text line into text (size bytes): local date and time with milliseconds,
// "%-5s %d --- [%s] %s %s(): %s" with the level's prefix, pid, thread label, tag, function and
// message; the level goes to *level. The text length; the raw read result (0 or less) when nothing
// came; -1 for NULL arguments or a line that does not fit.
int bsv_read_log(bsv_log_handle* h, int* level, char* text, size_t size);
// New heap text (os_free) of the ring's statistics ("write_byte=%li\n" ... "drop_count=%li\n");
// NULL on failure.
char* bsv_log_stats_text(bsv_log_handle* h);
