// Coloured console text and key waits.
#include "libpal/os/os_util_con.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>

#include "libpal/env/clock.h"
#include "libpal/string/str_safe.h"

const char* os_color_escape(int code) {
  switch (code) {
    case 2: return "\33[07;37m";
    case 3: return "\33[32m";
    case 5: return "\33[36m";
    case 7: return "\33[01;33m";
    case 8: return "\33[01;31m";
    case 9: return "\33[01;07;31m";
    default: return "\33[37m";
  }
}

int os_fputs_color(FILE* stream, int code, const char* text) {
  if (stream == nullptr || text == nullptr) return 0;
  if (code == 0) {
    (void)fputs(text, stream);
  } else {
    (void)fprintf(stream, "%s%s%s", os_color_escape(code), text, "\33[0m");
  }
  return 0;
}

int os_fprintf_color(FILE* stream, int code, const char* fmt, ...) {
  char text[8192];
  va_list ap;
  va_start(ap, fmt);
  (void)str_vsprintf_s2(text, sizeof(text), fmt, ap);
  va_end(ap);
  return os_fputs_color(stream, code, text);
}

int os_wait_key() {
  termios saved{};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return -1;
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  (void)tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  for (;;) {
    pollfd pf{STDIN_FILENO, POLLIN, 0};
    if (poll(&pf, 1, 0) > 0) break;
    os_sleep_ms(10);
  }
  return tcsetattr(STDIN_FILENO, TCSANOW, &saved) == 0 ? 0 : -1;
}

char* os_stdin_gets(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return nullptr;
  return fgets(buf, static_cast<int>(size), stdin);
}
