// The elapsed time of one request or sub-command for its log line. It is measured only while
// file-access tracing is on (or always, for the requests that are always timed), and taken once,
// at the first question asked of the timer, so the line's level and its time text agree whatever
// their order and whatever the request's outcome.
#pragma once

#include <cstdint>

#include "liblog/liblog.h"
#include "libpal/env/clock.h"
#include "libpal/string/str_conv_fmt.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_srv.h"

class sd_req_timer {
 public:
  // Measured while the connection's configuration has file-access tracing on.
  explicit sd_req_timer(const srv_ctx* ctx)
      : sd_req_timer(ctx->conf != nullptr && ctx->conf->trace_file_access_enable != 0) {}
  explicit sd_req_timer(bool measured)
      : measured_(measured), start_(measured ? os_clock_ms() : 0) {}
  sd_req_timer(const sd_req_timer&) = delete;
  sd_req_timer& operator=(const sd_req_timer&) = delete;

  bool measured() const { return measured_; }

  // The level of a line that also marks slow work (log_level_pick_timed's rule): a failure at
  // error level; unmeasured, the untimed level; 3000 ms or more at warning level; else the fast
  // level.
  int level_timed(bool failed, int fast, int untimed) {
    if (failed) return LV_ERR;
    if (!measured_) return untimed;
    return elapsed() <= 2999 ? fast : LV_WARN;
  }
  // The level of a line without the slow mark: a failure at error level, else the measured or
  // the untimed level.
  int level(bool failed, int timed, int untimed) const {
    return log_level_pick(measured_ ? 1 : 0, failed ? 1 : 0, timed, untimed);
  }
  // "N/A" when not measured, else the elapsed time ("%u ms" or "%0.3f s").
  const char* text() {
    return str_fmt_ms(measured_ ? elapsed() : UINT64_MAX, buf_, sizeof buf_);
  }

 private:
  uint64_t elapsed() {
    if (!measured_) return 0;
    if (!taken_) {
      elapsed_ = os_clock_ms() - start_;
      taken_ = true;
    }
    return elapsed_;
  }

  bool measured_;
  bool taken_ = false;
  uint64_t start_;
  uint64_t elapsed_ = 0;
  char buf_[32];
};
