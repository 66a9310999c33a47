// The application frame: the fixed start-up and exit sequence every start of the daemon runs
// through. The program's main fills the application record g_app (names, version, hooks) and the
// start-up option record app_option (switches, ports, the "-s" table), calls app_opt_init, runs
// the service's own server start, and ends with app_exit. Everything service-specific is a hook in
// g_app; the frame knows nothing of the service.
//
// Start-up runs on the main thread alone, in the order of app_opt_init and app_opt_set. app_exit
// may run twice (from the service's signal hook on the signal thread and from main): the calls
// are serialised and the second finds nothing left to do.
#pragma once

#include <atomic>
#include <cstdint>

struct os_opt_kv;

// The application record: one per process, zero at load. The service fills the descriptive
// fields and the hooks before app_opt_init; app_opt_init fills the command line and the identity
// fields. Every hook may be absent; the frame skips an absent one unless stated otherwise.
struct app_record {
  const char* app_name;      // "qvsd"; required
  const char* app_ver;       // "1.8.13.0"; required
  const char* app_ver_date;  // "2026-7-14"; required
  const char* app_desc;      // one-line description; required
  const char* app_notice;    // second banner line, or NULL
  char cmdline[4096];        // the arguments joined (an argument holding a blank is quoted)
  // Identity, from the platform start.
  const char* os_name;             // "linux"
  const char* arch_name;           // the architecture the binary was built for
  uint64_t machine_id;             // from the hardware addresses
  uint64_t boot_time;              // seconds since the epoch
  uint64_t start_time;             // monotonic milliseconds at start
  char domain_name[128];           // the host's domain name, "none" when it has none
  int64_t start_wall_time;         // real-time clock at start, seconds
  uint16_t app_code;               // program code of the binary log records
  uint8_t os_code;                 // 2
  uint8_t arch_code;               // 42 on ppc64le
  uint32_t app_ver_num;            // one byte per version part: 0x01080D00 for "1.8.13.0"
  const char* app_conf_file;       // default configuration file name; required unless "-c" is given
  std::atomic<int32_t> stop_flag;  // set once the service has stopped; its main loop waits on it
  int32_t platform_started;        // 1 once the platform start has run

  // Hooks; see app_frame.cc for when each is called.
  int (*shell_stdio_loop)(const char* cmd);  // "-x": required then; the process exits 0 after
  // "-e": required then; sends cmd to a running instance's debug shell. The process exits 0
  // after, or 1 when the hook answers a negative status (it has told standard error why).
  int (*shell_connet_cmd)(const char* pipe_name, int port, const char* cmd);
  int (*opt_proc)(int argc, char** argv);   // parses and records the options
  int (*load_conf_proc)(const char* path);  // loads the service's configuration
  char* (*conf_dump_proc)();                // "-p": a heap text (os_free) printed to stdout
  int (*opt_set_proc)();                    // the service's one-shot actions
  int (*check_instance_proc)();             // negative: another instance runs, exit 1
  int (*sig_proc)(int signo);               // 0: signal handled; else the frame goes on
  int (*lib_init_proc)();                   // the service's library start
  int (*lib_exit_proc)(int status);         // the service's library stop; run once
};

// The start-up option record, zero at load. Every text is a heap text (os_malloc family) that
// the record owns and app_exit frees.
struct app_options {
  os_opt_kv* kv_opts;         // the "-s" table (rows, terminated by a NULL key), set by main
  char* conf_path;            // "-c", else the frame
  char* log_level;            // "-l"
  char* log_file;             // "-o"
  char* log_syslog;           // "-n"
  int32_t run_as_daemon;      // "-d"
  int32_t quiet;              // "-q"
  int32_t dump_conf;          // "-p"
  int32_t need_root;          // warn when the effective user is not root
  int32_t log_cmdline;        // log the command line and the OS with the banner
  int32_t log_banner;         // log the banner also without "-d"
  int32_t chdir_exe_dir;      // make the executable's directory the working directory
  char* remote_cmd;           // "-e"
  char* local_cmd;            // "-x"
  int32_t debug_server_port;  // TCP debug shell port; 0 = none
  char* shell_server_addr;
  char* debug_pipe_name;     // empty = none
  int32_t http_server_port;  // web debug tool port; 0 = none
  char* http_server_addr;
  char* panic_dump_dir;  // panic dump and core directory
};

extern app_record g_app;
extern app_options app_option;

// The frame's single entry: platform start, the main thread named "main", "proc_start_time" and
// "pid" set, lib_init_proc, the command line copied, then (only with opt_proc) opt_proc and
// app_opt_set. Returns when the service may start its servers; a one-shot mode ends the process.
void app_opt_init(int argc, char** argv);
// The start-up after option parsing: configuration path and logger set-up, command-line log
// settings, configuration load, "-s" values, banner, one-shot modes, the service's actions, the
// instance check, the root warning, the panic dump directory and, with "-d", daemonising. A
// relative "-c" path is taken from the working directory at start (before the change to the
// executable's directory); a "-c" file that cannot be read ends the process with 1 and the error
// logged ("cannot read the configuration file [%s]: "), while without "-c" a missing default file
// falls back to the built-in defaults. 0, or the process ends.
int app_opt_set();
// Builds the banner "%s-%s-%s v%s (%s) - %s" (name, os, architecture, version, date,
// description); logs it (debug) with "-d" or log_banner, and with log_cmdline the command line
// and OS text; writes it, the notice and with "-d" the daemon line to standard error unless
// quiet.
void app_baner();
// The exit step: lib_exit_proc once (then cleared), every text of app_option freed and the record
// zeroed, the calling thread's name removed, pl_exit. Safe to call more than once and from two
// threads.
void app_exit(int status);
