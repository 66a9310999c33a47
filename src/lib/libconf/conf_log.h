// The logger's set-up from a configuration file or text: its "log" section is read through this
// library and applied by the logger (log2_init_read).
#pragma once

#include "liblog/liblog.h"

// Configures a context from the "log" section ("log_<name>" with a name) of an ini file (kind
// "ini_file", source a path; a relative path is looked for beside the executable first, then as
// given) or ini text (kind "ini_str"). The first set-up configures the process-wide context; a
// later one with reuse 0 configures a new separate context. Returns the context configured (also
// when the source does not load: it keeps its settings), or NULL (errno ENOMEM) when there is no
// memory for a separate context.
log_ctx* log2_init_imp(const char* kind, const char* source, const char* name, int reuse);
// log2_init_imp("ini_file", path, name, 0).
log_ctx* log2_init(const char* path, const char* name);
// log2_init_imp("ini_str", text, name, 1).
log_ctx* log2_init_str(const char* text, const char* name);
