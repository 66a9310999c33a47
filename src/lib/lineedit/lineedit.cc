// Entry points of the line editor, its settings, the plain line read used when standard input is
// no terminal (or the terminal kind cannot be driven), the one-key raw read and paging.
#include <strings.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lineedit/internal/lineedit_int.h"
#include "lineedit/lineedit.h"

lineedit_settings g_le = {
    .hook = nullptr,
    .prompt_color = 0,
    .paging = 0,
    .delims = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
};

namespace {

int g_page_rows = 0;  // rows printed since the last page prompt

bool term_is_plain() {
  if (isatty(STDIN_FILENO) == 0) return true;
  const char* term = getenv("TERM");
  if (term == nullptr) return false;
  return strcasecmp(term, "dumb") == 0 || strcasecmp(term, "cons25") == 0 ||
         strcasecmp(term, "emacs") == 0;
}

// Reads one line with the C stream. A line that does not fit in size - 1 characters is read to
// its end and dropped whole: running its head, or its tail as the next line, would run a command
// nobody typed.
char* plain_readline(const char* prompt, char* buf, int size) {
  if (prompt != nullptr && prompt[0] != 0 && isatty(STDIN_FILENO) != 0) {
    fputs(prompt, stdout);
  }
  fflush(stdout);
  int len = 0;
  int c = EOF;
  bool too_long = false;
  while ((c = getc(stdin)) != EOF && c != '\n') {
    if (len < size - 1) {
      buf[len++] = static_cast<char>(c);
    } else {
      too_long = true;
    }
  }
  buf[len] = 0;
  if (too_long) {
    buf[0] = 0;
    fprintf(stderr, "input line longer than %d characters ignored\n", size - 1);
    errno = E2BIG;
    return nullptr;
  }
  if (c == EOF && len == 0) {
    errno = 0;
    return nullptr;
  }
  while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r')) buf[--len] = 0;
  return buf;
}

}  // namespace

char* lineedit_edit_loop(const char* prompt, char* buf, int size, bool top);

char* lineedit_readline_edit(const char* prompt, char* buf, int size) {
  if (buf == nullptr || size < 2) return nullptr;
  buf[size - 1] = 0;
  if (term_is_plain()) return plain_readline(prompt, buf, size);
  return lineedit_edit_loop(prompt != nullptr ? prompt : "", buf, size, true);
}

char* lineedit_readline(const char* prompt, char* buf, int size) {
  if (buf == nullptr || size < 2) return nullptr;
  buf[0] = 0;
  return lineedit_readline_edit(prompt, buf, size);
}

void lineedit_set_completion_hook(lineedit_completion_fn fn) { g_le.hook = fn; }
void lineedit_set_prompt_color(uint32_t color) { g_le.prompt_color = color; }
void lineedit_set_delimiters(const char* delims) {
  lineedit_copy_cut(g_le.delims, sizeof(g_le.delims), delims);
}

int lineedit_paging_set(int on) {
  int prev = g_le.paging == 0 ? 1 : 0;
  g_le.paging = on != 0 ? 0 : -1;
  return prev;
}

int lineedit_getkey() {
  fflush(stdout);
  struct termios saved;
  bool raw = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (raw) {
    struct termios t = saved;
    t.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) perror("tcsetattr");
  }
  unsigned char c = 0;
  ssize_t n;
  do {
    n = read(STDIN_FILENO, &c, 1);
  } while (n < 0 && errno == EINTR);
  if (raw && tcsetattr(STDIN_FILENO, TCSADRAIN, &saved) != 0) perror("tcsetattr");
  return n == 1 ? c : 0;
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

void lineedit_page_start() { g_page_rows = 0; }

bool lineedit_page_print(FILE* out, const char* head, const char* text, bool paging) {
  fprintf(out, "%s%s\n", head, text);
  if (!paging || g_le.paging != 0 || isatty(STDIN_FILENO) == 0 || isatty(STDOUT_FILENO) == 0) {
    return true;
  }
  int cols;
  int rows;
  lineedit_winsize(&cols, &rows);
  size_t width = strlen(head) + strlen(text);
  g_page_rows += width == 0 ? 1 : static_cast<int>((width + cols - 1) / cols);
  if (g_page_rows < rows - 1) return true;
  fputs("*** Press <Space> or <Enter> to continue . . .", out);
  int key = lineedit_getkey();
  if (key == 0) key = lineedit_getkey();
  char erase[46 * 3 + 1];
  memset(erase, '\b', 46);
  memset(erase + 46, ' ', 46);
  memset(erase + 92, '\b', 46);
  erase[138] = 0;
  fputs(erase, out);
  g_page_rows = 0;
  return key == ' ' || key == '\r' || key == '\n';
}
