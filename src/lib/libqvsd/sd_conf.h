// The service configuration: the one process-wide record `qvsd_conf` with its built-in
// defaults, its load from the ini file (sections "qvsd", "login" and "debug"), the per-user file
// from which the user table and every user's rights record are built, and the configuration dump.
//
// The record is filled on the main thread at start-up and read by every connection afterwards
// without a lock. The login user and password are the only texts replaced at run time; readers
// on other threads take them through qvsd_conf_login (or one of them through qvsd_conf_user and
// qvsd_conf_passwd), whose texts stay valid
// until qvsd_conf_free. Rights records are owned by the record, not by the user table, so a
// record bound to a live connection stays valid even when its user leaves the table.
//
// Log lines go under the tag "sdsrv".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct libpwd_ctx;
struct sd_rule_set;
struct srv_ctx;

// The rights of one logged-in user.
struct sd_user_rights {
  sd_rule_set* rules;  // path rules, or NULL for none (the main user)
  uint8_t path_rule_debug_enable;
  uint8_t trace_file_access_enable;
  uint8_t write_enable;
  uint8_t lsblk_enable;
  uint8_t shell_enable;
  uint32_t upload_max_rate;    // bytes per second the service sends to this user; 0 no limit
  uint32_t download_max_rate;  // bytes per second the service takes from this user
};

// Built-in values of a start without a configuration file.
inline constexpr int QVSD_DEF_QVP_PORT = 6688;
inline constexpr int QVSD_DEF_QVPS_PORT = 6686;
inline constexpr int QVSD_DEF_READ_TIMEOUT_MS = 10000;
inline constexpr int QVSD_DEF_IDLE_TIMEOUT_MS = 600000;
inline constexpr int QVSD_MIN_TIMEOUT_MS = 3000;
// Connections served at once (kept contexts included). A bound keeps one address from taking
// every thread and descriptor of the process.
inline constexpr int QVSD_DEF_MAX_CLIENTS = 256;
// Connections from one address (an IPv6 address counted by its /64) that may wait for their login
// at once; more are closed at the accept.
inline constexpr int QVSD_DEF_MAX_PRELOGIN_PER_IP = 10;
// Contexts one user other than the main user may keep for a re-attach at once: a client keeps
// one per connection that recovers, and a few connections per client are the usual case.
inline constexpr int QVSD_DEF_MAX_USER_KEPT = 8;
// Descriptors kept beside what clients' handles may hold, for the daemon's own: a base for its
// listeners, logs, debug servers and poller, and per place of max_clients the connection's socket
// and what one request opens for the moment it runs (a path it hashes or copies, a tool's pipes).
inline constexpr int QVSD_FD_RESERVE_BASE = 64;
inline constexpr int QVSD_FD_RESERVE_PER_CLIENT = 4;

struct qvsd_conf {
  std::string section = "qvsd";
  std::string version;
  // The command shell's line runner (the run-shell-command sub-command): runs line and leaves its
  // output in out (size bytes, NUL-terminated); a status. NULL until the program installs one.
  int (*shell_cmd_proc)(const char* line, char* out, size_t size) = nullptr;
  std::string conf_path;
  int32_t qvp_server_port = 0;
  std::string qvp_server_addr;
  int32_t qvps_server_port = 0;
  std::string qvps_server_addr;
  std::string qvps_crt_file;  // empty: no TLS listener
  std::string qvps_key_file;
  int32_t new_key_x509_file = 0;
  int32_t create_user_pwd = 0;
  std::string vdev_conf_file;
  int32_t read_timeout = 0;  // ms
  int32_t max_clients = 0;
  // Connections not yet logged in: in all (0: half of max_clients; see qvsd_conf_prelogin_max)
  // and per address (0: no cap of its own).
  int32_t max_prelogin_clients = 0;
  int32_t max_prelogin_per_ip = 0;
  // What one user other than the main user holds of the pool: its contexts, connected or kept
  // (0: a quarter of the room such users share; see qvsd_conf_user_clients_max), and of those the
  // ones kept for a re-attach.
  int32_t max_user_clients = 0;
  int32_t max_user_kept = 0;
  uint32_t idle_session_timeout = 0;  // ms
  // Descriptors clients' handles, jobs and sessions may hold: one connection's and one user's of a
  // user other than the main user, every client's together; 0 for the value derived from the process's
  // descriptor limit (see qvsd_conf_handles_max and the two after it).
  int32_t max_conn_handles = 0;
  int32_t max_user_handles = 0;
  int32_t max_handles = 0;
  // Memory budgets in bytes, 0 for the built-in value (see qvsd_conf_user_job_mem and the three
  // after it): a user's job buffers, all job buffers, all memory write caches, a user's caches.
  uint64_t max_user_job_mem = 0;
  uint64_t max_job_mem = 0;
  uint64_t max_cache_mem = 0;
  uint64_t max_user_cache_mem = 0;
  uint32_t upload_max_rate = 0;
  uint32_t download_max_rate = 0;
  int32_t trace_file_access_enable = 0;
  uint8_t permit_root_login = 0;
  std::string login_file;
  int32_t login_file_size = 0;
  int32_t login_fail_count = 0;
  int32_t login_fail_wait_m = 0;
  std::string lsblk_blacklist;
  // The five characters at the head of every challenge-login key, shared with the clients.
  std::string login_key_prefix;
  libpwd_ctx* users = nullptr;  // the user table, or NULL when no file was loaded
  std::atomic<uint8_t> readonly{0};

