// Drawing the edited line: the prompt and the text wrap at the window width; a redraw writes only
// from the first changed character on and blanks what is left of a longer earlier text; cursor
// moves write only movement sequences.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "lineedit/internal/lineedit_editor.h"

bool lineedit_editor::is_delim(char c) const {
  return c == 0 || strchr(g_le.delims, c) != nullptr;
}

void lineedit_editor::set_text(const char* s) {
  lineedit_copy_cut(buf, static_cast<size_t>(size), s);
  len = pos = static_cast<int>(strlen(buf));
  touch(0);
}

void lineedit_editor::put(const char* s, int n) {
  if (n <= 0 || len + n > size - 1) return;
  memmove(buf + pos + n, buf + pos, static_cast<size_t>(len - pos + 1));
  memcpy(buf + pos, s, static_cast<size_t>(n));
  touch(pos);
  len += n;
  pos += n;
}

void lineedit_editor::erase(int from, int to) {
  if (to <= from) return;
  memmove(buf + from, buf + to, static_cast<size_t>(len - to + 1));
  len -= to - from;
  pos = from;
  touch(from);
}

void lineedit_editor::cut(int from, int to) {
  if (to <= from) return;
  const size_t n = std::min(static_cast<size_t>(to - from), sizeof(g_le_cut) - 1);
  memcpy(g_le_cut, buf + from, n);
  g_le_cut[n] = 0;
  erase(from, to);
}

// Moves the terminal cursor to a cell. A cursor left in the last column after a write that
// filled it is tracked in that column, where the terminal keeps it.
void lineedit_editor::go_cell(int target) {
  const int trow = target / cols;
  const int tcol = target % cols;
  lineedit_cursor_move(trow - crow, 0);
  if (tcol == 0) {
    if (ccol != 0) lineedit_puts("\r");
  } else {
    lineedit_cursor_move(0, tcol - ccol);
  }
  crow = trow;
  ccol = tcol;
}

void lineedit_editor::emit(const char* s, int n, int* at) {
  if (n <= 0) return;
  lineedit_putn(s, static_cast<size_t>(n));
  *at += n;
  if (*at % cols == 0) {
    crow = *at / cols - 1;
    ccol = cols - 1;
  } else {
    crow = *at / cols;
    ccol = *at % cols;
  }
}

void lineedit_editor::refresh() {
  int from = dirty;
  if (full) {
    lineedit_cursor_move(-crow, 0);
    lineedit_puts("\r");
    crow = ccol = 0;
    int at = 0;
    if (g_le.prompt_color != 0) lineedit_color_set(g_le.prompt_color);
    emit(prompt, plen, &at);
    if (g_le.prompt_color != 0) lineedit_color_set(0);
    from = 0;
  } else if (from >= 0) {
    go_cell(cell(from));
  }
  if (from >= 0) {
    int at = cell(from);
    emit(buf + from, len - from, &at);
    // Text that ends at a column boundary leaves the cursor in the last column: a newline puts
    // it on the next row, where the text would continue.
    if (at > 0 && at % cols == 0 && crow != at / cols) {
      lineedit_puts("\r\n");
      crow = at / cols;
      ccol = 0;
    }
    if (shown > len) {
      const std::string blanks(static_cast<size_t>(shown - len), ' ');
      emit(blanks.data(), shown - len, &at);
    }
    shown = len;
  }
  full = false;
  dirty = -1;
  go_cell(cell(pos));
  fflush(stdout);
}

void lineedit_editor::leave_line() {
  pos = len;
  refresh();
  lineedit_puts(" \b\n");
  redraw_fresh();
}

void lineedit_editor::resized() {
  lineedit_winsize(&cols, &rows);
  // Terminals re-flow the rows on a size change: the cursor stays at its character, whose row
  // follows from the new width.
  crow = cell(pos) / cols;
  ccol = cell(pos) % cols;
  lineedit_cursor_move(-crow, 0);
  lineedit_puts("\r\033[J");
  redraw_fresh();
}
