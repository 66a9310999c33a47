// Level names, file prefixes, severity words and console colours; the display flags of a tag list;
// the level picks of request log lines. The level table is indexed by level, so every lookup by
// level is direct.
#include <cstdio>
#include <cstring>

#include "libpal/env/clock.h"
#include "liblog/internal/log_ctx.h"
#include "liblog/internal/log_level.h"

namespace {

struct level_row {
  int level;
  const char* name;
  const char* prefix;
  const char* severity;
  const char* colour;
};

constexpr level_row kLevels[] = {
    {LV_CRIT, "crit", "CRIT", "error", "\33[01;07;31m"},
    {LV_ERR, "err", "ERROR", "error", "\33[01;31m"},
    {LV_WARN, "warn", "WARN", "warning", "\33[01;33m"},
    {LV_NOTI, "noti", "NOTI", "warning", "\33[07;37m"},
    {LV_INFO, "info", "INFO", "info", ""},
    {LV_DBG, "dbg", "DEBUG", "debug", "\33[36m"},
    {LV_VERB, "verb", "VERB", "debug", "\33[32m"},
};
constexpr int kLevelCount = sizeof(kLevels) / sizeof(kLevels[0]);

static_assert([] {
  for (int i = 0; i < kLevelCount; ++i) {
    if (kLevels[i].level != LV_CRIT + i) return false;
  }
  return true;
}());

const level_row* row_of(int level) {
  const int i = level - LV_CRIT;
  return i >= 0 && i < kLevelCount ? &kLevels[i] : nullptr;
}

// "unkown(%d)" for a level without an entry, in a per-thread buffer.
const char* unknown_level(int level) {
  thread_local char buf[32];
  std::snprintf(buf, sizeof(buf), "unkown(%d)", level);
  return buf;
}

struct tag_row {
  const char* tag;
  uint32_t clear;
  uint32_t set;
};

constexpr tag_row kTags[] = {
    {"no_colour", LOG_D_COLOUR, 0},
    {"time", 0, LOG_D_TIME},
    {"time_ms", LOG_D_TIME, LOG_D_TIME_MS},
    {"func", 0, LOG_D_FUNC},
    {"tid", 0, LOG_D_TID},
    {"tid_name", 0, LOG_D_TID_NAME},
    {"file", 0, LOG_D_FILE | LOG_D_FILE_BASE},
};

}  // namespace

const char* log_level_colour(int level) {
  const level_row* r = row_of(level);
  return r ? r->colour : "";
}

const char* log_level_names() { return "verb|dbg|info|noti|warn|err|crit"; }

const char* log_levels_text() {
  static const char* const text = [] {
    static char buf[128];
    std::snprintf(buf, sizeof(buf),
                  "log.verb=%d\nlog.dbg=%d\nlog.info=%d\nlog.noti=%d\nlog.warn=%d\nlog.err=%d\n"
                  "log.crit=%d",
                  LV_VERB, LV_DBG, LV_INFO, LV_NOTI, LV_WARN, LV_ERR, LV_CRIT);
    return buf;
  }();
  return text;
}

int log_level_from_name(const char* name) {
  if (!name) return -1;
  for (const level_row& r : kLevels) {
    if (std::strcmp(r.name, name) == 0) return r.level;
  }
  char esc[256];
  std::fprintf(stderr, "error: invalid level [%s]\n", log_esc(name, esc, sizeof(esc)));
  return -1;
}

int log_prefix_to_level(const char* prefix) {
  if (prefix) {
    for (const level_row& r : kLevels) {
      if (std::strcmp(r.prefix, prefix) == 0) return r.level;
    }
  }
  char esc[256];
  std::fprintf(stderr, "error: invalid prefix [%s]\n", log_esc(prefix, esc, sizeof(esc)));
  return -1;
}

const char* log_level_name(int level) {
  const level_row* r = row_of(level);
  return r ? r->name : unknown_level(level);
}

const char* log_level_prefix(int level) {
  const level_row* r = row_of(level);
  return r ? r->prefix : unknown_level(level);
}

const char* log_level_2_severity(int level) {
  const level_row* r = row_of(level);
  return r ? r->severity : unknown_level(level);
}

uint32_t log_flags_from_tags(const char* tags) {
  uint32_t flags = LOG_D_COLOUR;
  const char* s = tags ? tags : "";
  while (*s) {
    const char* end = std::strchr(s, '|');
    const size_t n = end ? static_cast<size_t>(end - s) : std::strlen(s);
    bool known = n == 0;  // an empty item between separators is skipped
    for (const tag_row& t : kTags) {
      if (std::strlen(t.tag) == n && std::memcmp(t.tag, s, n) == 0) {
        flags = (flags & ~t.clear) | t.set;
        known = true;
        break;
      }
    }
    if (!known) {
      char one[256];
      char esc[256];
      std::snprintf(one, sizeof(one), "%.*s", static_cast<int>(n < 255 ? n : 255), s);
      std::fprintf(stderr, "Invalid tags: [%s]\n", log_esc(one, esc, sizeof(esc)));
    }
    if (!end) break;
    s = end + 1;
  }
  char esc[256];
  log_dbg("log_flags_2_int=%s 0x%x\n", log_esc(tags ? tags : "", esc, sizeof(esc)), flags);
  return flags;
}

int log_level_pick_timed(int timed, int failed, int64_t* start, int fast_level,
                         int untimed_level) {
  int64_t elapsed = 0;
  if (timed && start) {
    elapsed = static_cast<int64_t>(os_clock_ms()) - *start;
    *start = elapsed;
  }
  if (failed) return LV_ERR;
  if (!timed) return untimed_level;
  return elapsed <= 2999 ? fast_level : LV_WARN;
}

int log_level_pick(int timed, int failed, int timed_level, int untimed_level) {
  if (failed) return LV_ERR;
  return timed ? timed_level : untimed_level;
}