  // Login user and password: published texts, never freed while the process runs (see the
  // file comment). Use qvsd_conf_user / qvsd_conf_passwd / qvsd_conf_set_login.
  struct login_pair {
    std::unique_ptr<char[]> user, passwd;
  };
  // The pair in force, published as one pointer so a reader never sees a new user with the old
  // password.
  std::atomic<const login_pair*> login{nullptr};
  std::vector<std::unique_ptr<login_pair>> login_pairs;  // every pair ever published
  std::vector<std::unique_ptr<sd_user_rights>> rights_keep;  // every rights record made
};

// The process-wide record.
qvsd_conf* qvsd_conf_get();

// Resets the record to the built-in values of a start without a file (plain listener 6688, TLS
// listener 6686 without certificate names, time-outs, lock-out 5 failures for 60 minutes).
void qvsd_conf_init(qvsd_conf* c);
// Loads the file at path into the record, then the per-user file it names, and builds the user
// table. 0, or -1 when the file cannot be read ("load [%s] error\n" at debug level; the record
// keeps its values and no user table is made). A user or plain password that holds one of the
// characters ;/\"'?:@# or a blank ends the process (crit); a password in the stored form
// "{SHA}..." is taken as it is.
[[nodiscard]] int qvsd_conf_load(qvsd_conf* c, const char* path);
// qvsd_conf_load on the process-wide record: the frame's configuration-load callback.
[[nodiscard]] int qvsd_load_conf(const char* path);
// Builds the user table and the rights records from the record and the per-user file at path
// (NULL or "": none). Replaces a table made before.
void qvsd_load_user_conf(qvsd_conf* c, const char* path);
// The cap on connections not yet logged in, in all: "max_prelogin_clients", or half of
// max_clients when it is unset, never at or above max_clients (so that connections that logged in
// keep places of their own) and at least 1; 0 when max_clients is 0 (no limit).
int qvsd_conf_prelogin_max(const qvsd_conf* c);
// The cap on the contexts of one user other than the main user (its connections and the contexts
// kept for it): "max_user_clients", or qvsd_conf_user_clients_def when it is unset, never at or
// above max_clients and at least 1.
int qvsd_conf_user_clients_max(const qvsd_conf* c);
// The cap on one such user when "max_user_clients" is unset: a quarter of the room all such users
// share (qvsd_conf_users_room), so that no one of them fills it and the others still log in;
// below max_clients and at least 1.
int qvsd_conf_user_clients_def(const qvsd_conf* c);
// The contexts all users other than the main user may hold together: max_clients less the places
// of connections waiting for a login (qvsd_conf_prelogin_max), which stay free for anyone who
// logs in, the main user among them. At least 0.
int qvsd_conf_users_room(const qvsd_conf* c);
// The memory budgets in force, in bytes (MEM_UNLIMITED: none): what one user's job buffers may
// hold ("max_user_job_mem", 512 MiB unless set), what all job buffers may hold ("max_job_mem", a
// quarter of the host's memory unless set), what all caches (tables, memory blocks) and memory
// disks may hold ("max_cache_mem", a quarter of the host's memory unless set) and one user's
// ("max_user_cache_mem", half of the caches' total unless set). Every user draws on them, the
// main user too; the daemon's own caches (no user) on the totals alone.
uint64_t qvsd_conf_user_job_mem(const qvsd_conf* c);
uint64_t qvsd_conf_job_mem(const qvsd_conf* c);
uint64_t qvsd_conf_cache_mem(const qvsd_conf* c);
uint64_t qvsd_conf_user_cache_mem(const qvsd_conf* c);
// The process's descriptor limit (its soft RLIMIT_NOFILE, which the OS layer's start raises to
// the hard limit), at most INT32_MAX; INT32_MAX when the system does not tell it.
int qvsd_conf_fd_limit();
// The descriptor budgets in force (libqvsd/sd_fd_ledger.h), in descriptors, each at least 1.
// What every client may hold together: "max_handles", never above the descriptor limit less the
// daemon's reserve (QVSD_FD_RESERVE_BASE and QVSD_FD_RESERVE_PER_CLIENT per place of
// max_clients; never less than a quarter of the limit), which it is when unset.
int qvsd_conf_handles_max(const qvsd_conf* c);
// What all users other than the main user may hold together: three quarters of
// qvsd_conf_handles_max; the last quarter stays for the main user.
int qvsd_conf_users_handles(const qvsd_conf* c);
// What one such user may hold: "max_user_handles", never above qvsd_conf_users_handles, or a
// quarter of it when unset, so that no one of them fills the room of the others.
int qvsd_conf_user_handles_max(const qvsd_conf* c);
// What one connection of such a user may hold: "max_conn_handles", or half of
// qvsd_conf_user_handles_max when unset, so that one connection leaves its user's others room.
// The main user is held by qvsd_conf_handles_max alone.
int qvsd_conf_conn_handles_max(const qvsd_conf* c);
// Start of the service: an unset login user or password becomes ""; the memory and descriptor
// budgets become the limits of the process's ledgers.
void qvsd_conf_post_load(qvsd_conf* c);
// Frees the user table, the rule sets and the rights records; the password is wiped first.
void qvsd_conf_free(qvsd_conf* c);
// The configuration dump (caller frees with os_free), or NULL without memory. Never shows a
// password.
char* qvsd_conf_dump_rec(qvsd_conf* c);
char* qvsd_conf_dump();

