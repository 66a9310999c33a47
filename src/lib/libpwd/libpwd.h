// The user table: the users that may log in with their stored password forms, the two login
// forms (user and password; challenge and key), and the per-address lock-out table behind them.
//
// A password is kept only in its stored form, "{SHA}" followed by the standard Base64 text (with
// "=" padding) of the SHA-1 digest of its bytes, 33 characters. A table that keeps reversible
// copies also holds each password RC4-enciphered under a key drawn for this run and Base64-encoded,
// for the challenge login, which needs the plain password. A password configured as a stored form
// itself ("{SHA}" and the 28-character Base64 text of a 20-byte digest) is taken as that form: such
// a user logs in with the password form and the stored-form challenge, never the plain challenge.
//
// Every user has a non-empty name and a non-empty password. Every refusal shows the client the one
// reason "Wrong user or password", or the lock-out reason; the log lines tell the cases apart.
// Every comparison of a stored form or a login key runs in constant time over the whole value.
//
// Reasons go to a caller buffer of LIBPWD_REASON_SIZE bytes (NULL: none wanted). The table is
// safe to use from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

struct hipchk;
struct libpwd_ctx;

inline constexpr size_t LIBPWD_REASON_SIZE = 4096;
// The stored form, "{SHA}" and 28 Base64 characters; and its buffer size with the NUL.
inline constexpr size_t LIBPWD_HASH_LEN = 33;
inline constexpr size_t LIBPWD_HASH_SIZE = LIBPWD_HASH_LEN + 1;
// A login key: 40 lower-case hex digits; the key buffer holds at least LIBPWD_KEY_SIZE bytes.
inline constexpr size_t LIBPWD_KEY_LEN = 40;
inline constexpr size_t LIBPWD_KEY_SIZE = LIBPWD_KEY_LEN + 1;
// A challenge: 128 random bytes as 256 lower-case hex digits.
inline constexpr size_t LIBPWD_CHALLENGE_BYTES = 128;
inline constexpr size_t LIBPWD_CHALLENGE_SIZE = 2 * LIBPWD_CHALLENGE_BYTES + 1;
// The word at the head of every login key: five characters that the service and its clients
// share. This is the default; both sides may set another with libpwd_key_prefix_set.
inline constexpr size_t LIBPWD_KEY_PREFIX_LEN = 5;
inline constexpr char LIBPWD_KEY_PREFIX_DEFAULT[] = "qvk01";

// Login results.
inline constexpr int LIBPWD_LOGIN_OK = 0;
inline constexpr int LIBPWD_LOGIN_REFUSED = 1;
inline constexpr int LIBPWD_LOGIN_LOCKED = 2;

// Release of a user's data (the service's rights record).
using libpwd_free_proc = void (*)(void* data);
// Called with the caller's pointer, a user name and that user's data.
using libpwd_foreach_proc = void (*)(void* ptr, const char* user, void* data);

// Parameters of libpwd_init (zero-fill, then set what is wanted).
struct libpwd_param {
  const char* user;            // initial user
  const char* passwd;          // its password (plain, or a stored form)
  const char* login_file;      // login record file; NULL or "" = none
  int32_t login_file_size;     // its maximum size in bytes (0 = no limit)
  int32_t login_fail_count;    // failures that lock an address; 0 turns the lock-out off
  int32_t lock_minutes;        // how long a lock lasts; 0 = 60
  int32_t ipcheck_max;         // size limit of the lock-out table; 0 = 10000
  uint8_t no_init_user;        // non-zero: the initial user is not added
  uint8_t keep_pwd;            // non-zero: keep reversible copies (plain challenge login)
  libpwd_free_proc data_free;  // NULL = os_free
};

// A new table: the lock-out table (its failure stops the process), an empty user map, a fresh
// per-run key and, unless no_init_user is set, the initial user; a failure to add that user is
// logged ("err: %s" with the reason) and the table is returned without it. NULL when the handle
// itself cannot be allocated. p NULL stands for an all-zero record.
libpwd_ctx* libpwd_init(const libpwd_param* p);
// Frees every user with its data, the lock-out table (closing the record file) and the handle.
// NULL is ignored.
void libpwd_exit(libpwd_ctx* ctx);
// The table's per-address lock-out, for another login of the same service to count its failures
// in with ipcheck.h; owned by the table and valid until libpwd_exit. NULL for a NULL table.
hipchk* libpwd_lockout(libpwd_ctx* ctx);

// Adds (add non-zero; data is attached to the new user) or modifies a user's password (data
// ignored). 0, or -1 with the reason in reason: "User [%s] already exists", "User [%s] not exists",
// "user is invalid, Cannot use [%s]" / "passwd is invalid, Cannot use [%s]" (the placeholder shows
// the refused characters), "user is invalid, Can't be empty", "passwd is invalid, Can't be empty",
// or "Memory allocation failed.". On failure data stays the caller's.
[[nodiscard]] int libpwd_user_set(libpwd_ctx* ctx, int add, const char* user, const char* passwd,
                                  void* data, char* reason);
