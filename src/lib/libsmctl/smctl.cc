// The disk-health tool runner: program resolution at start, the allow-list of the client's words,
// and the run under one deadline.
#include "libsmctl/smctl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_proc_run.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

constexpr const char* TAG = "smctl";

// Written at start and stop only (see the header).
std::vector<std::string>* g_programs = nullptr;

// Owned by root or by the daemon's own user, and not writable by group or others.
bool trusted_mode(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The real path of candidate when it is a program the daemon may run (see the header), else "".
std::string trusted_program(const std::string& candidate) {
  char real[PATH_MAX];
  if (realpath(candidate.c_str(), real) == nullptr) return "";
  struct stat st {};
  if (stat(real, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return "";
  if (!trusted_mode(st)) {
    LOGW(TAG, "[%s] skipped: owner %u mode %o\n", real, static_cast<unsigned>(st.st_uid),
         static_cast<unsigned>(st.st_mode & 07777));
    return "";
  }
  std::string dir(real);
  dir.resize(dir.rfind('/') + 1);
  struct stat ds {};
  if (stat(dir.c_str(), &ds) != 0 || !trusted_mode(ds)) {
    LOGW(TAG, "[%s] skipped: its folder may be changed by others\n", real);
    return "";
  }
  return real;
}

bool word_chars(const std::string& w, const char* extra) {
  if (w.empty() || w[0] == '-') return false;
  for (const char ch : w) {
    const auto c = static_cast<unsigned char>(ch);
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          (c != 0 && strchr(extra, c) != nullptr))) {
      return false;
    }
  }
  return true;
}

// The options that stand alone, and those that take the next word with its check.
constexpr const char* kAlone[] = {"-i", "-H", "-A", "-a", "-x", "-c", "-j",
                                  "--scan", "--smart=on", "-X"};
constexpr const char* kTests[] = {"short", "long", "conveyance", "offline", "force"};

bool is_alone(const std::string& w) {
  for (const char* a : kAlone) {
    if (w == a) return true;
  }
  return false;
}
bool is_test(const std::string& w) {
  for (const char* t : kTests) {
    if (w == t) return true;
  }
  return false;
}

// The client's text as checked words: the cleaning (";", "&", "|", CR and LF deleted), the
// split (blanks separate, quotes group), then the allow-list. 0, or -1 with errp filled.
int check_words(const char* args, std::vector<std::string>* words, std::string* device,
                pl_errp* errp) {
  std::string text;
  if (args != nullptr && strlen(args) < SMCTL_ARGS_MAX) text = args;
  std::erase_if(text, [](char c) { return strchr(";&|\r\n", c) != nullptr && c != 0; });
  int count = 0;
  qv::heap_ptr<char*> split(str_split_args(text.c_str(), &count));
  if (!split) {
    ERRP_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    return -1;
  }
  for (char** p = split.get(); *p != nullptr; ++p) words->emplace_back(*p);
  if (words->empty()) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "no arguments");
    return -1;
  }
  for (size_t i = 0; i < words->size(); ++i) {
    const std::string& w = (*words)[i];
    if (is_alone(w)) continue;
    if (w == "-l" || w == "-d" || w == "-t") {
      const std::string next = i + 1 < words->size() ? (*words)[i + 1] : "";
      const bool ok = w == "-t" ? is_test(next) : word_chars(next, w == "-l" ? ",_." : ",_+");
      if (!ok) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "option [%s %s] not allowed", w.c_str(),
                 next.c_str());
        return -1;
      }
      ++i;
      continue;
    }
    if (!w.empty() && w[0] != '-' && device->empty()) {
      *device = w;
      continue;
    }
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "argument [%s] not allowed", w.c_str());
    return -1;
  }
  return 0;
}

// The first 31 characters of the output without line ends, for the log line.
std::string log_head(const char* out) {
  std::string h;
  for (const char* p = out; *p != 0 && h.size() < 31; ++p) {
    if (*p != '\r' && *p != '\n') h.push_back(*p);
  }
  return h;
}

