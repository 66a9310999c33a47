// The state of one edited line and how it is drawn. The terminal cursor is tracked as a row and
// column counted from the prompt's first cell, so a line that wraps over several rows is redrawn
// by relative moves alone.
#pragma once

#include <cstddef>

#include "lineedit/internal/lineedit_int.h"

// The cut buffer: every cut command and the last search patterns; pasted by Ctrl-Y.
extern char g_le_cut[LINEEDIT_LINE_MAX];

struct lineedit_editor {
  const char* prompt;
  char* buf;
  int size;  // bytes of buf; the text holds at most size - 1
  bool top;  // the top-level editor (history, completion and search keys)
  int len = 0;
  int pos = 0;
  int plen = 0;    // cells of the prompt
  int cols = 160;  // window width in use
  int rows = 24;
  int shown = 0;   // text characters on the screen since the last redraw
  int crow = 0;    // terminal cursor, row from the prompt's row
  int ccol = 0;
  int dirty = -1;  // first text offset to redraw, -1 none
  bool full = true;  // redraw with the prompt

  bool is_delim(char c) const;
  // The cell of text offset i, counted from the prompt's first cell.
  int cell(int i) const { return plen + i; }
  int row_of(int i) const { return cell(i) / cols; }

  void touch(int from) { dirty = dirty < 0 || from < dirty ? from : dirty; }
  void set_text(const char* s);
  void put(const char* s, int n);
  void erase(int from, int to);
  void cut(int from, int to);

  // Brings the screen up to date after a key: the cursor moved, the text changed from an offset
  // on, or everything with the prompt.
  void refresh();
  // Moves the cursor past the text and writes " \b" and a newline: the next output starts on a
  // fresh line, after which the prompt and line are redrawn in full.
  void leave_line();
  // The screen was changed under the editor (a listing, a cleared screen): draw anew from the
  // cursor's row.
  void redraw_fresh() {
    crow = ccol = 0;
    shown = 0;
    full = true;
  }
  // The window changed size: back to the line's start, clear below, draw anew.
  void resized();

 private:
  void go_cell(int cell);
  void emit(const char* s, int n, int* at);
};
