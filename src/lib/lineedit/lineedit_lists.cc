// What the editor prints below the line: completion candidates, the history search with its
// nested pattern and id prompts, the history listing and clearing, and the keyboard debug mode.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "libpal/env/pl_border.h"
#include "lineedit/internal/lineedit_editor.h"

namespace {

// A new copy of the first n bytes of text with a NUL after them; empty without memory.
std::unique_ptr<char[]> copy_text(const char* text, int n) {
  const size_t len = n > 0 ? static_cast<size_t>(n) : 0;
  std::unique_ptr<char[]> out(new (std::nothrow) char[len + 1]);
  if (!out) return out;
  memcpy(out.get(), text, len);
  out[len] = 0;
  return out;
}

void put_colored(const char* text, uint32_t color) {
  if (color != 0) lineedit_color_set(color);
  lineedit_puts(text);
  if (color != 0) lineedit_color_set(0);
}

void put_blanks(size_t n) {
  for (size_t i = 0; i < n; ++i) lineedit_puts(" ");
}

// The candidate list: one per line with help texts, else in columns across the window.
void list_candidates(const lineedit_completions& lc, int cols) {
  lineedit_page_start();
  if (lc.hint[0] != 0) {
    lineedit_puts("Please input: ");
    put_colored(lc.hint, lc.hint_color);
    lineedit_puts("\n");
    if (!lineedit_page_count(stdout, 14 + strlen(lc.hint), true)) return;
  }
  size_t wmax = 0;
  bool helps = false;
  for (int i = 0; i < lc.count; ++i) {
    wmax = std::max(wmax, strlen(lc.words[i]));
    helps = helps || lc.helps[i][0] != 0;
  }
  const size_t width = wmax + 4;
  if (helps) {
    for (int i = 0; i < lc.count; ++i) {
      put_colored(lc.words[i], lc.word_color[i]);
      put_blanks(width - strlen(lc.words[i]));
      put_colored(lc.helps[i], lc.help_color[i]);
      lineedit_puts("\n");
      if (!lineedit_page_count(stdout, width + strlen(lc.helps[i]), true)) return;
    }
    return;
  }
  const int per_row = std::max(1, cols / static_cast<int>(width));
  for (int i = 0; i < lc.count; i += per_row) {
    const int end = std::min(lc.count, i + per_row);
    size_t shown = 0;
    for (int j = i; j < end; ++j) {
      put_colored(lc.words[j], lc.word_color[j]);
      shown += strlen(lc.words[j]);
      if (j + 1 < end) {
        put_blanks(width - strlen(lc.words[j]));
        shown += width - strlen(lc.words[j]);
      }
    }
    lineedit_puts("\n");
    if (!lineedit_page_count(stdout, shown, true)) return;
  }
}

// Reads a whole decimal number from 1 to max; 0 when the text is anything else.
int parse_id(const char* s, int max) {
  if (s[0] == 0 || strlen(s) > 9) return 0;
  for (const char* p = s; *p != 0; ++p) {
    if (*p < '0' || *p > '9') return 0;
  }
  const int v = atoi(s);
  return v >= 1 && v <= max ? v : 0;
}

}  // namespace

void lineedit_complete(lineedit_editor* e, bool list_only) {
  if (g_le.hook == nullptr) return;
  if (!list_only && e->pos != e->len) return;
  std::unique_ptr<lineedit_completions> lc(new (std::nothrow) lineedit_completions);
  if (!lc) return;
  memset(lc.get(), 0, sizeof(*lc));
  // The hook sees the line up to the cursor.
  std::unique_ptr<char[]> line = copy_text(e->buf, e->pos);
  if (!line) return;
  g_le.hook(line.get(), lc.get());
  lc->count = std::clamp(lc->count, 0, LINEEDIT_COMP_MAX);
  if (!list_only && lc->count > 0) {
    // The longest common beginning of the candidates replaces the longest end of the line that
    // begins it.
    size_t common = strlen(lc->words[0]);
    for (int i = 1; i < lc->count; ++i) {
      size_t k = 0;
      while (k < common && lc->words[i][k] == lc->words[0][k]) ++k;
      common = k;
    }
    int best = 0;
    for (int k = 1; k <= e->len && static_cast<size_t>(k) <= common; ++k) {
      if (strncmp(e->buf + e->len - k, lc->words[0], static_cast<size_t>(k)) == 0) best = k;
    }
    const int one = lc->count == 1 ? 1 : 0;
    if (e->len - best + static_cast<int>(common) + one <= e->size - 1) {
      e->erase(e->len - best, e->len);
      e->put(lc->words[0], static_cast<int>(common));
      if (one != 0) e->put(" ", 1);
    }
    if (one != 0) return;
  }
  if (lc->count == 0 && lc->hint[0] == 0) return;
  e->leave_line();
  list_candidates(*lc, e->cols);
}

void lineedit_search(lineedit_editor* e, bool with_line) {
  std::unique_ptr<char[]> typed_text = copy_text(e->buf, e->len);
  if (!typed_text) return;
  const char* typed = typed_text.get();
  e->leave_line();
  std::unique_ptr<char[]> pats(new (std::nothrow) char[LINEEDIT_LINE_MAX]);
  if (!pats) return;
  lineedit_copy_cut(pats.get(), LINEEDIT_LINE_MAX, with_line ? typed : "");
  const auto restore = [&] { e->set_text(typed); };
  if (lineedit_edit_loop("Input Patterns <F1> help: ", pats.get(), LINEEDIT_LINE_MAX, false) ==
      nullptr) {
    restore();
    return;
  }
  lineedit_copy_cut(g_le_cut, sizeof(g_le_cut), pats.get());
  const int n = lineedit_history_show(stdout, 1, pats.get(), 0, 1);
  if (n <= 0) {
    restore();
    return;
  }
  char id[8] = "";
  if (n == 1) strcpy(id, "1");
  if (lineedit_edit_loop("Input history id: ", id, sizeof(id), false) == nullptr || id[0] == 0) {
    // An empty answer picks nothing, as an abort does.
    restore();
    return;
  }
  const int v = parse_id(id, n);
  if (v == 0) {
    printf("Invalid history id: %s\n", id);
    restore();
    return;
  }
  if (lineedit_history_pick(pats.get(), v, e->buf, static_cast<size_t>(e->size)) != 0) {
    restore();
    return;
  }
  e->len = e->pos = static_cast<int>(strlen(e->buf));
  e->touch(0);
}

void lineedit_history_list(lineedit_editor* e) {
  e->leave_line();
  (void)lineedit_history_show(stdout, 1, nullptr, 0, 1);
}

void lineedit_history_ask_clear(lineedit_editor* e) {
  e->pos = e->len;
  e->refresh();
  lineedit_puts(" \b\n!!! Confirm to clear history [y]: ");
  if (lineedit_getkey() == 'y') {
    lineedit_puts(" \b\nHistory are cleared!");
    lineedit_history_clear();
  }
  lineedit_puts(" \b\n");
  e->redraw_fresh();
}

void lineedit_key_debug(lineedit_editor* e) {
  e->pos = e->len;
  e->refresh();
  lineedit_puts(" \b\nEnter keyboard debug mode, <Ctrl-C> to exit debug\n");
  for (;;) {
    const int c = lineedit_readkey();
    if (c < 0 || c == 3) break;
    printf("%3d 0x%02x (%c)\n", c, c, c >= 32 && c <= 126 ? c : ' ');
  }
  e->redraw_fresh();
}
