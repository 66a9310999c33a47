// Hex dump log calls. A dump that the level filters out is not built.
#include "liblog/log_hexdump.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/env/pl_owner.h"
#include "libpal/memory/mem_dump.h"
#include "liblog/internal/log_ctx.h"

namespace {

size_t dump_len(const void* data, int len) {
  if (!data) return 0;
  return len < 0 ? std::strlen(static_cast<const char*>(data)) : static_cast<size_t>(len);
}

bool filtered(log_ctx* ctx, int flags) {
  return (flags & 0xFF) > (ctx ? ctx->gate : &g_log_gate)->load(std::memory_order_relaxed);
}

int dump_with_prefix(log_ctx* ctx, int flags, const char* tag, const char* file, int line,
                     const char* func, const void* data, int len, const char* prefix) {
  const qv::errno_saver keep;
  const size_t n = dump_len(data, len);
  char* dump = n > 0 ? mem_hex_dump(data, n) : nullptr;
  log2_printf(ctx, flags, tag, file, line, func, "%s%s", prefix, dump ? dump : "");
  os_free(dump);
  return 0;
}

}  // namespace

int log2_hexdump(log_ctx* ctx, int flags, const char* tag, const char* file, int line,
                 const char* func, const void* data, int len, const char* fmt, ...) {
  if (filtered(ctx, flags)) return 0;
  char prefix[LOG_LINE_SIZE];
  {
    const qv::errno_saver keep;
    va_list ap;
    va_start(ap, fmt);
    if (std::vsnprintf(prefix, sizeof(prefix), fmt, ap) < 0) prefix[0] = '\0';
    va_end(ap);
  }
  return dump_with_prefix(ctx, flags, tag, file, line, func, data, len, prefix);
}

int log2_hexdump_str(log_ctx* ctx, int flags, const char* tag, const char* file, int line,
                     const char* func, const void* data, int len, const char* prefix) {
  if (filtered(ctx, flags)) return 0;
  return dump_with_prefix(ctx, flags, tag, file, line, func, data, len, prefix ? prefix : "");
}

int log2_hexdump_lines(log_ctx* ctx, int flags, const char* tag, const char* file, int line,
                       const char* func, const void* data, int len) {
  const qv::errno_saver keep;
  const size_t n = dump_len(data, len);
  char text[256];
  for (size_t off = 0; off < n;) {
    off = mem_hex_dump_line(data, n, off, text, sizeof(text));
    log2_print_str(ctx, flags, tag, file, line, func, text);
    if (off == 0) break;
  }
  return 0;
}

void hexdump_stderr(void*, const void* data, int len) {
  const size_t n = dump_len(data, len);
  char text[256];
  for (size_t off = 0; off < n;) {
    off = mem_hex_dump_line(data, n, off, text, sizeof(text));
    std::fputs(text, stderr);
    if (off == 0) break;
  }
}
