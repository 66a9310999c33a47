// Writers of pcap files of binary records.
#include "libbsvf/bsvf_pcap.h"

#include "libbsv/bsv_type.h"
#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"

namespace {

constexpr const char* kTag = "bsvf";
constexpr int kSnapLen = 0x10000;
// Capture records carry the record from its pid field on.
constexpr size_t kSkip = 12;

}  // namespace

int bsvf_type_2_dlt(int type) {
  if (type < 1 || type > 15) {
    LOGE(kTag, "type=%d error\n", type);
    return -1;
  }
  return type + 146;
}

bsvf_pcap* bsvf_pcap_create_imp(const char* path, int append, int type) {
  const int dlt = bsvf_type_2_dlt(type);
  if (dlt < 0 || path == nullptr) return nullptr;
  auto* w = static_cast<bsvf_pcap*>(os_calloc(1, sizeof(bsvf_pcap)));
  if (w == nullptr) return nullptr;
  w->layout = bsv_type_open_value(type);
  if (w->layout == nullptr) {
    LOGD(kTag, "bsv_value_init_form_type failed.\n");
    (void)bsvf_pcap_close(w);
    return nullptr;
  }
  w->hdr = pcap_open_dead(dlt, kSnapLen, w->layout->endian);
  if (w->hdr == nullptr) {
    LOGD(kTag, "pcap_open_dead failed.\n");
    (void)bsvf_pcap_close(w);
    return nullptr;
  }
  w->dumper = append ? pcap_dump_open_append(w->hdr, path) : pcap_dump_open(w->hdr, path);
  if (w->dumper == nullptr) {
    LOGD(kTag, "pcap_dump_open failed.\n");
    (void)bsvf_pcap_close(w);
    return nullptr;
  }
  return w;
}

bsvf_pcap* bsvf_pcap_create(const char* path, int type) {
  return bsvf_pcap_create_imp(path, 0, type);
}

bsvf_pcap* bsvf_pcap_append(const char* path, int type) {
  return bsvf_pcap_create_imp(path, 1, type);
}

int bsvf_pcap_write(bsvf_pcap* w, const void* rec, size_t len) {
  if (w == nullptr || w->dumper == nullptr) return -1;
  mpcap_pkthdr h{};
  if (len == 0) return pcap_dump(w->dumper, &h, nullptr);
  PL_CHK_ASSERT(kTag, len > 12, -1);
  if (rec == nullptr || len - kSkip > kSnapLen) return -1;
  h.sec = static_cast<uint32_t>(bsv_value_get(w->layout, rec, len, 0));
  h.usec = static_cast<uint32_t>(bsv_value_get(w->layout, rec, len, 1));
  h.caplen = static_cast<uint32_t>(len - kSkip);
  h.len = h.caplen;
  return pcap_dump(w->dumper, &h, static_cast<const uint8_t*>(rec) + kSkip);
}

int bsvf_pcap_set_fsize(bsvf_pcap* w, int64_t max) {
  if (w == nullptr) return -1;
  return pcap_dump_set_fsize(w->dumper, max);
}

int bsvf_pcap_flush(bsvf_pcap* w) {
  if (w == nullptr) return -1;
  return pcap_dump_flush(w->dumper);
}

int bsvf_pcap_close(bsvf_pcap* w) {
  if (w == nullptr) return 0;
  if (w->layout != nullptr) bsv_value_exit(w->layout);
  (void)pcap_dump_close(w->dumper);
  pcap_close(w->hdr);
  os_free(w);
  return 0;
}

int bsvf_pcap_pipe_reset(bsvf_pcap* w) {
  if (w == nullptr || w->dumper == nullptr || w->dumper->kind == MPCAP_KIND_FILE) return -1;
  w->dumper->pipe_ret = 0;
  w->dumper->pipe_connected = 0;
  return 0;
}

int bsvf_pcap_pipe_cancel(bsvf_pcap* w, int timeout_ms) {
  (void)timeout_ms;
  if (w == nullptr || w->dumper == nullptr || w->dumper->kind == MPCAP_KIND_FILE) return -1;
  return -1;
}
