// Time texts, parsing and the date words.
#include "libpal/os/os_time.h"

#include <cstdio>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"

char* os_get_time_type2(const struct tm* t, int64_t ns, int type, char* buf, size_t size) {
  const int y = t->tm_year + 1900, mo = t->tm_mon + 1, d = t->tm_mday;
  const int h = t->tm_hour, mi = t->tm_min, s = t->tm_sec;
  const int ms = static_cast<int>(ns / 1000000), us = static_cast<int>(ns / 1000);
  const int nsi = static_cast<int>(ns);
  switch (type) {
    case 0:
      (void)str_sprintf_s(buf, size, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
      break;
    case 1:
      (void)str_sprintf_s(buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ms);
      break;
    case 2:
      (void)str_sprintf_s(buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%06d", y, mo, d, h, mi, s, us);
      break;
    case 3:
      (void)str_sprintf_s(buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%09d", y, mo, d, h, mi, s, nsi);
      break;
    case 4:
      (void)str_sprintf_s(buf, size, "%02d:%02d:%02d", h, mi, s);
      break;
    case 5:
      (void)str_sprintf_s(buf, size, "%02d:%02d:%02d.%03d", h, mi, s, ms);
      break;
    case 6:
      (void)str_sprintf_s(buf, size, "%04d%02d%02d%02d%02d%02d", y, mo, d, h, mi, s);
      break;
    case 7:
      (void)str_sprintf_s(buf, size, "%04d%02d%02d%02d%02d%02d%03d", y, mo, d, h, mi, s, ms);
      break;
    case 8:
      (void)str_sprintf_s(buf, size, "%04d%02d%02d%02d%02d%02d%06d", y, mo, d, h, mi, s, us);
      break;
    default:
      LOGE("pal", "invalid type=%d", type);
      break;
  }
  return buf;
}

namespace {

char* time_to_str(const os_timespec* ts, int type, char* buf, size_t size, bool utc) {
  struct tm t {};
  time_t sec = static_cast<time_t>(ts->tv_sec);
  if ((utc ? gmtime_r(&sec, &t) : localtime_r(&sec, &t)) == nullptr) {
    if (size > 0) buf[0] = '\0';
    return buf;
  }
  return os_get_time_type2(&t, ts->tv_nsec, type, buf, size);
}

}  // namespace

char* os_time_to_str(const os_timespec* ts, int type, char* buf, size_t size) {
  return time_to_str(ts, type, buf, size, false);
}

char* os_time_to_str_utc(const os_timespec* ts, int type, char* buf, size_t size) {
  return time_to_str(ts, type, buf, size, true);
}

char* os_get_time_type(int type, char* buf, size_t size) {
  os_timespec ts{};
  os_clock_realtime(&ts);
  return os_time_to_str(&ts, type, buf, size);
}

char* os_time_to_str_static(const os_timespec* ts, int type) {
  static char buf[64];
  return os_time_to_str(ts, type, buf, sizeof(buf));
}

char* os_get_time_type_static(int type) {
  static char buf[64];
  return os_get_time_type(type, buf, sizeof(buf));
}

char* os_time_str(int64_t seconds, char* buf, size_t size) {
  struct tm t {};
  time_t sec = static_cast<time_t>(seconds);
  if (localtime_r(&sec, &t) == nullptr) {
    (void)str_safecopy(buf, size, "0000-00-00 00:00:00");
    return buf;
  }
  return os_get_time_type2(&t, 0, 0, buf, size);
}

char* os_time_str_tls(int64_t seconds) {
  thread_local char buf[24];
  return os_time_str(seconds, buf, sizeof(buf));
}

char* os_elapsed_str(uint64_t start_us, char* buf, size_t size) {
  uint64_t now = os_clock_us();
  uint64_t d = now > start_us ? now - start_us : 0;
  (void)str_sprintf_s(buf, size, "%d.%06u", static_cast<int>(d / 1000000),
                      static_cast<unsigned>(d % 1000000));
  return buf;
}

int os_time_parse(const char* text, int type, struct tm* t) {
  if (text == nullptr || t == nullptr) return -1;
  if (type == 0) {
    (void)sscanf(text, "%d-%d-%d %d:%d:%d", &t->tm_year, &t->tm_mon, &t->tm_mday, &t->tm_hour,
                 &t->tm_min, &t->tm_sec);
  } else if (type == 6) {
    // Fixed digit fields; a short text gives 0 for the fields it lacks.
    static constexpr int kWidth[6] = {4, 2, 2, 2, 2, 2};
    int* const fields[6] = {&t->tm_year, &t->tm_mon, &t->tm_mday,
                            &t->tm_hour, &t->tm_min, &t->tm_sec};
    size_t len = strlen(text), pos = 0;
    for (int i = 0; i < 6; i++) {
      char piece[5] = {};
      for (int k = 0; k < kWidth[i] && pos < len; k++) piece[k] = text[pos++];
      *fields[i] = str_atoi(piece);
    }
  } else {
    return -1;
  }
  t->tm_year -= 1900;
  t->tm_mon -= 1;
  t->tm_isdst = -1;
  return 0;
}

int64_t os_str2time(const char* text, int type) {
  struct tm t {};
  if (os_time_parse(text, type, &t) != 0) return 0;
  return static_cast<int64_t>(mktime(&t));
}

int64_t os_str2time_utc(const char* text, int type) {
  struct tm t {};
  if (os_time_parse(text, type, &t) != 0) return 0;
  return static_cast<int64_t>(timegm(&t));
}

int64_t os_str2time_local_default(const char* text) {
  return os_str2time(text, 0);
}

struct tm os_localtime(int64_t seconds) {
  struct tm t {};
  time_t sec = static_cast<time_t>(seconds);
  if (localtime_r(&sec, &t) == nullptr) t = tm{};
  return t;
}

int64_t os_mktime(struct tm* t) {
  return static_cast<int64_t>(mktime(t));
}

int64_t os_timegm(struct tm* t) {
  return static_cast<int64_t>(timegm(t));
}

char* os_date_var_get(const char* name, char* buf, size_t size) {
  struct date_word {
    const char* name;
    int64_t back;
  };
  static constexpr date_word kWords[] = {
      {"today", 0}, {"last_week", 604800}, {"last_mon", 2592000}, {"last_year", 31536000}};
  if (name == nullptr) return buf;
  for (const date_word& w : kWords) {
    if (strcmp(name, w.name) != 0) continue;
    time_t sec = static_cast<time_t>(os_time_sec() - w.back);
    struct tm t {};
    if (localtime_r(&sec, &t) == nullptr) {
      (void)str_safecopy(buf, size, "0000-00-00");
    } else {
      (void)str_sprintf_s(buf, size, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    }
    break;
  }
  return buf;
}

uint32_t os_date_packed() {
  struct tm t = os_localtime(os_time_sec());
  return static_cast<uint32_t>(t.tm_year) * 65536u + static_cast<uint32_t>(t.tm_mon) * 256u +
         static_cast<uint32_t>(t.tm_mday);
}

void os_systemtime_now(os_systemtime* st) {
  os_timespec ts{};
  os_clock_realtime(&ts);
  struct tm t {};
  time_t sec = static_cast<time_t>(ts.tv_sec);
  (void)localtime_r(&sec, &t);
  st->year = static_cast<uint16_t>(t.tm_year + 1900);
  st->month = static_cast<uint16_t>(t.tm_mon + 1);
  st->weekday = static_cast<uint16_t>(t.tm_wday);
  st->day = static_cast<uint16_t>(t.tm_mday);
  st->hour = static_cast<uint16_t>(t.tm_hour);
  st->minute = static_cast<uint16_t>(t.tm_min);
  st->second = static_cast<uint16_t>(t.tm_sec);
  st->milliseconds = static_cast<uint16_t>(ts.tv_nsec / 1000000);
}
