// The web tool's log view and console runner: one reader of the logger's "log" records shared by
// every client under a lock, and shell lines run in text sessions of their own.
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_reg.h"
#include "libpal/env/pl_mutex.h"
#include "libwebtool/web_tool.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_conv_esc.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tbuf.h"
#include "libsh/libsh.h"
#include "liblog/liblog.h"

namespace {

constexpr const char* kTag = "dbg";
constexpr size_t kRecordMax = 1472;  // one rendered record, and the room kept free for it

// Never destroyed: a request thread may still read when the process ends.
qv::mutex& log_mu() {
  static auto* mu = new qv::mutex;
  return *mu;
}
bsv_log_handle* g_reader GUARDED_BY(log_mu()) = nullptr;

}  // namespace

int http_log_init() {
  const qv::lock lock(log_mu());
  if (g_reader != nullptr) return 0;
  g_reader = bsv_open_log();
  if (g_reader == nullptr) {
    LOGD(kTag, "bsv_open_log failed\n");
    return -1;
  }
  return 0;
}

int http_log_exit() {
  const qv::lock lock(log_mu());
  bsv_close_log(g_reader);
  g_reader = nullptr;
  return 0;
}

int http_log_read_json(const char* token, char* reply, size_t size) {
  (void)token;
  if (reply == nullptr || size < 3) return -1;
  const qv::lock lock(log_mu());
  size_t used = 0;
  reply[used++] = '[';
  int rc = 0;
  std::unique_ptr<char[]> text(new (std::nothrow) char[kRecordMax]);
  std::unique_ptr<char[]> esc(new (std::nothrow) char[kRecordMax]);
  while (g_reader != nullptr && text && esc && size - used > kRecordMax) {
    int level = 0;
    rc = bsv_read_log(g_reader, &level, text.get(), kRecordMax);
    if (rc <= 0) break;
    str_escape_json(text.get(), esc.get(), kRecordMax);
    int n = snprintf(reply + used, size - used, "{\"log\":\"%s\",\"level\":\"%s\"},", esc.get(),
                     log_level_2_severity(level));
    // An entry that does not fit is dropped; the record is read either way.
    if (n > 0 && static_cast<size_t>(n) < size - used - 1) used += static_cast<size_t>(n);
  }
  if (reply[used - 1] == ',') {
    reply[used - 1] = ']';
  } else {
    reply[used++] = ']';
  }
  reply[used] = '\0';
  return rc;
}

char* http_log_stats() {
  const qv::lock lock(log_mu());
  return g_reader != nullptr ? bsv_log_stats_text(g_reader) : nullptr;
}

int http_exec_cmd(const char* cmd, char* reply, size_t size) {
  if (reply != nullptr && size > 0) reply[0] = '\0';
  LOGV(kTag, "cmd=%s\n", cmd);
  std::unique_ptr<libsh_ctx> ctx(new (std::nothrow) libsh_ctx);
  str_tbuf* tb = str_tbuf_new();
  if (!ctx || tb == nullptr) {
    str_tbuf_free(tb);
    return -1;
  }
  libsh_text_ctx_init(ctx.get(), tb);
  int rc = libsh_exec_line(ctx.get(), cmd);
  if (rc < 0) LOGD(kTag, "exec [%s] failed\n", cmd);
  // The output up to the first end-of-command marker, a NUL byte.
  const char* out = str_tbuf_get(tb);
  if (out != nullptr && out[0] != '\0' && reply != nullptr && size > 0) {
    char* esc = str_escape_json_dup(out);
    if (esc == nullptr || str_safecopy(reply, size, "[{\"resp\":\"") != 0 ||
        str_safecat(reply, size, esc) != 0 || str_safecat(reply, size, "\"}]") != 0) {
      reply[0] = '\0';
    }
    os_free(esc);
  }
  str_tbuf_free(tb);
  return rc;
}

int debug_bsv_pipe_srv_init(const char* name) {
  (void)name;
  (void)bsv_reg_log_type();  // logs "==>" once
  return -1;
}

int debug_bsv_pipe_srv_exit() { return 0; }
