// The ini dictionary: slot arrays with the one-at-a-time key hash, plus a key-to-slot index so
// that loading a large file does not compare every new key with every slot. The index changes
// nothing a caller can see: keys are unique, so the slot it names is the one a scan would find.
#include "libconf/ini/ini_dict.h"

#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/string/str_safe.h"

struct ini_dict_index {
  using map = std::unordered_map<std::string_view, int64_t>;
  map slots;
};

namespace {

constexpr int64_t kInitialSlots = 128;

// The key as the dictionary sees it: cut to INI_KEY_MAX - 1 bytes.
std::string_view cut_key(const char* key) {
  return std::string_view(key, os_strnlen(key, INI_KEY_MAX - 1));
}

char* dup_view(std::string_view v) {
  return os_strndup(v.data(), v.size());
}

void free_slot(ini_dict* d, int64_t i) {
  os_free(d->values[i]);
  os_free(d->key_texts[i]);
  os_free(d->comments[i]);
  d->values[i] = nullptr;
  d->key_texts[i] = nullptr;
  d->comments[i] = nullptr;
  d->hashes[i] = 0;
}

// Doubles the four arrays; false when an allocation fails (the dictionary is unchanged).
bool grow(ini_dict* d) {
  const int64_t n = d->capacity * 2;
  const size_t old_ptrs = static_cast<size_t>(d->capacity) * sizeof(char*);
  auto** values = static_cast<char**>(os_calloc(static_cast<size_t>(n), sizeof(char*)));
  auto** keys = static_cast<char**>(os_calloc(static_cast<size_t>(n), sizeof(char*)));
  auto** comments = static_cast<char**>(os_calloc(static_cast<size_t>(n), sizeof(char*)));
  auto* hashes = static_cast<uint32_t*>(os_calloc(static_cast<size_t>(n), sizeof(uint32_t)));
  if (values == nullptr || keys == nullptr || comments == nullptr || hashes == nullptr) {
    os_free(values);
    os_free(keys);
    os_free(comments);
    os_free(hashes);
    return false;
  }
  memcpy(values, d->values, old_ptrs);
  memcpy(keys, d->key_texts, old_ptrs);
  memcpy(comments, d->comments, old_ptrs);
  memcpy(hashes, d->hashes, static_cast<size_t>(d->capacity) * sizeof(uint32_t));
  os_free(d->values);
  os_free(d->key_texts);
  os_free(d->comments);
  os_free(d->hashes);
  d->values = values;
  d->key_texts = keys;
  d->comments = comments;
  d->hashes = hashes;
  d->capacity = n;
  return true;
}

}  // namespace

