// Coloured console text and key waits for the console shell and the banner.
#pragma once

#include <cstddef>
#include <cstdio>

// Escape sequence of a colour code: 2 "\33[07;37m", 3 "\33[32m", 5 "\33[36m", 7 "\33[01;33m",
// 8 "\33[01;31m", 9 "\33[01;07;31m", any other "\33[37m".
const char* os_color_escape(int code);
// Writes text; a non-zero code puts it between the code's escape and "\33[0m". 0.
int os_fputs_color(FILE* stream, int code, const char* text);
// Formats into 8192 bytes, then os_fputs_color. 0.
int os_fprintf_color(FILE* stream, int code, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Waits until the standard input has a key (line editing and echo off meanwhile; the key stays
// unread). The result of restoring the terminal mode (0, or -1 when standard input is no
// terminal).
int os_wait_key();
// One line of the standard input into buf (with its line end); NULL at end of input.
char* os_stdin_gets(char* buf, size_t size);
