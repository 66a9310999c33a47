// The configuration table: one row per key of the service's ini file (sections "qvsd", "login"
// and "debug") and per start-up setting. The built-in values (qvsd_conf_init), the load with its
// bounds (qvsd_conf_load), the "-p" dump (qvsd_conf_dump_rec) and the "-s" table
// (qvsd_conf_set_rows) all walk these rows; a new key is one more row.
//
// A row names the key's place in the file, how its text is read, the field it fills (in the
// service's record, in the frame's start-up record, or handed over to the load), its value when
// the file does not set it and before any file is read, the bounds of the stored value and what a
// value outside them becomes, its unit, how the dump shows it and where "-s" lists it. The rows
// are in the order of the dump; the load reads them in the same order, so a bound that depends on
// another key (max_prelogin_clients below max_clients) comes after it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "libpal/app_frame.h"
#include "libpal/env/pl_wipe.h"
#include "libpwd/libpwd.h"
#include "libqvsd/sd_conf.h"

struct os_opt_kv;

// How the file's text becomes a value.
enum class sd_conf_type : uint8_t {
  num,      // a decimal integer
  size,     // an integer with a unit suffix ("64k", "1M")
  yes_no,   // yes/no/true/false/1/0: stored as 1 or 0
  flag,     // a decimal integer: any value but 0 is stored as 1
  seconds,  // seconds in the file, milliseconds in the field
  text,
};

// What a value outside the bounds becomes.
enum class sd_conf_fix : uint8_t {
  clamp,      // the bound it crossed, without a word
  def_warn,  // the value of an absent key, with the warning "<key>=<value> fix=<value>"
};

// How the "-p" dump shows a row: "<name>=<value>" for num and text (quoted when it holds
// characters that need it), "*" for a secret that is set and "" for one that is not.
enum class sd_conf_show : uint8_t { none, num, text, secret };

// Texts the load reads without keeping them in the record: the login pair is published through
// qvsd_conf_set_login and the per-user file is read at once. The password is wiped when the
// record goes, on every way out of the load.
struct qvsd_conf_handover {
  std::string user, passwd, user_conf;
  qvsd_conf_handover() = default;
  qvsd_conf_handover(const qvsd_conf_handover&) = delete;
  qvsd_conf_handover& operator=(const qvsd_conf_handover&) = delete;
  ~qvsd_conf_handover() { pl_wipe(passwd); }
};

struct sd_conf_key {
  const char* section = nullptr;  // ini section; NULL for a setting the file does not hold
  const char* key = nullptr;      // ini key
  const char* name = nullptr;     // the name in the dump and in "-s"; NULL: neither shows it
  sd_conf_type type = sd_conf_type::num;
  // The field the value goes to: at most one is set (none for a row that only shows a value).
  int32_t qvsd_conf::*i32 = nullptr;
  uint32_t qvsd_conf::*u32 = nullptr;  // a negative value wraps, as the cast does
  uint64_t qvsd_conf::*u64 = nullptr;  // sizes past 32 bits (type size)
  uint8_t qvsd_conf::*u8 = nullptr;
  std::atomic<uint8_t> qvsd_conf::*flag = nullptr;
  std::string qvsd_conf::*text = nullptr;
  std::string qvsd_conf_handover::*handover = nullptr;
  // Fields of the frame's start-up record (app_option): the program sets their start values.
  int32_t app_options::*frame_i32 = nullptr;
  char* app_options::*frame_text = nullptr;
  // When the file does not hold the key (in the file's unit), and before any file is read (in
  // the field's unit; rows with a field of the service's record only).
  int64_t def = 0;
  const char* def_text = "";
  int64_t start = 0;
  const char* start_text = "";
  // Bounds of the stored value, in the field's unit; below: the value must stay under this
  // field, read before.
  int64_t min = INT64_MIN;
  int64_t max = INT64_MAX;
  int32_t qvsd_conf::*below = nullptr;
  sd_conf_fix fix = sd_conf_fix::clamp;
  // The value the warning names when it is not the one stored (a 0 that means "derived").
  int (*fix_shown)(const qvsd_conf*) = nullptr;
  const char* unit = "";
  sd_conf_show show = sd_conf_show::none;
  // The value the dump shows when it is not the field itself.
  int (*shown_num)(const qvsd_conf*) = nullptr;
  uint64_t (*shown_u64)(const qvsd_conf*) = nullptr;  // for a u64 field
  const char* (*shown_text)(const qvsd_conf*) = nullptr;
  // Place in the "-s" list, from 1; 0: "-s" does not set it. "-s" writes the integer as given,
  // after the load and without the bounds.
  int set = 0;
};

