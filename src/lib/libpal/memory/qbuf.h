// Unbounded stream of data chunks between one writer thread and one reader thread, with an
// end-of-stream flag: a job's input and output between a connection's thread and the job's
// command thread. A write never waits; the reader waits with a time-out. A chunk that does not
// fit into a reader's buffer stays pending for the next read.
#pragma once

#include <cstdint>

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

// New qbuf; cap limits the bytes queued (0: none). NULL when it cannot be created.
qbuf* qbuf_init(uint64_t cap);
// Frees the qbuf with every chunk; 0.
int qbuf_exit(qbuf* h);
// Back to empty and not ended: every chunk (the pending one too) dropped. Only while neither
// side uses it. 0.
int qbuf_reset(qbuf* h);
// Marks the end of the stream (the writer, after its last write).
void qbuf_set_eof(qbuf* h);
// The end-of-stream flag: a reader that got 0 bytes tells the end from a time-out with it.
int qbuf_is_eof(qbuf* h);
// 1 when no chunk is queued (a pending chunk is not counted), else 0.
int qbuf_empty(qbuf* h);
// Queues a copy of len bytes as one chunk; 0, or -1 when a cap is set and the queued bytes plus
// len would exceed it, or when no chunk can be allocated. The time-out is kept for the callers'
// sake: the stream is unbounded and never waits.
int qbuf_write_timeout(qbuf* h, const void* data, uint64_t len, int64_t timeout_ms);
int qbuf_write(qbuf* h, const void* data, uint64_t len);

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
