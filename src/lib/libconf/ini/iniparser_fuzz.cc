// Fuzz target of the ini reader and writer: any text is parsed; what parses is written back and
// parsed again, and every value of the first reading must come back unchanged from the second
// (unless it needs both quote characters, which no written form can carry). The lines come from a
// memory source with the stream layer's gets contract, so a run costs no stream buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libconf/conf.h"
#include "libconf/ini/ini_conf.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_vec.h"

namespace {

struct mem_src {
  const char* p;
  const char* end;
  int eof;
};

char* mem_gets(char* buf, int size, void* ctx) {
  auto* m = static_cast<mem_src*>(ctx);
  if (size <= 0) return nullptr;
  int n = 0;
  while (n < size - 1) {
    if (m->p >= m->end) {
      m->eof = 1;
      break;
    }
    const char c = *m->p++;
    buf[n++] = c;
    if (c == '\n') break;
  }
  if (n == 0 && size > 1) return nullptr;
  buf[n] = '\0';
  if (n >= 2 && buf[n - 2] == '\r' && buf[n - 1] == '\n') {
    buf[n - 2] = '\n';
    buf[n - 1] = '\0';
  }
  return buf;
}

int mem_eof(void* ctx) {
  return static_cast<mem_src*>(ctx)->eof;
}

ini_conf* parse(const char* text) {
  mem_src m{text, text + strlen(text), 0};
  const ini_line_src src{.ctx = &m, .gets = mem_gets, .eof = mem_eof};
  return ini_conf_parse(&src, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  ini_conf* a = parse(text.c_str());  // the text ends at its first NUL byte
  if (a == nullptr) return 0;
  conf_handle first{a, ini_conf_get_ops()};
  char* dumped = conf_dump(&first);
  ini_conf* b = parse(dumped != nullptr ? dumped : "");
  // A reread can only fail where quoting made a line longer than the reader takes.
  if (b != nullptr) {
    conf_handle second{b, ini_conf_get_ops()};
    str_vector* sections = conf_get_sections(&first);
    for (int64_t s = 0; sections != nullptr && s < sections->top; ++s) {
      str_vector* keys = conf_get_keys(&first, sections->items[s]);
      for (int64_t k = 0; keys != nullptr && k < keys->top; ++k) {
        const char* va = conf_get2(&first, sections->items[s], keys->items[k], nullptr);
        if (va == nullptr || iniparser_line_quote(keys->items[k], "=", va) < 0) continue;
        const char* vb = conf_get2(&second, sections->items[s], keys->items[k], nullptr);
        if (vb == nullptr || strcmp(va, vb) != 0) abort();
      }
      str_vector_free(keys);
    }
    str_vector_free(sections);
  }
  ini_conf_free(b);
  os_free(dumped);
  ini_conf_free(a);
  return 0;
}
