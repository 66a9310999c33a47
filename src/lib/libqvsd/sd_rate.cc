// The transfer rate limiter: the token bucket's arithmetic and the wait on the connection's
// thread.
#include "libqvsd/sd_rate.h"

#include <time.h>

#include <cerrno>
#include <limits>

#include "libpal/env/clock.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_srv.h"

uint64_t sd_rate_wait_ns(uint64_t* due_ns, uint64_t now_ns, uint64_t bytes, uint32_t limit) {
  if (limit == 0) return 0;
  const uint64_t floor_ns = now_ns > kSdRateBurstNs ? now_ns - kSdRateBurstNs : 0;
  const uint64_t from = *due_ns > floor_ns ? *due_ns : floor_ns;
  const unsigned __int128 cost = static_cast<unsigned __int128>(bytes) * 1'000'000'000u / limit;
  const uint64_t room = std::numeric_limits<uint64_t>::max() - from;
  *due_ns =
      cost >= room ? std::numeric_limits<uint64_t>::max() : from + static_cast<uint64_t>(cost);
  return *due_ns > now_ns ? *due_ns - now_ns : 0;
}

void srv_rate_limit(srv_ctx* ctx, uint64_t bytes, int is_send) {
  const uint64_t now = os_clock_ns();
  ctx->last_active_ms.store(now / 1'000'000, std::memory_order_relaxed);
  const sd_user_rights* r = ctx->rights;
  const uint32_t limit = r == nullptr ? 0 : (is_send ? r->upload_max_rate : r->download_max_rate);
  const uint64_t wait = sd_rate_wait_ns(&ctx->xfer_due_ns, now, bytes, limit);
  if (wait == 0) return;
  // Sleeps to the absolute time, so a late wake-up is not added to the next wait.
  const uint64_t until = now + wait;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(until / 1'000'000'000u);
  ts.tv_nsec = static_cast<long>(until % 1'000'000'000u);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}
