// Helpers shared by the files of the configuration library.
#pragma once

#include "libconf/conf.h"

// The stored text of the key, or NULL when it is absent (or stores CONF_NOT_EXIST_VAL or no
// value). The path form gives NULL for a path without separator.
const char* conf_present_value(conf_handle* h, const char* path);
const char* conf_present_value2(conf_handle* h, const char* section, const char* key);
