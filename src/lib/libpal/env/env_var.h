// The process environment: read, set and remove variables.
#pragma once

// Value of the environment variable, or NULL (the text belongs to the environment).
const char* os_getenv(const char* name);
// Sets the variable (replacing an existing one only when overwrite is non-zero); 0, or -1.
int os_setenv(const char* name, const char* value, int overwrite);
// Removes the variable; 0, or -1.
int os_unsetenv(const char* name);