uint32_t ini_hash(const char* key) {
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p != 0; ++p) {
    h += *p;
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

ini_dict* ini_dict_new() {
  auto* d = static_cast<ini_dict*>(os_calloc(1, sizeof(ini_dict)));
  if (d == nullptr) return nullptr;
  d->capacity = kInitialSlots;
  d->values = static_cast<char**>(os_calloc(kInitialSlots, sizeof(char*)));
  d->key_texts = static_cast<char**>(os_calloc(kInitialSlots, sizeof(char*)));
  d->comments = static_cast<char**>(os_calloc(kInitialSlots, sizeof(char*)));
  d->hashes = static_cast<uint32_t*>(os_calloc(kInitialSlots, sizeof(uint32_t)));
  d->index = new (std::nothrow) ini_dict_index;
  if (d->values == nullptr || d->key_texts == nullptr || d->comments == nullptr ||
      d->hashes == nullptr || d->index == nullptr) {
    ini_dict_free(d);
    return nullptr;
  }
  return d;
}

void ini_dict_free(ini_dict* d) {
  if (d == nullptr) return;
  // A dictionary whose making failed half way has some arrays missing and nothing in its slots.
  if (d->key_texts != nullptr && d->values != nullptr && d->comments != nullptr &&
      d->hashes != nullptr) {
    for (int64_t i = 0; i < d->capacity; ++i) free_slot(d, i);
  }
  os_free(d->values);
  os_free(d->key_texts);
  os_free(d->comments);
  os_free(d->hashes);
  os_free(d->tail_comment);
  delete d->index;
  os_free(d);
}

int64_t ini_dict_find(const ini_dict* d, const char* key) {
  if (d == nullptr || key == nullptr) return -1;
  const auto it = d->index->slots.find(cut_key(key));
  return it == d->index->slots.end() ? -1 : it->second;
}

const char* ini_dict_get(const ini_dict* d, const char* key, const char* def) {
  const int64_t i = ini_dict_find(d, key);
  return i < 0 ? def : d->values[i];
}

int ini_entry_store(ini_dict* d, const char* key, const char* value, const char* comment) {
  if (d == nullptr || key == nullptr) return -1;
  const int64_t present = ini_dict_find(d, key);
  if (present >= 0) {
    char* v = nullptr;
    if (value != nullptr && (v = os_strdup(value)) == nullptr) return -1;
    os_free(d->values[present]);
    d->values[present] = v;
    return 0;
  }
  if (d->count == d->capacity && !grow(d)) return -1;
  int64_t slot = d->count;
  while (d->key_texts[slot] != nullptr) slot = (slot + 1) % d->capacity;
  const std::string_view k = cut_key(key);
  char* kt = dup_view(k);
  char* vt = value != nullptr ? os_strdup(value) : nullptr;
  char* ct = comment != nullptr ? os_strdup(comment) : nullptr;
  if (kt == nullptr || (value != nullptr && vt == nullptr) ||
      (comment != nullptr && ct == nullptr)) {
    os_free(kt);
    os_free(vt);
    os_free(ct);
    return -1;
  }
  if (!pl_border_void([&] { d->index->slots.emplace(std::string_view(kt, k.size()), slot); })) {
    os_free(kt);
    os_free(vt);
    os_free(ct);
    return -1;
  }
  d->key_texts[slot] = kt;
  d->values[slot] = vt;
  d->comments[slot] = ct;
  d->hashes[slot] = ini_hash(kt);
  d->count++;
  return 0;
}

int ini_dict_unset(ini_dict* d, const char* key) {
  const int64_t i = ini_dict_find(d, key);
  if (i < 0) return -1;
  d->index->slots.erase(std::string_view(d->key_texts[i]));
  free_slot(d, i);
  d->count--;
  return 0;
}

int dictionary_secrename(ini_dict* d, const char* old_name, const char* new_name) {
  if (d == nullptr || old_name == nullptr || new_name == nullptr) return -1;
  char old_sec[INI_KEY_MAX];
  char new_sec[INI_KEY_MAX];
  str_safecopy2(old_sec, sizeof(old_sec), old_name);
  str_safecopy2(new_sec, sizeof(new_sec), new_name);
  if (ini_dict_find(d, new_sec) >= 0) {
    LOGE("conf", "nsec=%s exist error\n", new_sec);
    return -1;
  }
  const size_t old_len = strlen(old_sec);
  // Names first, so that a rename that would collide with an existing key (a key of the new
  // section left without its section entry) changes nothing.
  std::unordered_map<int64_t, char*> renamed;
  bool ok = true;
  for (int64_t i = 0; i < d->capacity && ok; ++i) {
    const char* k = d->key_texts[i];
    if (k == nullptr) continue;
    if (strcmp(k, old_sec) != 0 && ini_key_in_section(k, old_sec, old_len) == 0) continue;
    char buf[4096];
    if (str_sprintf_s(buf, sizeof(buf), "%s%s", new_sec, k + old_len) >=
        static_cast<int>(sizeof(buf))) {
      ok = false;
      break;
    }
    const int64_t other = ini_dict_find(d, buf);
    char* copy = dup_view(cut_key(buf));
    if (copy == nullptr || (other >= 0 && renamed.find(other) == renamed.end())) {
      os_free(copy);
      ok = false;
      break;
    }
    if (!pl_border_void([&] { renamed.emplace(i, copy); })) {
      os_free(copy);
      ok = false;
    }
  }
  if (!ok) {
    for (auto& [slot, text] : renamed) os_free(text);
    LOGE("conf", "nsec=%s exist error\n", new_sec);
    return -1;
  }
  if (renamed.empty()) return -2;
  // The index entries are taken out and put back under their new keys as the same nodes: nothing
  // is allocated, so the renaming cannot stop half way. All are taken out first, as a new name
  // may be the old name of another renamed key.
  std::vector<ini_dict_index::map::node_type> nodes;
  if (!pl_border_void([&] { nodes.reserve(renamed.size()); })) return -1;
  for (auto& [slot, text] : renamed) {
    nodes.push_back(d->index->slots.extract(std::string_view(d->key_texts[slot])));
  }
  for (auto& node : nodes) {
    const int64_t slot = node.mapped();
    char* text = renamed.find(slot)->second;
    os_free(d->key_texts[slot]);
    d->key_texts[slot] = text;
    d->hashes[slot] = ini_hash(text);
    node.key() = std::string_view(text);
    d->index->slots.insert(std::move(node));
  }
  return 0;
}

char* ini_join_key(char* out, const char* section, const char* key) {
  if (str_sprintf_s(out, INI_JOIN_MAX, "%s%c%s", section, '\t', key) >=
      static_cast<int>(INI_JOIN_MAX)) {
    out[0] = '\0';
  }
  return out;
}

int ini_key_in_section(const char* key, const char* section, size_t section_len) {
  return strncmp(key, section, section_len) == 0 && key[section_len] == '\t' ? 1 : 0;
}
