// Preloaded into a program by the tests: a getenv and a setenv that take their time, as calls
// preempted on a busy processor do. getenv, on every thread but the process's first, reads where
// the environment's array is, then waits kHoldMs before it walks it; setenv waits as long before
// it runs. A change of the environment made while another thread reads it (setenv may move the
// array and free the old one) then lands inside that read, not in a window of a few
// instructions.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // RTLD_NEXT
#endif
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static const long kHoldMs = 50;

static void hold(void) {
  struct timespec ts = {kHoldMs / 1000, (kHoldMs % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

__attribute__((visibility("default"))) char* getenv(const char* name) {
  char** ep = environ;
  if (syscall(SYS_gettid) != getpid()) hold();
  if (ep == NULL || name == NULL) return NULL;
  const size_t n = strlen(name);
  for (; *ep != NULL; ++ep) {
    if (strncmp(*ep, name, n) == 0 && (*ep)[n] == '=') return *ep + n + 1;
  }
  return NULL;
}

__attribute__((visibility("default"))) int setenv(const char* name, const char* value,
                                                  int overwrite) {
  int (*next)(const char*, const char*, int) =
      (int (*)(const char*, const char*, int))dlsym(RTLD_NEXT, "setenv");
  if (next == NULL) return -1;
  hold();
  return next(name, value, overwrite);
}
