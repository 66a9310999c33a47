// Pieces the editor's files share: the process-wide settings, the key reader, paging and the
// history ring's accessors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "lineedit/lineedit.h"

struct lineedit_settings {
  lineedit_completion_fn hook;
  uint32_t prompt_color;
  int paging;            // 0 active, -1 off
  char delims[64];
};
extern lineedit_settings g_le;

// One byte from standard input with the terminal in raw mode for that read only; 0 when the
// read fails.
int lineedit_getkey();
// Window columns and rows of standard output (160 x 24 when unknown).
void lineedit_winsize(int* cols, int* rows);
// Resets the paging row counter.
void lineedit_page_start();
// Writes head and text and a newline to out, counting rows for paging; false when the reader
// asked to stop the listing.
bool lineedit_page_print(FILE* out, const char* head, const char* text, bool paging);
// Strict-free copy: the head of src that fits.
void lineedit_copy_cut(char* dst, size_t size, const char* src);

uint32_t lineedit_history_count();
uint32_t lineedit_history_held();
const char* lineedit_history_back(uint32_t n);
