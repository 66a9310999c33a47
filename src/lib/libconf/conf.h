// Configuration files: open a file (or a configuration held in a text) into a handle, read and
// change values addressed by a section and a key or by a setting path, enumerate sections and
// keys, keep lists in numbered keys, and save the whole file back. The library knows no file
// format itself: every operation goes through the operation table of the back-end chosen when the
// file was opened (the ini back-end is the only one).
//
// A setting path is one text "section<sep>key": the separator is the first TAB when the text holds
// one, else the first ":" ("raid_conf:chunk"; «a:b:c» is key "b:c" of section "a").
//
// Thread safety: none for handles: a handle and the texts borrowed from it belong to one thread
// at a time. The back-end registry is filled once, by the first load on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct str_vector;
struct str_map;

// The text a getter passes as its default to tell an absent key from a present one.
inline constexpr const char* CONF_NOT_EXIST_VAL = "NOT_EXIST_VAL_!!!";

// Operation table of one back-end, in its fixed slot order. obj is the back-end's own object.
struct conf_ops {
  int32_t id;                                   // 0: the ini back-end
  int (*probe)(const char* path);               // 0 when the name is accepted
  void* (*open)(const char* path, int create);  // NULL on failure
  void* (*open_str)(const char* text);          // NULL on failure
  void (*free)(void* obj);                      // releases without saving
  const char* (*get)(void* obj, const char* section, const char* key, const char* def);
  int (*set)(void* obj, const char* section, const char* key, const char* value);  // 0 / <0
  str_vector* (*sections)(void* obj);                   // new vector, caller frees
  str_vector* (*keys)(void* obj, const char* section);  // new vector, caller frees
  int (*del_section)(void* obj, const char* section);
  int (*del_key)(void* obj, const char* section, const char* key);
  int (*rename_section)(void* obj, const char* old_name, const char* new_name);
  int (*rename_key)(void* obj, const char* section, const char* old_name, const char* new_name);
  char* (*dump)(void* obj);  // heap text, may be absent
  int (*save)(void* obj);    // 0 on success
};

// An open configuration: the back-end object and its table.
struct conf_handle {
  void* obj;
  const conf_ops* ops;
};

// ---- Opening and closing ------------------------------------------------------------------------

// Opens path through the first back-end that accepts its name; create non-zero makes a missing
// file empty first. NULL when path is NULL (soft check), no back-end accepts the name, or the file
// is not a regular file (refused without waiting on it) or does not open or parse. Release with
// conf_free.
conf_handle* conf_load_imp(const char* path, int create);
conf_handle* conf_load(const char* path);         // create 0
conf_handle* conf_create_load(const char* path);  // create 1
// A configuration parsed from text by the back-end with that id (0: ini); it has no file, so
// conf_save fails on it. NULL for an unknown id or a parse failure.
conf_handle* conf_load_str(const char* text, int id);
// Releases the object (no save) and the handle; 0. NULL is ignored.
int conf_free(conf_handle* h);
// Writes the configuration back to its file: 0, or negative (the file keeps its old content).
[[nodiscard]] int conf_save(conf_handle* h);
// The whole configuration in the file's format as a new heap text (os_free), or NULL when the
// back-end has no dump or the configuration is empty.
char* conf_dump(conf_handle* h);
// Writes conf_dump's text to standard output; 0, or -1 when there was no text.
int conf_print(conf_handle* h);

// Owner of a handle: conf_free at the end of its scope.
struct conf_closer {
  void operator()(conf_handle* h) const noexcept { (void)conf_free(h); }
};
using conf_ptr = std::unique_ptr<conf_handle, conf_closer>;

// ---- Values -----------------------------------------------------------------------------------
// Returned texts are borrowed: valid until that key is set or deleted or the handle is freed, or
// the caller's own default pointer.

const char* conf_get2(conf_handle* h, const char* section, const char* key, const char* def);
// def also when the path holds no separator.
const char* conf_get(conf_handle* h, const char* path, const char* def);
// Stores a copy (not saved until conf_save); 0, or negative. The ini back-end refuses (-2) a
// section, key or value holding CR or LF, a section holding "]" or TAB, a key holding "=" or
// starting with "[", ";" or "#", and an entry whose line could not be read back unchanged (a
// value needing both quote characters, a line over 1022 characters), so that no value can add
// lines to the file and a save never changes what the next load reads.
[[nodiscard]] int conf_set2(conf_handle* h, const char* section, const char* key,
                            const char* value);
// -1 when the path holds no separator.
[[nodiscard]] int conf_set(conf_handle* h, const char* path, const char* value);

