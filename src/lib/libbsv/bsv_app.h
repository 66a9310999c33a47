// Program identity of binary records: the codes of operating systems, architectures and programs
// that the identity record of a network packet carries, and their names.
#pragma once

#include <cstdint>

// The code of a program name in the program table; 0 for NULL, an empty or an unknown name.
int bsv_app_id(const char* app_name);
// The name for a code given as decimal text, or "unkown(%d)" (in a buffer of the calling thread,
// overwritten by its next miss).
const char* bsv_app_name(const char* code);
const char* bsv_os_name(const char* code);
const char* bsv_arch_name(const char* code);
