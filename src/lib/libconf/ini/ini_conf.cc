// The conf_ops slots of the ini back-end: opening a file (optionally creating it), the value and
// structure operations over the dictionary, and the refusal of names and values that would add
// lines to the file or could not be read back from it.
#include "libconf/ini/ini_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_vec.h"

namespace {

constexpr const char* kProbePatterns = "*.ini|*.qvi|*.inf|*.cfg|*.dat";
constexpr size_t kPathMax = 4096;
// Characters a line may hold before its line end.
constexpr size_t kLineChars = INI_LINE_MAX - 2;

ini_conf* as_conf(void* obj) {
  return static_cast<ini_conf*>(obj);
}

bool has_line_break(const char* s) {
  return s != nullptr && strpbrk(s, "\r\n") != nullptr;
}

// The reason a section name is refused, or NULL when a section line can carry it.
const char* section_refusal(const char* section) {
  if (has_line_break(section)) return "line break in a section name";
  if (strchr(section, ']') != nullptr) return "section name holds ']'";
  // A TAB joins a section and a key in the store: a section name holding one would read as a key.
  if (strchr(section, '\t') != nullptr) return "section name holds a TAB";
  if (strlen(section) + 2 > kLineChars) return "section line too long";
  return nullptr;
}

// The reason a set is refused, or NULL when the file can hold the entry and give it back.
const char* refusal(const char* section, const char* key, const char* value) {
  if (const char* why = section_refusal(section); why != nullptr) return why;
  if (has_line_break(key) || has_line_break(value)) return "line break in a key or value";
  if (strchr(key, '=') != nullptr || key[0] == '[' || key[0] == ';' || key[0] == '#') {
    return "key name cannot be read back";
  }
  if (iniparser_line_quote(key, "=", value) < 0) return "key line cannot be read back";
  return nullptr;
}

// Creates a missing file empty, mode 0600, never through a link and never truncating one that
// exists but could not be opened for reading.
bool create_empty(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A regular file that can be opened for reading. The test never waits: a FIFO or a device
// would hold the open (or the load after it) until some other process acted.
bool readable(const char* path) {
  if (path[0] == '\0') return false;
  const qv::unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  return fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

const conf_ops kIniOps = {
    .id = 0,
    .probe = ini_conf_probe,
    .open = ini_conf_open,
    .open_str = ini_conf_open_str,
    .free = ini_conf_free,
    .get = ini_conf_get,
    .set = ini_conf_set,
    .sections = ini_conf_sections,
    .keys = ini_conf_keys,
    .del_section = ini_conf_del_section,
    .del_key = ini_conf_del_key,
    .rename_section = ini_conf_rename_section,
    .rename_key = ini_conf_rename_key,
    .dump = ini_conf_dump,
    .save = ini_conf_save,
};

}  // namespace

const conf_ops* ini_conf_get_ops() {
  return &kIniOps;
}

int ini_conf_probe(const char* path) {
  return path != nullptr && pl_glob_imatch_list(path, kProbePatterns) == 1 ? 0 : 1;
}

ini_conf* ini_conf_parse(const ini_line_src* src, const char* path) {
  ini_dict* d = iniparser_load_all(src);
  if (d == nullptr) return nullptr;
  auto* c = static_cast<ini_conf*>(os_calloc(1, sizeof(ini_conf)));
  if (c == nullptr || (path != nullptr && (c->path = os_strdup(path)) == nullptr)) {
    os_free(c);
    ini_dict_free(d);
    return nullptr;
  }
  c->dict = d;
  return c;
}

void* ini_conf_open(const char* path, int create) {
  if (path == nullptr) return nullptr;
  char resolved[kPathMax];
  os_realpath(path, resolved, sizeof(resolved));
  if (!readable(resolved)) {
    if (create == 0 || !create_empty(path)) return nullptr;
    os_realpath(path, resolved, sizeof(resolved));
    if (!readable(resolved)) return nullptr;
  }
  return ini_conf_parse_file(resolved);
}

void* ini_conf_open_str(const char* text) {
  return ini_conf_parse_str(text);
}

void ini_conf_free(void* obj) {
  ini_conf* c = as_conf(obj);
  if (c == nullptr) return;
  os_free(c->path);
  ini_dict_free(c->dict);
  os_free(c);
}

const char* ini_conf_get(void* obj, const char* section, const char* key, const char* def) {
  if (obj == nullptr || section == nullptr || key == nullptr) return def;
  char joined[INI_JOIN_MAX];
  return ini_dict_get(as_conf(obj)->dict, ini_join_key(joined, section, key), def);
}

int ini_conf_set(void* obj, const char* section, const char* key, const char* value) {
  if (obj == nullptr || section == nullptr || key == nullptr) return -1;
  if (const char* why = refusal(section, key, value); why != nullptr) {
    LOGW("conf", "set refused: %s\n", why);
    return -2;
  }
  ini_dict* d = as_conf(obj)->dict;
  if (ini_dict_find(d, section) < 0 && ini_entry_store(d, section, nullptr, nullptr) != 0)
    return -1;
  char joined[INI_JOIN_MAX];
  return ini_entry_store(d, ini_join_key(joined, section, key), value, nullptr) == 0 ? 0 : -1;
}

str_vector* ini_conf_sections(void* obj) {
  if (obj == nullptr) return nullptr;
  const ini_dict* d = as_conf(obj)->dict;
  str_vector* v = str_vector_new(0x301);
  if (v == nullptr) return nullptr;
  for (int64_t i = 0; i < d->capacity; ++i) {
    const char* k = d->key_texts[i];
    if (k == nullptr || strchr(k, '\t') != nullptr) continue;
    if (str_vector_push_back(v, k) != 0) {
      str_vector_free(v);
      return nullptr;
    }
  }
  return v;
}

str_vector* ini_conf_keys(void* obj, const char* section) {
  if (obj == nullptr || section == nullptr) return nullptr;
  const ini_dict* d = as_conf(obj)->dict;
  str_vector* v = str_vector_new(0x301);
  if (v == nullptr) return nullptr;
  if (ini_dict_find(d, section) < 0) return v;
  const size_t n = strlen(section);
  for (int64_t i = 0; i < d->capacity; ++i) {
    const char* k = d->key_texts[i];
    if (k == nullptr || ini_key_in_section(k, section, n) == 0) continue;
    if (str_vector_push_back(v, k + n + 1) != 0) {
      str_vector_free(v);
      return nullptr;
    }
  }
  return v;
}

int ini_conf_del_section(void* obj, const char* section) {
  if (obj == nullptr || section == nullptr) return -2;
  ini_dict* d = as_conf(obj)->dict;
  const size_t n = strlen(section);
  int removed = 0;
  for (int64_t i = 0; i < d->capacity; ++i) {
    const char* k = d->key_texts[i];
    if (k == nullptr) continue;
    if (strcmp(k, section) == 0 || ini_key_in_section(k, section, n) != 0) {
      if (ini_dict_unset(d, k) == 0) removed++;
    }
  }
  return removed > 0 ? 0 : -2;
}

int ini_conf_del_key(void* obj, const char* section, const char* key) {
  if (obj == nullptr || section == nullptr || key == nullptr) return -1;
  char joined[INI_JOIN_MAX];
  return ini_dict_unset(as_conf(obj)->dict, ini_join_key(joined, section, key));
}

int ini_conf_rename_section(void* obj, const char* old_name, const char* new_name) {
  if (obj == nullptr || old_name == nullptr || new_name == nullptr) return -1;
  if (const char* why = section_refusal(new_name); why != nullptr) {
    LOGW("conf", "rename refused: %s\n", why);
    return -1;
  }
  return dictionary_secrename(as_conf(obj)->dict, old_name, new_name);
}

int ini_conf_rename_key(void*, const char*, const char*, const char*) {
  LOGW("conf", "noimpl\n");
  return 0;
}

char* ini_conf_dump(void* obj) {
  return obj == nullptr ? nullptr : iniparser_dump_text(as_conf(obj)->dict);
}
