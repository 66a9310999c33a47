// The context: its three jobs made and stopped together, and what it holds.
#include "librsync2/librsync2.h"

#include <cmath>
#include <new>
#include <utility>

#include "libpal/memory/mem_budget.h"
#include "librsync2/internal/rsync2_jobs.h"

uint64_t rsync2_bundle_cost(uint32_t bs) { return 3 * MEM_JOB_BASE + 8 * uint64_t{bs}; }

rsync2_ctx* rsync2_init(const rsync2_param* param, pl_errp* errp) {
  if (!param || param->bs == 0 || param->strong_len < 0 || param->strong_len > 64) return nullptr;
  mem_hold cost(param->mem);
  if (cost.grow(rsync2_bundle_cost(param->bs), errp) != 0) return nullptr;
  auto* ctx = new (std::nothrow) rsync2_ctx{};
  if (!ctx) return nullptr;
  ctx->mem = std::move(cost);
  ctx->sig = rsync_sig_new(param);
  ctx->delta = rsync_delta_new(param);
  ctx->patch = rsync_patch_new(param);
  if (!ctx->sig || !ctx->delta || !ctx->patch) {
    rsync2_exit(ctx);
    return nullptr;
  }
  return ctx;
}

void rsync2_exit(rsync2_ctx* ctx) {
  if (!ctx) return;
  // Every thread is stopped before any job releases its files.
  if (ctx->sig) rsync2_base_stop(&ctx->sig->b);
  if (ctx->delta) rsync2_base_stop(&ctx->delta->b);
  if (ctx->patch) rsync2_base_stop(&ctx->patch->b);
  // A job whose thread never stopped keeps its memory, and with it the charge.
  const bool stuck = (ctx->sig && ctx->sig->b.stuck) || (ctx->delta && ctx->delta->b.stuck) ||
                     (ctx->patch && ctx->patch->b.stuck);
  rsync_sig_free(ctx->sig);
  rsync_delta_free(ctx->delta);
  rsync_patch_free(ctx->patch);
  if (stuck) ctx->mem.abandon();
  delete ctx;
}

uint64_t rsync2_held(const rsync2_ctx* ctx) {
  if (ctx == nullptr) return 0;
  uint64_t n = 0;
  for (qbuf* q : {ctx->sig != nullptr ? ctx->sig->out : nullptr,
                  ctx->delta != nullptr ? ctx->delta->in : nullptr,
                  ctx->delta != nullptr ? ctx->delta->out : nullptr,
                  ctx->patch != nullptr ? ctx->patch->in : nullptr}) {
    if (q != nullptr) n += qbuf_held(q);
  }
  return n;
}

int32_t rsync_sig_block_len(uint64_t size) {
  auto n = static_cast<int64_t>(std::sqrt(static_cast<double>(size)) + 0.999999);
  if (n < 700) n = 700;
  return static_cast<int32_t>(n);
}
