// The service library's start and end.
#include "libqvsd/sd_main.h"

#include "liblog/liblog.h"
#include "libqvsd/sd_conf.h"

int libqvsd_init() {
  LOGV("sdsrv", "==>\n");
  qvsd_conf_init(qvsd_conf_get());
  return 0;
}

void libqvsd_exit() { LOGV("sdsrv", "==>\n"); }
