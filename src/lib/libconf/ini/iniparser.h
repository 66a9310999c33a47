// The line reader and the text writer of the ini back-end, and the parser's own accessors over a
// loaded dictionary. The reader takes its lines from any line source with the stream layer's
// gets contract (a line through its "\n", CR LF already turned into LF), so files and texts parse
// alike. Lines hold at most 1022 characters before the line end; a trailing backslash joins the
// next line; comment and blank lines stay with the entry that follows them; lines that are
// neither sections, comments nor key lines are dropped. No locks; the error callback is
// process-wide.
#pragma once

#include <cstddef>
#include <cstdio>

#include "libconf/ini/ini_dict.h"

// Size of the line buffer: a line holds at most INI_LINE_MAX - 2 characters before its "\n".
inline constexpr int INI_LINE_MAX = 1024;

// A source of lines. gets reads at most size - 1 bytes through the first "\n" into buf and
// returns buf, or NULL at the end with nothing read or on an error; eof tells whether the end of
// the source was reached; error (may be NULL) whether reading failed.
struct ini_line_src {
  void* ctx;
  char* (*gets)(char* buf, int size, void* ctx);
  int (*eof)(void* ctx);
  int (*error)(void* ctx);
};

// Reads every line of src into a new dictionary (its tail comment set). NULL when a line is too
// long ("input line too long in (%d): \n" logged), reading failed ("read error in (%d)\n"
// logged: a source that cannot be read, such as a directory, is no empty configuration) or the
// dictionary cannot be made. Running out of memory logs "memory allocation failure\n" and also
// gives NULL: a part of the file is never taken for all of it.
ini_dict* iniparser_load_all(const ini_line_src* src);

// Classifies one trimmed key line like the reader: 1 with key (trimmed) and value (each of
// INI_LINE_MAX bytes) filled, 0 when the text is not a key line.
int iniparser_parse_key_line(const char* line, char* key, char* value);

// The whole dictionary as ini text in slot order (a new heap text, os_free), or NULL when it would
// be empty, memory runs out, or a value or a section name has no line that reads back as it
// (logged: a save never writes a line that reads back otherwise). Values that would not read back
// unchanged are written in quotes, or followed by an empty note; keys that stood before the first
// section are written first.
char* iniparser_dump_text(const ini_dict* d);
// The form a key line "<key><sep>value" needs (value NULL: "") so that the reader gives back that
// key and exactly that value: 0 for the value as it is, '"' or '\'' for the value in those
// quotes, ';' for the value followed by " ;" (an empty note ends a value that holds both quote
// characters where a line end would not: a value ending in a backslash); -1 when no form does (the
// line would be longer than the reader takes, the key or value holds CR or LF, or the value needs
// quotes and holds both quote characters and a note's character or an edge blank). A value
// ending in a quote character is quoted where a quote form reads back.
int iniparser_line_quote(const char* key, const char* sep, const char* value);

// ---- Error callback -----------------------------------------------------------------------------

using ini_error_fn = int (*)(const char* fmt, ...);
// Sets the callback that receives the reader's open failures; NULL restores the writer to
// standard error.
void iniparser_set_error_callback(ini_error_fn fn);
// Passes a message to the current callback.
void iniparser_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- Accessors by dictionary key (the joined "section<TAB>key") ---------------------------------

// strtol with base 0 of the value; notfound when absent (or without value).
int iniparser_getint(const ini_dict* d, const char* key, int notfound);
long iniparser_getlongint(const ini_dict* d, const char* key, long notfound);
// atof of the value; notfound when absent.
double iniparser_getdouble(const ini_dict* d, const char* key, double notfound);
// First character "y", "Y", "t", "T", "1": 1; "n", "N", "f", "F", "0": 0; otherwise notfound.
int iniparser_getboolean(const ini_dict* d, const char* key, int notfound);
// Every entry as "[%s]=[%s]\n" ("[%s]=UNDEF\n" without value).
void iniparser_dump(const ini_dict* d, FILE* f);
// One section in the writer's format; a key whose value has no line that reads back as it is left
// out, and a section whose name has none is not written.
void iniparser_dumpsection_ini(const ini_dict* d, const char* section, FILE* f);
// Diagnostic: "%20s\t[%s]\n" per entry ("UNDEF" without value), "empty dictionary\n" when empty.
void dictionary_dump(const ini_dict* d, FILE* f);
