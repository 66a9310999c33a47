// Command lines for logs, with the secrets their words may carry masked.
#include <cstring>
#include <string>

#include "libpal/env/pl_border.h"
#include "libpal/string/internal/str_url_int.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

char* url_safe_line(const char* line, char* out) {
  if (out == nullptr) return out;
  out[0] = '\0';
  if (line == nullptr) return out;
  // Without memory for the text, out stays empty: never the unmasked line.
  (void)pl_border_void([&] {
    std::string shown;
    const char* p = line;
    while (*p != '\0') {
      const size_t blanks = strspn(p, " \t");
      shown.append(p, blanks);
      p += blanks;
      const size_t n = strcspn(p, " \t");
      const std::string word(p, n);
      p += n;
      if (word.find("://") != std::string::npos || word.find('?') != std::string::npos) {
        std::string masked(URL_BUF_SIZE, '\0');
        shown += url_safe_fmt(word.c_str(), masked.data());
      } else if (word.find('=') != std::string::npos) {
        shown += qv::url_mask_query(word.c_str());
      } else {
        shown += word;
      }
    }
    if (shown.size() >= URL_BUF_SIZE) shown.resize(URL_BUF_SIZE - 1);
    memcpy(out, shown.c_str(), shown.size() + 1);
  });
  return out;
}
