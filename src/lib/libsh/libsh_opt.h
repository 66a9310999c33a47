// The shell's option parser: POSIX getopt rules with its whole state in a record the caller owns
// (the session keeps one), so sessions on several threads parse at once without sharing anything.
#pragma once

struct libsh_opt {
  int ind;          // index of the next argument to look at (starts at 1)
  int opt;          // the last option character seen
  const char* arg;  // the argument of the last option that takes one
  int pos;          // position inside a group of options ("-ab")
};

// Starts parsing at argv[1].
void libsh_opt_reset(libsh_opt* o);
// The next option character of argv; '?' for a character outside optstring or a missing
// argument (o->opt holds the character); -1 at the first word that is no option, after "--"
// (skipped) or at the end. "-" alone is a word. Nothing is printed.
int libsh_getopt(libsh_opt* o, int argc, char* const* argv, const char* optstring);
