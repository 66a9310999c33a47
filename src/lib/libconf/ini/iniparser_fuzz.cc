// Fuzz target of the ini reader and writer: any text is parsed as a configuration held in a text
// is (the string stream under the reader); what parses is written back and parsed again, and
// every value of the first reading must come back unchanged from the second. A text the writer
// refuses must hold a value that no line reads back as. The replay fails unless some input's
// values made the round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libconf/conf.h"
#include "libconf/ini/ini_conf.h"
#include "libconf/ini/ini_dict.h"
#include "libconf/ini/iniparser.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_vec.h"

namespace {

// Values compared after a round trip, over all inputs.
uint64_t g_compared = 0;

// Calls fn(section, key, value) for every value of c; stops at the first false.
template <class F>
bool each_value(conf_handle* c, F&& fn) {
  bool go = true;
  str_vector* sections = conf_get_sections(c);
  for (int64_t s = 0; go && sections != nullptr && s < sections->top; ++s) {
    str_vector* keys = conf_get_keys(c, sections->items[s]);
    for (int64_t k = 0; go && keys != nullptr && k < keys->top; ++k) {
      const char* v = conf_get2(c, sections->items[s], keys->items[k], nullptr);
      if (v != nullptr) go = fn(sections->items[s], keys->items[k], v);
    }
    str_vector_free(keys);
  }
  str_vector_free(sections);
  return go;
}

// Whether some entry's value reads back from no key line, in either of the writer's separators,
// or some section's name from no section line.
bool has_unwritable(const ini_dict* d) {
  for (int64_t i = 0; i < d->capacity; ++i) {
    const char* k = d->key_texts[i];
    if (k == nullptr) continue;
    const char* tab = strchr(k, '\t');
    if (tab == nullptr && strpbrk(k, "\r\n") != nullptr) return true;
    if (d->values[i] == nullptr) continue;
    if (iniparser_line_quote(tab != nullptr ? tab + 1 : k, "=", d->values[i]) < 0 ||
        iniparser_line_quote(k, " = ", d->values[i]) < 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  ini_conf* a = ini_conf_parse_str(text.c_str());  // the text ends at its first NUL byte
  if (a == nullptr) return 0;
  conf_handle first{a, ini_conf_get_ops()};
  char* dumped = conf_dump(&first);
  if (dumped == nullptr) {
    // Nothing to write, or refused: then for a value that no key line reads back as.
    if (a->dict->count > 0 && !has_unwritable(a->dict)) abort();
    ini_conf_free(a);
    return 0;
  }
  ini_conf* b = ini_conf_parse_str(dumped);
  if (b == nullptr) abort();
  conf_handle second{b, ini_conf_get_ops()};
  (void)each_value(&first, [&](const char* s, const char* k, const char* va) {
    const char* vb = conf_get2(&second, s, k, nullptr);
    if (vb == nullptr || strcmp(va, vb) != 0) abort();
    ++g_compared;
    return true;
  });
  ini_conf_free(b);
  os_free(dumped);
  ini_conf_free(a);
  return 0;
}

extern "C" const char* qv_fuzz_unreached() {
  return g_compared > 0 ? nullptr : "no value made the round trip";
}
