// The record writer of the logger: building log records, handing them to the hooks and readers,
// and splitting records and packets back into fields.
#include "libbsv/bsv_log.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "libbsv/bsv_net.h"
#include "libbsv/bsv_type.h"
#include "libpal/env/clock.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/env/tid_name.h"
#include "libpal/memory/mem_str.h"
#include "libpal/memory/memory.h"

namespace {

// Log records are little-endian (type 1) whatever the machine.
constexpr int kSwapLe = std::endian::native == std::endian::big ? 1 : 0;
constexpr char kBuildDir[] = "d:\\work\\qvs\\";
constexpr size_t kBuildDirLen = sizeof(kBuildDir) - 1;

struct hook {
  bsv_hook_fn fn = nullptr;
  void* user = nullptr;
};

qv::mutex g_hook_mu;
hook g_net_hook GUARDED_BY(g_hook_mu);
hook g_file_hook GUARDED_BY(g_hook_mu);

int build(uint8_t* rec, int level, const char* tag, const char* file, int line, const char* func,
          const char* msg, bool cpu) {
  if (rec == nullptr) return -1;
  os_timespec ts{};
  os_clock_realtime(&ts);
  mem_set_u64(kSwapLe, rec, 0, static_cast<uint64_t>(ts.tv_sec));
  mem_set_u32(kSwapLe, rec, 8, static_cast<uint32_t>(ts.tv_nsec / 1000));
  mem_set_u32(kSwapLe, rec, 12, os_getpid());
  mem_set_u32(kSwapLe, rec, 16, os_gettid());
  size_t off = BSV_LOG_FIXED;
  if (cpu) {
    mem_set_u16(kSwapLe, rec, 20, 1);
    rec[22] = 2;
    rec[23] = static_cast<uint8_t>(level);
    off = BSV_LOG_CPU_FIXED;
  } else {
    rec[20] = static_cast<uint8_t>(level);
  }
  char line_text[16];
  std::snprintf(line_text, sizeof(line_text), "%d", line);
  char tid_name[256];
  os_thread_name_get(tid_name, sizeof(tid_name));
  const int64_t packed = mem_add_strs_cut(rec + off, BSV_LOG_MAX - off, tag ? tag : "", tid_name,
                                          file ? file : "", line_text, func ? func : "",
                                          msg ? msg : "", static_cast<const char*>(nullptr));
  if (packed <= 0) return -1;
  return static_cast<int>(off + static_cast<size_t>(packed));
}

int parse(const void* rec, size_t len, const bsv_value_info* layout, bsv_log_rec* out, bool cpu) {
  if (rec == nullptr || layout == nullptr || out == nullptr) return -1;
  const int nfixed = cpu ? 7 : 5;
  if (layout->str_idx != nfixed || layout->count_idx != nfixed + 6 ||
      len < static_cast<size_t>(layout->fixed_size)) {
    return -1;
  }
  *out = bsv_log_rec{};
  out->sec = bsv_value_get_u64(layout, rec, len, 0);
  out->usec = bsv_value_get_u32(layout, rec, len, 1);
  out->pid = bsv_value_get_u32(layout, rec, len, 2);
  out->tid = bsv_value_get_u32(layout, rec, len, 3);
  if (cpu) {
    out->cpu_num = bsv_value_get_u16(layout, rec, len, 4);
    out->irql = bsv_value_get_u8(layout, rec, len, 5);
    out->level = bsv_value_get_u8(layout, rec, len, 6);
  } else {
    out->level = bsv_value_get_u8(layout, rec, len, 4);
  }
  const char* s[6];
  bsv_value_get_strs(layout, rec, len, s, 6);
  out->tag = s[0];
  out->tid_name = s[1];
  out->file = s[2];
  out->line = s[3];
  out->func = s[4];
  out->msg = s[5];
  return 0;
}

}  // namespace

void bsv_set_net_hook(bsv_hook_fn fn, void* user) {
  const qv::lock lk(g_hook_mu);
  g_net_hook = hook{fn, fn != nullptr ? user : nullptr};
}

