// The edit loop: one key at a time, the line brought up to date on the screen after each.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lineedit/internal/lineedit_editor.h"
#include "lineedit/lineedit.h"

char g_le_cut[LINEEDIT_LINE_MAX];

void lineedit_complete(lineedit_editor* e, bool list_only);
void lineedit_search(lineedit_editor* e, bool with_line);
void lineedit_history_list(lineedit_editor* e);
void lineedit_history_ask_clear(lineedit_editor* e);
void lineedit_key_debug(lineedit_editor* e);

namespace {

bool is_word(const lineedit_editor& e, int i) { return i >= 0 && i < e.len && !e.is_delim(e.buf[i]); }

// Start of the previous word: delimiters skipped, then the word.
int word_back(const lineedit_editor& e) {
  int i = e.pos;
  while (i > 0 && e.is_delim(e.buf[i - 1])) --i;
  while (i > 0 && !e.is_delim(e.buf[i - 1])) --i;
  return i;
}

// End of the next word: delimiters skipped, then the word.
int word_forward(const lineedit_editor& e) {
  int i = e.pos;
  while (i < e.len && e.is_delim(e.buf[i])) ++i;
  while (i < e.len && !e.is_delim(e.buf[i])) ++i;
  return i;
}

// Alt-U, Alt-L, Alt-C: from the cursor (delimiters skipped) to the end of that word.
void change_case(lineedit_editor* e, int mode) {
  int i = e->pos;
  while (i < e->len && e->is_delim(e->buf[i])) ++i;
  const int start = i;
  for (; i < e->len && !e->is_delim(e->buf[i]); ++i) {
    const auto c = static_cast<unsigned char>(e->buf[i]);
    if (mode == 'u' || (mode == 'c' && i == start)) {
      e->buf[i] = static_cast<char>(toupper(c));
    } else if (mode == 'l') {
      e->buf[i] = static_cast<char>(tolower(c));
    }
  }
  e->touch(start);
  e->pos = i;
}

void transpose(lineedit_editor* e) {
  char* b = e->buf;
  const int p = e->pos;
  if (is_word(*e, p - 1) && is_word(*e, p)) {
    std::swap(b[p - 1], b[p]);
    e->touch(p - 1);
    if (p < e->len) ++e->pos;
  } else if (is_word(*e, p - 2) && is_word(*e, p - 1)) {
    std::swap(b[p - 2], b[p - 1]);
    e->touch(p - 2);
  }
}

// Up and Down inside a line that wraps: one row, the column kept. Returns false when the cursor
// is on the first (up) or last (down) row.
bool row_up(lineedit_editor* e) {
  if (e->row_of(e->pos) == 0) return false;
  e->pos = std::max(e->pos - e->cols, 0);
  return true;
}

bool row_down(lineedit_editor* e) {
  if (e->row_of(e->pos) == e->row_of(e->len)) return false;
  e->pos = e->pos + e->cols <= e->len ? e->pos + e->cols : e->len - 1;
  return true;
}

// The history keys: where in the history the line comes from, 0 for the typed line.
struct history_walk {
  std::unique_ptr<char[]> typed;
  uint32_t at = 0;

  void go(lineedit_editor* e, uint32_t to) {
    if (at == 0) lineedit_copy_cut(typed.get(), static_cast<size_t>(e->size), e->buf);
    const uint32_t held = lineedit_history_held();
    at = to > held ? held : to;
    e->set_text(at == 0 ? typed.get() : lineedit_history_back(at - 1));
  }
};

}  // namespace

