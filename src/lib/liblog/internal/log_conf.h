// How the logger reads its own settings: a configuration loaded from an ini file or ini text, and
// one value of it by section and key.
#pragma once

// The configuration of an ini file (a relative path is looked for beside the executable first,
// then as given), or NULL when it does not load.
void* log_conf_load_file(const char* path);
// The configuration parsed from ini text, or NULL.
void* log_conf_load_str(const char* text);
// The value of key in section, or NULL when absent (borrowed from conf).
const char* log_conf_get(void* conf, const char* section, const char* key);
// Releases a configuration; NULL is ignored.
void log_conf_free(void* conf);
