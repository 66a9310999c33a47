// Fuzz target of the path language: the input's first line is a query, the rest a JSON document.
// The query goes through the lexer and the parser (an error must be a lexer code or a mask of
// known token kinds, at an offset inside the query), then is walked over a small fixed document
// and over the input's own document when that parses.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jsonfilter/json_path.h"
#include "libpal/env/malloc.h"

namespace {

constexpr const char kDoc[] =
    R"({"ver":"1","dev":[{"name":"a","size":"1G","n":5,"ok":true,"t":[1,2,{"x":null}]},)"
    R"({"name":"b","n":-7,"sub":{"name":"c"}}],"e":{}})";

void must(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string query = in.substr(0, nl);
  const std::string doc = nl == std::string::npos ? std::string() : in.substr(nl + 1);
  const char* q = query.c_str();

  uint32_t pos = 0;
  const int32_t rc = json_path_check(q, &pos);
  must(rc >= JP_ERR_BAD_CHAR);
  must(rc <= 0 || (static_cast<uint32_t>(rc) >> (JP_RPAREN + 1)) == 0);
  must(rc == 0 || pos <= std::strlen(q));

  json_filter* f = json_filter_open_string(kDoc);
  must(f != nullptr);
  const char* r = json_filter_get(f, q);
  must(rc == 0 || r == nullptr);
  if (r != nullptr) must(std::strlen(r) < 4096);
  json_filter_close(f);

  json_filter* g = json_filter_open_string(doc.c_str());
  if (g != nullptr) {
    (void)json_filter_get(g, q);
    json_filter_close(g);
  }
  return 0;
}
