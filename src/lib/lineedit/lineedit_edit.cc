// The edit loop: one key at a time, the line redrawn after each, history keys, completion.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lineedit/internal/lineedit_int.h"
#include "lineedit/lineedit.h"
#include "libpal/env/pl_border.h"

namespace {

enum key_code : int {
  K_NONE = -1,
  K_UP = 0x1000,
  K_DOWN,
  K_RIGHT,
  K_LEFT,
  K_HOME,
  K_END,
  K_DELETE,
  K_INSERT,
  K_PGUP,
  K_PGDN,
};

char g_cut[LINEEDIT_LINE_MAX];  // the cut buffer, process-wide

// Decodes what follows ESC; K_NONE for a sequence the editor does not know.
int read_escape() {
  int c = lineedit_getkey();
  if (c == '[') {
    int d = lineedit_getkey();
    switch (d) {
      case 'A': return K_UP;
      case 'B': return K_DOWN;
      case 'C': return K_RIGHT;
      case 'D': return K_LEFT;
      case 'H': return K_HOME;
      case 'F': return K_END;
      default: break;
    }
    if (d >= '1' && d <= '6') {
      int e = lineedit_getkey();
      if (e != '~') return K_NONE;
      static constexpr int tilde[] = {K_HOME, K_INSERT, K_DELETE, K_END, K_PGUP, K_PGDN};
      return tilde[d - '1'];
    }
    return K_NONE;
  }
  return K_NONE;
}

void write_str(const char* s) { (void)!write(STDOUT_FILENO, s, strlen(s)); }

void color_on(uint32_t color) {
  if (color == 0 || isatty(STDOUT_FILENO) == 0) return;
  char seq[48];
  int fg = static_cast<int>(color & 0x7f);
  snprintf(seq, sizeof(seq), "\033[m\033[%dm", 29 + fg + ((color & 0x80) != 0 ? 60 : 0));
  write_str(seq);
}

void color_off(uint32_t color) {
  if (color != 0 && isatty(STDOUT_FILENO) != 0) write_str("\033[m");
}

struct editor {
  const char* prompt;
  char* buf;
  int size;
  int len;
  int pos;
  int shown;  // characters of text drawn last time

  void redraw() {
    write_str("\r");
    color_on(g_le.prompt_color);
    write_str(prompt);
    color_off(g_le.prompt_color);
    (void)!write(STDOUT_FILENO, buf, len);
    int extra = shown > len ? shown - len : 0;
    for (int i = 0; i < extra; ++i) write_str(" ");
    int back = extra + (len - pos);
    if (back > 0) {
      char seq[32];
      snprintf(seq, sizeof(seq), "\033[%dD", back);
      write_str(seq);
    }
    shown = len;
  }
  void set_text(const char* s) {
    lineedit_copy_cut(buf, static_cast<size_t>(size), s);
    len = pos = static_cast<int>(strlen(buf));
  }
  void insert(const char* s, int n) {
    if (len + n > size - 1) return;
    memmove(buf + pos + n, buf + pos, static_cast<size_t>(len - pos + 1));
    memcpy(buf + pos, s, static_cast<size_t>(n));
    len += n;
    pos += n;
  }
  void cut(int from, int to) {
    if (to <= from) return;
    std::string_view part(buf + from, static_cast<size_t>(to - from));
    lineedit_copy_cut(g_cut, sizeof(g_cut), std::string(part).c_str());
    memmove(buf + from, buf + to, static_cast<size_t>(len - to + 1));
    len -= to - from;
    pos = from;
  }
};

void complete(editor* e) {
  if (g_le.hook == nullptr || e->pos != e->len) return;
  std::unique_ptr<lineedit_completions> lc(new (std::nothrow) lineedit_completions);
  if (!lc) return;
  memset(lc.get(), 0, sizeof(*lc));
  g_le.hook(e->buf, lc.get());
  if (lc->count <= 0 && lc->hint[0] == 0) return;
  if (lc->count > 0) {
    // Longest common beginning of the candidates.
    size_t common = strlen(lc->words[0]);
    for (int i = 1; i < lc->count; ++i) {
      size_t k = 0;
      while (k < common && lc->words[i][k] == lc->words[0][k]) ++k;
      common = k;
    }
    // The longest end of the line that begins that common text.
    int best = 0;
    for (int k = 1; k <= e->len && static_cast<size_t>(k) <= common; ++k) {
      if (strncmp(e->buf + e->len - k, lc->words[0], static_cast<size_t>(k)) == 0) best = k;
    }
    int add = static_cast<int>(common) - best + (lc->count == 1 ? 1 : 0);
    if (e->len + add <= e->size - 1) {
      e->len -= best;
      e->pos = e->len;
      e->buf[e->len] = 0;
      e->insert(lc->words[0], static_cast<int>(common));
      if (lc->count == 1) e->insert(" ", 1);
    }
    if (lc->count == 1) return;
  }
  write_str(" \b\n");
  if (lc->hint[0] != 0) {
    write_str("Please input: ");
    color_on(lc->hint_color);
    write_str(lc->hint);
    color_off(lc->hint_color);
    write_str("\n");
  }
  size_t wmax = 0;
  for (int i = 0; i < lc->count; ++i) wmax = std::max(wmax, strlen(lc->words[i]));
  for (int i = 0; i < lc->count; ++i) {
    color_on(lc->word_color[i]);
    write_str(lc->words[i]);
    color_off(lc->word_color[i]);
    for (size_t k = strlen(lc->words[i]); k < wmax + 4; ++k) write_str(" ");
    color_on(lc->help_color[i]);
    write_str(lc->helps[i]);
    color_off(lc->help_color[i]);
    write_str("\n");
  }
  e->shown = 0;
}

}  // namespace

