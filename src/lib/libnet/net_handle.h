// Network handles: one connection of any transport the system speaks over (a TCP socket with or
// without a TLS session, standard input and output, a named-pipe end, a serial port, or an
// in-memory buffer) behind one pair of calls, net_read and net_write, that dispatch on the kind.
// Socket transfers are non-blocking sends and receives with bounded waits that loop until every
// byte has moved, the handle's time-out passes, a stop is requested or the peer goes away; every
// failure is described in the handle's own error record. net_open3 opens a handle from a URL.
//
// A handle is used by one thread at a time; only req_stop may be set by another thread
// (net_stop), and the socket transfers look at it at least every 300 ms (reads) or 500 ms
// (writes); only sent_bytes may be read by another thread. Log lines go under the tag "net".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libpal/comm/verror.h"
#include "libpal/network/os_ipaddr.h"

struct ssl_context;
struct net_handle;
struct net_mem;
struct net_connect_opt;
struct iovec;

// Kinds of handle.
enum net_handle_type : uint32_t {
  NET_SOCKET_TYPE = 0,  // TCP socket; TLS when a session is attached
  NET_SOCKET2_TYPE = 1,  // served exactly as NET_SOCKET_TYPE
  NET_STDIO_TYPE = 2,
  NET_PIPE_SRV_TYPE = 3,
  NET_PIPE_CLI_TYPE = 4,
  NET_SERIAL_TYPE = 5,
  NET_MEM_TYPE = 6,
};

// TLS transfer procedures of a handle: the bytes moved, or -1.
using net_ssl_read_fn = int (*)(net_handle* nc, void* buf, int len);
using net_ssl_write_fn = int (*)(net_handle* nc, const void* data, int len);

// The caller's way to abort a wait: a non-zero stop flag, or a callback(user, time-out in ms)
// returning non-zero. Shared by reads of a handle and outgoing connects; the flag may be set
// from any thread, the callback runs on the waiting thread.
struct net_abort_hook {
  uint32_t stop;
  int (*callback)(void* user, int timeout_ms);
  void* user;
};

// The handle; its owner embeds it or keeps it on the stack, zero-filled before first use.
struct net_handle {
  uint32_t type;  // net_handle_type
  union {
    uint64_t sock;  // socket handle (descriptor plus 1), kinds 0 and 1
    int64_t fd;     // serial port descriptor, kind 5
    void* ptr;      // named-pipe record, kinds 3 and 4
    net_mem* mem;   // memory buffer, kind 6
  } obj;
  ssl_context* ssl;      // TLS session, NULL for plain sockets
  int32_t read_timeout;  // ms: the time budget of one read call and of one write call
  int32_t chunk_size;    // largest piece net_readn/net_writen move per call (0: all at once)
  pl_errp errp;          // last failure of the socket transfers
  uint8_t eof;           // the peer has closed; later socket transfers fail at once
  // Non-zero: a waiting socket transfer gives up (1 stop, 2 server stop); any thread sets it.
  std::atomic<int32_t> req_stop;
  // Bytes the socket transfers have handed to the socket so far (TLS records included): the
  // owner adds, any thread may read it to see whether a transfer still moves.
  std::atomic<uint64_t> sent_bytes;
  net_abort_hook* abort_hook;
  net_ssl_read_fn ssl_read_proc;
  net_ssl_write_fn ssl_write_proc;
  // The receive buffer of a socket handle that has one (net_set_recv_buffer): what one receive
  // brought beyond the bytes the read asked for, unread in [recv_pos, recv_end). Allocated by the
  // first receive, freed by net_close; recv_cap 0: none, every receive takes only what is asked.
  uint8_t* recv_buf;
  uint32_t recv_cap;
  uint32_t recv_pos;
  uint32_t recv_end;
};

// ---- Opening ----

