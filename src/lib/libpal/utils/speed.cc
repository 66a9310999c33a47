// The speed meter. One step (under the meter's mutex) adds a report, recomputes the rates at
// most once per second (or at once when forced) and optionally redraws the progress line. The
// line starts with a carriage return and is padded with blanks to the length of the previous one,
// so that nothing of an older, longer line stays visible.
#include "libpal/utils/speed.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"

namespace {

// Holds the meter's mutex for a scope; a lock that fails leaves the step to run unlocked, as it
// always has, which the annotations cannot spell.
class SCOPED_CAPABILITY meter_lock {
 public:
  explicit meter_lock(pl_mutex* m) ACQUIRE(m) NO_THREAD_SAFETY_ANALYSIS
      : m_(m),
        locked_(mutex_lock(m) != 0) {}
  ~meter_lock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (locked_) mutex_unlock(m_);
  }
  meter_lock(const meter_lock&) = delete;
  meter_lock& operator=(const meter_lock&) = delete;

 private:
  pl_mutex* m_;
  bool locked_;
};

void draw(speed_ctx* s) REQUIRES(s->mutex) {
  char pct_text[32] = "";
  double pct = 100.0;
  if (s->total != 0 && s->all < s->total) {
    pct = static_cast<double>(s->all) * 100.0 / static_cast<double>(s->total);
    str_sprintf_s(pct_text, sizeof pct_text, "%.2f%% ", pct);
  } else if (s->total != 0) {
    str_sprintf_s(pct_text, sizeof pct_text, "100%% ");
  }

  char line[128];
  char t1[32], t2[32];
  switch (s->mode) {
    case 1:
      str_sprintf_s(line, sizeof line, "\r%sall=%lubytes (%s) avg=%s now=%s", pct_text, s->all,
                    str_fmt_size_static(s->all, 0), str_fmt_rate(s->avg_rate, t1, sizeof t1),
                    str_fmt_rate(s->cur_rate, t2, sizeof t2));
      break;
    case 2:
    case 3: {
      auto cur = static_cast<uint64_t>(s->cur_rate);
      str_sprintf_s(line, sizeof line, "\r%sall=%lu (%s) speed=%lu B/S (%s)", pct_text, s->all,
                    str_fmt_count(s->all, t1, sizeof t1), cur, str_fmt_count(cur, t2, sizeof t2));
      break;
    }
    case 4: {
      str_sprintf_s(line, sizeof line, "\r%s %s [", str_fmt_size_static(s->total, 0),
                    str_fmt_rate(s->cur_rate, t1, sizeof t1));
      const int bars = static_cast<int>(pct * 0.5);
      for (int k = 0; k < 50; ++k) (void)str_safecat_chr(line, sizeof line, k < bars ? '=' : ' ');
      strcat_printf(line, sizeof line, "] %s", pct_text);
      break;
    }
    default:
      LOGC("pal", "mode error\n");
      return;
  }
  if (s->suffix != nullptr) (void)str_safecat(line, sizeof line, s->suffix);

  std::string out = line;
  const size_t len = out.size();
  if (len < s->last_len) out.append(s->last_len - len, ' ');
  std::fwrite(out.data(), 1, out.size(), stderr);
  s->last_len = static_cast<uint32_t>(len);
}

// One report: count added (mode 3: the position reached); rates recomputed when forced or when
// the last computation is more than 999 ms old; the line drawn when asked. In mode 3 the interval
// field holds the position at the last computation, so the current rate covers every step since
// then, and a position below the last one reported is ignored.
void step(speed_ctx* s, uint64_t count, bool force, bool draw_line) {
  meter_lock lock(s->mutex);
  uint64_t moved;
  if (s->mode == 3) {
    if (count < s->all || count < s->interval) return;
    s->all = count;
    moved = count - s->interval;
  } else {
    s->interval += count;
    s->all += count;
    moved = s->interval;
  }

  const uint64_t now = os_clock_ms();
  if (s->last == 0) {
    s->last = now;
  } else if (!force && now - s->last <= 999) {
    return;
  }

  uint64_t elapsed = (now - s->start) / 1000;
  if (elapsed < 1) elapsed = 1;
  uint64_t span = (now - s->last) / 1000;
  if (span == 0) span = 1;
  s->avg_rate = static_cast<double>(s->all) / static_cast<double>(elapsed);
  s->cur_rate = static_cast<double>(moved) / static_cast<double>(span);
  if (s->min_rate == 0) s->min_rate = s->cur_rate;
  if (s->cur_rate < s->min_rate) s->min_rate = s->cur_rate;
  if (s->cur_rate > s->max_rate) s->max_rate = s->cur_rate;
  s->interval = s->mode == 3 ? count : 0;
  s->last = now;

  if (draw_line) draw(s);
}

}  // namespace

