// A small console program over the line editor for the terminal tests: it reads lines until the
// input ends and prints what each read gave, "[got:TEXT]", "[abort]" (Ctrl-G) or "[eof]".
//
//   lineedit_driver [-s SIZE] [-H COUNT] [-r]
//     -s  buffer size of each read (default 4096)
//     -H  adds COUNT history lines "hist N" first
//     -r  keeps the terminal in raw mode between reads as well, so keys sent in one burst are
//         never seen by the terminal's line discipline while the editor is drawing
//
// Its completion hook offers the words "show", "shutdown", "shell", "history" and "quit"; after
// "set " the names "alpha" and "beta" with help texts and a hint; after "many " 300 words.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/libpal.h"
#include "lineedit/lineedit.h"

namespace {

void complete(const char* line, lineedit_completions* lc) {
  const char* last = strrchr(line, ' ');
  const char* word = last != nullptr ? last + 1 : line;
  const size_t n = strlen(word);
  const auto offer = [&](const char* w, const char* help) {
    if (strncmp(w, word, n) == 0) (void)lineedit_completion_add(lc, w, 0x02, help, 0x04);
  };
  if (strncmp(line, "set ", 4) == 0) {
    lineedit_completion_hint(lc, "set NAME VALUE", 0x03);
    offer("alpha", "the first value");
    offer("beta", "the second value");
  } else if (strncmp(line, "many ", 5) == 0) {
    for (int i = 0; i < 300; ++i) {
      char w[16];
      snprintf(w, sizeof(w), "item%03d", i);
      offer(w, nullptr);
    }
  } else if (last == nullptr) {
    for (const char* w : {"show", "shutdown", "shell", "history", "quit"}) offer(w, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int size = 4096;
  int hist = 0;
  bool raw = false;
  int opt;
  while ((opt = getopt(argc, argv, "s:H:r")) != -1) {
    if (opt == 's') size = atoi(optarg);
    if (opt == 'H') hist = atoi(optarg);
    if (opt == 'r') raw = true;
  }
  if (pl_init() != 0) return 2;
  if (raw) {
    struct termios t;
    if (tcgetattr(STDIN_FILENO, &t) == 0) {
      t.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO);
      t.c_cc[VMIN] = 1;
      t.c_cc[VTIME] = 0;
      (void)tcsetattr(STDIN_FILENO, TCSANOW, &t);
    }
  }
  for (int i = 1; i <= hist; ++i) lineedit_history_add(("hist " + std::to_string(i)).c_str());
  lineedit_set_completion_hook(complete);
  printf("[pid:%d]\n", static_cast<int>(getpid()));
  std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 1));
  for (;;) {
    errno = 0;
    const char* line = lineedit_readline("drv> ", buf.data(), size);
    if (line != nullptr) {
      printf("[got:%s]\n", line);
    } else if (errno == EAGAIN) {
      printf("[abort]\n");
    } else {
      printf("[eof]\n");
      break;
    }
    fflush(stdout);
  }
  return pl_exit() == 0 ? 0 : 2;
}
