// The update check and the update tool's one-shot actions. A start of the daemon with certain "-s"
// keys performs one action for the update script and exits with a status the script tests,
// instead of starting the service. Log tag "update".
//
// Downloads (action 2) are never taken unchecked: the URL carries the expected SHA-256 of the body
// in its fragment ("https://host/qvsd.tar.gz#sha256:<64 hex digits>", never sent to the server),
// or, without one, must be an "https" URL, whose server the TLS layer verifies. The body is
// checked whole before anything is written; it goes into a new file beside the target that is
// renamed over the target only once complete and synced, so a failed download never leaves a
// partial file under the name the update script uses.
#pragma once

#include <cstddef>
#include <cstdint>

// The tool's settings ("-s" keys); NULL or 0 when not given.
struct update_tool_opts {
  int32_t show_app_info = 0;
  const char* update_check_url = nullptr;
  const char* in_file = nullptr;   // "if": the URL to download
  const char* out_file = nullptr;  // "of": the file it goes to
  const char* new_wconf = nullptr;
  const char* old_rconf = nullptr;
  const char* conf_file = nullptr;
  const char* conf_get_key = nullptr;
  const char* ver_cmp1 = nullptr;
  const char* ver_cmp2 = nullptr;
  const char* kill_all = nullptr;
};

// The time-out of the check and of a download (ms).
inline constexpr int UPDATE_TIMEOUT_MS = 3000;

// Fetches the update descriptor (ini text) at url and copies its "update:ver" into out (size
// bytes). 0 when a version was found, 1 otherwise (logged at error level: "get [%s] failed",
// "conf_load failed", "conf_get ver failed").
int update_get_new_ver(const char* url, int timeout_ms, char* out, size_t size);
// Downloads url into path as the header says (digest or https, new file renamed over path). 0, or
// 1 with the reason logged.
int update_download(const char* url, const char* path, int timeout_ms);
// The first action whose settings are present, run, and its exit status; -1 when none is asked
// for. Prints only what the action prints ("plat=%s\n" and "arch=%s\n"; a configuration value and
// a newline).
int update_tool_action(const update_tool_opts* o, const char* current);
// update_tool_action, then the end of the process with its status; returns only when no action
// is asked for.
void update_tool_run(const update_tool_opts* o, const char* current);