// The current login user and password (never NULL; "" when unset). The texts stay valid until
// qvsd_conf_free, whatever replaces them.
const char* qvsd_conf_user(const qvsd_conf* c);
const char* qvsd_conf_passwd(const qvsd_conf* c);
// Both texts of the login in force, taken together (never NULL; "" when unset).
void qvsd_conf_login(const qvsd_conf* c, const char** user, const char** passwd);
// Publishes new login texts. 0, or -1 without memory (nothing changed).
[[nodiscard]] int qvsd_conf_set_login(qvsd_conf* c, const char* user, const char* passwd);
// A new rights record owned by the record (zero-filled), or NULL without memory.
sd_user_rights* qvsd_conf_new_rights(qvsd_conf* c);
// 1 when passwd is a well-formed stored form: "{SHA}" and the 28-character Base64 text of a
// 20-byte digest.
int qvsd_is_stored_pwd(const char* passwd);

// ---- Changes by a logged-in client ----

// The change rights of the connection's service: "allow_add_user=%d\nallow_set_readonly=%d"
// into out (*size bytes, cut to fit), then *size becomes the text's length plus 1. allow_add_user
// is 1 while no login user and password are set and the main user may log in; allow_set_readonly
// while the service is not read-only. 0.
int srv_conf_get(srv_ctx* ctx, char* out, int* size);
// Applies the key=value lines of text (CR or LF separated): "user" and "passwd" (each the
// Base64 text of the RC4 cipher under the connection's login key) become the login user and
// password while allow_add_user holds, over a TLS connection that logged in with the challenge
// only; "readonly=1" makes the service read-only at once. The changes are saved into the
// configuration file. 0 (also when nothing was asked or allowed); -1 with the reason in the
// connection's error record: a refused credential change (-10 over plain qvp or without a login
// key, -2 for a value that does not decode or a user the table refuses) changes nothing; a file
// that cannot be loaded or saved (-102, -112) leaves the change in memory only.
[[nodiscard]] int srv_conf_set(srv_ctx* ctx, const char* text);
