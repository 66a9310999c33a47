// Pieces the editor's files share: the process-wide settings, the key reader and decoder, the
// terminal output, paging, the help texts and the history ring's accessors.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "lineedit/lineedit.h"

struct lineedit_settings {
  lineedit_completion_fn hook;
  uint32_t prompt_color;
  int paging;            // 0 active, -1 off
  char delims[64];
  lineedit_wait_fn input_wait;  // asked before a read of input waits; NULL: it just waits
};
extern lineedit_settings g_le;

// Set by the SIGWINCH handler, taken by the edit loop before the next key.
extern volatile sig_atomic_t g_le_resized;
// Installs the SIGWINCH handler (which only sets g_le_resized).
void lineedit_winch_install();

// One byte from standard input with the terminal in raw mode for that read only; -1 when the read
// fails or meets the end of input, or the input wait gave the read up.
int lineedit_readkey();
// lineedit_readkey with a failed read given as 0.
int lineedit_getkey();
// Window columns and rows of standard output (160 x 24 when unknown).
void lineedit_winsize(int* cols, int* rows);

// Decoded keys: bytes 0-255 stand for themselves (DEL arrives as Backspace, 8); named keys from
// LE_K_UP on; LE_ALT and LE_CTRL mark the modified forms.
enum lineedit_key : int {
  LE_K_NONE = -2,  // a sequence the editor does not know: ignored
  LE_K_EOF = -1,   // the key read failed
  LE_K_UP = 0x100,
  LE_K_DOWN,
  LE_K_RIGHT,
  LE_K_LEFT,
  LE_K_HOME,
  LE_K_END,
  LE_K_DELETE,
  LE_K_INSERT,
  LE_K_PGUP,
  LE_K_PGDN,
  LE_K_F1,
  LE_K_F2,
  LE_K_F3,
  LE_K_F4,
  LE_ALT = 0x1000,
  LE_CTRL = 0x2000,
};
// Reads one key, escape sequences decoded.
int lineedit_read_key();

// Terminal output goes through the stdout stream (flushed before every key read), so it stays in
// order with listings written to stdout.
void lineedit_puts(const char* s);
void lineedit_putn(const char* s, size_t n);

// Resets the paging row counter.
void lineedit_page_start();
// Counts a printed item of width visible characters for paging and asks at a full page; false
// when the reader asked to stop the listing.
bool lineedit_page_count(FILE* out, size_t width, bool paging);
// Writes head and text and a newline to out, counting rows for paging; false when the reader
// asked to stop the listing.
bool lineedit_page_print(FILE* out, const char* head, const char* text, bool paging);
// The key help (F1) and the search-pattern help, with paging.
void lineedit_help_show(bool patterns);
// Strict-free copy: the head of src that fits.
void lineedit_copy_cut(char* dst, size_t size, const char* src);

uint32_t lineedit_history_count();
uint32_t lineedit_history_held();
const char* lineedit_history_back(uint32_t n);

// The nested editor (prompt, buffer of size bytes starting with its text): the search and id
// prompts, which have no history, completion or search keys and whose F1 shows the pattern help.
char* lineedit_edit_loop(const char* prompt, char* buf, int size, bool top);