inline constexpr sd_conf_key g_sd_conf_keys[] = {
    {.name = "qvsd_conf_file",
     .type = sd_conf_type::text,
     .text = &qvsd_conf::conf_path,
     .show = sd_conf_show::text},
    {.section = "qvsd",
     .key = "qvp_server_port",
     .name = "qvp_server_port",
     .i32 = &qvsd_conf::qvp_server_port,
     .start = QVSD_DEF_QVP_PORT,
     .show = sd_conf_show::num,
     .set = 1},
    {.section = "qvsd",
     .key = "qvp_server_addr",
     .name = "qvp_server_addr",
     .type = sd_conf_type::text,
     .text = &qvsd_conf::qvp_server_addr,
     .show = sd_conf_show::text},
    {.section = "qvsd",
     .key = "qvps_server_port",
     .name = "qvps_server_port",
     .i32 = &qvsd_conf::qvps_server_port,
     .start = QVSD_DEF_QVPS_PORT,
     .show = sd_conf_show::num,
     .set = 2},
    {.section = "qvsd",
     .key = "qvps_server_addr",
     .name = "qvps_server_addr",
     .type = sd_conf_type::text,
     .text = &qvsd_conf::qvps_server_addr,
     .show = sd_conf_show::text},
    // A start without a file has no TLS listener; a file names the pair, by default beside it.
    {.section = "qvsd",
     .key = "qvps_key_file",
     .name = "qvps_key_file",
     .type = sd_conf_type::text,
     .text = &qvsd_conf::qvps_key_file,
     .def_text = "qvsd.key",
     .show = sd_conf_show::text},
    {.section = "qvsd",
     .key = "qvps_crt_file",
     .name = "qvps_crt_file",
     .type = sd_conf_type::text,
     .text = &qvsd_conf::qvps_crt_file,
     .def_text = "qvsd.crt",
     .show = sd_conf_show::text},
    {.section = "qvsd",
     .key = "user",
     .name = "qvsd_login_user",
     .type = sd_conf_type::text,
     .handover = &qvsd_conf_handover::user,
     .show = sd_conf_show::text,
     .shown_text = qvsd_conf_user},
    {.section = "qvsd",
     .key = "passwd",
     .name = "qvsd_login_passwd",
     .type = sd_conf_type::text,
     .handover = &qvsd_conf_handover::passwd,
     .show = sd_conf_show::secret,
     .shown_text = qvsd_conf_passwd},
    {.section = "qvsd",
     .key = "permit_root_login",
     .name = "qvsd_permit_root_login",
     .type = sd_conf_type::yes_no,
     .u8 = &qvsd_conf::permit_root_login,
     .def = 1,
     .show = sd_conf_show::num},
    {.section = "login",
     .key = "login_file",
     .name = "qvsd_login_file",
     .type = sd_conf_type::text,
     .text = &qvsd_conf::login_file,
     .show = sd_conf_show::text},
    {.section = "login",
     .key = "login_file_size",
     .name = "qvsd_login_file_size",
     .type = sd_conf_type::size,
     .i32 = &qvsd_conf::login_file_size,
     .def = 0x200000,
     .unit = "bytes",
     .show = sd_conf_show::num},
    {.section = "login",
     .key = "login_fail_count",
     .name = "qvsd_login_fail_count",
     .i32 = &qvsd_conf::login_fail_count,
     .def = 5,
     .start = 5,
     .min = 0,
     .unit = "failures",
     .show = sd_conf_show::num},
    {.section = "login",
     .key = "login_fail_wait_m",
     .name = "qvsd_login_fail_wait_m",
     .i32 = &qvsd_conf::login_fail_wait_m,
     .def = 60,
     .start = 60,
     .min = 1,
     .unit = "minutes",
     .show = sd_conf_show::num},
    {.section = "qvsd",
     .key = "readonly",
     .name = "qvsd_file_readonly",
     .type = sd_conf_type::flag,
     .flag = &qvsd_conf::readonly,
     .show = sd_conf_show::num},
    {.section = "qvsd",
     .key = "read_timeout",
     .name = "qvsd_read_timeout",
     .type = sd_conf_type::seconds,
     .i32 = &qvsd_conf::read_timeout,
     .def = QVSD_DEF_READ_TIMEOUT_MS / 1000,
     .start = QVSD_DEF_READ_TIMEOUT_MS,
     .min = QVSD_MIN_TIMEOUT_MS,
     .max = INT32_MAX,
     .unit = "ms",
     .show = sd_conf_show::num},
    // No limit would let one address take every thread of the process.
    {.section = "qvsd",
     .key = "max_clients",
     .name = "qvsd_max_clients",
     .i32 = &qvsd_conf::max_clients,
     .def = QVSD_DEF_MAX_CLIENTS,
     .start = QVSD_DEF_MAX_CLIENTS,
     .min = 1,
     .fix = sd_conf_fix::def_warn,
     .unit = "connections",
     .show = sd_conf_show::num},
    // At or above max_clients, connections that never log in could take every place; 0 stands
    // for half of max_clients, and the dump shows the cap the accept applies.
    {.section = "qvsd",
     .key = "max_prelogin_clients",
     .name = "qvsd_max_prelogin_clients",
     .i32 = &qvsd_conf::max_prelogin_clients,
     .min = 0,
     .below = &qvsd_conf::max_clients,
     .fix = sd_conf_fix::def_warn,
     .fix_shown = [](const qvsd_conf* c) { return c->max_clients / 2; },
     .unit = "connections",
     .show = sd_conf_show::num,
     .shown_num = qvsd_conf_prelogin_max},
    {.section = "qvsd",
     .key = "max_prelogin_per_ip",
     .name = "qvsd_max_prelogin_per_ip",
     .i32 = &qvsd_conf::max_prelogin_per_ip,
     .def = QVSD_DEF_MAX_PRELOGIN_PER_IP,
     .start = QVSD_DEF_MAX_PRELOGIN_PER_IP,
     .min = 1,
     .fix = sd_conf_fix::def_warn,
     .unit = "connections",
     .show = sd_conf_show::num},
    // What one user other than the main user holds: its contexts, connected or kept (0 stands
    // for a quarter of the room such users share, so that no one of them fills it; the dump
    // shows the cap the login applies), and of those the ones kept for a re-attach (0: none).
    {.section = "qvsd",
     .key = "max_user_clients",
     .name = "qvsd_max_user_clients",
     .i32 = &qvsd_conf::max_user_clients,
     .min = 0,
     .below = &qvsd_conf::max_clients,
     .fix = sd_conf_fix::def_warn,
     .fix_shown = qvsd_conf_user_clients_def,
     .unit = "connections",
     .show = sd_conf_show::num,
     .shown_num = qvsd_conf_user_clients_max},
    {.section = "qvsd",
     .key = "max_user_kept",
     .name = "qvsd_max_user_kept",
     .i32 = &qvsd_conf::max_user_kept,
     .def = QVSD_DEF_MAX_USER_KEPT,
     .start = QVSD_DEF_MAX_USER_KEPT,
     .min = 0,
     .fix = sd_conf_fix::def_warn,
     .unit = "contexts",
     .show = sd_conf_show::num},
    // Descriptors of open handles, jobs' files and shell sessions: what every client together, one
    // user other than the main user and one connection of such a user may hold (the main user is
    // held by the first alone); 0 stands for the value derived
    // from the process's descriptor limit, which the dump shows (qvsd_conf_handles_max and the
    // two after it).
    {.section = "qvsd",
     .key = "max_handles",
     .name = "qvsd_max_handles",
     .i32 = &qvsd_conf::max_handles,
     .min = 0,
     .unit = "descriptors",
     .show = sd_conf_show::num,
     .shown_num = qvsd_conf_handles_max},
    {.section = "qvsd",
     .key = "max_user_handles",
     .name = "qvsd_max_user_handles",
     .i32 = &qvsd_conf::max_user_handles,
     .min = 0,
     .unit = "descriptors",
     .show = sd_conf_show::num,
     .shown_num = qvsd_conf_user_handles_max},
    {.section = "qvsd",
     .key = "max_conn_handles",
     .name = "qvsd_max_conn_handles",
     .i32 = &qvsd_conf::max_conn_handles,
     .min = 0,
     .unit = "descriptors",
     .show = sd_conf_show::num,
     .shown_num = qvsd_conf_conn_handles_max},
    {.section = "qvsd",
     .key = "idle_session_timeout",
     .name = "idle_session_timeout",
     .type = sd_conf_type::seconds,
     .u32 = &qvsd_conf::idle_session_timeout,
     .def = QVSD_DEF_IDLE_TIMEOUT_MS / 1000,
     .start = QVSD_DEF_IDLE_TIMEOUT_MS,
     .min = QVSD_MIN_TIMEOUT_MS,
     .unit = "ms",
     .show = sd_conf_show::num},
    {.section = "qvsd",
     .key = "upload_max_rate",
     .name = "upload_max_rate",
     .type = sd_conf_type::size,
     .u32 = &qvsd_conf::upload_max_rate,
     .unit = "bytes/s",
     .show = sd_conf_show::num},
    {.section = "qvsd",
     .key = "download_max_rate",
     .name = "download_max_rate",
     .type = sd_conf_type::size,
     .u32 = &qvsd_conf::download_max_rate,
     .unit = "bytes/s",
     .show = sd_conf_show::num},
    // Memory budgets: what one user's job buffers (streams, records, signatures, bundles) and
    // caches and memory disks may hold, and what all of them together may; 0 stands for the
    // built-in value, which the dump shows (qvsd_conf_user_job_mem and the three after it).
    {.section = "qvsd",
     .key = "max_user_job_mem",
     .name = "qvsd_max_user_job_mem",
     .type = sd_conf_type::size,
     .u64 = &qvsd_conf::max_user_job_mem,
     .min = 0,
     .unit = "bytes",
     .show = sd_conf_show::num,
     .shown_u64 = qvsd_conf_user_job_mem},
    {.section = "qvsd",
     .key = "max_job_mem",
     .name = "qvsd_max_job_mem",
     .type = sd_conf_type::size,
     .u64 = &qvsd_conf::max_job_mem,
     .min = 0,
     .unit = "bytes",
     .show = sd_conf_show::num,
     .shown_u64 = qvsd_conf_job_mem},
    {.section = "qvsd",
     .key = "max_cache_mem",
     .name = "qvsd_max_cache_mem",
     .type = sd_conf_type::size,
     .u64 = &qvsd_conf::max_cache_mem,
     .min = 0,
     .unit = "bytes",
     .show = sd_conf_show::num,
     .shown_u64 = qvsd_conf_cache_mem},
    {.section = "qvsd",
     .key = "max_user_cache_mem",
     .name = "qvsd_max_user_cache_mem",
     .type = sd_conf_type::size,
     .u64 = &qvsd_conf::max_user_cache_mem,
     .min = 0,
     .unit = "bytes",
     .show = sd_conf_show::num,
     .shown_u64 = qvsd_conf_user_cache_mem},
    {.section = "qvsd",
     .key = "lsblk_blacklist",
     .name = "qvsd_lsblk_blacklist",
     .type = sd_conf_type::text,
     .text = &qvsd_conf::lsblk_blacklist,
     .show = sd_conf_show::text},
    {.section = "qvsd",
     .key = "vdev_conf_file",
     .name = "vdev_conf_file",
     .type = sd_conf_type::text,
     .text = &qvsd_conf::vdev_conf_file,
     .show = sd_conf_show::text},
    {.section = "qvsd",
     .key = "trace_file_access_enable",
     .name = "trace_file_access",
     .i32 = &qvsd_conf::trace_file_access_enable,
     .show = sd_conf_show::num,
     .set = 5},
    // The debug servers' settings live in the frame's start-up record.
    {.section = "debug",
     .key = "http_server_port",
     .name = "http_server_port",
     .frame_i32 = &app_options::http_server_port,
     .show = sd_conf_show::num,
     .set = 3},
    {.section = "debug",
     .key = "http_server_addr",
     .name = "http_server_addr",
     .type = sd_conf_type::text,
     .frame_text = &app_options::http_server_addr,
     .show = sd_conf_show::text},
    {.section = "debug",
     .key = "shell_server_port",
     .name = "debug_server_port",
     .frame_i32 = &app_options::debug_server_port,
     .show = sd_conf_show::num,
     .set = 4},
    {.section = "debug",
     .key = "shell_server_addr",
     .name = "debug_server_addr",
     .type = sd_conf_type::text,
     .frame_text = &app_options::shell_server_addr,
     .show = sd_conf_show::text},
    {.section = "debug",
     .key = "panic_dump_dir",
     .name = "panic_dump_dir",
     .type = sd_conf_type::text,
     .frame_text = &app_options::panic_dump_dir,
     .show = sd_conf_show::text},
    {.section = "debug",
     .key = "debug_pipe_name",
     .type = sd_conf_type::text,
     .frame_text = &app_options::debug_pipe_name},
    // One-shot start-up actions that only "-s" asks for.
    {.name = "new_key_x509_file", .i32 = &qvsd_conf::new_key_x509_file, .set = 6},
    {.name = "create_user_pwd", .i32 = &qvsd_conf::create_user_pwd, .set = 7},
    {.section = "qvsd",
     .key = "login_key_prefix",
     .type = sd_conf_type::text,
     .text = &qvsd_conf::login_key_prefix,
     .def_text = LIBPWD_KEY_PREFIX_DEFAULT,
     .start_text = LIBPWD_KEY_PREFIX_DEFAULT},
    {.section = "qvsd",
     .key = "user_conf",
     .type = sd_conf_type::text,
     .handover = &qvsd_conf_handover::user_conf},
};