[[nodiscard]] int libpwd_user_add(libpwd_ctx* ctx, const char* user, const char* passwd, void* data,
                                  char* reason);
[[nodiscard]] int libpwd_user_mod(libpwd_ctx* ctx, const char* user, const char* passwd,
                                  char* reason);
// Removes the user, freeing its data; 0, or -1 when absent.
int libpwd_user_del(libpwd_ctx* ctx, const char* user);
// 1 when the user is in the table, else 0.
int libpwd_user_exists(libpwd_ctx* ctx, const char* user);
// Attaches data to the user (the table frees data it replaces); 0, or -1 when absent (data stays
// the caller's).
int libpwd_user_set_data(libpwd_ctx* ctx, const char* user, void* data);
// The user's data, or NULL.
void* libpwd_user_get_data(libpwd_ctx* ctx, const char* user);
// Calls fn(ptr, user, data) for every user while holding the table's lock: fn must not call back
// into this table. 0, or -1 for a NULL table or function.
int libpwd_user_foreach(libpwd_ctx* ctx, libpwd_foreach_proc fn, void* ptr);

// The password login from the client address ip: LIBPWD_LOGIN_OK, _REFUSED or _LOCKED, with the
// text for the client in reason. The password may be given plain or in its stored form.
[[nodiscard]] int libpwd_check_user_pwd(libpwd_ctx* ctx, const char* ip, const char* user,
                                        const char* passwd, char* reason);
// First step of the challenge login: a new challenge into chal (at least LIBPWD_CHALLENGE_SIZE
// bytes) and the key expected back into key (at least LIBPWD_KEY_SIZE bytes); _OK, _REFUSED or
// _LOCKED with reason. A refusal leaves both texts empty and counts as a failed login. The plain
// form needs the user's reversible copy; a user without one is refused.
[[nodiscard]] int libpwd_cert_and_key(libpwd_ctx* ctx, const char* ip, const char* user, char* chal,
                                      size_t chal_size, char* key, size_t key_size, char* reason);
// The same with the key computed over the user's stored form in place of the plain password.
[[nodiscard]] int libpwd_cert_and_key_hash(libpwd_ctx* ctx, const char* ip, const char* user,
                                           char* chal, size_t chal_size, char* key, size_t key_size,
                                           char* reason);
// Second step: compares the client's key with the expected one. The address's lock-out is tested
// first (_LOCKED with its reason). The expected key is wiped by every call, so a challenge answers
// one check only; an empty expected key (no challenge issued) never matches. _OK or _REFUSED.
[[nodiscard]] int libpwd_check_key(libpwd_ctx* ctx, const char* ip, const char* user,
                                   const char* client_key, char* expected_key, char* reason);

// The login key: 40 lower-case hex digits of SHA-1 over the key prefix, the user, the password
// and the challenge, concatenated in this order without separators. 0; -1 when out holds fewer
// than LIBPWD_KEY_SIZE bytes (a caller fault, logged as a failed check). NULL texts count as "".
[[nodiscard]] int libpwd_build_key(const char* user, const char* passwd, const char* chal,
                                   char* out, size_t size);
// Sets the process-wide key prefix: exactly LIBPWD_KEY_PREFIX_LEN printable, non-blank ASCII
// characters. 0, or -1 with the prefix unchanged. Set once at start, before any login.
[[nodiscard]] int libpwd_key_prefix_set(const char* word);
// Copies the current prefix with its NUL into out (LIBPWD_KEY_PREFIX_LEN + 1 bytes).
void libpwd_key_prefix_get(char* out);

// The stored form of passwd into out (empty for NULL or ""). 0; -1 (out emptied) when out holds
// fewer than LIBPWD_HASH_SIZE bytes.
[[nodiscard]] int libpwd_hash_pwd(const char* passwd, char* out, size_t size);
// The stored form in a new block (os_free), made through a 256-byte buffer; NULL without memory.
char* libpwd_hash_pwd_dup(const char* passwd);
// The reversible copy of passwd under key into out: RC4 under the key's bytes, then Base64 ("" for
// an empty password). 0; -1 (out emptied) for an empty key or when out is too small.
[[nodiscard]] int libpwd_encode_pwd(const char* passwd, const char* key, char* out, size_t size);
// Deciphers a reversible copy into out (terminated): the password's length, or -1 (out emptied)
// when the Base64 text decodes to nothing or would fill the whole of out.
[[nodiscard]] int libpwd_pwd_decode(const char* copy, const char* key, char* out, size_t size);
// The user's password from its reversible copy into out: its length, or -1 with out empty when the
// table keeps no copies, the user is absent or has no copy.
int libpwd_pwd_get(libpwd_ctx* ctx, const char* user, char* out, size_t size);
