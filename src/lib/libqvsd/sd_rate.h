// The transfer rate limiter of a logged-in user's connection: a token bucket on the monotonic
// clock, paid by every request's bytes on the connection's own thread.
#pragma once

#include <cstdint>

struct srv_ctx;

// The rate limiter is a token bucket on the monotonic clock in nanoseconds: every transfer is
// paid for with bytes / limit seconds, counted on from *due_ns, the time up to which earlier
// transfers are paid; an idle connection earns at most kSdRateBurstNs of credit. Moves *due_ns
// on and returns the nanoseconds to wait before now_ns reaches it (0 with no limit).
constexpr uint64_t kSdRateBurstNs = 50'000'000;
uint64_t sd_rate_wait_ns(uint64_t* due_ns, uint64_t now_ns, uint64_t bytes, uint32_t limit);
// Applies the logged-in user's limit (upload_max_rate when the service sent the bytes, else
// download_max_rate, bytes per second) on the connection's thread.
void srv_rate_limit(srv_ctx* ctx, uint64_t bytes, int is_send);