// Opens the handle from a URL: "net://mem" gives a memory handle; "tcp", "http" and "qvp" a TCP
// connection; "tcps", "https" and "qvps" a TCP connection with a TLS session. opt NULL takes the
// URL's "connect_timeout" (seconds, default 6) and the handle's abort hook; proxies come from the
// URL's "proxy" and "proxy_url" keys. The read time-out is taken from "read_timeout" (seconds,
// default 15, accepted 1 to 600) when the handle has none yet. 0, or -1 with the detail in errp,
// which must be given.
[[nodiscard]] int net_open3(net_handle* nc, const char* url, net_connect_opt* opt, pl_errp* errp);
// net_open3 of a copy of url whose "connect_timeout" is connect_ms / 1000, no options.
[[nodiscard]] int net_open_timeout(net_handle* nc, const char* url, int connect_ms);

// ---- Transfers ----

// Reads up to len bytes by kind: the bytes read (0 when nothing could be read), or -1.
[[nodiscard]] int net_read(net_handle* nc, void* buf, int len);
// Writes len bytes by kind: the bytes written (socket kinds: fewer on time-out), or -1.
[[nodiscard]] int net_write(net_handle* nc, const void* data, int len);
// Writes the n pieces (at most 8) of one message, a frame's header and its body, in turn: a
// plain socket sends them together, in one call while the socket takes them, so that they
// leave in one segment and the peer wakes once; other kinds write piece by piece with
// net_write. The bytes written (fewer on time-out or when a later piece fails), or -1 when
// nothing was written and the first piece failed.
[[nodiscard]] int net_writev(net_handle* nc, const iovec* iov, int n);
// Exactly len bytes in pieces of at most the handle's chunk size (or chunk); len, or -1 when any
// piece moves nothing or fails.
[[nodiscard]] int net_readn(net_handle* nc, void* buf, int len);
[[nodiscard]] int net_writen(net_handle* nc, const void* data, int len);
[[nodiscard]] int net_readn_chunk(net_handle* nc, void* buf, int len, int chunk);
[[nodiscard]] int net_writen_chunk(net_handle* nc, const void* data, int len, int chunk);
// The socket transfers (also the TLS layer's transport). The count moved (reads: the bytes so
// far when the time-out passes or the peer closes), or -1; the detail goes to nc->errp: -452 end
// of stream, -70 stopped or aborted, -40 time-out, else the status of the failing errno.
[[nodiscard]] int net_sock_read(net_handle* nc, void* buf, int len);
// net_read of a reply that cannot be there yet because its request was just sent: on a plain
// socket the first call is the wait for bytes, not a receive that would only find none.
[[nodiscard]] int net_read_reply(net_handle* nc, void* buf, int len);
// Looks for bytes on a plain socket handle with a receive buffer (net_set_recv_buffer) for up to
// spin_ns without sleeping: receives that do not wait, repeated until one brings bytes or the
// time is up (one receive only on a machine with one processor, where a spin would keep the
// peer from running). What comes stays in the receive buffer for the reads that follow. 1 when
// the reads that follow find something at once: bytes buffered, or the socket's end or failure
// (the end is found again by the next receive; a failure marks the handle ended, so that the
// read fails); 0 when nothing came in time, and for other handles.
int net_spin_for_bytes(net_handle* nc, uint64_t spin_ns);
[[nodiscard]] int net_sock_write(net_handle* nc, const void* data, int len);
// net_sock_write of n pieces (1 to 8) gathered into as few sends as the socket takes.
[[nodiscard]] int net_sock_writev(net_handle* nc, const iovec* iov, int n);

// ---- Life ----

