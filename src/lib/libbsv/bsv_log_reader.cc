// The text view of the "log" readers: records read back from a reader's ring and printed as log
// file lines with milliseconds.
#include <cstring>
#include <ctime>
#include <new>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_type.h"
#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_safe.h"

bsv_log_handle* bsv_open_log() {
  (void)bsv_reg_log_type();
  char err[BSV_ERR_SIZE] = "";
  bsv_reader* r = bsv_open("log", err);
  if (r == nullptr) {
    LOGE("bsv", "bsv_open(log), error: %s\n", err);
    return nullptr;
  }
  bsv_type_info ti{};
  (void)bsv_get_type_info(r, &ti);
  bsv_value_info* layout = bsv_value_init(ti.desc, static_cast<int>(ti.endian));
  if (layout == nullptr) {
    LOGE("bsv", "bsv_value_init(log) [%s], failed\n", ti.desc);
    bsv_close(r);
    return nullptr;
  }
  auto* h = static_cast<bsv_log_handle*>(os_calloc(1, sizeof(bsv_log_handle)));
  if (h == nullptr) {
    bsv_value_exit(layout);
    bsv_close(r);
    return nullptr;
  }
  h->reader = r;
  h->layout = layout;
  (void)bsv_reader_start(r);
  return h;
}

int bsv_close_log(bsv_log_handle* h) {
  if (h == nullptr) return 0;
  bsv_close(h->reader);
  bsv_value_exit(h->layout);
  os_free(h);
  return 0;
}

int bsv_read_raw_log(bsv_log_handle* h, const uint8_t** rec) {
  PL_CHK_ASSERT("bsv", h != NULL, -1);
  if (h->pos >= h->fill) {
    h->pos = 0;
    h->fill = 0;
    const int64_t n = bsv_read_raw(h->reader, h->buf, sizeof(h->buf));
    if (n <= 0) return static_cast<int>(n);
    h->fill = static_cast<uint32_t>(n);
  }
  uint16_t vlen = 0;
  if (h->fill - h->pos >= sizeof(vlen)) std::memcpy(&vlen, h->buf + h->pos, sizeof(vlen));
  if (vlen == 0 || h->pos + sizeof(vlen) + vlen > h->fill) {
    h->pos = h->fill;  // the rest of this buffer cannot be trusted
    vlen = 0;
  }
  PL_CHK_ASSERT("bsv", vlen != 0, -1);
  if (rec != nullptr) *rec = h->buf + h->pos + sizeof(vlen);
  h->pos += static_cast<uint32_t>(sizeof(vlen) + vlen);
  return vlen;
}

int bsv_read_log(bsv_log_handle* h, int* log_level, char* text, size_t size) {
  PL_CHK_ASSERT("bsv", h != NULL, -1);
  PL_CHK_ASSERT("bsv", log_level != NULL, -1);
  if (text == nullptr || size == 0) return -1;
  const uint8_t* rec = nullptr;
  const int n = bsv_read_raw_log(h, &rec);
  if (n <= 0) return n;
  bsv_log_rec r{};
  if (bsv_parse_log_record(rec, static_cast<size_t>(n), h->layout, &r) != 0) return -1;
  *log_level = r.level;
  const time_t sec = static_cast<time_t>(r.sec);
  struct tm tm {};
  localtime_r(&sec, &tm);
  const int len =
      str_sprintf_s(text, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d %-5s %d --- [%s] %s %s(): %s",
                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    static_cast<int>(r.usec / 1000), log_level_prefix(r.level),
                    static_cast<int>(r.pid), r.tid_name, r.tag, r.func, r.msg);
  if (len < 0 || static_cast<size_t>(len) >= size) return -1;
  return len;
}

char* bsv_log_stats_text(bsv_log_handle* h) {
  if (h == nullptr) return nullptr;
  rbuf_stats st{};
  if (bsv_reader_stats(h->reader, &st) != 0) return nullptr;
  char* out = nullptr;
  if (os_asprintf(&out,
                  "write_byte=%li\nread_byte=%li\ndrop_byte=%li\nwrite_count=%li\n"
                  "read_count=%li\ndrop_count=%li\n",
                  static_cast<long>(st.bytes_written), static_cast<long>(st.bytes_read),
                  static_cast<long>(st.bytes_dropped), static_cast<long>(st.records_written),
                  static_cast<long>(st.read_calls), static_cast<long>(st.records_dropped)) < 0) {
    return nullptr;
  }
  return out;
}
