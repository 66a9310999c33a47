// Stream of data chunks between one writer thread and one reader thread, with an end-of-stream
// flag: a job's input and output between a connection's thread and the job's command thread. The
// reader waits with a time-out. A chunk that does not fit into a reader's buffer stays pending for
// the next read.
//
// A stream may be bounded (a cap): what its queued chunks take of memory, each chunk's bytes and
// its fixed overhead (qbuf_chunk_cost), stays within the cap. qbuf_write refuses a chunk that does
// not fit at once; qbuf_write_wait waits for the reader to make room. An empty chunk (an
// end-of-stream marker) always goes in.
//
// A stream may also draw on a memory account (qbuf_set_account): each chunk's cost is charged to
// the account as it is queued and given back as the reader takes it (or as the stream is reset or
// freed), so the streams of all of a user's jobs together stay within the user's budget. A chunk
// the account refuses does not fit, like a chunk past the cap. A writer that must queue several
// chunks or none reserves their cost first (qbuf_reserve).
#pragma once

#include <cstdint>

struct mem_account;
struct pl_errp;
struct qbuf;

// Mode-2 callback: (data address, length) per chunk.
using qbuf_each_fn = void (*)(const void* data, uint32_t len);
// Check callback of qbuf_mread_wait3: (data address, length) of each delivered chunk, after it
// was copied into the caller's buffer; non-zero stops the read.
using qbuf_check_fn = int (*)(const void* data, uint32_t len);

// Read modes of qbuf_read_imp.
inline constexpr int QBUF_READ_FRAMES = 0;  // each chunk as its 32-bit length then its data
inline constexpr int QBUF_READ_ONE = 1;     // one chunk's data
inline constexpr int QBUF_READ_EACH = 2;    // callback per chunk, no waiting
inline constexpr int QBUF_READ_MULTI = 3;   // chunks' data back to back

// New qbuf; cap limits the memory its queued chunks take (0: none). NULL when it cannot be
// created.
qbuf* qbuf_init(uint64_t cap);
// What one queued chunk of len bytes takes of a cap: its bytes, its header and the list and
// allocator headers around it. A stream whose chunks may be len bytes long needs at least this.
uint64_t qbuf_chunk_cost(uint64_t len);
// Charges the stream's chunks to a (NULL: none). Set before the first write; the account must
// outlive the stream.
void qbuf_set_account(qbuf* h, mem_account* a);
// The writer's: charges n bytes to the stream's account up front, which the writes that follow
// draw on before they charge anything (n is the sum of qbuf_chunk_cost of the chunks to come).
// 0, or the account's refusal status with errp (when given) filled and nothing charged.
int qbuf_reserve(qbuf* h, uint64_t n, pl_errp* errp);
// The writer's: gives back what the writes left of a reservation.
void qbuf_unreserve(qbuf* h);
// Frees the qbuf with every chunk; 0.
int qbuf_exit(qbuf* h);
// Back to empty and not ended: every chunk (the pending one too) dropped. Only while neither
// side uses it. 0.
int qbuf_reset(qbuf* h);
// What the queued chunks take now (their cost, the reader's pending chunk included): the figure
// a cap bounds.
uint64_t qbuf_held(qbuf* h);
// Marks the end of the stream (the writer, after its last write).
void qbuf_set_eof(qbuf* h);
// The end-of-stream flag: a reader that got 0 bytes tells the end from a time-out with it.
int qbuf_is_eof(qbuf* h);
// 1 when no chunk is queued (a pending chunk is not counted), else 0.
int qbuf_empty(qbuf* h);
// Queues a copy of len bytes as one chunk; 0, or -1 when a cap is set and the chunk does not fit
// now, or when no chunk can be allocated; -8 when the stream's account refuses it. Never waits:
// the time-out is kept for the callers' sake.
int qbuf_write_timeout(qbuf* h, const void* data, uint64_t len, int64_t timeout_ms);
int qbuf_write(qbuf* h, const void* data, uint64_t len);
// Queues a copy of len bytes as one chunk, waiting while the stream is full for its reader to make
// room: up to timeout_ms (-1: no limit), asking abort(user) (when given) at least every 50 ms.
// 0 queued; -40 the time ran out; -2 abort answered true; -1 no chunk could be allocated, or the
// chunk is larger than the cap and could never fit. A chunk the stream's account refuses is
// waited for as a full stream is; the writer looks again at least every 50 ms, since the room
// comes back from any stream that draws on the account.
int qbuf_write_wait(qbuf* h, const void* data, uint64_t len, int64_t timeout_ms,
                    bool (*abort)(void* user), void* user);

// Readers: the bytes delivered into buf, 0 when nothing arrived within the time-out (or the
// first chunk did not fit: it stays pending and "len=%u blen=%u len must >= blen" is logged),
// -1 for a NULL qbuf. Waits are in ms, -1 no limit; only the first chunk of a call is waited for.
int64_t qbuf_read_chunk(qbuf* h, void* buf, uint64_t len);                          // mode 1
int64_t qbuf_read_chunk_wait(qbuf* h, void* buf, uint64_t len, int64_t timeout_ms);  // mode 1
int64_t qbuf_read_frames(qbuf* h, void* buf, uint64_t len);                         // mode 0
int64_t qbuf_mread(qbuf* h, void* buf, uint64_t len);                               // mode 3
int64_t qbuf_mread_wait2(qbuf* h, void* buf, uint64_t len, int64_t timeout_ms);      // mode 3
// Mode 3 calling check on each delivered chunk; a non-zero answer sets *stop to 1 and ends the
// read after that chunk.
int64_t qbuf_mread_wait3(qbuf* h, void* buf, uint64_t len, qbuf_check_fn check, uint8_t* stop,
                         int64_t timeout_ms);
// Mode 2 without waiting; 0.
int64_t qbuf_read_each(qbuf* h, qbuf_each_fn cb);
// The reader behind all of the above; for mode 2 buf is the qbuf_each_fn.
int64_t qbuf_read_imp(qbuf* h, void* buf, uint64_t len, int mode, int64_t timeout_ms,
                      qbuf_check_fn check, uint8_t* stop);
