// The speed meter: counts transferred bytes or items, keeps average, current, maximum and minimum
// rates (per second), and draws a one-line progress display on standard error that rewrites
// itself in place. Counting and drawing take the meter's mutex, so several threads may report
// into one meter; the text getters do not lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/env/cond.h"

// Modes: 1 bytes (size, average and current byte rate); 2 counted items; 3 absolute positions
// (each report is the position reached); 4 a progress bar.
struct speed_param {
  uint32_t mode;       // 0 means 1
  uint64_t total;      // expected count; 0 = unknown
  const char* suffix;  // appended to every progress line, or NULL (copied by speed_new)
};

struct speed_ctx {
  uint32_t mode;
  char* suffix;  // heap copy, or NULL
  uint64_t total;
  uint64_t all;       // count so far (mode 3: the last position)
  uint64_t interval;  // count since the last rate computation (mode 3: the last position)
  uint64_t start;     // monotonic ms when the meter was (re)started
  uint64_t last;      // monotonic ms of the last rate computation; 0 before the first
  double max_rate;
  double min_rate;
  double cur_rate;
  double avg_rate;
  char max_str[32];
  char now_str[32];
  char avg_str[32];
  char summary[128];
  uint32_t last_len;  // length of the last progress line written; 0 = none
  // Orders the reports of several threads: each step's counts, rates and line, and a reset.
  // The text getters read the fields without it, so the fields name no lock; the drawing
  // requires it.
  pl_mutex* mutex;
};

// A new meter, started now; NULL when no memory. Freed with speed_free.
speed_ctx* speed_new(const speed_param* param);
// Clears the counts, the rates, the last computation and the last line; restarts the clock.
void speed_reset(speed_ctx* s);
// Adds count and, at most once per second, recomputes the rates and redraws the line.
void speed_show(speed_ctx* s, uint64_t count);
// Adds count and, at most once per second, recomputes the rates; draws nothing.
void speed_add(speed_ctx* s, uint64_t count);
// Recomputes the rates at once and draws the line.
void speed_show_end(speed_ctx* s);
// When a line has been drawn: speed_show_end and a newline on standard error. Then frees the
// meter; NULL is ignored.
void speed_free(speed_ctx* s);

// The texts below live in the meter and are rewritten by the next call.
// Current rate: "0" when the last computation is more than 2 s old; else a rate text (mode 1) or
// a count text (modes 2 and 3); mode 4 leaves the text as it was.
const char* speed_get_now_str(speed_ctx* s);
// Maximum rate: a rate text (mode 1) or a count text (mode 2); other modes leave the text.
const char* speed_get_max_str(speed_ctx* s);
// Average rate, as speed_get_max_str.
const char* speed_get_avg_str(speed_ctx* s);
// Modes 1 and 4: "all=%lubytes (%s) avg=%s min=%s max=%s"; other modes: the empty text.
const char* speed_get_summary(speed_ctx* s);
