// The log sinks' own calls, private to liblog: the text or pcap log file, the syslog sink and the
// UDP collector of binary records, each working on the sink records inside a context's log_sinks.
// Every call here runs under the context's lock (the logger's control codes and output step take
// it), except the collector's opener thread and the syslog sink's resolver thread, which touch
// only their shared connection and lookup records.
//
// A sink never reports through the logger: its failures go to standard error or to the logger's
// diagnostics. The logger marks the calling thread as inside a log call while a sink runs (its
// output step and its control calls alike), so a line logged by a module a sink calls is dropped
// instead of waiting on the lock this thread already holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "liblog/internal/log_sink.h"

struct addrinfo;

// Transport bits of the syslog sink.
inline constexpr int LOG_SYSLOG_UDP = 2;
inline constexpr int LOG_SYSLOG_TCP = 4;

// The context whose sinks record s is.
log_ctx* log_sink_ctx(log_sinks* s);

// ---- File sink ----------------------------------------------------------------------------------
// Opens the log file name (variables expanded, put under the directory, else the executable's
// directory when relative): a pcap file of records when the path ends with ".pcap", else a text
// file opened readable ("w+" or "a+" by the sink's mode). 0, or -1 (no file open afterwards).
int log_file_open(log_sinks* s, const char* name);
// Sets and creates the log directory ("." relative to the working directory, other relative ones
// to the executable's directory); 0.
int log_file_set_dir(log_sinks* s, const char* dir);
// Maximum size := size, at least 1024; 0.
int log_file_set_max_size(log_sinks* s, int size);
// With count > 1 and a directory set, keeps the newest count files of the directory whose names
// match the file name pattern; a pattern whose basename does not begin with a literal part (a
// name such as "${VAR}.log") or that holds "|" removes nothing. 0.
int log_file_prune(log_sinks* s, int count);
// Stores the key (at most 127 bytes) and attaches it to an open text stream; the attach result,
// -1 without a stream or for a key too long.
int log_file_set_key(log_sinks* s, const char* key);
// Writes one record: time (at, real-time clock), level prefix, pid, thread label, tag, then text,
// whose further lines each begin with a tab and whose carriage returns are written as "\r"; keeps
// the file under its maximum size by dropping its oldest records. A file that was removed, renamed
// or replaced is noticed within 10 ms (an inotify watch looked at on a timer, with no path lookup
// per line) and the path is reopened for appending. 0, or -1 (the sink may be left without a
// stream; the next line reopens it).
int log_file_write(log_sinks* s, int level, const char* tag, const char* text, size_t len,
                   const os_timespec& at);
// The record writer's file hook for the pcap kind (user is the log_sinks): appends the record,
// keeps the file under the maximum size, flushes. 0, or -1.
int log_file_record(int flags, const void* rec, int len, void* user);
// Closes the stream or the pcap writer (and removes the file hook); the path becomes empty. 0.
int log_file_close(log_sinks* s);
// The OS descriptor of the text stream, -1 without one.
int log_file_get_fd(const log_sinks* s);

// ---- Syslog sink --------------------------------------------------------------------------------
// Configures the sink from the URL ("tcp" scheme: TCP, any other: UDP); the connection is made at
// the first line. The URL parse result (0), or -1.
int log_net_open(log_sinks* s, const char* url);
// Starts a connect to the addresses of the sink's finished host lookup, as syslog_open does once
// it has resolved them; the descriptor, or -1 (also while no lookup has finished).
int log_syslog_connect(log_sinks* s);
// Closes the socket and lets go of the host lookup (a resolver thread still running frees it when
// it ends); state := 0; 0.
int log_syslog_close(log_sinks* s);
// Sends one line in the syslog form; the bytes sent, 0 when off or dropped (host name still being
// looked up, no connection yet, back-off), or negative. The host name is never looked up here: a
// numeric address and port are taken at once, a name is looked up on a resolver thread, waited for
// at most 50 ms by the line that starts the lookup, and looked up again after each failed try.
int log_syslog_write(log_sinks* s, log_ctx* ctx, int level, const char* tag, const char* line,
                     size_t len);
// Resolves host and port (NULL: the service "syslog" for UDP, "syslog-conn" for TCP, falling back
// to 514 and 601 when the service is unknown) and starts a non-blocking connect, waiting at most
// wait_ms for it: UDP first when transport holds 2, then TCP when it holds 4. The descriptor
// (non-blocking, close-on-exec), with *pending := 1 while the TCP connect is still in progress;
// -1 on failure (the reason on standard error).
int syslog_open(const char* host, const char* port, int transport, int wait_ms, int* pending);
// Formats and sends one syslog message for a line: "<PRI>" with the facility-dot-priority name,
// the time without weekday, host name, tag, "[pid]", ": " and the line without its time part. UDP
// sends the text with its terminating NUL; TCP sends it as one line ending with "\n" (line breaks
// inside become blanks). The send result (bytes, or -1).
int syslog_send(log_ctx* ctx, int fd, int transport, const char* name, const char* tag,
                const char* line);
// The host name lookup of the syslog sink: getaddrinfo, or fn in its place (NULL restores it), so
// that a test can stand in a slow name server. fn keeps getaddrinfo's contract; its results are
// released with freeaddrinfo.
using syslog_resolver_fn = int (*)(const char* host, const char* service, const addrinfo* hints,
                                   addrinfo** res);
void syslog_set_resolver(syslog_resolver_fn fn);
// The syslog priority value of a "facility.priority" name (or a priority alone, facility user);
// -1 for an unknown part (reported on standard error).
int syslog_pri_value(const char* name);

// ---- Collector sink -----------------------------------------------------------------------------
// Configures the sink, installs the record writer's network hook and starts the opener thread
// "bsvnet". Scheme "udps" switches on enciphered packets; it needs a key: the URL option "key"
// (32 hex digits or 16 characters) or one set before. 0, or -1.
int log_bsv_udp_open(log_sinks* s, const char* url);
// The network hook (user is the connection): buffers the first packet while the socket opens,
// sends later ones; the bytes sent, 0 when dropped, -1 on a send failure.
int log_bsv_udp_send(int flags, const void* pkt, int len, void* user);
// Removes the network hook, joins the opener, closes the socket; the URL becomes empty. 0.
int log_bsv_close(log_sinks* s);
