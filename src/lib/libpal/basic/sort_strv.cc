// NULL-terminated arrays of heap texts: creation, release, copies, lookups and the best
// whole-component path prefix.
#include "libpal/basic/sort_strv.h"

#include <cstring>

#include "libpal/env/malloc.h"

char** strv_new(size_t count, size_t block_size) {
  if (count >= SIZE_MAX / sizeof(char*)) return nullptr;
  auto** v = static_cast<char**>(os_calloc(count + 1, sizeof(char*)));
  if (!v || block_size == 0) return v;
  for (size_t i = 0; i < count; i++) {
    v[i] = static_cast<char*>(os_malloc0(block_size));
    if (!v[i]) {
      strv_free(v);
      return nullptr;
    }
  }
  return v;
}

void strv_free(char** v) {
  if (!v) return;
  for (char** p = v; *p; p++) os_free(*p);
  os_free(v);
}

int64_t strv_count(char* const* v) {
  if (!v) return -1;
  int64_t n = 0;
  while (v[n]) n++;
  return n;
}

char** strv_dup(char* const* v) {
  if (!v) return nullptr;
  const auto n = static_cast<size_t>(strv_count(v));
  auto** copy = static_cast<char**>(os_calloc(n + 1, sizeof(char*)));
  if (!copy) return nullptr;
  for (size_t i = 0; i < n; i++) {
    copy[i] = os_strdup(v[i]);
    if (!copy[i]) {
      strv_free(copy);
      return nullptr;
    }
  }
  return copy;
}

int64_t strv_find(char* const* v, const char* s) {
  if (!v || !s) return -1;
  for (int64_t i = 0; v[i]; i++)
    if (strcmp(v[i], s) == 0) return i;
  return -1;
}

int64_t strv_find_n(char* const* v, size_t count, const char* s) {
  if (!v || !s) return -1;
  for (size_t i = 0; i < count; i++)
    if (v[i] && strcmp(v[i], s) == 0) return static_cast<int64_t>(i);
  return -1;
}

const char* strv_best_prefix(char* const* v, size_t count, const char* path, int* score) {
  const char* best = nullptr;
  int best_score = 1;
  const size_t path_len = path ? strlen(path) : 0;
  for (size_t i = 0; v && path && i < count; i++) {
    const char* text = v[i];
    if (!text) continue;
    const size_t len = strlen(text);
    if (len > path_len || memcmp(text, path, len) != 0) continue;
    // Only a text that ends at a component boundary of the path is a prefix of it: the path ends
    // there or goes on with "/", or the text itself ends with "/".
    const bool at_boundary = path[len] == '\0' || path[len] == '/';
    if (!at_boundary && (len == 0 || text[len - 1] != '/')) continue;
    int s = 0;
    for (size_t k = 0; k < len; k++)
      if (path[k] == '/') s++;
    if (at_boundary) s++;
    if (s > best_score) {
      best_score = s;
      best = text;
    }
  }
  if (score) *score = best_score;
  return best;
}