speed_ctx* speed_new(const speed_param* param) {
  auto* s = static_cast<speed_ctx*>(os_malloc0(sizeof(speed_ctx)));
  if (s == nullptr) return nullptr;
  s->mutex = mutex_malloc();
  if (s->mutex == nullptr) {
    os_free(s);
    return nullptr;
  }
  if (param != nullptr) {
    s->mode = param->mode;
    s->total = param->total;
    if (param->suffix != nullptr) {
      s->suffix = os_strdup(param->suffix);
      if (s->suffix == nullptr) {
        mutex_free(s->mutex);
        os_free(s);
        return nullptr;
      }
    }
  }
  if (s->mode == 0) s->mode = 1;
  s->start = os_clock_ms();
  return s;
}

void speed_reset(speed_ctx* s) {
  meter_lock lock(s->mutex);
  s->all = 0;
  s->interval = 0;
  s->last_len = 0;
  s->last = 0;
  s->max_rate = s->min_rate = s->cur_rate = s->avg_rate = 0;
  s->start = os_clock_ms();
}

void speed_show(speed_ctx* s, uint64_t count) {
  step(s, count, false, true);
}

void speed_add(speed_ctx* s, uint64_t count) {
  step(s, count, false, false);
}

void speed_show_end(speed_ctx* s) {
  // Mode 3 reports positions: the last one again adds nothing.
  step(s, s->mode == 3 ? s->all : 0, true, true);
}

void speed_free(speed_ctx* s) {
  if (s == nullptr) return;
  if (s->last_len != 0) {
    speed_show_end(s);
    std::fputc('\n', stderr);
  }
  mutex_free(s->mutex);
  os_free(s->suffix);
  os_free(s);
}

const char* speed_get_now_str(speed_ctx* s) {
  if (os_clock_ms() - s->last > 2000) {
    str_sprintf_s(s->now_str, sizeof s->now_str, "0");
  } else if (s->mode == 1) {
    str_fmt_rate(s->cur_rate, s->now_str, sizeof s->now_str);
  } else if (s->mode == 2 || s->mode == 3) {
    str_fmt_count(static_cast<uint64_t>(s->cur_rate), s->now_str, sizeof s->now_str);
  }
  return s->now_str;
}

const char* speed_get_max_str(speed_ctx* s) {
  if (s->mode == 1)
    str_fmt_rate(s->max_rate, s->max_str, sizeof s->max_str);
  else if (s->mode == 2)
    str_fmt_count(static_cast<uint64_t>(s->max_rate), s->max_str, sizeof s->max_str);
  return s->max_str;
}

const char* speed_get_avg_str(speed_ctx* s) {
  if (s->mode == 1)
    str_fmt_rate(s->avg_rate, s->avg_str, sizeof s->avg_str);
  else if (s->mode == 2)
    str_fmt_count(static_cast<uint64_t>(s->avg_rate), s->avg_str, sizeof s->avg_str);
  return s->avg_str;
}

const char* speed_get_summary(speed_ctx* s) {
  if (s->mode != 1 && s->mode != 4) {
    s->summary[0] = '\0';
    return s->summary;
  }
  char avg[32], mn[32], mx[32];
  str_sprintf_s(s->summary, sizeof s->summary, "all=%lubytes (%s) avg=%s min=%s max=%s", s->all,
                str_fmt_size_static(s->all, 0), str_fmt_rate(s->avg_rate, avg, sizeof avg),
                str_fmt_rate(s->min_rate, mn, sizeof mn), str_fmt_rate(s->max_rate, mx, sizeof mx));
  return s->summary;
}
