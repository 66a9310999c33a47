// The requests that move file data and work on open handles: "open", "read", "pread", "write",
// "pwrite", "close", "seek", "fsync", "ftruncate" and "fstat", and the per-connection transfer
// rate limiter. Each handler runs on its connection's thread, parses its message with every field
// required (a message that does not parse gets no reply), writes one log line and sends one reply.
//
// Every size, offset and count a client sends is checked before use: a read asks for at most
// SD_MAX_REPLY_PAYLOAD bytes (more is answered as a short read), a write carries at most that
// many (a negative or larger length is refused with -2), offsets are never negative and
// offset + length never passes the largest 64-bit offset. Writes, truncations and syncs need the
// write right on every request, whatever the handle was opened for.
//
// Log lines go under the tag "sdsrv".
#pragma once

#include <cstdint>

struct os_file_attr;
struct srv_ctx;

int srv_open(srv_ctx* ctx);
int srv_read(srv_ctx* ctx);
int srv_pread(srv_ctx* ctx);
int srv_write(srv_ctx* ctx);
int srv_pwrite(srv_ctx* ctx);
int srv_close(srv_ctx* ctx);
int srv_seek(srv_ctx* ctx);
int srv_fsync(srv_ctx* ctx);
int srv_ftruncate(srv_ctx* ctx);
int srv_fstat(srv_ctx* ctx);
int srv_fstat2(srv_ctx* ctx);

// Reads the attribute text of the listing and transfer jobs: eight tab-separated values
// "int|x32|x32|x64|x64|x64|u32|u32" (type, mode, second mode, creation, write and access time in
// seconds, uid, gid) into attr; the text is cut in place. 8; another count logs
// "ret=%d error: ret!=8", puts -2 "Invalid parameter." into the connection's record and gives -1
// (attr may hold the values read before).
int sd_scanf_file_set_stat(srv_ctx* ctx, os_file_attr* attr, char* text);

// The rate limiter is a token bucket on the monotonic clock in nanoseconds: every transfer is
// paid for with bytes / limit seconds, counted on from *due_ns, the time up to which earlier
// transfers are paid; an idle connection earns at most kSdRateBurstNs of credit. Moves *due_ns
// on and returns the nanoseconds to wait before now_ns reaches it (0 with no limit).
constexpr uint64_t kSdRateBurstNs = 50'000'000;
uint64_t sd_rate_wait_ns(uint64_t* due_ns, uint64_t now_ns, uint64_t bytes, uint32_t limit);
// Applies the logged-in user's limit (upload_max_rate when the service sent the bytes, else
// download_max_rate, bytes per second) on the connection's thread.
void srv_rate_limit(srv_ctx* ctx, uint64_t bytes, int is_send);