int run_checked(const char* args, char* out, size_t* out_len, pl_errp* errp,
                smctl_dev_check check, void* user, uint32_t deadline_ms) {
  const size_t size = out_len != nullptr ? *out_len : 0;
  if (out != nullptr && size > 0) out[0] = 0;
  if (out_len != nullptr) *out_len = out != nullptr && size > 0 ? 1 : 0;
  errp_clear(errp);
  std::vector<std::string> words;
  std::string device;
  if (check_words(args, &words, &device, errp) != 0) {
    LOGE(TAG, "args=[%s] refused: %s\n", args != nullptr ? args : "", errp->msg);
    return -1;
  }
  if (!device.empty()) {
    if (check == nullptr) {
      ERRP_SET(errp, VERR_PERMISSION_DENIED, "Permission denied (blocked by rule)");
      return -1;
    }
    if (check(user, device.c_str(), errp) != 1) {
      LOGE(TAG, "device [%s] refused: %s\n", device.c_str(), errp_get_msg(errp));
      return -1;
    }
    errp_clear(errp);
  }
  if (g_programs == nullptr || g_programs->empty()) {
    ERRP_SET(errp, os_verr_get(ENOENT), "smartctl not found");
    return -1;
  }
  std::string line;
  int ret = -1;
  int start_errno = ENOENT;
  char* o = nullptr;
  char* e = nullptr;
  for (const std::string& prog : *g_programs) {
    std::vector<const char*> argv{prog.c_str()};
    line = prog;
    for (const std::string& w : words) {
      argv.push_back(w.c_str());
      line += " " + w;
    }
    argv.push_back(nullptr);
    ret = os_exec_argv_output(argv.data(), &o, &e, deadline_ms, &start_errno);
    if (start_errno == 0) break;
    LOGE(TAG, "[%s] could not be started: %s\n", prog.c_str(), strerror(start_errno));
  }
  qv::heap_ptr<char> ot(o), et(e);
  bool overflow = false;
  if (out != nullptr && size > 0 && o != nullptr) {
    if (str_safecopy(out, size, o) != 0) {
      out[0] = 0;
      overflow = true;
    }
  } else if (o != nullptr) {
    overflow = true;
  }
  if (out_len != nullptr && out != nullptr && size > 0) *out_len = strlen(out) + 1;
  if (e != nullptr && str_safecopy(errp->msg, sizeof errp->msg, e) != 0) errp->msg[0] = 0;
  (void)str_trim(errp->msg);
  LOGD(TAG, "ret=%d cmd=%s obuf=[%s] olen=%u ebuf=[%s]\n", ret, line.c_str(),
       out != nullptr ? log_head(out).c_str() : "",
       static_cast<unsigned>(out_len != nullptr ? *out_len : 0), errp->msg);
  if (out != nullptr && size > 0 && out[0] != 0) {
    errp_clear(errp);
    return 0;
  }
  std::string text = errp->msg;
  if (start_errno != 0) {
    ERRP_SET(errp, os_verr_get(start_errno), "smartctl could not be started: %s",
             strerror(start_errno));
  } else if (overflow) {
    ERRP_SET(errp, VERR_BUFFER_OVERFLOW, "output larger than the reply buffer");
  } else if (ret == -1) {
    ERRP_SET(errp, VERR_TIMEOUT, "smartctl did not end within %u ms", deadline_ms);
  } else if (ret != 0) {
    if (text.empty()) text = "exit status " + std::to_string(ret);
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "%s", text.c_str());
  } else {
    errp_clear(errp);
    return 0;
  }
  return -1;
}

}  // namespace

int smctl_init_dirs(const char* exe_dir, const char* path_env) {
  return pl_border<int>(0, [&]() -> int {
    smctl_exit();
    auto found = std::make_unique<std::vector<std::string>>();
    std::vector<std::string> candidates;
    if (exe_dir != nullptr && exe_dir[0] == '/') {
      candidates.push_back(std::string(exe_dir) + "tool/smartctl/smartctl");
      candidates.push_back(std::string(exe_dir) + "smartctl");
    }
    // Only absolute folders of the search path: a relative one names the working directory.
    const std::string path = path_env != nullptr ? path_env : "";
    size_t pos = 0;
    while (pos <= path.size()) {
      size_t end = path.find(':', pos);
      if (end == std::string::npos) end = path.size();
      const std::string dir = path.substr(pos, end - pos);
      if (!dir.empty() && dir[0] == '/') candidates.push_back(dir + "/smartctl");
      pos = end + 1;
    }
    for (const std::string& c : candidates) {
      const std::string real = trusted_program(c);
      if (real.empty()) continue;
      bool seen = false;
      for (const std::string& f : *found) seen = seen || f == real;
      if (!seen) found->push_back(real);
    }
    for (const std::string& f : *found) LOGD(TAG, "smartctl=[%s]\n", f.c_str());
    if (found->empty()) LOGI(TAG, "no smartctl found\n");
    g_programs = found.release();
    return static_cast<int>(g_programs->size());
  });
}

int smctl_init() {
  char dir[PATH_MAX];
  if (os_exe_get_dir(dir, sizeof dir) != 0) dir[0] = 0;
  return smctl_init_dirs(dir, getenv("PATH"));
}

void smctl_exit() {
  delete g_programs;
  g_programs = nullptr;
}

const char* smctl_program(int i) {
  if (g_programs == nullptr || i < 0 || static_cast<size_t>(i) >= g_programs->size()) {
    return nullptr;
  }
  return (*g_programs)[static_cast<size_t>(i)].c_str();
}

int smctl_run_cmd_deadline(const char* args, char* out, size_t* out_len, pl_errp* errp,
                           smctl_dev_check check, void* user, uint32_t deadline_ms) {
  const int r = pl_border<int>(-1, [&]() -> int {
    return run_checked(args, out, out_len, errp, check, user, deadline_ms);
  });
  if (r != 0 && errp != nullptr && errp->code == 0) {
    ERRP_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
  }
  return r;
}

int smctl_run_cmd(const char* args, char* out, size_t* out_len, pl_errp* errp,
                  smctl_dev_check check, void* user) {
  return smctl_run_cmd_deadline(args, out, out_len, errp, check, user, SMCTL_DEADLINE_MS);
}
