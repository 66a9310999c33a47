// Safe allocation wrappers: allocation through the platform's heap hooks for callers that have no
// way to go on without the memory. A failure logs a critical line under the tag "pal", which ends
// the process with status 1; the caller never sees NULL. Every block is released with os_free.
#pragma once

#include <cstdarg>
#include <cstddef>

// size zero-filled bytes.
void* safe_malloc(size_t size);
// count * size zero-filled bytes (an overflowing product is an allocation failure).
void* safe_calloc(size_t count, size_t size);
// The block resized to size bytes (os_realloc rules: the contents up to the smaller size stay).
void* safe_realloc(void* ptr, size_t size);
// A heap copy of text; a NULL text ends the process like a failed allocation.
char* safe_strdup(const char* text);
// Formats into a new heap text stored in *out; returns its length.
int safe_vasprintf(char** out, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int safe_asprintf(char** out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