char* lineedit_edit_loop(const char* prompt, char* buf, int size, bool top) {
  lineedit_editor e{.prompt = prompt, .buf = buf, .size = size, .top = top};
  e.plen = static_cast<int>(strlen(prompt));
  e.len = e.pos = static_cast<int>(strlen(buf));
  lineedit_winsize(&e.cols, &e.rows);
  history_walk hist;
  hist.typed.reset(new (std::nothrow) char[static_cast<size_t>(size)]);
  if (!hist.typed) return nullptr;
  hist.typed[0] = 0;
  e.refresh();
  for (;;) {
    const int k = lineedit_read_key();
    if (g_le_resized != 0) {
      g_le_resized = 0;
      e.resized();
    }
    switch (k) {
      case LE_K_EOF:
        errno = 0;
        return nullptr;
      case '\r':
      case '\n':
        e.leave_line();
        if (e.len > 0 && buf[e.len - 1] == ' ') buf[--e.len] = 0;
        if (top) lineedit_history_add(buf);
        return buf;
      case 3:
        fflush(stdout);
        _exit(1);
      case 7:
        e.leave_line();
        errno = EAGAIN;
        return nullptr;
      case 4:
        if (e.len == 0) {
          e.leave_line();
          errno = 0;
          return nullptr;
        }
        [[fallthrough]];
      case LE_K_DELETE:
        if (e.pos < e.len) e.erase(e.pos, e.pos + 1);
        break;
      case 8:
        if (e.pos > 0) e.erase(e.pos - 1, e.pos);
        break;
      case 1: case LE_K_HOME: e.pos = 0; break;
      case 5: case LE_K_END: e.pos = e.len; break;
      case 2: case LE_K_LEFT: if (e.pos > 0) --e.pos; break;
      case 6: case LE_K_RIGHT: if (e.pos < e.len) ++e.pos; break;
      case LE_ALT | 'b': case LE_ALT | LE_K_LEFT: case LE_CTRL | LE_K_LEFT:
        e.pos = word_back(e);
        break;
      case LE_ALT | 'f': case LE_ALT | LE_K_RIGHT: case LE_CTRL | LE_K_RIGHT:
        e.pos = word_forward(e);
        break;
      case LE_K_UP:
        if (e.pos == e.len || !row_up(&e)) {
          if (top) hist.go(&e, hist.at + 1);
        }
        break;
      case LE_K_DOWN:
        if (!row_down(&e) && top && hist.at > 0) hist.go(&e, hist.at - 1);
        break;
      case LE_ALT | LE_K_UP: case LE_CTRL | LE_K_UP: (void)row_up(&e); break;
      case LE_ALT | LE_K_DOWN: case LE_CTRL | LE_K_DOWN: (void)row_down(&e); break;
      case 12:
        lineedit_screen_clear();
        e.redraw_fresh();
        break;
      case LE_ALT | 'u': case LE_ALT | 'l': case LE_ALT | 'c':
        change_case(&e, k & 0xff);
        break;
      case LE_ALT | '\\': {
        int from = e.pos;
        int to = e.pos;
        while (from > 0 && buf[from - 1] == ' ') --from;
        while (to < e.len && buf[to] == ' ') ++to;
        e.erase(from, to);
        break;
      }
      case 20: transpose(&e); break;
      case 11: case LE_ALT | LE_K_END: case LE_CTRL | LE_K_END: e.cut(e.pos, e.len); break;
      case 21: case LE_ALT | LE_K_HOME: case LE_CTRL | LE_K_HOME: e.cut(0, e.pos); break;
      case 24: e.cut(0, e.len); break;
      case LE_ALT | 8: case 31: e.cut(word_back(e), e.pos); break;
      case 23: {
        int from = e.pos;
        while (from > 0 && buf[from - 1] == ' ') --from;
        while (from > 0 && buf[from - 1] != ' ') --from;
        e.cut(from, e.pos);
        break;
      }
      case LE_ALT | 'd': case LE_ALT | LE_K_DELETE: case LE_CTRL | LE_K_DELETE:
        e.cut(e.pos, word_forward(e));
        break;
      case 25: case 22: case LE_K_INSERT: {
        const int n = static_cast<int>(strlen(g_le_cut));
        if (e.len + n < size) e.put(g_le_cut, n);
        break;
      }
      case LE_ALT | 'r':
        e.buf[0] = 0;
        e.len = e.pos = 0;
        e.touch(0);
        break;
      case 9:
        if (top) lineedit_complete(&e, false);
        break;
      case LE_ALT | '=': case LE_ALT | '?':
        if (top) lineedit_complete(&e, true);
        break;
      case 16: if (top) hist.go(&e, hist.at + 1); break;
      case 14: if (top && hist.at > 0) hist.go(&e, hist.at - 1); break;
      case LE_ALT | '<': case LE_K_PGUP: if (top) hist.go(&e, LINEEDIT_HISTORY_SLOTS); break;
      case LE_ALT | '>': case LE_K_PGDN: if (top) hist.go(&e, 0); break;
      case 18: case 19: case LE_K_F4:
        if (top) {
          lineedit_search(&e, k == LE_K_F4);
          hist.at = 0;
          e.redraw_fresh();
        }
        break;
      case LE_K_F1:
        e.leave_line();
        lineedit_help_show(!top);
        break;
      case LE_K_F2: if (top) lineedit_history_list(&e); break;
      case LE_K_F3: if (top) lineedit_history_ask_clear(&e); break;
      case 26:
        fflush(stdout);
        kill(getpid(), SIGSTOP);
        e.redraw_fresh();
        break;
      case 30: lineedit_key_debug(&e); break;
      default:
        if (k >= 32 && k <= 126 && e.len < size - 1) {
          const char c = static_cast<char>(k);
          e.put(&c, 1);
        }
        break;
    }
    e.refresh();
  }
}
