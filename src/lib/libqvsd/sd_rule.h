// Path rules and rights. A user's rule set holds allow and deny patterns for files and for
// directories, built from the comma lists of the per-user file; every path a client names is
// checked against the set of the logged-in user, and every change, device listing or shell
// against the user's rights.
//
// The check looks at the path that will really be opened: a relative path is taken against the
// connection's own working directory, "~" is an ordinary name (as the OS opens it, not the home
// directory), "." and ".." and symbolic links are resolved by the kernel (realpath). A user with
// rules has every path opened through the one confined open, sd_open_confined, which checks the
// rules again on what it opened; a user without rules has the checked path opened as named. Allow patterns compare
// case-sensitively, deny patterns ignoring ASCII case; a directory pattern covers the directory
// itself and what lies below it, never a sibling whose name merely starts the same ("/data"
// covers "/data/x", not "/data2/x"). A URL, or a path that must not be cleaned, is refused to a
// user who has rules: neither can be checked as a local path.
//
// Log lines go under the tag "sdsrv".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libpal/comm/verror.h"

struct qvsd_conf;
struct sd_user_rights;

// One list of patterns (owned copies, duplicates dropped).
struct sd_rule {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  uint32_t mode = 0;  // bit 0 include patterns present, bit 1 exclude patterns present
};

// A user's rules: for files (glob patterns) and for directories (path prefixes).
struct sd_rule_set {
  sd_rule file;
  sd_rule dir;
};

// Check flags.
inline constexpr int SD_CHK_READ = 0x1;
inline constexpr int SD_CHK_WRITE = 0x2;   // also needs the write right
inline constexpr int SD_CHK_NO_FMT = 0x4;  // the path is used as it is (not cleaned)
inline constexpr int SD_CHK_DIR = 0x10;    // directory matching (set inside)

// Open flags the check reads (the OS layer's open-flag set).
inline constexpr uint32_t SD_PF_RO = 0x1;
inline constexpr uint32_t SD_PF_NAME_NO_FMT = 0x200000;

// A rule set from the allow and deny lists (comma separated; items trimmed, "\" read as "/", an
// item ending with "/" is a directory pattern without its trailing slashes). NULL without memory.
sd_rule_set* sd_rule_set_new(const char* allow, const char* deny);
void sd_rule_set_free(sd_rule_set* set);
// Matches one list: 1 allowed, 0 refused; *out becomes 1 when an include pattern matched, 2 when
// an exclude pattern did, else 0. kind ("file" or "dir") and debug only shape the log lines.
int rule_match(const sd_rule* list, const char* path, int flags, int* out, const char* kind,
               int debug);
// The listing of the configuration dump (caller frees with os_free), or NULL for no set.
char* sd_rule_set_dump(const sd_rule_set* set, const char* user);

// The write right: 1, or 0 with -113 in errp ("qvsd config is in read-only mode", or
// "Permission denied (blocked by config)" for a user without the write right).
int sd_check_write(const qvsd_conf* conf, const sd_user_rights* rights, pl_errp* errp);
// The device-listing and shell rights: 1, or 0 with -10 "Permission denied (blocked by config)".
int sd_check_lsblk(const sd_user_rights* rights, pl_errp* errp);
int sd_check_shell(const sd_user_rights* rights, pl_errp* errp);

// Checks path for the user with the rights (NULL: no rights, every path refused) and the
// connection's working directory cwd (absolute; NULL or "": the process's). On success the path
// to open goes to out (size bytes): a local path in its absolute, resolved form, a URL as it is.
// 1 allowed; 0 refused with errp filled (-10 "Permission denied (blocked by rule)", the write
// refusal, or -2 for a path that does not fit).
int sd_check_path(const qvsd_conf* conf, const sd_user_rights* rights, const char* cwd,
                  const char* path, int flags, char* out, size_t size, pl_errp* errp);
// The decision of the set on one absolute path with the check flags (the listing's order: the
// file rules, and the directory rules where no file pattern matched): 1 allowed, 0 refused. A
// NULL set allows. With debug the matches and the outcome are logged.
int sd_rule_set_allows(const sd_rule_set* set, const char* path, int flags, int debug);

// True when the rights limit what the user may open (NULL rights, or a rule set holding any
// pattern): every path such a user names is opened through sd_open_confined.
bool sd_rights_confined(const sd_user_rights* rights);

