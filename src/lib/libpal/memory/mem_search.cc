// The byte searches. The plain search gives the first match, so the C library's memmem serves it.
#include "libpal/memory/mem_search.h"

#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/string/str_conv_hex.h"

const uint8_t* mem_search(const void* buf, size_t len, const void* pat, size_t plen) {
  if (plen == 0 || plen > len) return nullptr;
  return static_cast<const uint8_t*>(memmem(buf, len, pat, plen));
}

const uint8_t* mem_search_str(const void* buf, size_t len, const char* text) {
  return mem_search(buf, len, text, std::strlen(text));
}

const uint8_t* mem_search_mask(const void* buf, size_t len, const void* pat, size_t plen,
                               const char* mask) {
  if (mask != nullptr && std::strlen(mask) < plen) return nullptr;
  const auto* b = static_cast<const uint8_t*>(buf);
  const auto* p = static_cast<const uint8_t*>(pat);
  if (plen == 0) return b;
  if (plen > len) return nullptr;
  for (size_t i = 0; i + plen <= len; ++i) {
    size_t k = 0;
    while (k < plen && ((mask != nullptr && mask[k] == '?') || b[i + k] == p[k])) ++k;
    if (k == plen) return b + i;
  }
  return nullptr;
}

const uint8_t* mem_search_exact(const void* buf, size_t len, const void* pat, size_t plen) {
  return mem_search_mask(buf, len, pat, plen, nullptr);
}

const uint8_t* mem_find(const void* buf, size_t len, const void* pat, size_t plen) {
  if (plen == 0) return static_cast<const uint8_t*>(buf);
  if (plen > len) return nullptr;
  return static_cast<const uint8_t*>(memmem(buf, len, pat, plen));
}

const uint8_t* mem_search_hex(const void* buf, size_t len, const char* pattern) {
  if (pattern == nullptr) return nullptr;
  const uint8_t* hit = nullptr;
  if (std::strchr(pattern, '?') != nullptr) {
    uint8_t* values = nullptr;
    char* mask = nullptr;
    int64_t count = 0;
    if (str_hex_pattern_parse(pattern, &values, &count, &mask) > 0) {
      hit = mem_search_mask(buf, len, values, static_cast<size_t>(count), mask);
    }
    os_free(values);
    os_free(mask);
  } else {
    size_t n = 0;
    uint8_t* bytes = str_hex_decode_dup(pattern, &n);
    if (bytes != nullptr) hit = mem_search(buf, len, bytes, n);
    os_free(bytes);
  }
  return hit;
}
