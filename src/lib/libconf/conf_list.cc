// Lists in a configuration: a section whose all-digit keys "0", "1", ... hold one item each. A
// list reads in the back-end's key order, skipping empty and repeated items. Rewriting a list
// sets "0".."n-1" in place and deletes every other numbered key, so an item removed from the list
// cannot come back from a key that was left behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libconf/conf.h"
#include "liblog/liblog.h"
#include "libpal/string/str_vec.h"

namespace {

constexpr int kMaxItems = 0x10000;

bool all_digits(const char* key) {
  for (const char* p = key; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// Sets "0".."n-1" to the items, then deletes every other all-digit key. 0, or -1.
int write_list(conf_handle* h, const char* section, const str_vector* items) {
  char key[24];
  for (int64_t i = 0; i < items->top; ++i) {
    snprintf(key, sizeof(key), "%lld", static_cast<long long>(i));
    if (conf_set2(h, section, key, items->items[i]) != 0) return -1;
  }
  str_vector* keys = conf_get_keys(h, section);
  if (keys == nullptr) return -1;
  for (int64_t i = 0; i < keys->top; ++i) {
    const char* k = keys->items[i];
    if (!all_digits(k)) continue;
    // The keys just written are exactly the canonical numbers below n.
    const bool canonical = k[0] != '\0' && (k[0] != '0' || k[1] == '\0') && strlen(k) < 20 &&
                           strtoull(k, nullptr, 10) < static_cast<uint64_t>(items->top);
    if (!canonical) conf_del_key(h, section, k);
  }
  str_vector_free(keys);
  return 0;
}

// The values of the section's all-digit keys in key order, pushed into a vector of the flags
// (which decide whether empty and repeated values are kept).
str_vector* read_list(conf_handle* h, const char* section, uint32_t flags) {
  str_vector* keys = conf_get_keys(h, section);
  if (keys == nullptr) return nullptr;
  str_vector* list = str_vector_new(flags);
  for (int64_t i = 0; list != nullptr && i < keys->top; ++i) {
    if (!all_digits(keys->items[i])) continue;
    const char* v = conf_get2(h, section, keys->items[i], CONF_NOT_EXIST_VAL);
    if (v == nullptr || strcmp(v, CONF_NOT_EXIST_VAL) == 0) continue;
    if (str_vector_push_back(list, v) != 0) {
      str_vector_free(list);
      list = nullptr;
    }
  }
  str_vector_free(keys);
  return list;
}

}  // namespace

str_vector* conf_get_list(conf_handle* h, const char* section) {
  return read_list(h, section, STR_VEC_F_OWN | STR_VEC_F_NO_EMPTY | STR_VEC_F_UNIQUE);
}

str_vector* conf_get_list_all(conf_handle* h, const char* section) {
  return read_list(h, section, STR_VEC_F_OWN);
}

int conf_list_clear(conf_handle* h, const char* section) {
  str_vector* keys = conf_get_keys(h, section);
  if (keys == nullptr) return -1;
  for (int64_t i = 0; i < keys->top; ++i) {
    if (all_digits(keys->items[i])) conf_del_key(h, section, keys->items[i]);
  }
  str_vector_free(keys);
  return 0;
}

int conf_set_list_string(conf_handle* h, const char* section, const char* const* items) {
  if (conf_list_clear(h, section) != 0) return -1;
  char key[16];
  int i = 0;
  for (; i < kMaxItems && items != nullptr && items[i] != nullptr; ++i) {
    snprintf(key, sizeof(key), "%d", i);
    if (conf_set2(h, section, key, items[i]) != 0) return -1;
  }
  if (i == kMaxItems) {
    LOGE("conf", "conf_set_list_string: val_zz is too long, max %d", kMaxItems);
    return -1;
  }
  return 0;
}

int conf_list_add(conf_handle* h, const char* section, const char* text) {
  if (text == nullptr) return -1;
  str_vector* list = conf_get_list(h, section);
  if (list == nullptr) return -1;
  int rc = 0;
  if (str_vector_find(list, text) < 0) {
    rc = str_vector_push_back(list, text) == 0 ? write_list(h, section, list) : -1;
  }
  str_vector_free(list);
  return rc;
}

int conf_list_del(conf_handle* h, const char* section, const char* text) {
  if (text == nullptr) return -1;
  str_vector* list = conf_get_list(h, section);
  if (list == nullptr) return -1;
  int rc = 0;
  if (str_vector_del(list, text) == 0) rc = write_list(h, section, list);
  str_vector_free(list);
  return rc;
}
