// The texts of F1: the key help of the editor, and the pattern help of the search prompts.
#include <cstdio>
#include <cstring>

#include "lineedit/internal/lineedit_int.h"

namespace {

constexpr const char* kRuler =
    " +-------------------------+--------------------------------------------------+";

// A row: keys, description; a NULL description starts a group with the keys as its title.
struct help_row {
  const char* keys;
  const char* what;
};

constexpr help_row kKeyHelp[] = {
    {" Misc Commands", nullptr},
    {"F1, Ctrl-^", "Show this help; Ctrl-^: keyboard debug mode."},
    {" Move Commands", nullptr},
    {"Ctrl-B, Left", "Move back one character."},
    {"Ctrl-F, Right", "Move forward one character."},
    {"Up, ESC+Up", "Move up one row, or fetch previous history."},
    {"Ctrl-Up, Alt-Up", "Move up one row only."},
    {"Down, ESC+Down", "Move down one row, or fetch next history."},
    {"Ctrl-Down, Alt-Down", "Move down one row only."},
    {"Alt-B, ESC+Left", "Move back to start of word."},
    {"Ctrl-Left, Alt-Left", "Move back to start of word."},
    {"Alt-F, ESC+Right", "Move forward to end of word."},
    {"Ctrl-Right, Alt-Right", "Move forward to end of word."},
    {"Ctrl-A, Home", "Move cursor to start of line."},
    {"Ctrl-E, End", "Move cursor to end of line."},
    {"Ctrl-L", "Clear screen and redisplay line."},
    {" Edit Commands", nullptr},
    {"Ctrl-H, Backspace", "Delete character before cursor."},
    {"Ctrl-D, DEL", "Delete character under cursor."},
    {"Alt-U", "Uppercase from cursor to end of word."},
    {"Alt-L", "Lowercase from cursor to end of word."},
    {"Alt-C", "Capitalize current or following word."},
    {"Alt-\\", "Delete whitespace around cursor."},
    {"Ctrl-T", "Swap the characters around the cursor."},
    {" Cut&Paste Commands", nullptr},
    {"Ctrl-K, ESC+End", "Cut from cursor to end of line."},
    {"Ctrl-End, Alt-End", "Cut from cursor to end of line."},
    {"Ctrl-U, ESC+Home", "Cut from start of line to cursor."},
    {"Ctrl-Home, Alt-Home", "Cut from start of line to cursor."},
    {"Ctrl-X", "Cut whole line."},
    {"Alt-Backspace", "Cut word to left."},
    {"Esc+Backspace", "Cut word to left."},
    {"Clt-Backspace", "Cut word to left."},
    {"Alt-D, ESC+Del", "Cut word following cursor."},
    {"Alt-Del, Ctrl-Del", "Cut word following cursor."},
    {"Ctrl-W", "Cut to left till whitespace (not word)."},
    {"Ctrl-Y, Ctrl-V, Insert", "Paste last cut text (or search patterns)."},
    {" Complete Commands", nullptr},
    {"TAB, Ctrl-I", "Autocomplete."},
    {"Alt-=, Alt-?", "List possible completions."},
    {" History Commands", nullptr},
    {"Ctrl-P, Up", "Fetch previous line in history."},
    {"Ctrl-N, Down", "Fetch next line in history."},
    {"Alt-<, PgUp", "Fetch the oldest line in history."},
    {"Alt->, PgDn", "Back to the line being typed."},
    {"Ctrl-R, Ctrl-S", "Search history."},
    {"F4", "Search history with current input."},
    {"F1", "Search history help."},
    {"F2", "Show history."},
    {"F3", "Clear history (need confirm)."},
    {" Control Commands", nullptr},
    {"Enter, Ctrl-J, Ctrl-M", "EOL and accept line."},
    {"Ctrl-C, Ctrl-G", "Ctrl-C: exit the program; Ctrl-G: abort line."},
    {"Ctrl-D", "EOF if line is empty."},
    {"Alt-R", "Empty the line (the text is not kept)."},
    {"Ctrl-Z", "Suspend the program; redraw on continue."},
};

constexpr const char* kKeyNotes[] = {
    "Note: If Alt-key doesn't work, an alternate way is to press ESC first then press key, see "
    "above ESC+Key.",
    "Note: A line longer than the window wraps onto several rows. Up and Down move the cursor",
    "      one row inside such a line; Up on the first row or at the end of the line fetches",
    "      the previous history line and Down on the last row the next one. Ctrl-Up, Alt-Up,",
    "      Ctrl-Down and Alt-Down only move between the rows; moving down past the end puts",
    "      the cursor on the last character.",
};

constexpr const char* kPatternHelp[] = {
    "Patterns are separated by ' ', patter match is case insensitive:",
    "  (Hint: use Ctrl-Y/Ctrl-V/Insert to paste last paterns)",
    "    select   : the line contains 'select'",
    "    -select  : the line does not contain 'select'",
    "    \"a b\"    : the line contains 'a b' (quotes group words)",
    "    -\"a b\"   : the line does not contain 'a b'",
    "  Example:",
    "    select -limit",
    "      lists the lines that contain 'select' and do not contain 'limit',",
    "      in any case.",
};

}  // namespace

void lineedit_help_show(bool patterns) {
  lineedit_page_start();
  if (patterns) {
    for (const char* line : kPatternHelp) {
      if (!lineedit_page_print(stdout, "", line, true)) return;
    }
    return;
  }
  char row[128];
  bool open = false;
  for (const help_row& r : kKeyHelp) {
    if (r.what == nullptr) {
      snprintf(row, sizeof(row), " |%-76s|", r.keys);
      if (!lineedit_page_print(stdout, "", kRuler, true) ||
          !lineedit_page_print(stdout, "", row, true) ||
          !lineedit_page_print(stdout, "", kRuler, true)) {
        return;
      }
      open = true;
      continue;
    }
    snprintf(row, sizeof(row), " | %-24s|  %-48s|", r.keys, r.what);
    if (!lineedit_page_print(stdout, "", row, true)) return;
  }
  if (open && !lineedit_page_print(stdout, "", kRuler, true)) return;
  for (const char* line : kKeyNotes) {
    if (!lineedit_page_print(stdout, "", line, true)) return;
  }
}
