// The login record file: appended lines with a local-time prefix, kept under a maximum size (see
// libpwd/ipcheck.h for the file's contract). Safe from several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct pwd_record;

// Opens path for appending, creating it with mode 0600; max_size 0 (or below) keeps every line.
// NULL, with errno, when the file cannot be opened or without memory.
pwd_record* pwd_record_open(const char* path, int32_t max_size);
// Appends the time prefix and text as one write, then trims the file when it reached its maximum
// size. A failed write reopens the path once and retries. 0, or -1 when the line or the trim
// failed (a failed trim leaves the file as it was).
int pwd_record_write(pwd_record* r, std::string_view text);
// Closes the file and frees the writer; NULL is ignored.
void pwd_record_close(pwd_record* r);
// text with every control byte (below 0x20, and 0x7f) written as "\xNN", so that a line in the
// record file is always one record. Throws std::bad_alloc: for callers inside the border.
namespace qv {
std::string pwd_record_text(std::string_view text);
}  // namespace qv
