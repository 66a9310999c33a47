// Entry points of the line editor, its settings, the plain line read used when standard input is
// no terminal (or the terminal kind cannot be driven) and paging.
#include <strings.h>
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
    .input_wait = nullptr,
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

// The next byte of standard input, or EOF; -2 when the input wait gave the read up. The stream
// reads without a buffer of its own (set before the first read), so nothing it has read waits
// where the wait on the descriptor cannot see it: the wait is asked before every byte, whether
// the input is a terminal, a pipe or a file.
int plain_getc() {
  static const bool unbuffered = setvbuf(stdin, nullptr, _IONBF, 0) == 0;
  (void)unbuffered;
  if (g_le.input_wait != nullptr && !g_le.input_wait()) return -2;
  return getc(stdin);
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
  while ((c = plain_getc()) >= 0 && c != '\n') {
    if (len < size - 1) {
      buf[len++] = static_cast<char>(c);
    } else {
      too_long = true;
    }
  }
  buf[len] = 0;
  if (c == -2) {
    buf[0] = 0;
    errno = ECANCELED;
    return nullptr;
  }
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

char* lineedit_readline_edit(const char* prompt, char* buf, int size) {
  if (buf == nullptr || size < 2) return nullptr;
  buf[size - 1] = 0;
  if (term_is_plain()) return plain_readline(prompt, buf, size);
  lineedit_winch_install();
  return lineedit_edit_loop(prompt != nullptr ? prompt : "", buf, size, true);
}

char* lineedit_readline(const char* prompt, char* buf, int size) {
  if (buf == nullptr || size < 2) return nullptr;
  buf[0] = 0;
  return lineedit_readline_edit(prompt, buf, size);
}

void lineedit_set_completion_hook(lineedit_completion_fn fn) { g_le.hook = fn; }
void lineedit_set_input_wait(lineedit_wait_fn fn) { g_le.input_wait = fn; }
void lineedit_set_prompt_color(uint32_t color) { g_le.prompt_color = color; }
void lineedit_set_delimiters(const char* delims) {
  lineedit_copy_cut(g_le.delims, sizeof(g_le.delims), delims);
}

int lineedit_paging_set(int on) {
  int prev = g_le.paging == 0 ? 1 : 0;
  g_le.paging = on != 0 ? 0 : -1;
  return prev;
}

void lineedit_page_start() { g_page_rows = 0; }

bool lineedit_page_count(FILE* out, size_t width, bool paging) {
  if (!paging || g_le.paging != 0 || isatty(STDIN_FILENO) == 0 || isatty(STDOUT_FILENO) == 0) {
    return true;
  }
  int cols;
  int rows;
  lineedit_winsize(&cols, &rows);
  const size_t c = static_cast<size_t>(cols);
  g_page_rows += width == 0 ? 1 : static_cast<int>((width + c - 1) / c);
  if (g_page_rows < rows - 1) return true;
  fputs("*** Press <Space> or <Enter> to continue . . .", out);
  fflush(out);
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

bool lineedit_page_print(FILE* out, const char* head, const char* text, bool paging) {
  fprintf(out, "%s%s\n", head, text);
  return lineedit_page_count(out, strlen(head) + strlen(text), paging);
}