// The one confined open. Every request that opens, creates, renames or links a path for a user
// with rules goes through it; the check alone (sd_check_path) never makes a path safe to open.
// path is the client's text (cleaned here; relative to cwd, or the process's directory when cwd
// is NULL or ""); flags are the check flags (SD_CHK_*: the write right for SD_CHK_WRITE; a URL or
// SD_CHK_NO_FMT is refused); oflags and mode those of open(2).
// The path is opened from the allow directory that covers it (its longest covering directory
// pattern, else "/") with os_open_beneath, so no "..", link or swap leads out of it; the rules
// are checked first on the client's text, then on what was really opened (links resolved,
// named from the rule's directory as the rule names it), so deny rules under an allow directory
// still apply. O_TRUNC cuts the file only after that check; a name to create is checked with its
// directory's real path and never created through a link. The new descriptor (the caller owns
// it), with the real path of what was opened in opened (size bytes); or -1 with errp filled:
// -10 "Permission denied (blocked by rule)" for a refusal or a path leading out, the write
// refusal, or the OS status of the failed open.
int sd_open_confined(const qvsd_conf* conf, const sd_user_rights* rights, const char* cwd,
                     const char* path, int flags, int oflags, unsigned mode, char* opened,
                     size_t size, pl_errp* errp);

// The directory holding the last name of path, for the calls that create, remove, rename or link
// that name without following it (the *at forms with the name in leaf): checked as
// sd_open_confined checks, then opened (O_PATH) beneath the allow directory that covers the
// path, and the rules checked again on its real path with the name, which goes to real. The
// allow directory itself is named from its parent. The descriptor (the caller owns it); or -1
// with errp filled as sd_open_confined fills it (a last name ".." is refused with EINVAL's status).
int sd_open_parent_confined(const qvsd_conf* conf, const sd_user_rights* rights, const char* cwd,
                            const char* path, int flags, std::string* leaf, std::string* real,
                            pl_errp* errp);

// The check flags of an open with the OS layer's flags: read, read and write when the flags ask
// for more than reading, not cleaned with NAME_NO_FMT.
int sd_open_check_flags(uint32_t pf_flags);

// ---- Attribute names ----
//
// The one check of an extended attribute's name. Every route to an attribute goes through it,
// as every path goes through the confined open: set, create, remove, read and list, by request,
// by stream (a double-NUL name) and by job. A user whose rules limit what it may open
// (sd_rights_confined) reaches names of the "user." namespace only: the others hold what the
// kernel and other programs trust (file capabilities, access lists, security labels, root's
// "trusted." data), which such a user could otherwise give itself or read. A user without rules
// reaches every name the OS lets the daemon reach.

// True when the user with rights may reach the attribute name (NULL: none).
bool sd_xattr_name_reachable(const sd_user_rights* rights, const char* name);
// The check with its refusal: 1, or 0 with -10 "Permission denied (blocked by rule)" in errp.
int sd_check_xattr_name(const sd_user_rights* rights, const char* name, pl_errp* errp);
// The check of the stream part of a double-NUL name (stream type, NUL, stream name, ...; n
// bytes): an "X" stream names the attribute that follows ("" when none follows); a name of
// another stream type is no attribute and is left to the OS, which refuses it. 1, or 0 as
// sd_check_xattr_name.
int sd_check_stream_name(const sd_user_rights* rights, const char* streams, size_t n,
                         pl_errp* errp);
// Keeps, in place, the names of a NUL-ended name list (n bytes, as the OS lists them) that the
// user may reach; the list's new length.
size_t sd_xattr_names_reachable(const sd_user_rights* rights, char* names, size_t n);

// ---- Checks of one connection ----
//
// The same checks for the connection's logged-in user: its rights record, its configuration and
// its own working directory. Each fills errp (cleared first) on refusal and, when allowed, hands
// back in out (size bytes) the path the caller must open: the cleaned, absolute path with every
// link resolved, never the client's text, so the object opened is the one that was checked.

struct srv_ctx;

// sd_check_path with the check flags (SD_CHK_*). 1 allowed, 0 refused.
int check_rule_allowed_2(srv_ctx* ctx, const char* path, int flags, char* out, size_t size,
                         pl_errp* errp);
// For an open with the OS layer's flags: read, or read and write (with the write right) when the
// flags ask for more than reading; NAME_NO_FMT leaves the path uncleaned.
int check_open_allowed(srv_ctx* ctx, const char* path, uint32_t pf_flags, char* out, size_t size,
                       pl_errp* errp);
// For a CreateFile-style open: read and write when access, disposition or the
// flags-and-attributes word may change the file, else read.
int check_wopen_allowed(srv_ctx* ctx, const char* path, uint32_t access, uint32_t disposition,
                        uint32_t attributes, char* out, size_t size, pl_errp* errp);
// check_rule_allowed_2 with the connection's own error record.
int check_rule_allowed(srv_ctx* ctx, const char* path, int flags, char* out, size_t size);
// The write right of the connection: 1, or 0 with -113 in errp (not cleared first).
int check_write_allowed_2(srv_ctx* ctx, pl_errp* errp);
// check_write_allowed_2 into the connection's error record, cleared first.
int check_write_allowed(srv_ctx* ctx);
// The device-listing and shell rights of the connection: 1, or 0 with -10 in the connection's
// error record (cleared first).
int check_lsblk_allowed(srv_ctx* ctx);
int check_shell_allowed(srv_ctx* ctx);
