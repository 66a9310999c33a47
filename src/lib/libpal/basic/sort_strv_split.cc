// Splitting a text into a new NULL-terminated array of heap texts, through the string vector's
// split (kept apart so that only its users pull in the string lists).
#include "libpal/basic/sort_strv.h"
#include "libpal/string/str_vec.h"

char** strv_split(const char* text, const char* seps) {
  if (!text || !seps) return nullptr;
  str_vector v;
  str_vector_init(&v, 0);
  char** out = nullptr;
  if (str_vector_split(text, seps, &v) == 0) out = str_vector_dup_array(&v);
  str_vector_destroy(&v);
  return out;
}
