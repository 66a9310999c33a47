// The plug-in side of the adapter: a loaded plug-in's entry points as a driver's slots.
#pragma once

#include "libblock/bd_drv.h"

void* bd_plug_open(const char* url, bd_open_arg* arg);
int bd_plug_close(void* priv);
int64_t bd_plug_read(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len);
int64_t bd_plug_write(bd_dev* dev, void* priv, int64_t off, const void* buf, size_t len);
int64_t bd_plug_size(bd_dev* dev, void* priv);
int64_t bd_plug_ioctl(bd_dev* dev, void* priv, int code, void* buf, size_t len);
