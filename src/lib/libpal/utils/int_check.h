// Range check of integer settings: a value outside its allowed range is replaced by a fixed
// default, with a warning that names the setting.
#pragma once

// value when min <= value and (max == 0 or value <= max); otherwise fix, logged at warning level
// ("[%s]=%d < min=%d fix=%d" or "[%s]=%d > max=%d fix=%d") when name is given. max 0: no maximum.
int var_int_check(int value, const char* name, int min, int max, int fix);
