// pcap files of binary records: one record per capture record, with the link type record type +
// 146 (the link types reserved for private use), so that standard capture tools open a binary log.
// A capture record holds the record from its pid field on (byte 12), stamped with the record's
// sec and usec. The log file sink writes one when the log file name ends in ".pcap".
//
// Thread safety: a writer belongs to one thread at a time (the log file's writer is used under the
// logger's lock).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libbsv/bsv_value.h"
#include "libbsvf/mpcap.h"

struct bsvf_pcap {
  mpcap* hdr;
  mpcap_dumper* dumper;
  bsv_value_info* layout;  // of the record type, for reading sec and usec
};

// The link type of a record type: type + 146 for types 1 to 15; any other type logs "type=%d
// error\n" (error level, tag "bsvf") and gives -1.
int bsvf_type_2_dlt(int type);
// A new writer on path for the record type, appending (append != 0: an existing non-empty file
// must carry the same header) or truncating. NULL on failure, with a debug line (tag "bsvf"):
// "bsv_value_init_form_type failed.\n", "pcap_open_dead failed.\n" or "pcap_dump_open failed.\n".
bsvf_pcap* bsvf_pcap_create_imp(const char* path, int append, int type);
bsvf_pcap* bsvf_pcap_create(const char* path, int type);
bsvf_pcap* bsvf_pcap_append(const char* path, int type);
// Appends one record of len bytes: len 0 writes an empty capture record; len of 12 or less fails
// the soft check "len > 12". 0, or -1.
int bsvf_pcap_write(bsvf_pcap* w, const void* rec, size_t len);
// Trims the file when it has reached max bytes (pcap_dump_set_fsize); its result.
int bsvf_pcap_set_fsize(bsvf_pcap* w, int64_t max);
// Flushes the file; the flush result.
int bsvf_pcap_flush(bsvf_pcap* w);
// Closes the file and frees the writer; 0 (NULL is ignored).
int bsvf_pcap_close(bsvf_pcap* w);
// Named-pipe dumpers only (this system makes none): reset clears the pipe state (0); cancel gives
// up waiting for the pipe's reader, which this platform does not support (-1). A file dumper gives
// -1 for both.
int bsvf_pcap_pipe_reset(bsvf_pcap* w);
int bsvf_pcap_pipe_cancel(bsvf_pcap* w, int timeout_ms);
