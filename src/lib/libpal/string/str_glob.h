// Glob patterns of the system (configuration files, sections, rule paths, devices, directory
// entries): "*" any run, "?" any one byte, "[...]" a class of bytes and ranges ("!" right after
// "[" negates; "^" and named classes have no special meaning), "\" takes the next byte literally.
// The whole text must match. Pattern lists separate patterns with "|"; an empty pattern matches
// only the empty text. No state between calls.
#pragma once

// 1 when the whole text matches the pattern, else 0. icase compares ASCII letters without case;
// debug logs the reason of a failure at debug level.
int pl_glob_match(const char* pat, const char* text, int icase, int debug);
// 1 when one pattern of the "|"-separated list matches (case-sensitive / ignoring ASCII case);
// 0 otherwise, also when there is no memory for a pattern's copy (errno ENOMEM).
int pl_glob_match_list(const char* text, const char* list);
int pl_glob_imatch_list(const char* text, const char* list);
// The same with the debug flag set.
int pl_glob_match_list_dbg(const char* text, const char* list);
int pl_glob_imatch_list_dbg(const char* text, const char* list);