// Decimal (str_atoi) value; def when absent. A malformed present value gives 0, not def.
int32_t conf_get_int2(conf_handle* h, const char* section, const char* key, int32_t def);
int32_t conf_get_int(conf_handle* h, const char* path, int32_t def);
// Size with unit suffixes ("64k", "1.5M"); def when absent. A size above 2^31 - 1 bytes does not
// fit the result: it logs a warning and gives def (use the 64-bit getters for such sizes).
int32_t conf_get_size2(conf_handle* h, const char* section, const char* key, int32_t def);
int32_t conf_get_size(conf_handle* h, const char* path, int32_t def);
// The same in 64 bits; every parsed size fits.
uint64_t conf_get_size64_2(conf_handle* h, const char* section, const char* key, uint64_t def);
uint64_t conf_get_size64(conf_handle* h, const char* path, uint64_t def);
// 1 or 0 by the boolean words ("1,true,t,yes,y,on,up,running,enabled,available" /
// "0,false,f,no,n,off,down,unused,disabled,unavailable", any case); def for an absent key or
// another value (which logs a warning). *exists (may be NULL) tells whether the key is present.
int conf_get_bool2(conf_handle* h, const char* section, const char* key, int* exists, int def);
int conf_get_bool(conf_handle* h, const char* path, int* exists, int def);
// The interpretation shared by the two above; value NULL or CONF_NOT_EXIST_VAL means absent.
int conf_get_boolean(const char* value, int* exists, int def);
// Stores the value written "%d".
[[nodiscard]] int conf_set_int2(conf_handle* h, const char* section, const char* key, int value);
[[nodiscard]] int conf_set_int(conf_handle* h, const char* path, int value);

// Loads file, copies the path's value (or def) into out of size bytes with the strict bounded
// copy, frees the handle; def when the file does not open. Returns out.
char* conf_file_get(const char* file, const char* path, const char* def, char* out, size_t size);
// conf_get_int on the loaded file; def when it does not open.
int32_t conf_file_get_int(const char* file, const char* path, int32_t def);

// ---- Structure ---------------------------------------------------------------------------------

// New vectors (str_vector_free) in the back-end's order, or NULL.
str_vector* conf_get_sections(conf_handle* h);
// The section names matching one of the "|"-separated glob patterns (case-sensitive).
str_vector* conf_get_sections_match(conf_handle* h, const char* patterns);
str_vector* conf_get_keys(conf_handle* h, const char* section);
// 1 / 0.
int conf_has_section(conf_handle* h, const char* section);
int conf_has_key(conf_handle* h, const char* section, const char* key);
// Back-end results (ini: 0, or -2 when nothing matched / -1 when the key is absent).
int conf_del_section(conf_handle* h, const char* section);
int conf_del_key(conf_handle* h, const char* section, const char* key);
// ini: 0; -1 when the new name exists (or is refused); -2 when the old one does not.
int conf_rename_section(conf_handle* h, const char* old_name, const char* new_name);
// ini: changes nothing and returns 0.
int conf_rename_key(conf_handle* h, const char* section, const char* old_name,
                    const char* new_name);
// New map (str_map_free) of every key of the section with a copy of its value; NULL when the
// section's keys cannot be read.
str_map* conf_get_map(conf_handle* h, const char* section);

// ---- Lists: the values of a section's all-digit keys "0", "1", ... ----------------------------

// New vector of the non-empty, distinct values in key order; NULL when the keys cannot be read.
str_vector* conf_get_list(conf_handle* h, const char* section);
// New vector of every value in key order, empty and repeated ones kept in their places (a list
// whose position is its meaning, such as the members of a RAID set); NULL as above.
str_vector* conf_get_list_all(conf_handle* h, const char* section);
// Replaces the list by the NULL-terminated items (at most 65536: more logs an error and gives -1
// with the first 65536 written). 0, or -1.
[[nodiscard]] int conf_set_list_string(conf_handle* h, const char* section,
                                       const char* const* items);
// Deletes every all-digit key of the section; 0, or -1.
int conf_list_clear(conf_handle* h, const char* section);
// Appends text unless the list holds it; the list is rewritten as "0".."n-1". 0, or -1.
[[nodiscard]] int conf_list_add(conf_handle* h, const char* section, const char* text);
// Removes every item equal to text; the list is rewritten as "0".."n-1" and no other numbered key
// stays behind. 0, or -1.
[[nodiscard]] int conf_list_del(conf_handle* h, const char* section, const char* text);

// ---- Files
// ----------------------------------------------------------------------------------------

// Copies into file A every value of B whose section and key A also has, and saves A when
// something was copied. 0; -1 when A or B does not load, A's sections cannot be read or the save
// fails.
int conf_merge(const char* path_a, const char* path_b);
