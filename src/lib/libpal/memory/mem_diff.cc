// The difference recorder.
#include "libpal/memory/mem_diff.h"

#include <cstring>

#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"

namespace {

// Counts one difference and records it while recording; 0, -1 or -4.
int note_diff(mem_diff* ctx, uint64_t off, uint8_t a, uint8_t b) {
  ++ctx->count;
  if (ctx->stopped) {
    if (ctx->flag & MDIFF_STOP_AT_MAX) {
      ctx->status = MDIFF_STOPPED;
      return MDIFF_STOPPED;
    }
    return 0;
  }
  if (ctx->flag & MDIFF_BS_MODE) {
    auto* r = static_cast<mem_diff_bs_rec*>(lbuf_slab_malloc(ctx->list));
    if (r == nullptr) {
      ctx->status = MDIFF_NO_MEMORY;
      return -1;
    }
    r->offset = off;
  } else {
    auto* r = static_cast<mem_diff_rec*>(lbuf_slab_malloc0(ctx->list));
    if (r == nullptr) {
      ctx->status = MDIFF_NO_MEMORY;
      return -1;
    }
    r->offset = off;
    r->a = a;
    r->b = b;
  }
  ctx->status = MDIFF_FOUND;
  if (ctx->max != 0 && ctx->count >= ctx->max) {
    ctx->stopped = 1;
    if (ctx->flag & MDIFF_STOP_AT_MAX) {
      ctx->status = MDIFF_STOPPED;
      return MDIFF_STOPPED;
    }
  }
  return 0;
}

}  // namespace

mem_diff* mem_diff_new(uint32_t flags, uint64_t max) {
  auto* ctx = static_cast<mem_diff*>(os_malloc0(sizeof(mem_diff)));
  if (ctx == nullptr) return nullptr;
  lbuf_param p{nullptr, nullptr, nullptr, nullptr,
               (flags & MDIFF_BS_MODE) ? sizeof(mem_diff_bs_rec) : sizeof(mem_diff_rec)};
  ctx->list = lbuf_init(&p);
  if (ctx->list == nullptr) {
    os_free(ctx);
    return nullptr;
  }
  ctx->flag = flags;
  ctx->max = max;
  return ctx;
}

int mem_diff_free(mem_diff* ctx) {
  if (ctx == nullptr) return 0;
  lbuf_exit(ctx->list);
  os_free(ctx);
  return 0;
}

int mem_diff_add_bs(mem_diff* ctx, uint64_t off, uint64_t len) {
  PL_ASSERT("pal", ctx->flag & MDIFF_BS_MODE);
  int rc = note_diff(ctx, off, 0, 0);
  if (rc != 0) return rc;
  ctx->end_offset = off + len;
  return 0;
}

int mem_diff_add_buf(mem_diff* ctx, uint64_t off, const void* a, uint64_t alen, const void* b,
                     uint64_t blen) {
  if (alen != blen) {
    ctx->status = MDIFF_LEN_DIFFER;
    return MDIFF_LEN_DIFFER;
  }
  const auto* pa = static_cast<const uint8_t*>(a);
  const auto* pb = static_cast<const uint8_t*>(b);
  if (ctx->flag & MDIFF_BS_MODE) {
    if (alen != 0 && std::memcmp(pa, pb, alen) != 0) {
      int rc = mem_diff_add_bs(ctx, off, alen);
      if (rc != 0) return rc;
    }
  } else {
    for (uint64_t i = 0; i < alen; ++i) {
      if (pa[i] == pb[i]) continue;
      int rc = note_diff(ctx, off + i, pa[i], pb[i]);
      if (rc != 0) return rc;
    }
  }
  ctx->end_offset = off + alen;
  return 0;
}

int mem_diff_add_buf_cmp(mem_diff* ctx, uint64_t off, const void* a, uint64_t alen, const void* b,
                         uint64_t blen) {
  if (alen == blen && (alen == 0 || std::memcmp(a, b, alen) == 0)) {
    ctx->end_offset = off + alen;
    return 0;
  }
  return mem_diff_add_buf(ctx, off, a, alen, b, blen);
}

void mem_diff_set_status(mem_diff* ctx, int32_t status) { ctx->status = status; }
int32_t mem_diff_get_status(mem_diff* ctx) { return ctx->status; }
lbuf* mem_diff_get_list(mem_diff* ctx) { return ctx->list; }
uint64_t mem_diff_count(mem_diff* ctx) { return lbuf_count(ctx->list); }