// The number of rows "-s" sets.
inline constexpr size_t QVSD_CONF_SET_COUNT = [] {
  size_t n = 0;
  for (const sd_conf_key& k : g_sd_conf_keys) n += k.set != 0 ? 1 : 0;
  return n;
}();

// The table's own rules, checked when it is compiled: every row has at most one field and a type
// that fits it; texts have texts' defaults and no bounds; ini keys and shown names are unique;
// "-s" rows hold an integer and their places are 1 to QVSD_CONF_SET_COUNT, each once; a bound
// that names another field names one of an earlier row.
constexpr bool sd_conf_keys_valid() {
  constexpr size_t n = std::size(g_sd_conf_keys);
  auto same = [](const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::string_view(a) == std::string_view(b);
  };
  for (size_t i = 0; i < n; i++) {
    const sd_conf_key& k = g_sd_conf_keys[i];
    const int fields = (k.i32 != nullptr) + (k.u32 != nullptr) + (k.u64 != nullptr) +
                       (k.u8 != nullptr) + (k.flag != nullptr) + (k.text != nullptr) +
                       (k.handover != nullptr) + (k.frame_i32 != nullptr) +
                       (k.frame_text != nullptr);
    if (fields > 1 || (k.key != nullptr) != (k.section != nullptr)) return false;
    if (k.u64 != nullptr && (k.type != sd_conf_type::size || k.below != nullptr)) return false;
    const bool is_text = k.text != nullptr || k.handover != nullptr || k.frame_text != nullptr;
    if (fields == 1 && is_text != (k.type == sd_conf_type::text)) return false;
    if (is_text && (k.min != INT64_MIN || k.max != INT64_MAX || k.below != nullptr)) return false;
    if (k.min > k.max) return false;
    if (k.show != sd_conf_show::none && k.name == nullptr) return false;
    if (k.set != 0 && (k.i32 == nullptr && k.frame_i32 == nullptr)) return false;
    if (k.set < 0 || static_cast<size_t>(k.set) > QVSD_CONF_SET_COUNT) return false;
    bool below_seen = k.below == nullptr;
    for (size_t j = 0; j < n; j++) {
      const sd_conf_key& o = g_sd_conf_keys[j];
      if (j < i && k.below != nullptr && o.i32 == k.below) below_seen = true;
      if (j == i) continue;
      if (same(k.section, o.section) && same(k.key, o.key)) return false;
      if (same(k.name, o.name)) return false;
      if (k.set != 0 && k.set == o.set) return false;
    }
    if (!below_seen) return false;
  }
  return true;
}
static_assert(sd_conf_keys_valid(), "the configuration table breaks one of its rules");

// The "-s" rows in their list order: out receives QVSD_CONF_SET_COUNT rows (integers), their
// targets in the process-wide record or in the frame's start-up record.
void qvsd_conf_set_rows(os_opt_kv* out);