char* lineedit_edit_loop(const char* prompt, char* buf, int size, bool top) {
  editor e{prompt, buf, size, 0, 0, 0};
  e.len = e.pos = static_cast<int>(strlen(buf));
  uint32_t hist_at = 0;  // 0: the line being typed; n: n-th newest history line
  std::unique_ptr<char[]> typed(new (std::nothrow) char[static_cast<size_t>(size)]);
  if (!typed) return nullptr;
  typed[0] = 0;
  e.redraw();
  for (;;) {
    int k = lineedit_getkey();
    if (k == 27) k = read_escape();
    if (k == 127) k = 8;
    switch (k) {
      case 0:
        errno = 0;
        return nullptr;
      case '\r':
      case '\n':
        e.pos = e.len;
        e.redraw();
        write_str(" \b\n");
        if (e.len > 0 && buf[e.len - 1] == ' ') buf[--e.len] = 0;
        if (top) lineedit_history_add(buf);
        return buf;
      case 3:
        exit(1);
      case 7:
        e.pos = e.len;
        e.redraw();
        write_str(" \b\n");
        errno = EAGAIN;
        return nullptr;
      case 4:
        if (e.len == 0) {
          write_str(" \b\n");
          errno = 0;
          return nullptr;
        }
        [[fallthrough]];
      case K_DELETE:
        if (e.pos < e.len) {
          memmove(buf + e.pos, buf + e.pos + 1, static_cast<size_t>(e.len - e.pos));
          --e.len;
        }
        break;
      case 8:
        if (e.pos > 0) {
          memmove(buf + e.pos - 1, buf + e.pos, static_cast<size_t>(e.len - e.pos + 1));
          --e.pos;
          --e.len;
        }
        break;
      case 1: case K_HOME: e.pos = 0; break;
      case 5: case K_END: e.pos = e.len; break;
      case 2: case K_LEFT: if (e.pos > 0) --e.pos; break;
      case 6: case K_RIGHT: if (e.pos < e.len) ++e.pos; break;
      case 11: e.cut(e.pos, e.len); break;
      case 21: e.cut(0, e.pos); break;
      case 24: e.cut(0, e.len); break;
      case 23: {
        int from = e.pos;
        while (from > 0 && buf[from - 1] == ' ') --from;
        while (from > 0 && buf[from - 1] != ' ') --from;
        e.cut(from, e.pos);
        break;
      }
      case 25: case 22: case K_INSERT: {
        int n = static_cast<int>(strlen(g_cut));
        if (e.len + n < size) e.insert(g_cut, n);
        break;
      }
      case 12:
        write_str("\033[H\033[2J");
        e.shown = 0;
        break;
      case 9:
        if (top) complete(&e);
        break;
      case 16: case K_UP: case 14: case K_DOWN: case K_PGUP: case K_PGDN: {
        if (!top) break;
        if (hist_at == 0) lineedit_copy_cut(typed.get(), static_cast<size_t>(size), buf);
        bool older = k == 16 || k == K_UP;
        if (k == K_PGUP) {
          hist_at = lineedit_history_held();
        } else if (k == K_PGDN) {
          hist_at = 0;
        } else if (older) {
          if (hist_at < lineedit_history_held()) ++hist_at;
        } else if (hist_at > 0) {
          --hist_at;
        }
        e.set_text(hist_at == 0 ? typed.get() : lineedit_history_back(hist_at - 1));
        break;
      }
      default:
        if (k >= 32 && k <= 126 && e.len < size - 1) {
          char c = static_cast<char>(k);
          e.insert(&c, 1);
        }
        break;
    }
    e.redraw();
  }
}
