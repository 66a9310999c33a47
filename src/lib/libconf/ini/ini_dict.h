// The store of the ini back-end: a dictionary of entries kept in parallel slot arrays. A section
// is an entry named by the section alone, without value; a key of a section is an entry named by
// the joined key (section, one TAB, key). Every entry may carry the comment text (comment and
// blank lines) that stood before it in the file. Slot order is the order of enumeration and of
// writing; new entries take the first free slot at or above the live count, so entries added to a
// loaded file normally come after the loaded ones. Keys are case-sensitive. No locks.
#pragma once

#include <cstddef>
#include <cstdint>

// Keys handed to a lookup, store, delete or rename are cut to this many bytes minus one.
inline constexpr size_t INI_KEY_MAX = 1024;
// Size of the buffer in which a joined key is built (a longer one becomes "").
inline constexpr size_t INI_JOIN_MAX = 8192;

struct ini_dict_index;

struct ini_dict {
  int32_t count;          // live entries
  int64_t capacity;       // slots (128 at creation, doubled when full)
  char** values;          // value per slot; NULL: no value
  char** key_texts;       // key per slot; NULL marks a free slot
  char** comments;        // comment per slot; NULL: none
  uint32_t* hashes;       // one-at-a-time hash per slot
  char* tail_comment;     // text after the last entry of the file; NULL until parsed
  ini_dict_index* index;  // key -> slot, so lookups need not scan the slots
};

// One-at-a-time hash of the key's bytes.
uint32_t ini_hash(const char* key);
// New empty dictionary, or NULL when memory runs out. Release with ini_dict_free.
ini_dict* ini_dict_new();
// Frees every text, the arrays and the record. NULL is ignored.
void ini_dict_free(ini_dict* d);
// Slot of the key (cut to INI_KEY_MAX - 1 bytes), or -1.
int64_t ini_dict_find(const ini_dict* d, const char* key);
// Value of the key, def when absent (an entry without value gives NULL).
const char* ini_dict_get(const ini_dict* d, const char* key, const char* def);
// Stores the entry: a present key gets a copy of value (NULL: none) and keeps its comment; a new
// key takes a free slot with copies of value and comment. 0, or -1 (NULL key, no memory).
[[nodiscard]] int ini_entry_store(ini_dict* d, const char* key, const char* value,
                                  const char* comment);
// Removes the key; 0, or -1 when absent.
int ini_dict_unset(ini_dict* d, const char* key);
// Renames the section entry old_name and every key entry of that section to new_name. -1 when an
// entry named new_name exists ("nsec=%s exist error\n" logged) or memory runs out; -2 when nothing
// was renamed; 0.
int dictionary_secrename(ini_dict* d, const char* old_name, const char* new_name);
// Builds "section<TAB>key" into out (INI_JOIN_MAX bytes) with the strict bounded format; a text
// that does not fit leaves out "". Returns out.
char* ini_join_key(char* out, const char* section, const char* key);
// 1 when key is an entry of section: it begins with the section name followed by a TAB.
int ini_key_in_section(const char* key, const char* section, size_t section_len);
