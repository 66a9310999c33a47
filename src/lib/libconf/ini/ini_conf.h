// The ini back-end of the configuration library (back-end id 0): the conf_ops slots over the ini
// dictionary. It accepts names matching "*.ini|*.qvi|*.inf|*.cfg|*.dat" (ASCII case ignored),
// reads files and texts through the buffered stream layer, and saves by writing a new file next
// to the target and renaming it over the target, so a failed save leaves the target as it was.
// An object belongs to one thread at a time.
#pragma once

#include "libconf/conf.h"
#include "libconf/ini/ini_dict.h"
#include "libconf/ini/iniparser.h"

// The back-end object: the file's canonical path (NULL for a configuration parsed from a text)
// and the dictionary.
struct ini_conf {
  char* path;
  ini_dict* dict;
};

// The back-end's operation table (registered by the configuration library on first use).
const conf_ops* ini_conf_get_ops();

// ---- The slots (see conf_ops for the contracts)
// --------------------------------------------------

int ini_conf_probe(const char* path);
void* ini_conf_open(const char* path, int create);
void* ini_conf_open_str(const char* text);
void ini_conf_free(void* obj);
const char* ini_conf_get(void* obj, const char* section, const char* key, const char* def);
// Refuses (-2) a section, key or value holding CR or LF, a section holding "]" or TAB, a key
// holding "=" or starting with "[", ";" or "#", and a key line the reader would not give back
// unchanged in any quoting (a value needing both quote characters, more than 1022 characters).
int ini_conf_set(void* obj, const char* section, const char* key, const char* value);
str_vector* ini_conf_sections(void* obj);
str_vector* ini_conf_keys(void* obj, const char* section);
int ini_conf_del_section(void* obj, const char* section);
int ini_conf_del_key(void* obj, const char* section, const char* key);
// -1 also for a new name a section line cannot carry (CR, LF, "]", TAB, too long).
int ini_conf_rename_section(void* obj, const char* old_name, const char* new_name);
int ini_conf_rename_key(void* obj, const char* section, const char* old_name, const char* new_name);
char* ini_conf_dump(void* obj);
// Writes the object to its path: a new file "<path>_<17 letters and digits>" created exclusively
// with mode 0600, given the target's mode and owner when the target exists, filled with the
// byte-order mark and the dump, flushed and synced, renamed over the target, and the directory
// synced. 0, or -1 (the new file removed; the target unchanged).
int ini_conf_save(void* obj);

// ---- Building objects -------------------------------------------------------------------------

// A new object over the lines of src; path (may be NULL) is copied. NULL when parsing fails.
ini_conf* ini_conf_parse(const ini_line_src* src, const char* path);
// Parses the file at path (already resolved) through the stream layer; a "*.dat" name goes
// through the decoding hook (none is installed, so it fails). NULL on failure.
ini_conf* ini_conf_parse_file(const char* path);
// Parses text through a read-only string stream; NULL on failure.
ini_conf* ini_conf_parse_str(const char* text);
