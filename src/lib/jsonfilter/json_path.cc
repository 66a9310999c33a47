// The filter's interface: documents parsed by json-c's tokener (with the depth bound), queries
// parsed, walked and turned into result text.
#include "jsonfilter/json_path.h"

#include <json-c/json.h>

#include <cstring>
#include <string>
#include <vector>

#include "jsonfilter/internal/jp_internal.h"
#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/os/os_util.h"
#include "libpal/string/str_map.h"

struct json_filter {
  json_object* doc = nullptr;
  char* last = nullptr;  // the last result text (os_malloc)
};

namespace {

constexpr const char* kTag = "jsonpath";

// Parses the whole text; NULL with the tokener's error text in *why. A text that stops inside
// a value is the end-of-data error, not a "continue".
json_object* parse_doc(const char* text, const char** why) {
  *why = json_tokener_error_desc(json_tokener_error_parse_eof);
  if (text == nullptr) return nullptr;
  // The tokener's depth counts its own outermost level too.
  json_tokener* tok = json_tokener_new_ex(JP_MAX_DEPTH + 1);
  if (tok == nullptr) {
    *why = "out of memory";
    return nullptr;
  }
  const size_t len = std::strlen(text);
  // The terminating NUL is handed over too: it ends a number or literal at the end of the text.
  json_object* doc = json_tokener_parse_ex(tok, text, static_cast<int>(len + 1));
  const json_tokener_error err = json_tokener_get_error(tok);
  if (doc == nullptr || err != json_tokener_success) {
    if (err != json_tokener_continue && err != json_tokener_success) {
      *why = json_tokener_error_desc(err);
    }
    json_object_put(doc);
    doc = nullptr;
  }
  json_tokener_free(tok);
  return doc;
}

// Parses the query and collects at most limit matches; false (logged) for a bad query.
bool run_query(json_object* doc, const char* path, size_t limit, std::vector<json_object*>* out) {
  jp_state st;
  const int32_t rc = jp_parse(path != nullptr ? std::string_view(path) : std::string_view(), &st);
  if (rc != 0) {
    LOGD(kTag, "jp_parse error_code=%d\n", rc);
    return false;
  }
  jp_walk(doc, doc, st.root->child, out, limit);
  return true;
}

}  // namespace

char* filter_json(json_object* doc, const char* path, int limit) {
  return pl_border<char*>(nullptr, [&]() -> char* {
    if (path == nullptr || limit <= 0) return nullptr;
    std::vector<json_object*> found;
    if (!run_query(doc, path, static_cast<size_t>(limit), &found)) return nullptr;
    std::string text;
    for (json_object* j : found) {
      if (j == nullptr) continue;  // a JSON null counts but adds nothing
      if (json_object_get_type(j) == json_type_string) {
        text.append(json_object_get_string(j), static_cast<size_t>(json_object_get_string_len(j)));
      } else {
        text += json_object_to_json_string_ext(j, JSON_C_TO_STRING_SPACED);
      }
      text += '\n';
    }
    if (text.empty()) return nullptr;
    text.pop_back();
    char* out = static_cast<char*>(os_malloc(text.size() + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
  });
}

int32_t json_path_check(const char* path, uint32_t* pos) {
  return pl_border<int32_t>(JP_ERR_BAD_CHAR, [&] {
    jp_state st;
    const int32_t rc = jp_parse(path != nullptr ? std::string_view(path) : std::string_view(), &st);
    if (pos != nullptr) *pos = static_cast<uint32_t>(st.error_pos);
    return rc;
  });
}

json_filter* json_filter_open_string(const char* text) {
  const char* why = nullptr;
  json_object* doc = parse_doc(text, &why);
  if (doc == nullptr) {
    LOGD(kTag, "parse_json Failed error: %s\n", why);
    return nullptr;
  }
  auto* f = static_cast<json_filter*>(os_malloc0(sizeof(json_filter)));
  if (f == nullptr) {
    json_object_put(doc);
    return nullptr;
  }
  f->doc = doc;
  return f;
}

json_filter* json_filter_open_file(const char* path) {
  char* text = os_cat(path);
  if (text == nullptr) return nullptr;
  json_filter* f = json_filter_open_string(text);
  os_free(text);
  return f;
}

const char* json_filter_get(json_filter* f, const char* path) {
  if (f == nullptr) return nullptr;
  os_free(f->last);
  f->last = filter_json(f->doc, path, 1);
  return f->last;
}

str_map* json_filter_get_map(json_filter* f, const char* path) {
  if (f == nullptr) return nullptr;
  return pl_border<str_map*>(nullptr, [&]() -> str_map* {
    std::vector<json_object*> found;
    if (path == nullptr || !run_query(f->doc, path, 5, &found)) return nullptr;
    json_object* first = nullptr;
    for (json_object* j : found) {
      if (j != nullptr) {
        first = j;
        break;
      }
    }
    if (first == nullptr || json_object_get_type(first) != json_type_object) return nullptr;
    str_map* m = str_map_new(STR_MAP_F_KEY_COPY | STR_MAP_F_VAL_COPY);
    if (m == nullptr) return nullptr;
    json_object_object_foreach(first, key, val) {
      const char* text = val == nullptr ? "null"
                                        : json_object_to_json_string_ext(val, JSON_C_TO_STRING_SPACED);
      if (str_map_add(m, key, text) != 0) {
        str_map_free(m);
        return nullptr;
      }
    }
    return m;
  });
}

void json_filter_close(json_filter* f) {
  if (f == nullptr) return;
  json_object_put(f->doc);
  os_free(f->last);
  os_free(f);
}

char* json_get_val(const char* text, const char* path) {
  const char* why = nullptr;
  json_object* doc = parse_doc(text, &why);
  if (doc == nullptr) {
    LOGD(kTag, "Failed to parse json data: %s\n", why);
    return nullptr;
  }
  char* out = filter_json(doc, path, 1);
  json_object_put(doc);
  return out;
}
