// Fuzz target of the record parsers: outside bytes as a received network packet (checked,
// deciphered and split into its identity record and log record) and as a bare log record of each
// layout, with every field read by index and by name.
#include <cstdint>
#include <cstring>
#include <vector>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_net.h"
#include "libbsv/bsv_type.h"

namespace {

struct layouts {
  bsv_value_info* log = bsv_type_open_value(BSV_TYPE_LOG);
  bsv_value_info* log_be = bsv_type_open_value(BSV_TYPE_LOG_BE);
  bsv_value_info* cpu = bsv_type_open_value(BSV_TYPE_LOG_CPU);
  bsv_value_info* net = bsv_type_open_value(BSV_TYPE_NET);
};

volatile uint64_t g_sink;

void touch_all(const bsv_value_info* v, const uint8_t* p, size_t n) {
  for (int i = 0; i < bsv_value_get_count(v); ++i) {
    const uint64_t x = bsv_value_get(v, p, n, i);
    if (v->val[i].type == VALUE_TYPE_STRING) {
      g_sink = g_sink + std::strlen(reinterpret_cast<const char*>(x));
    } else {
      g_sink = g_sink + x;
    }
    bsv_value out{};
    (void)bsv_value_get_by_name(v, p, n, bsv_value_get_name(v, i), &out);
  }
}

void touch_log(const bsv_log_rec& r) {
  g_sink = g_sink + std::strlen(r.tag) + std::strlen(r.tid_name) + std::strlen(r.file) +
           std::strlen(r.line) + std::strlen(r.func) + std::strlen(r.msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const layouts l;
  std::vector<uint8_t> buf(data, data + size);
  bsv_log_rec r{};
  for (const bsv_value_info* v : {l.log, l.log_be}) {
    if (bsv_parse_log_record(buf.data(), buf.size(), v, &r) == 0) touch_log(r);
    touch_all(v, buf.data(), buf.size());
  }
  if (bsv_parse_log_record_cpu(buf.data(), buf.size(), l.cpu, &r) == 0) touch_log(r);
  if (bsv_parse_net_type(buf.data(), buf.size()) == BSV_TYPE_NET) {
    bsv_net_rec nr{};
    if (bsv_parse_net_record(buf.data(), buf.size(), l.net, &nr) == 0) {
      g_sink = g_sink + std::strlen(nr.hostname);
      if (bsv_parse_log_record(nr.data, nr.data_len, l.log, &r) == 0) touch_log(r);
    }
  }
  return 0;
}
