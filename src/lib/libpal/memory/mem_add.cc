// The record accumulator.
#include "libpal/memory/mem_add.h"

#include <cstring>
#include <new>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"
#include "libpal/hash/crc.h"
#include "libpal/memory/internal/opt_lock.h"
#include "libpal/string/str_conv_hex.h"
#include "libpal/string/str_safe.h"

mem_add* mem_add_malloc(int32_t rec_len, int32_t r_count, const char* saved) {
  if (rec_len <= 0 || r_count < 0) return nullptr;
  auto* ctx = static_cast<mem_add*>(os_malloc0(sizeof(mem_add)));
  if (ctx == nullptr) return nullptr;
  ctx->rec_len = rec_len;
  ctx->r_count = r_count;
  ctx->sums_size = static_cast<size_t>(rec_len) * sizeof(uint32_t);
  ctx->sums = static_cast<uint32_t*>(os_malloc0(ctx->sums_size));
  ctx->hex_size = 2 * static_cast<size_t>(rec_len) + 1;
  ctx->hex = static_cast<char*>(os_malloc0(ctx->hex_size));
  if (r_count > 0) {
    ctx->records = static_cast<uint8_t*>(os_malloc0(static_cast<size_t>(r_count) * static_cast<size_t>(rec_len)));
  }
  ctx->mutex = mutex_malloc();
  if (ctx->sums == nullptr || ctx->hex == nullptr || ctx->mutex == nullptr ||
      (r_count > 0 && ctx->records == nullptr)) {
    (void)mem_add_exit(ctx);
    return nullptr;
  }
  if (saved != nullptr && saved[0] != 0 && mem_add_set_sum(ctx, saved) != 0) {
    LOGE("pal", "set_sum [%s] failed\n", saved);
  }
  return ctx;
}

int mem_add_exit(mem_add* ctx) {
  if (ctx == nullptr) return 0;
  os_free(ctx->sums);
  os_free(ctx->records);
  os_free(ctx->hex);
  mutex_free(ctx->mutex);
  os_free(ctx);
  return 0;
}

void mem_add_reset(mem_add* ctx) {
  std::memset(ctx->sums, 0, ctx->sums_size);
  ctx->now_r_count = 0;
}

void mem_add_drop_records(mem_add* ctx) { ctx->now_r_count = 0; }

void mem_add_buf(mem_add* ctx, const void* buf, int32_t r_idx) {
  PL_ASSERT("pal", buf != NULL);
  PL_ASSERT("pal", r_idx >= 0 && r_idx < ctx->r_count);
  opt_lock g(ctx->mutex, true);
  const auto* p = static_cast<const uint8_t*>(buf);
  auto n = static_cast<size_t>(ctx->rec_len);
  if (ctx->records != nullptr) std::memcpy(ctx->records + static_cast<size_t>(r_idx) * n, p, n);
  for (size_t i = 0; i < n; ++i) ctx->sums[i] += p[i];
  ++ctx->now_r_count;
  ++ctx->total;
}

int mem_add_get_digest(mem_add* ctx, uint8_t* out, size_t size) {
  if (size < static_cast<size_t>(ctx->rec_len)) return -1;
  for (int32_t i = 0; i < ctx->rec_len; ++i) out[i] = hash_crc8(&ctx->sums[i], sizeof(uint32_t), 0);
  return 0;
}

int mem_add_get_sum(mem_add* ctx, char* text, size_t size) {
  if (text == nullptr || size == 0) return -1;
  text[0] = 0;
  for (int32_t i = 0; i < ctx->rec_len; ++i) {
    if (strcat_printf(text, size, "%x,", ctx->sums[i]) < 0) {
      text[0] = 0;
      return -1;
    }
  }
  size_t len = std::strlen(text);
  if (len > 0) text[len - 1] = 0;
  return 0;
}

int mem_add_set_sum(mem_add* ctx, const char* text) {
  ctx->now_r_count = 0;
  auto n = static_cast<size_t>(ctx->rec_len);
  auto* vals = static_cast<uint32_t*>(os_malloc0(n * sizeof(uint32_t)));
  if (vals == nullptr) return -1;
  size_t item = 0;
  int digits = 0;
  bool ok = true;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == 0) {
      if (item >= n) {
        ok = false;
        break;
      }
      ++item;
      digits = 0;
      if (*p == 0) break;
      continue;
    }
    int d = str_hex_digit_value(static_cast<unsigned char>(*p));
    if (d > 15 || ++digits > 8 || item >= n) {
      ok = false;
      break;
    }
    vals[item] = (vals[item] << 4) | static_cast<uint32_t>(d);
  }
  if (ok && item == n) std::memcpy(ctx->sums, vals, n * sizeof(uint32_t));
  os_free(vals);
  return (ok && item == n) ? 0 : -1;
}

int mem_add_get_record(mem_add* ctx, char* text, size_t size) {
  PL_ASSERT("pal", ctx->now_r_count <= ctx->r_count);
  if (text == nullptr || size == 0) return -1;
  text[0] = 0;
  auto n = static_cast<size_t>(ctx->rec_len);
  for (int32_t i = 0; i < ctx->now_r_count; ++i) {
    if (str_bin_encode_hex(ctx->records + static_cast<size_t>(i) * n, static_cast<int64_t>(n),
                           ctx->hex, ctx->hex_size) < 0 ||
        str_safecat(text, size, ctx->hex) != 0 ||
        (i + 1 < ctx->now_r_count && str_safecat(text, size, "|") != 0)) {
      text[0] = 0;
      return -1;
    }
  }
  return 0;
}
