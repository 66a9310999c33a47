// The terminal side of the editor: the one-key raw read, escape-sequence decoding, the window size
// and its change signal, colours and cursor sequences.
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libpal/os/os_proc_run.h"
#include "lineedit/internal/lineedit_int.h"
#include "lineedit/lineedit.h"

volatile sig_atomic_t g_le_resized = 0;

namespace {

void on_winch(int) { g_le_resized = 1; }

// The modifier of "ESC [ 1 ; m" sequences: "3" Alt, "5" Ctrl; 0 for any other.
int modifier_of(int m) {
  if (m == '3') return LE_ALT;
  if (m == '5') return LE_CTRL;
  return 0;
}

int letter_key(int c) {
  switch (c) {
    case 'A': return LE_K_UP;
    case 'B': return LE_K_DOWN;
    case 'C': return LE_K_RIGHT;
    case 'D': return LE_K_LEFT;
    case 'H': return LE_K_HOME;
    case 'F': return LE_K_END;
    default: return LE_K_NONE;
  }
}

// What follows "ESC [".
int decode_csi() {
  const int d = lineedit_readkey();
  if (d < 0) return LE_K_EOF;
  if (const int k = letter_key(d); k != LE_K_NONE) return k;
  if (d == '[') {
    const int e = lineedit_readkey();
    if (e >= 'A' && e <= 'D') return LE_K_F1 + (e - 'A');
    return e < 0 ? LE_K_EOF : LE_K_NONE;
  }
  if (d < '1' || d > '6') return LE_K_NONE;
  const int e = lineedit_readkey();
  if (e == '~') {
    static constexpr int tilde[] = {LE_K_HOME,   LE_K_INSERT, LE_K_DELETE,
                                    LE_K_END,    LE_K_PGUP,   LE_K_PGDN};
    return tilde[d - '1'];
  }
  if (e != ';' || (d != '1' && d != '3')) return e < 0 ? LE_K_EOF : LE_K_NONE;
  const int mod = modifier_of(lineedit_readkey());
  const int f = lineedit_readkey();
  if (f < 0) return LE_K_EOF;
  int key = LE_K_NONE;
  if (d == '1') {
    key = letter_key(f);
  } else if (f == '~') {
    key = LE_K_DELETE;
  }
  if (key == LE_K_NONE || mod == 0) return LE_K_NONE;
  return mod | key;
}

// What follows ESC.
int decode_escape(bool nested) {
  const int c = lineedit_readkey();
  if (c < 0) return LE_K_EOF;
  switch (c) {
    case '[': return decode_csi();
    case 'O': {
      const int d = lineedit_readkey();
      if (d >= 'P' && d <= 'S') return LE_K_F1 + (d - 'P');
      if (d >= 'A' && d <= 'D') return LE_CTRL | letter_key(d);
      return d < 0 ? LE_K_EOF : LE_K_NONE;
    }
    case 127: return LE_ALT | 8;
    case 27: {
      if (nested) return LE_K_NONE;
      // ESC ESC then a sequence: the Alt form of the moving and deleting keys; any other key
      // keeps its meaning.
      const int k = decode_escape(true);
      switch (k) {
        case LE_K_UP: case LE_K_DOWN: case LE_K_RIGHT: case LE_K_LEFT:
        case LE_K_HOME: case LE_K_END: case LE_K_DELETE:
          return LE_ALT | k;
        default: return k;
      }
    }
    default: return LE_ALT | tolower(c);
  }
}

void put_seq(const char* fmt, int a, int b = 0) __attribute__((format(printf, 1, 0)));
void put_seq(const char* fmt, int a, int b) {
  char seq[32];
  snprintf(seq, sizeof(seq), fmt, a, b);
  lineedit_puts(seq);
}

}  // namespace

void lineedit_winch_install() {
  struct sigaction sa {};
  sa.sa_handler = on_winch;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &sa, nullptr);
}

int lineedit_readkey() {
  fflush(stdout);
  struct termios saved;
  const bool raw = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (raw) {
    struct termios t = saved;
    t.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) perror("tcsetattr");
  }
  unsigned char c = 0;
  ssize_t n = -1;
  // Asked with the terminal raw, so that a key typed is there to be seen at once.
  if (!raw || g_le.input_wait == nullptr || g_le.input_wait()) {
    do {
      n = read(STDIN_FILENO, &c, 1);
    } while (n < 0 && errno == EINTR);
  }
  if (raw && tcsetattr(STDIN_FILENO, TCSADRAIN, &saved) != 0) perror("tcsetattr");
  return n == 1 ? c : -1;
}

int lineedit_getkey() {
  const int c = lineedit_readkey();
  return c < 0 ? 0 : c;
}

int lineedit_read_key() {
  const int c = lineedit_readkey();
  if (c == 27) return decode_escape(false);
  if (c == 127) return 8;
  return c;
}

void lineedit_winsize(int* cols, int* rows) {
  struct winsize ws {};
  int c = 0;
  int r = 0;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
    c = ws.ws_col;
    r = ws.ws_row;
  }
  *cols = c <= 1 ? 160 : c;
  *rows = r <= 1 ? 24 : r;
}

void lineedit_puts(const char* s) { fputs(s, stdout); }
void lineedit_putn(const char* s, size_t n) { fwrite(s, 1, n, stdout); }

void lineedit_color_set(uint32_t color) {
  if (isatty(STDOUT_FILENO) == 0) return;
  lineedit_puts("\033[m");
  const int fg = static_cast<int>(color & 0x7f);
  const int bg = static_cast<int>((color >> 8) & 0x7f);
  if (fg != 0) put_seq("\033[%dm", 29 + fg + ((color & 0x80) != 0 ? 60 : 0));
  if (bg != 0) put_seq("\033[%dm", 39 + bg + ((color & 0x8000) != 0 ? 60 : 0));
  if ((color & LINEEDIT_COLOR_UNDERLINE) != 0) lineedit_puts("\033[4m");
}

void lineedit_cursor_move(int rows, int cols) {
  if (rows < 0) put_seq("\033[%dA", -rows);
  if (rows > 0) put_seq("\033[%dB", rows);
  if (cols > 0) put_seq("\033[%dC", cols);
  if (cols < 0) put_seq("\033[%dD", -cols);
}

void lineedit_cursor_goto(int row, int col) { put_seq("\033[%d;%dH", row + 1, col + 1); }

int lineedit_cursor_pos_get(int* row, int* col) {
  lineedit_puts("\033[6n");
  char ans[32];
  size_t n = 0;
  while (n < sizeof(ans) - 1) {
    const int c = lineedit_readkey();
    if (c < 0) break;
    ans[n++] = static_cast<char>(c);
    if (c == 'R') break;
  }
  ans[n] = 0;
  int r = 0;
  int c = 0;
  char end = 0;
  if (sscanf(ans, "\033[%d;%d%c", &r, &c, &end) != 3 || end != 'R' || r < 1 || c < 1) return -1;
  *row = r - 1;
  *col = c - 1;
  return 0;
}

void lineedit_cursor_show(int show) { put_seq("\033[?25%c", show != 0 ? 'h' : 'l'); }

void lineedit_screen_clear() {
  fflush(stdout);
  (void)os_system_eno("clear", 0);
}
