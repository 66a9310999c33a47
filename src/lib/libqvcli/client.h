// The client settings: one ini file, "qv_client.ini", holding the client's time-outs and
// write-cache directory (section "conf") and the saved sessions (sections "session/<name>"), each
// a remote server ("qvp"), the network ("net") or the local file system ("loc"); and the name of
// the proxy file, "qv_proxy.ini", that outgoing connections read. The block layer resolves
// "///<session>/<path>" texts into URLs and adds the time-outs to every URL here.
//
// The file holds session passwords: every file this module creates or saves is mode 0600 from its
// first byte (the safe save of the OS layer: a new file beside the old one, synced, renamed over
// it, the owner kept), and a file that group or others can read is loaded with a warning.
// Passwords and credential query values never reach a log line.
//
// Every call loads the file afresh and releases it before returning; nothing is cached. The two
// process-wide paths are set at start-up, before other threads use the block layer; otherwise no
// call takes a lock and a settings file is not shared safely between threads that write it.
#pragma once

#include <cstddef>
#include <cstdint>

struct pl_errp;

// Kinds of saved session (qv_conf_client.prot).
enum qv_conf_kind : int32_t {
  QV_CONF_LOC = 2,  // "loc": the local file system
  QV_CONF_NET = 3,  // "net": the network
  QV_CONF_QVP = 4,  // "qvp": a remote server ("qvps" with use_ssl)
};

// One saved session in memory. Texts longer than their field are cut.
struct qv_conf_client {
  int32_t prot;  // qv_conf_kind
  char name[256];
  uint8_t use_ssl;  // 1: "qvps"
  char ip[256];     // host; in an IPv6 address each ":" is stored as "_"
  char port[32];    // "", a number, or "QVP_DEF_PORT"/"QVPS_DEF_PORT" for the scheme's default
  char user[256];
  char pwd[256];
  char bs[8];     // block size text, "2M" by default
  char fmod[4];   // file mode text, "644" by default
  char dmod[4];   // directory mode text, "755" by default
  char proxy[256];
};

// ---- Set-up ----------------------------------------------------------------------------------

// Finds the settings directory once (while no settings path is set): "QV_ENV_CONF_DIR" when set
// and holding the file, else the working directory, else the executable's directory when either
// holds the file; otherwise the executable's directory, where the first save creates it. 0.
int qv_conf_env_init();
// Settings path = dir + "qv_client.ini", proxy path = dir + "qv_proxy.ini"; "QV_PROXY_FILE" =
// the proxy path; "QV_CACHE" = the file's "cache_dir" when that is not empty.
void qv_set_conf_env(const char* dir);
// qv_set_conf_env(dir) only when dir holds "qv_client.ini": 0, else -1.
int qv_conf_env_try(const char* dir);
// Both paths from a directory a program chose ("QV_ENV_CONF_DIR", when set and not empty, wins);
// "QV_CACHE" = the file's "cache_dir", also when empty. 0.
int qv_conf_set_path(const char* dir);

// ---- Section "conf" --------------------------------------------------------------------------

// "connect_timeout", "read_timeout" or "write_timeout" in seconds (6, 15, 8 when the file or the
// key is absent); 0 for any other name.
int qv_conf_get_timeout(const char* name);
// The key's text, cleaned as a path, into out ("" when absent); for "cache_dir" a set "QV_CACHE"
// instead. 0.
int qv_conf_get_str(const char* name, char* out, size_t size);
// Set the key and save (the file is created when missing); "cache_dir" also sets "QV_CACHE".
// 0, or -1 (logged) when the file cannot be opened, the value is refused or the save fails.
[[nodiscard]] int qv_conf_set_int(const char* name, int value);
[[nodiscard]] int qv_conf_set_str(const char* name, const char* value);
// Adds "connect_timeout", "read_timeout" and "write_timeout" to the query of url (an 8192-byte
// buffer) where it lacks them. 0, or -1 when one does not fit (url keeps what was added).
[[nodiscard]] int qv_conf_url_set_timeouts(char* url);
// "QV_CACHE" when set, else the executable's directory + "var/cache/". 0, or -1 when neither can
// be had or the result does not fit.
[[nodiscard]] int qv_conf_get_cache_dir(char* out, size_t size);

// ---- Saved sessions --------------------------------------------------------------------------

// Reads session name into out. 0, or -1 with errp (may be NULL) set: the file does not load,
// "'<name>' does not exist", "Failed to get ip", "Unsupported protocol [<prot>]".
[[nodiscard]] int qv_conf_client_get_info(const char* name, qv_conf_client* out, pl_errp* errp);
// Writes a "qvp" or "net" session and saves. 0, or -1 (logged) when the file cannot be opened or
// saved, a value is refused, or the kind is another one (nothing is written then).
[[nodiscard]] int qv_conf_client_set_info(void* unused, const qv_conf_client* rec);
// 1 when session name exists, 0 when not, -1 when the file cannot be opened or created.
int qv_conf_client_is_exist(const char* name);
// Deletes session name and saves. 0, or -1 when the file does not load or the save fails.
[[nodiscard]] int qv_conf_client_del(const char* name);
// Renames session old_name to new_name and saves. 0, or -1 when old_name is absent, new_name
// exists, or the file does not load or save.
[[nodiscard]] int qv_conf_client_copy_move(const char* old_name, const char* new_name);
// Makes sure "localhost" ("loc") and "network" ("net") exist, saves, then calls cb for every
// readable session but "network" and "_Quick_Connection". 0, or -1 when the file cannot be
// opened or saved.
[[nodiscard]] int qv_conf_walk_item(void (*cb)(void* user, const char* name, int32_t kind),
                                    void* user);

// The URL of a session record into out (size bytes; 8192 holds every URL): "qvp[s]://[user[:pwd]@]
// host[:port][?proxy=...]", "net://<name>" or "loc://". 0, or -1 with out untouched for another
// kind or a URL that does not fit.
[[nodiscard]] int qv_conf_client_to_url(const qv_conf_client* rec, char* out, size_t size);
// The URL of saved session name into out (8192 bytes). 0, or -1 with errp set.
[[nodiscard]] int qv_conf_session_url(const char* name, char* out, pl_errp* errp);
// The same, with "" for an empty name.
[[nodiscard]] int qv_conf_session_url2(const char* name, char* out, pl_errp* errp);
// Resolves a path for opening into out (8192 bytes): "///<session>/<rest>" becomes the session's
// URL with rest as its path and rest's query appended to the URL's ("loc" sessions give the rest
// as a local path); any other text is copied unchanged. 0, or -1 with errp set (unknown session,
// a text or result that does not fit).
[[nodiscard]] int qv_conf_resolve_url(const char* in, char* out, pl_errp* errp);
// The same in place over text (8192 bytes); text is unchanged on failure.
[[nodiscard]] int qv_conf_resolve_url_inplace(char* text, pl_errp* errp);