// Releases what the handle holds by kind (the TLS session, the socket and its receive buffer,
// the memory buffer) and clears the end-of-stream flag and req_stop; the kind stays. 0; -1 for a serial port (its owner
// closes it) and unknown kinds.
int net_close(net_handle* nc);
// Clears the end-of-stream flag and req_stop for a new exchange.
void net_clear(net_handle* nc);
// Asks a waiting socket transfer to give up (req_stop := 1); any thread.
void net_stop(net_handle* nc);
// Moves the connection of from into to, which holds none: its kind, object (socket), TLS
// session, receive buffer with the bytes it holds, time-outs, error record, end-of-stream and
// stop flags, count of bytes sent, abort hook and TLS transfer procedures; from keeps its kind
// and time-outs but no connection (no socket, no session). A TLS session's I/O still points at
// from: the caller rebinds it (ssl_context_rebind). The owning thread of both, or under the lock
// that keeps them from running.
void net_move(net_handle* to, net_handle* from);
// The text of the handle's error record (the status message when the text is empty).
const char* net_errmsg(const net_handle* nc);
// Gives a socket handle (kinds 0 and 1) a receive buffer of size bytes (at most 1 MiB; 0 turns
// it off when it holds nothing), so that one receive takes what the socket holds, up to size
// bytes beyond the read's own, and the following reads (a message's header, then its body, or
// the next message sent in the same segment) are served from it without a system call. The
// socket transfers (and the TLS layer above them) read the buffer first; whoever waits for the
// socket's readiness itself must ask net_recv_pending first. The buffer goes with the connection:
// net_move moves it, net_close frees it and turns it off. 0, or -1 (other kinds, size too large,
// or more bytes buffered than the new size takes).
int net_set_recv_buffer(net_handle* nc, uint32_t size);
// The bytes held by the receive buffer and not read yet.
inline uint32_t net_recv_pending(const net_handle* nc) { return nc->recv_end - nc->recv_pos; }
// Kind 0: shuts the socket down (0 receiving, 1 sending, else both): 1, or 0. Others: -1.
int net_shutdown(net_handle* nc, int direction);
// Kinds 0 and 1: while held (on non-zero), writes are gathered into full segments; releasing
// sends what is held at once. For a message written in pieces (a header, then its body), so that
// it leaves in one segment and the peer wakes once. 0, or -1 (other kinds, no socket, refused).
int net_hold_writes(net_handle* nc, int on);
// Installs the handle's TLS procedures.
void net_set_ssl_proc(net_handle* nc, net_ssl_read_fn rd, net_ssl_write_fn wr);
// Process-wide TLS procedures for handles with none of their own; set before any use.
void net_ssl_set_default_procs(net_ssl_read_fn rd, net_ssl_write_fn wr);
// The TLS transfer of a handle with a session: its own procedure, else the default.
[[nodiscard]] int net_ssl_read_proc(net_handle* nc, void* buf, int len);
[[nodiscard]] int net_ssl_write_proc(net_handle* nc, const void* data, int len);

// ---- Lines and small calls ----

// One byte: 0-255 with *got 1; 0 with *got 0 when nothing came; -1 on error.
int net_getc(net_handle* nc, int* got);
// Writes one zero byte: net_write's result.
int net_put_nul(net_handle* nc);
// The first byte with the read time-out, then one read of the rest with short_ms as the read
// time-out: 1 + what that read gave, its negative result, 0 when nothing came, -1 on error.
int net_read_avail(net_handle* nc, void* buf, int len, int short_ms);
// One line into buf (size bytes with its NUL), ended by a line feed, a zero byte, or nothing;
// carriage returns are deleted. The length (1 for a bare line feed or zero byte), 0 when nothing
// came, -1 on error or when the line does not fit.
int net_gets(net_handle* nc, char* buf, int size);
// One reply ended by a zero byte or nothing (line feeds kept); results as net_gets.
int net_gets_nul(net_handle* nc, char* buf, int size);
// Formats into 8192 bytes and writes the text: net_write's result.
int net_printf(net_handle* nc, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Calls probe(arg) three times (100 ms apart) and picks a block size from the average time: below
// 2 ms 0x200000, above 100 ms 0x4000, else 0x10000; -1 when a probe fails. The average (ms) goes
// to *avg_ms when given.
int net_measure_rtt_bs(int (*probe)(void* arg), void* arg, double* avg_ms);
// The address text with its port / without it; returns buf.
char* net_addr_cstr(const os_ipaddr* addr, char* buf, size_t size);
char* net_addr_ip_cstr(const os_ipaddr* addr, char* buf, size_t size);
void net_addr_copy(const os_ipaddr* addr, os_ipaddr* copy);
