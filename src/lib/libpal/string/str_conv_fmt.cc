// Durations as text: nanoseconds and milliseconds with a unit, seconds in words or clock form,
// and hours in words.
#include "libpal/string/str_conv_fmt.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "libpal/string/str_safe.h"

namespace {

constexpr uint64_t kNotAvailable = static_cast<uint64_t>(-1);
// Whole seconds are kept below this bound so that every conversion to an integer is defined
// (about 31 million years).
constexpr double kMaxSeconds = 1e15;

const char* plural(int64_t n) { return n > 1 ? "s" : ""; }

}  // namespace

char* str_fmt_ns(uint64_t ns, char* out, size_t size) {
  if (ns == kNotAvailable)
    str_sprintf_s(out, size, "N/A");
  else if (ns < 1000)
    str_sprintf_s(out, size, "%u ns", static_cast<unsigned>(ns));
  else if (ns < 1000000)
    str_sprintf_s(out, size, "%0.3f us", static_cast<double>(ns) / 1e3);
  else if (ns < 1000000000)
    str_sprintf_s(out, size, "%0.3f ms", static_cast<double>(ns) / 1e6);
  else
    str_sprintf_s(out, size, "%0.3f s", static_cast<double>(ns) / 1e9);
  return out;
}

char* str_fmt_ms(uint64_t ms, char* out, size_t size) {
  if (ms == kNotAvailable)
    str_sprintf_s(out, size, "N/A");
  else if (ms < 1000)
    str_sprintf_s(out, size, "%u ms", static_cast<unsigned>(ms));
  else
    str_sprintf_s(out, size, "%0.3f s", static_cast<double>(ms) / 1e3);
  return out;
}

char* str_fmt_duration(double seconds, char* out, size_t size) {
  if (!(seconds >= 0)) return out;  // negative (or NaN): out unchanged
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  auto whole = static_cast<int64_t>(seconds);
  double fraction = seconds - static_cast<double>(whole);
  int64_t rest = whole;
  str_sprintf_s(out, size, "%s", "");
  if (rest >= 86400) {
    int64_t d = rest / 86400;
    strcat_printf(out, size, "%lld day%s ", static_cast<long long>(d), plural(d));
    rest %= 86400;
  }
  if (rest >= 3600) {
    int64_t h = rest / 3600;
    strcat_printf(out, size, "%lld hour%s ", static_cast<long long>(h), plural(h));
    rest %= 3600;
  }
  if (rest >= 60) {
    int64_t m = rest / 60;
    strcat_printf(out, size, "%lld minute%s", static_cast<long long>(m), plural(m));
    return out;
  }
  double secs = static_cast<double>(rest) + fraction;
  strcat_printf(out, size, "%0.3f second%s", secs, secs > 1.0 ? "s" : "");
  return out;
}

char* str_fmt_hms(double seconds, char* out, size_t size) {
  bool negative = !(seconds >= 0);
  if (negative) seconds = 0;  // a negative remainder gives 0 seconds and no fraction
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  auto whole = static_cast<int64_t>(seconds);
  double fraction = seconds - static_cast<double>(whole);
  int64_t days = whole / 86400;
  int64_t hours = whole % 86400 / 3600;
  int64_t minutes = whole % 3600 / 60;
  int64_t rest = whole % 60;
  char scratch[16];
  snprintf(scratch, sizeof(scratch), "%.3f", static_cast<double>(rest) + fraction);
  const char* dot = strchr(scratch, '.');
  const char* frac_text = dot != nullptr && !negative ? dot : "";
  int secs = static_cast<int>(static_cast<double>(rest) + fraction);
  if (days > 0)
    str_sprintf_s(out, size, "%lld_%02d:%02d:%02d%s", static_cast<long long>(days),
                  static_cast<int>(hours), static_cast<int>(minutes), secs, frac_text);
  else if (hours > 0)
    str_sprintf_s(out, size, "%02d:%02d:%02d%s", static_cast<int>(hours),
                  static_cast<int>(minutes), secs, frac_text);
  else
    str_sprintf_s(out, size, "%02d:%02d%s", static_cast<int>(minutes), secs, frac_text);
  return out;
}

char* str_fmt_hours(uint64_t hours, char* out, size_t size) {
  str_sprintf_s(out, size, "%s", "");
  uint64_t rest = hours;
  const struct {
    uint64_t unit;
    const char* word;
  } parts[] = {{8760, "year"}, {720, "month"}, {24, "day"}};
  for (const auto& p : parts) {
    if (rest >= p.unit) {
      auto n = static_cast<long long>(rest / p.unit);
      strcat_printf(out, size, "%lld %s%s ", n, p.word, n > 1 ? "s" : "");
      rest %= p.unit;
    }
  }
  strcat_printf(out, size, "%lld hour%s ", static_cast<long long>(rest), rest > 1 ? "s" : "");
  return out;
}
