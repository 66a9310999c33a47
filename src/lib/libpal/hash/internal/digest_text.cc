// Writer and strict reader of the digests' saved-state texts.
#include "libpal/hash/internal/digest_text.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "liblog/liblog.h"

namespace pl_hash {
namespace {

uint64_t field_item(const state_field& f, size_t k) {
  const auto* p = static_cast<const uint8_t*>(f.base) + k * f.width;
  switch (f.width) {
    case 1:
      return *p;
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
}

void set_field_item(const state_field& f, size_t k, uint64_t v) {
  auto* p = static_cast<uint8_t*>(f.base) + k * f.width;
  switch (f.width) {
    case 1:
      *p = static_cast<uint8_t>(v);
      break;
    case 4: {
      auto w = static_cast<uint32_t>(v);
      std::memcpy(p, &w, 4);
      break;
    }
    default:
      std::memcpy(p, &v, 8);
      break;
  }
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// One item between first and last: blanks trimmed, then hex digits only, value within width.
bool parse_item(const char* first, const char* last, uint8_t width, uint64_t* out) {
  while (first < last && is_blank(*first)) ++first;
  while (last > first && is_blank(last[-1])) --last;
  if (first == last) return false;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v, 16);
  if (ec != std::errc() || ptr != last) return false;
  if (width < 8 && (v >> (width * 8)) != 0) return false;
  *out = v;
  return true;
}

}  // namespace

int state_text_write(const state_field* fields, size_t nfields, char* text, size_t size) {
  if (text == nullptr || size == 0) return -1;
  size_t pos = 0;
  for (size_t i = 0; i < nfields; ++i) {
    for (size_t k = 0; k < fields[i].count; ++k) {
      char item[24];
      int n = std::snprintf(item, sizeof item, "%" PRIx64 ",", field_item(fields[i], k));
      if (pos + static_cast<size_t>(n) >= size) {
        LOGE("pal", "buf_size=%zu too small for the saved state\n", size);
        text[0] = '\0';
        return -1;
      }
      std::memcpy(text + pos, item, static_cast<size_t>(n));
      pos += static_cast<size_t>(n);
    }
  }
  if (pos > 0) --pos;  // the last comma
  text[pos] = '\0';
  return 0;
}

int state_text_read(const char* text, const state_field* fields, size_t nfields) {
  if (text == nullptr) return -1;
  size_t total = 0;
  for (size_t i = 0; i < nfields; ++i) total += fields[i].count;
  size_t items = 1;
  for (const char* p = text; *p != '\0'; ++p) items += (*p == ',');
  if (items != total) return -1;

  const char* cur = text;
  size_t index = 0;
  for (size_t i = 0; i < nfields; ++i) {
    for (size_t k = 0; k < fields[i].count; ++k, ++index) {
      const char* end = std::strchr(cur, ',');
      if (end == nullptr) end = cur + std::strlen(cur);
      uint64_t v = 0;
      if (!parse_item(cur, end, fields[i].width, &v)) {
        LOGW("pal", "saved state item %zu invalid\n", index);
        return -1;
      }
      set_field_item(fields[i], k, v);
      cur = (*end == ',') ? end + 1 : end;
    }
  }
  return 0;
}

}  // namespace pl_hash
