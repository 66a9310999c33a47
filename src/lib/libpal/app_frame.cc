// The start-up and exit sequence of the application frame, in the order the daemon relies on.
#include "libpal/app_frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "libbsv/bsv_app.h"
#include "libbsv/bsv_net.h"
#include "libconf/conf_log.h"
#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/env/tid_name.h"
#include "libpal/libpal.h"
#include "libpal/os/os_host.h"
#include "libpal/os/os_priv.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_sig.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/os/os_time.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

app_record g_app;
app_options app_option;

namespace {

// The signal layer calls this; it reads the service's hook at the time of the signal. Without a
// hook the handler goes on with its own handling.
int sig_proc_thunk(int signo) {
  int (*proc)(int) = __atomic_load_n(&g_app.sig_proc, __ATOMIC_ACQUIRE);
  return proc != nullptr ? proc(signo) : -1;
}

// Before main: the signal layer below the frame learns where the hook and the version are.
[[gnu::constructor]] void register_with_signals() {
  os_sig_set_app(sig_proc_thunk, &g_app.app_ver);
}

void replace_text(char** field, const char* text) {
  os_free(*field);
  *field = text != nullptr ? os_strdup(text) : nullptr;
}

void fill_identity() {
  g_app.os_name = g_pl_identity.os_name;
  g_app.arch_name = g_pl_identity.arch_name;
  g_app.machine_id = g_pl_identity.machine_id;
  g_app.boot_time = static_cast<uint64_t>(g_pl_identity.boot_time);
  g_app.start_time = g_pl_identity.start_time_ms;
  g_app.start_wall_time = g_pl_identity.start_time_wall;
  (void)os_get_domain_name(g_app.domain_name, sizeof(g_app.domain_name));
  g_app.os_code = static_cast<uint8_t>(g_pl_identity.os_code);
  g_app.arch_code = static_cast<uint8_t>(g_pl_identity.arch_code);
  g_app.platform_started = __atomic_load_n(&g_pl_identity.platform_started, __ATOMIC_ACQUIRE);
  if (g_app.app_name != nullptr) {
    g_app.app_code = static_cast<uint16_t>(bsv_app_id(g_app.app_name));
    bsv_net_set_app(g_app.app_name, g_app.app_ver_num);
  }
}

// Steps 2 and 3 of app_opt_set: the working directory, the configuration path and the logger's
// own section of that file.
// A relative "-c" path names a file from where the program was started: it is made absolute
// before the working directory changes.
void app_init_env(char* exe_dir, size_t size) {
  LOGV("pal", "==>");
  if (os_exe_get_dir(exe_dir, size) != 0) exe_dir[0] = '\0';
  if (app_option.conf_path != nullptr && !path_is_absolute(app_option.conf_path)) {
    char cwd[4096];
    char path[8192];
    if (getcwd(cwd, sizeof(cwd)) != nullptr &&
        path_join(path, sizeof(path), cwd, app_option.conf_path) != nullptr) {
      replace_text(&app_option.conf_path, path);
    }
  }
  if (app_option.chdir_exe_dir != 0 && os_chdir(exe_dir) != 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "os_chdir(%s) error: ", exe_dir);
  }
  if (app_option.conf_path == nullptr) {
    PL_ASSERT_T("pal", g_app.app_conf_file != nullptr, "g_app.app_conf_file!=NULL");
    char path[4096];
    if (path_join(path, sizeof(path), exe_dir, g_app.app_conf_file) == nullptr) path[0] = '\0';
    replace_text(&app_option.conf_path, path);
  }
  (void)log2_init(app_option.conf_path, nullptr);
  LOGV("pal", "<==");
}

// Step 9: "-p".
void app_conf_dump() {
  if (g_app.conf_dump_proc == nullptr) {
    LOGE("pal", "g_app.conf_dump_proc = NULL!\n");
    os_process_exit(0);
  }
  char* text = g_app.conf_dump_proc();
  if (text != nullptr) {
    fprintf(stdout, "%s", text);
    fflush(stdout);
  }
  os_free(text);
  os_process_exit(0);
}

