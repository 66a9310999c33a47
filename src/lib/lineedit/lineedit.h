// The terminal line editor: reads one command line from the process's standard input with
// in-place editing, a history ring with pattern search and completion lists, and falls back to a
// plain line read when standard input is no terminal or the terminal kind cannot be driven.
//
// All state (history, cut buffer, settings) is process-wide and serves one console reader at a
// time; none of it is locked. A line longer than the caller's buffer is never split: the plain
// read drops the whole line and reports it, so its tail cannot run as a separate command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr int LINEEDIT_HISTORY_SLOTS = 256;
inline constexpr int LINEEDIT_LINE_MAX = 4096;  // bytes of one history slot and of the cut buffer
inline constexpr int LINEEDIT_COMP_MAX = 1024;
inline constexpr int LINEEDIT_COMP_WORD = 64;
inline constexpr int LINEEDIT_COMP_HELP = 256;
inline constexpr int LINEEDIT_COMP_HINT = 128;

// Colour word: bits 0-6 foreground 1-8 (0 none), bit 7 bright; bits 8-14 background 1-8, bit 15
// bright; bit 16 underline.
inline constexpr uint32_t LINEEDIT_COLOR_BRIGHT = 0x80;
inline constexpr uint32_t LINEEDIT_COLOR_UNDERLINE = 0x10000;

// The candidates a completion hook offers. About 330 KiB: always on the heap, never on a stack.
struct lineedit_completions {
  int32_t count;
  char words[LINEEDIT_COMP_MAX][LINEEDIT_COMP_WORD];
  char helps[LINEEDIT_COMP_MAX][LINEEDIT_COMP_HELP];
  char hint[LINEEDIT_COMP_HINT];
  uint32_t word_color[LINEEDIT_COMP_MAX];
  uint32_t help_color[LINEEDIT_COMP_MAX];
  uint32_t hint_color;
};

// Called on Tab with the line up to the cursor; fills the record with lineedit_completion_add.
using lineedit_completion_fn = void (*)(const char* line, lineedit_completions* lc);

// Reads a new line into buf (size bytes, at least 2): buf, or NULL at end of input, on Ctrl-D on
// an empty line or Ctrl-G (errno EAGAIN), or when a plain-read line did not fit (errno E2BIG, a
// report on standard error, the whole line dropped).
char* lineedit_readline(const char* prompt, char* buf, int size);
// As lineedit_readline, but edits the text already in buf with the cursor at its end.
char* lineedit_readline_edit(const char* prompt, char* buf, int size);

void lineedit_set_completion_hook(lineedit_completion_fn fn);
// Asked before every read that may wait for input (each key of the editor, with the terminal
// already in the mode the read needs; each byte of a plain read, from a terminal, a pipe or a
// file alike: the plain read takes standard input without the stream's buffer, so that no input
// waits where the wait cannot see it): true lets the read wait, false gives it up, and the line
// ends as at the end of input (errno ECANCELED for a plain read). NULL (the default): reads just
// wait.
using lineedit_wait_fn = bool (*)();
void lineedit_set_input_wait(lineedit_wait_fn fn);
// Adds a candidate while the record holds fewer than 1024 (word cut to 63 characters, help to
// 255); without a help text only the word is set. 0, or -1 when the record is full.
int lineedit_completion_add(lineedit_completions* lc, const char* word, uint32_t word_color,
                            const char* help, uint32_t help_color);
// Sets the hint shown as "Please input: " (cut to 127 characters).
void lineedit_completion_hint(lineedit_completions* lc, const char* hint, uint32_t color);
void lineedit_set_prompt_color(uint32_t color);
// Replaces the word delimiter set (cut to 63 characters).
void lineedit_set_delimiters(const char* delims);
// Paging of long listings on (1) or off (0); returns the previous state.
int lineedit_paging_set(int on);

// ---- Terminal operations (on standard output) ----

// Writes "\033[m", then the foreground, background and underline codes of color; nothing when
// standard output is no terminal.
void lineedit_color_set(uint32_t color);
// Moves the cursor by rows (negative: up) and columns (negative: left); nothing for 0.
void lineedit_cursor_move(int rows, int cols);
// Moves the cursor to row and column, both counted from 0.
void lineedit_cursor_goto(int row, int col);
// Asks the terminal for the cursor position: 0 with row and column counted from 0, or -1 when
// the answer does not parse.
int lineedit_cursor_pos_get(int* row, int* col);
// Shows (1) or hides (0) the cursor.
void lineedit_cursor_show(int show);
// Clears the screen by running "clear".
void lineedit_screen_clear();

// ---- History ----

void lineedit_history_clear();
// Adds a line (cut to 4095 characters) unless it is empty, "history" or equal to the newest line.
void lineedit_history_add(const char* line);
// Each non-empty line of the file (without its CR and LF) becomes the next history line. 0 or -1.
int lineedit_history_load(const char* path);
// Writes the history, oldest first, one line each. 0 or -1.
int lineedit_history_save(const char* path);
// Lists the history lines matching pattern (NULL: all) oldest first, "%4d  %s\n" with the match
// number when numbered, else "%s\n". With select > 0 nothing is written and the count is still
// returned; the selected match is copied into out (size bytes) when given. The number of matches.
int lineedit_history_show(FILE* out, int numbered, const char* pattern, int select, int paging);
// The select-th match (from 1) of pattern into out (size bytes); 0, or -1 when there is none.
int lineedit_history_pick(const char* pattern, int select, char* out, size_t size);
// 1 when line matches the search patterns: space-separated words that must occur, "-word" that
// must not, double quotes grouping words, at most 16 patterns, ASCII case ignored.
int lineedit_pattern_match(const char* patterns, const char* line);
