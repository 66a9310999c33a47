// Clamping of integer settings to their allowed range.
#include "libpal/utils/int_check.h"

#include "liblog/liblog.h"

int var_int_check(int value, const char* name, int min, int max, int fix) {
  if (value < min) {
    if (name != nullptr) LOGW("pal", "[%s]=%d < min=%d fix=%d", name, value, min, fix);
    return fix;
  }
  if (max != 0 && value > max) {
    if (name != nullptr) LOGW("pal", "[%s]=%d > max=%d fix=%d", name, value, max, fix);
    return fix;
  }
  return value;
}