void bsv_set_file_hook(bsv_hook_fn fn, void* user) {
  const qv::lock lk(g_hook_mu);
  g_file_hook = hook{fn, fn != nullptr ? user : nullptr};
}

void bsv_log(int flags, const char* tag, const char* file, int line, const char* func,
             const char* msg) {
  if (tag != nullptr && (std::strcmp(tag, "bsv") == 0 || std::strcmp(tag, "net") == 0)) return;
  (void)bsv_reg_log();
  if (file != nullptr && std::strncmp(file, kBuildDir, kBuildDirLen) == 0) file += kBuildDirLen;
  hook net;
  hook fh;
  {
    const qv::lock lk(g_hook_mu);
    net = g_net_hook;
    fh = g_file_hook;
  }
  // A record that no hook and no reader would take is not built.
  const bool to_net = net.fn != nullptr && (flags & 0xC00) != 0;
  if (!to_net && fh.fn == nullptr && !bsv_reg_has_readers(bsv_reg_log_entry())) return;
  uint8_t rec[BSV_LOG_BUF_SIZE];
  const int len = bsv_log_build(rec, flags & 0xFF, tag, file, line, func, msg);
  if (len <= 0) return;
  if (to_net) {
    uint8_t pkt[BSV_NET_BUF_SIZE];
    const int n = bsv_net_build(pkt, 0, rec, static_cast<size_t>(len));
    if (n > 0) net.fn(flags, pkt, n, net.user);
  }
  if (fh.fn != nullptr) fh.fn(flags, rec, len, fh.user);
  (void)bsv_put(bsv_reg_log_entry(), rec, static_cast<size_t>(len));
}

int bsv_log_build(uint8_t* rec, int level, const char* tag, const char* file, int line,
                  const char* func, const char* msg) {
  return build(rec, level, tag, file, line, func, msg, false);
}

int bsv_log_build_cpu(uint8_t* rec, int level, const char* tag, const char* file, int line,
                      const char* func, const char* msg) {
  return build(rec, level, tag, file, line, func, msg, true);
}

int bsv_parse_log_record(const void* rec, size_t len, const bsv_value_info* layout,
                         bsv_log_rec* out) {
  return parse(rec, len, layout, out, false);
}

int bsv_parse_log_record_cpu(const void* rec, size_t len, const bsv_value_info* layout,
                             bsv_log_rec* out) {
  return parse(rec, len, layout, out, true);
}

int bsv_parse_net_record(const void* pkt, size_t len, const bsv_value_info* layout,
                         bsv_net_rec* out) {
  if (pkt == nullptr || layout == nullptr || out == nullptr || layout->count_idx != 10 ||
      layout->str_idx != 8) {
    return -1;
  }
  const auto* p = static_cast<const uint8_t*>(pkt);
  const size_t end = (len > 3 && (p[3] & BSV_NET_F_CRC)) ? len - 1 : len;
  if (end < static_cast<size_t>(BSV_NET_HDR_SIZE + layout->fixed_size)) return -1;
  const uint8_t* id = p + BSV_NET_HDR_SIZE;
  const size_t id_len = end - BSV_NET_HDR_SIZE;
  *out = bsv_net_rec{};
  out->sid = bsv_value_get_u64(layout, id, id_len, 0);
  out->bid = bsv_value_get_u64(layout, id, id_len, 1);
  out->stime = bsv_value_get_u64(layout, id, id_len, 2);
  out->ver_id = bsv_value_get_u32(layout, id, id_len, 3);
  out->app_id = bsv_value_get_u16(layout, id, id_len, 4);
  out->os_id = bsv_value_get_u8(layout, id, id_len, 5);
  out->arch_id = bsv_value_get_u8(layout, id, id_len, 6);
  out->type_id = bsv_value_get_u16(layout, id, id_len, 7);
  const size_t host_off = static_cast<size_t>(layout->fixed_size);
  const void* nul = std::memchr(id + host_off, 0, id_len - host_off);
  if (nul == nullptr) return -1;
  out->hostname = reinterpret_cast<const char*>(id + host_off);
  out->data = static_cast<const uint8_t*>(nul) + 1;
  out->data_len = static_cast<size_t>(id + id_len - out->data);
  return 0;
}
