// The reentrant option parser.
#include "libsh/libsh_opt.h"

#include <cstring>

void libsh_opt_reset(libsh_opt* o) { *o = libsh_opt{1, 0, nullptr, 0}; }

int libsh_getopt(libsh_opt* o, int argc, char* const* argv, const char* optstring) {
  o->arg = nullptr;
  if (o->pos == 0) {
    if (o->ind >= argc || argv[o->ind] == nullptr) return -1;
    const char* a = argv[o->ind];
    if (a[0] != '-' || a[1] == 0) return -1;
    if (strcmp(a, "--") == 0) {
      ++o->ind;
      return -1;
    }
    o->pos = 1;
  }
  const char* a = argv[o->ind];
  char c = a[o->pos++];
  o->opt = static_cast<unsigned char>(c);
  const char* spec = c != ':' ? strchr(optstring, c) : nullptr;
  bool last = a[o->pos] == 0;
  if (spec == nullptr) {
    if (last) {
      ++o->ind;
      o->pos = 0;
    }
    return '?';
  }
  if (spec[1] == ':') {
    if (!last) {
      o->arg = a + o->pos;
      ++o->ind;
    } else if (o->ind + 1 < argc) {
      o->arg = argv[o->ind + 1];
      o->ind += 2;
    } else {
      ++o->ind;
      o->pos = 0;
      return '?';
    }
    o->pos = 0;
    return o->opt;
  }
  if (last) {
    ++o->ind;
    o->pos = 0;
  }
  return o->opt;
}