void log_settings_from_command_line() {
  if (app_option.log_file != nullptr) {
    (void)log2_ioctl(nullptr, LOG_IOC_FILE_OPEN, app_option.log_file, 0);
    (void)log2_ioctl(nullptr, LOG_IOC_FILE_ON, reinterpret_cast<const void*>(1), 0);
  }
  if (app_option.log_syslog != nullptr) {
    (void)log2_ioctl(nullptr, LOG_IOC_SYSLOG_OPEN, app_option.log_syslog, 0);
    (void)log2_ioctl(nullptr, LOG_IOC_SYSLOG_ON, reinterpret_cast<const void*>(1), 0);
  }
  if (app_option.log_level != nullptr) (void)log_set_level_name(nullptr, app_option.log_level);
}

// True when path names a file that can be opened for reading.
bool conf_readable(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  if (!ok) errno = EISDIR;
  (void)close(fd);
  return ok;
}

void console_log_off() {
  (void)log2_ioctl(nullptr, LOG_IOC_CONSOLE_ON, nullptr, 0);
}

// One exit at a time: the library's exit procedure and the options' texts are taken and freed by
// the first caller. It orders the exits and guards no field (the records are the frame's own).
qv::mutex g_exit_lock;

}  // namespace

void app_opt_init(int argc, char** argv) {
  LOGV("pal", "==>");
  (void)pl_init();
  (void)os_thread_name_set("main");
  os_sig_set_app(sig_proc_thunk, &g_app.app_ver);
  fill_identity();
  char now[64];
  (void)os_setenv_fmt("proc_start_time", "%s", os_get_time_type(6, now, sizeof(now)));
  (void)os_setenv_fmt("pid", "%u", os_getpid());
  if (g_app.lib_init_proc != nullptr) (void)g_app.lib_init_proc();
  if (argv != nullptr) (void)os_args_join(argc, argv, g_app.cmdline, sizeof(g_app.cmdline));
  if (g_app.opt_proc != nullptr) {
    (void)g_app.opt_proc(argc, argv);
    (void)app_opt_set();
  }
  LOGV("pal", "<==");
}

