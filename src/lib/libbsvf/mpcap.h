// A writer of capture files in the classic libpcap file format (written here, no outside
// library): a 24-byte global header and records of a 16-byte header plus the captured bytes, all
// in the file's byte order. It stores binary log records so that standard capture tools open them,
// and keeps a file under a size cap by dropping its oldest records. Byte layout:
// doc/formats/bsv_packet.md.
//
// Thread safety: a dumper belongs to one thread at a time (the log file's dumper is used under
// the logger's lock).
#pragma once

#include <cstdint>
#include <cstdio>

inline constexpr uint32_t MPCAP_MAGIC = 0xA1B2C3D4;
inline constexpr int MPCAP_HDR_SIZE = 24;
inline constexpr int MPCAP_REC_HDR_SIZE = 16;

// The header record of a capture file.
struct mpcap {
  uint8_t hdr[MPCAP_HDR_SIZE];  // the global header exactly as written
  int32_t swapped;              // 1 when the file's byte order differs from this machine's
  int32_t linktype;
  int32_t endian;  // 0 little-endian, 1 big-endian
};

// Kinds of dumpers (this system makes only files).
inline constexpr int32_t MPCAP_KIND_FILE = 0;
inline constexpr int32_t MPCAP_KIND_PIPE = 2;
inline constexpr int32_t MPCAP_KIND_PIPE_SRV = 3;

// A capture file open for writing.
struct mpcap_dumper {
  mpcap* p;
  int32_t kind;
  FILE* fp;  // NULL after a trim whose reopen failed: later writes are skipped
  int32_t pipe_ret;
  char* path;  // heap copy
  int32_t pipe_connected;
};

// Header of one record.
struct mpcap_pkthdr {
  uint32_t sec;
  uint32_t usec;
  uint32_t caplen;  // bytes stored
  uint32_t len;     // bytes the record had
};

// A new header record: version 2.4, time zone 0, accuracy 0, the snapshot length and link type,
// in the byte order endian (0 little, 1 big). NULL when memory runs out. Freed with pcap_close.
mpcap* pcap_open_dead(int linktype, int snaplen, int endian);
void pcap_close(mpcap* p);
// Creates or truncates path (opened for reading and writing, close-on-exec) and writes the global
// header; a dumper, or NULL.
mpcap_dumper* pcap_dump_open(mpcap* p, const char* path);
// Opens path for appending: an empty (or new) file gets the global header; a non-empty one must
// begin with a global header of the same magic, byte order and link type, else it is left
// untouched and NULL returned ("pcap file [%s] header mismatch\n" at error level, tag "bsv").
mpcap_dumper* pcap_dump_open_append(mpcap* p, const char* path);
// Writes the record header in the file's byte order and caplen bytes of data; 0, or -1 (no stream,
// short write).
int pcap_dump(mpcap_dumper* d, const mpcap_pkthdr* h, const void* data);
// fflush of a file dumper's stream; its result, -1 without a stream.
int pcap_dump_flush(mpcap_dumper* d);
// Closes the stream, frees the path and the dumper (not the header record); 0.
int pcap_dump_close(mpcap_dumper* d);
// When the file has reached max bytes, keeps only the header and the records that begin at or
// after the first record boundary at or past max / 2. An inconsistent file is kept ("file error
// offset=%d fsize=%d\n"); a failed reopen ("fopen error: ") leaves the dumper without a stream.
// 0, or -1 for an error.
int pcap_dump_set_fsize(mpcap_dumper* d, int64_t max);
