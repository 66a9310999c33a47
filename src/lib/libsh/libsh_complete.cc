// Completion for the line editor: command names with their help texts, then the command's own
// completer (view, variable and function names, a variable's range words).
#include <cstring>

#include "libpal/string/str_vec.h"
#include "libpal/value/dvar.h"
#include "libpal/value/fvar.h"
#include "libpal/value/rvar.h"
#include "lineedit/lineedit.h"
#include "libsh/internal/libsh_int.h"
#include "libsh/libsh.h"

namespace {

// Colours of the candidates: command names of a table's first eight rows bright yellow, of later
// rows bright cyan, help texts cyan and white by turns; names a completer offers bright magenta.
constexpr uint32_t kFirstRowsColor = 4 | LINEEDIT_COLOR_BRIGHT;
constexpr uint32_t kLaterRowsColor = 7 | LINEEDIT_COLOR_BRIGHT;
constexpr uint32_t kNameColor = 6 | LINEEDIT_COLOR_BRIGHT;

// Offers the names of a list: all of them after "cmd ", those beginning with the second word
// when it is still being typed.
void offer_names(const libsh_complete_req* req, str_vector* names) {
  if (names == nullptr) return;
  const char* prefix = nullptr;
  if (req->count == 1 && req->last_chr == ' ') prefix = "";
  if (req->count == 2 && req->last_chr != ' ') prefix = req->words[1];
  if (prefix != nullptr) {
    size_t n = strlen(prefix);
    if (n == 0 && names->top == 1) (void)lineedit_completion_add(req->lc, names->items[0], 0, nullptr, 0);
    for (int64_t i = 0; i < names->top; ++i) {
      if (strncmp(names->items[i], prefix, n) == 0) {
        (void)lineedit_completion_add(req->lc, names->items[i], kNameColor, nullptr, 0);
      }
    }
  }
  str_vector_free(names);
}

}  // namespace

void libsh_complete_show(const libsh_complete_req* req) { offer_names(req, rvar_mgr_get_names(g_sh.rvars)); }
void libsh_complete_call(const libsh_complete_req* req) { offer_names(req, fvar_mgr_get_names(g_sh.fvars)); }

void libsh_complete_set(const libsh_complete_req* req) {
  offer_names(req, dvar_mgr_get_names(g_sh.dvars));
  const char* prefix = nullptr;
  if (req->count == 2 && req->last_chr == ' ') prefix = "";
  if (req->count == 3 && req->last_chr != ' ') prefix = req->words[2];
  if (prefix == nullptr) return;
  str_vector* range = dvar_mgr_get_range(g_sh.dvars, req->words[1]);
  if (range == nullptr) return;
  size_t n = strlen(prefix);
  for (int64_t i = 0; i < range->top; ++i) {
    if (strncmp(range->items[i], prefix, n) == 0) {
      (void)lineedit_completion_add(req->lc, range->items[i], kNameColor, nullptr, 0);
    }
  }
  str_vector_free(range);
}

void libsh_complete(const char* line, lineedit_completions* lc) {
  libsh_complete_req req{};
  req.lc = lc;
  size_t len = strlen(line);
  req.last_chr = len > 0 ? static_cast<unsigned char>(line[len - 1]) : 0;
  const char* p = line;
  while (req.count < 4) {
    while (*p == ' ') ++p;
    if (*p == 0) break;
    size_t n = strcspn(p, " ");
    size_t keep = n < 255 ? n : 255;
    memcpy(req.words[req.count], p, keep);
    req.words[req.count][keep] = 0;
    ++req.count;
    p += n;
  }
  const libsh_cmd* cmd = req.count > 0 ? libsh_find_cmd(req.words[0]) : nullptr;
  if (cmd == nullptr && req.count <= 1) {
    size_t n = strlen(req.words[0]);
    auto offer = [&](const libsh_cmd* table, int rows) {
      for (int i = 0; i < rows; ++i) {
        if (strncmp(table[i].name, req.words[0], n) != 0) continue;
        uint32_t wc = i < 8 ? kFirstRowsColor : kLaterRowsColor;
        uint32_t hc = i % 2 == 0 ? 7 : 8;
        (void)lineedit_completion_add(lc, table[i].name, wc, table[i].help, hc);
      }
    };
    offer(g_sh.app_cmds, g_sh.app_count);
    offer(g_libsh_builtins, g_sh.builtin_count);
  }
  if (cmd != nullptr && cmd->completer != nullptr) cmd->completer(&req);
}