int app_opt_set() {
  LOGV("pal", "==>");
  PL_ASSERT_T("pal", g_app.app_name != nullptr, "g_app.app_name!=NULL");
  PL_ASSERT_T("pal", g_app.app_desc != nullptr, "g_app.app_desc!=NULL");
  PL_ASSERT_T("pal", g_app.app_ver != nullptr, "g_app.app_ver!=NULL");
  PL_ASSERT_T("pal", g_app.app_ver_date != nullptr, "g_app.app_ver_date!=NULL");

  char exe_dir[4096];
  const bool conf_named = app_option.conf_path != nullptr;
  app_init_env(exe_dir, sizeof(exe_dir));
  log_settings_from_command_line();

  // A file named with "-c" is the configuration or nothing: starting on the defaults instead
  // would open listeners the file was meant to set up differently.
  if (conf_named && !conf_readable(app_option.conf_path)) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "cannot read the configuration file [%s]: ",
           app_option.conf_path);
    os_process_exit(1);
  }
  if (!conf_named && os_access(app_option.conf_path, F_OK) != 0) {
    LOGV("pal", "Load default %s\n", g_app.app_conf_file != nullptr ? g_app.app_conf_file : "");
    replace_text(&app_option.conf_path, g_app.app_conf_file);
  }
  if (g_app.load_conf_proc != nullptr) (void)g_app.load_conf_proc(app_option.conf_path);
  if (app_option.kv_opts != nullptr) {
    (void)os_opt_kv_apply(app_option.kv_opts);
    (void)os_opt_kv_free(app_option.kv_opts);
  }

  app_baner();
  if (app_option.dump_conf != 0) app_conf_dump();
  if (app_option.local_cmd != nullptr) {
    PL_ASSERT_T("pal", g_app.shell_stdio_loop != nullptr, "g_app.shell_stdio_loop!=NULL");
    (void)g_app.shell_stdio_loop(app_option.local_cmd);
    os_process_exit(0);
  }
  if (app_option.remote_cmd != nullptr) {
    if (os_getenv_int("QV_LOG_SH") == 0) console_log_off();
    PL_ASSERT_T("pal", g_app.shell_connet_cmd != nullptr, "g_app.shell_connet_cmd!=NULL");
    // A command that was refused or never reached the shell is a failure of this run.
    const int r = g_app.shell_connet_cmd(app_option.debug_pipe_name,
                                         app_option.debug_server_port, app_option.remote_cmd);
    os_process_exit(r < 0 ? 1 : 0);
  }
  if (g_app.opt_set_proc != nullptr) (void)g_app.opt_set_proc();
  if (g_app.check_instance_proc != nullptr && g_app.check_instance_proc() < 0) {
    os_process_exit(1);
  }
  if (app_option.need_root != 0 && !os_is_root()) {
    LOGW("pal", "%s privileges are required to run the program\n", "root");
  }

  const char* dump = app_option.panic_dump_dir;
  if (dump != nullptr && dump[0] != '\0' && !path_is_absolute(dump)) {
    char path[8192];
    if (path_join(path, sizeof(path), exe_dir, dump) != nullptr) {
      replace_text(&app_option.panic_dump_dir, path);
    }
  }
  (void)os_painc_set_dump_dir(app_option.panic_dump_dir, g_app.app_name);

  if (app_option.run_as_daemon != 0) {
    console_log_off();
    (void)os_daemonize();
    (void)os_thread_name_set("main");
  }
  LOGV("pal", "<==");
  return 0;
}

void app_baner() {
  char line[256];
  (void)str_sprintf_s(line, sizeof(line), "%s-%s-%s v%s (%s) - %s",
                      g_app.app_name != nullptr ? g_app.app_name : "",
                      g_app.os_name != nullptr ? g_app.os_name : "linux",
                      g_app.arch_name != nullptr ? g_app.arch_name : "",
                      g_app.app_ver != nullptr ? g_app.app_ver : "",
                      g_app.app_ver_date != nullptr ? g_app.app_ver_date : "",
                      g_app.app_desc != nullptr ? g_app.app_desc : "");
  if (app_option.run_as_daemon != 0 || app_option.log_banner != 0) {
    LOGD("pal", "%s\n", line);
    if (app_option.log_cmdline != 0) {
      LOG_AT(LV_DBG | LOG_F_BSV, "pal", "cmdline=[%s] os=[%s]\n", g_app.cmdline, os_info_cstr());
    }
  }
  if (app_option.quiet == 0) {
    fprintf(stderr, "%s\n", line);
    if (g_app.app_notice != nullptr) fprintf(stderr, "%s\n", g_app.app_notice);
    if (app_option.run_as_daemon != 0) {
      fprintf(stderr, "daemon startup is complete, press any key to continue\n");
    }
  }
}

void app_exit(int status) {
  const qv::lock hold(g_exit_lock);
  if (int (*fn)(int) = g_app.lib_exit_proc) {
    g_app.lib_exit_proc = nullptr;
    (void)fn(status);
  }
  for (char** text :
       {&app_option.conf_path, &app_option.log_file, &app_option.log_syslog, &app_option.log_level,
        &app_option.remote_cmd, &app_option.debug_pipe_name, &app_option.shell_server_addr,
        &app_option.http_server_addr, &app_option.panic_dump_dir, &app_option.local_cmd}) {
    os_free(*text);
  }
  app_option = app_options{};
  (void)os_thread_name_del();
  (void)pl_exit();
}
