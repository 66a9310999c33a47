// One-shot HTTP GET over a network handle, for the update check's version text and update file.
// Only "HTTP/1.1 200 OK" with a Content-Length is accepted; the body is read within the time-out.
// Failures are logged (tag "net"); callers see only NULL (or -1 from http_bcat_file).
#pragma once

#include <cstddef>
#include <cstdint>

// The body as a heap block (free with os_free) and its length in *len, or NULL (*len 0). progress
// non-NULL and non-zero draws a progress bar on standard error.
void* http_bcat(const char* url, size_t* len, int timeout_ms, const int32_t* progress);
// The body as a heap text (free with os_free), or NULL.
char* http_bcat_str(const char* url, int timeout_ms, const int32_t* progress);
// The body written to path: 0, or -1 (also when no body was had).
int http_bcat_file(const char* url, const char* path, int timeout_ms, const int32_t* progress);
