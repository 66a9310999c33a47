// Typed getters of the configuration library: integers, sizes with unit suffixes (32 and 64
// bits) and booleans. An absent key gives the caller's default; a present but malformed value
// gives what the conversion gives, except where the result type cannot hold it.
#include <cstdint>
#include <cstring>

#include "libconf/conf.h"
#include "libconf/internal/conf_internal.h"
#include "liblog/liblog.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "libpal/string/str_tool.h"

namespace {

int32_t size32(const char* v, int32_t def) {
  if (v == nullptr) return def;
  const uint64_t n = str_parse_size(v);
  if (n > static_cast<uint64_t>(INT32_MAX)) {
    LOGW("conf", "Size value (%s) does not fit 32 bits, default value returned\n", v);
    return def;
  }
  return static_cast<int32_t>(n);
}

}  // namespace

int32_t conf_get_int2(conf_handle* h, const char* section, const char* key, int32_t def) {
  const char* v = conf_present_value2(h, section, key);
  return v == nullptr ? def : str_atoi(v);
}

int32_t conf_get_int(conf_handle* h, const char* path, int32_t def) {
  const char* v = conf_present_value(h, path);
  return v == nullptr ? def : str_atoi(v);
}

int32_t conf_get_size2(conf_handle* h, const char* section, const char* key, int32_t def) {
  return size32(conf_present_value2(h, section, key), def);
}

int32_t conf_get_size(conf_handle* h, const char* path, int32_t def) {
  return size32(conf_present_value(h, path), def);
}

uint64_t conf_get_size64_2(conf_handle* h, const char* section, const char* key, uint64_t def) {
  const char* v = conf_present_value2(h, section, key);
  return v == nullptr ? def : str_parse_size(v);
}

uint64_t conf_get_size64(conf_handle* h, const char* path, uint64_t def) {
  const char* v = conf_present_value(h, path);
  return v == nullptr ? def : str_parse_size(v);
}

int conf_get_boolean(const char* value, int* exists, int def) {
  if (exists != nullptr) *exists = 0;
  if (value == nullptr || strcmp(value, CONF_NOT_EXIST_VAL) == 0) return def;
  if (exists != nullptr) *exists = 1;
  char word[16];
  if (str_safecopy(word, sizeof(word), value) == 0) {
    str_tolower(word);
    const int b = str_to_bool(word);
    if (b >= 0) return b;
  }
  LOGW("conf", "Invalid boolean value (%s), default value returned", value);
  return def;
}

int conf_get_bool2(conf_handle* h, const char* section, const char* key, int* exists, int def) {
  return conf_get_boolean(conf_get2(h, section, key, CONF_NOT_EXIST_VAL), exists, def);
}

int conf_get_bool(conf_handle* h, const char* path, int* exists, int def) {
  return conf_get_boolean(conf_get(h, path, CONF_NOT_EXIST_VAL), exists, def);
}
