// qvsd's main module: fills the application record and the start-up options, runs the frame's
// start-up, the server start and the main loop, and the exit step. The service's configuration
// is loaded, dumped and checked for a running instance through the frame's hooks; the listeners
// start in app_start_server and stop in app_stop_server, with the TCP and named-pipe debug shells
// beside them; a foreground run also serves the console shell until its session ends.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

#include "libconf/conf.h"
#include "libdbg/dbgcli.h"
#include "libdbg/dbgsrv.h"
#include "liblsblk/lsblk.h"
#include "libpal/env/pl_mutex.h"
#include "libwebtool/web_tool.h"
#include "liblog/liblog.h"
#include "libnet/net_connect.h"
#include "libnet/net_server.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/tid_name.h"
#include "libpal/libpal.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_sig.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_conv_check.h"
#include "libpal/string/str_safe.h"
#include "libpal/app_frame.h"
#include "libpwd/libpwd.h"
#include "libsh/libsh.h"
#include "libssl/ssl_x509.h"
#include "libvdev/vdev.h"
#include "libblock/bd.h"
#include "libbd_image/bd_image.h"
#include "libbd_qvsd/bd_qvsd.h"
#include "libbd_aff4/bd_aff4.h"
#include "libbd_curl/bd_curl.h"
#include "libbd_smif/bd_smif.h"
#include "libqvi/libqvi.h"
#include "libqvsd/sd_handle.h"
#include "dbg.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/network/os_socket_owner.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_conf_keys.h"
#include "libqvsd/sd_main.h"
#include "libqvsd/sd_srv.h"
#include "libsmctl/smctl.h"
#include "libupdate/update.h"

namespace {

constexpr const char* kVersion = "1.8.13.0";
constexpr const char* kOptString = "c:o:n:l:dqpiue:vhs:wx:";

// The settings "-s" may set for the update tool; the service's own keys go straight into its
// configuration record.
struct start_settings {
  int32_t show_app_info = 0;
  char* update_check_url = nullptr;
  int32_t update_stability_minute = 0;
  char* in_file = nullptr;
  char* out_file = nullptr;
  char* new_wconf = nullptr;
  char* old_rconf = nullptr;
  char* conf_file = nullptr;
  char* conf_get_key = nullptr;
  char* ver_cmp1 = nullptr;
  char* ver_cmp2 = nullptr;
  char* kill_all = nullptr;
};
start_settings g_set;

// The "-s" table: the service's settings from its configuration table, then the update tool's.
os_opt_kv g_tool_kv_opts[] = {
    {"show_app_info", &g_set.show_app_info, OS_OPT_KV_INT, nullptr},
    {"update_check_url", &g_set.update_check_url, OS_OPT_KV_STR, nullptr},
    {"update_stability_minute", &g_set.update_stability_minute, OS_OPT_KV_INT, nullptr},
    {"if", &g_set.in_file, OS_OPT_KV_STR, nullptr},
    {"of", &g_set.out_file, OS_OPT_KV_STR, nullptr},
    {"new_wconf", &g_set.new_wconf, OS_OPT_KV_STR, nullptr},
    {"old_rconf", &g_set.old_rconf, OS_OPT_KV_STR, nullptr},
    {"conf_file", &g_set.conf_file, OS_OPT_KV_STR, nullptr},
    {"conf_get_key", &g_set.conf_get_key, OS_OPT_KV_STR, nullptr},
    {"ver_cmp1", &g_set.ver_cmp1, OS_OPT_KV_STR, nullptr},
    {"ver_cmp2", &g_set.ver_cmp2, OS_OPT_KV_STR, nullptr},
    {"kill_all", &g_set.kill_all, OS_OPT_KV_STR, nullptr},
    {"daemon_close_all_fd", &daemon_close_all_fd, OS_OPT_KV_INT, nullptr},
};
std::array<os_opt_kv, QVSD_CONF_SET_COUNT + std::size(g_tool_kv_opts) + 1> g_kv_opts{};

void kv_opts_build() {
  qvsd_conf_set_rows(g_kv_opts.data());
  std::copy(std::begin(g_tool_kv_opts), std::end(g_tool_kv_opts),
            g_kv_opts.begin() + QVSD_CONF_SET_COUNT);
  g_kv_opts.back() = os_opt_kv{nullptr, nullptr, 0, nullptr};
}

void usage() {
  fprintf(stderr,
          "Usage: qvsd [opt] [arguments] ...\n"
          "\t-c [config_file]  set config file\n"
          "\t-p dump current config\n"
          "\t-s [list|key=val] Set configuration options\n"
          "\t-e [\"cmd;...\"] execute string 'cmd'\n"
          "\t-v show version\n"
          "\t-q Do not display the startup banner and copyright message\n"
          "\t-d Run as a daemon\n"
          "\t-o [log_file]     set output log file\n"
          "\t-l [log_level]    set log level: verb, dbg, info, warn, err\n"
          "\t-h display this help\n");
}

void keep_text(char** field, const char* text) {
  os_free(*field);
  *field = os_strdup(text);
}

int qvsd_opt_proc(int argc, char** argv) {
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, kOptString)) != -1) {
    switch (c) {
      case 'c':
        keep_text(&app_option.conf_path, optarg);
        break;
      case 'o':
        keep_text(&app_option.log_file, optarg);
        break;
      case 'n':
        keep_text(&app_option.log_syslog, optarg);
        break;
      case 'l':
        keep_text(&app_option.log_level, optarg);
        break;
      case 'd':
        app_option.run_as_daemon = 1;
        break;
      case 'q':
        app_option.quiet = 1;
        break;
      case 'p':
        app_option.dump_conf = 1;
        break;
      case 'e':
        keep_text(&app_option.remote_cmd, optarg);
        break;
      case 'x':
        keep_text(&app_option.local_cmd, optarg);
        break;
      case 's':
        (void)os_opt_kv_get(app_option.kv_opts, optarg);
        break;
      case 'v':
        printf("%s\n", kVersion);
        fflush(stdout);
        os_process_exit(0);
      case 'h':
        app_baner();
        usage();
        os_process_exit(0);
      default:  // "-i", "-u", "-w", an unknown letter or a missing argument
        app_baner();
        usage();
        os_process_exit(1);
    }
  }
  return 0;
}

// The service's configuration record with the debug section in the frame's debug settings (one
// table, sd_conf_keys.h); a file that does not load leaves the built-in defaults of both.
int app_load_conf(const char* path) {
  if (qvsd_load_conf(path) != 0) return -1;
  lsblk_set_blacklist(qvsd_conf_get()->lsblk_blacklist.c_str());
  return 0;
}

// A new login user and password written into the configuration file; the password is never
// printed. The file then holds a secret, so group and others lose their access to it before the
// password is written (the save keeps the file's mode). Ends the process with 0, or 1 (logged)
// when the file cannot be loaded or saved.
[[noreturn]] void create_user_pwd() {
  const char* path = qvsd_conf_get()->conf_path.c_str();
  conf_handle* h = conf_load(path);
  if (h == nullptr) {
    LOGE("main", "create_user_pwd: cannot load the configuration file [%s]\n", path);
    os_process_exit(1);
  }
  struct stat st {};
  if (stat(path, &st) == 0 && (st.st_mode & 077) != 0 && chmod(path, st.st_mode & 0700) != 0) {
    LOGE("main", "create_user_pwd: cannot make [%s] private to its owner\n", path);
    (void)conf_free(h);
    os_process_exit(1);
  }
  char pwd[17];
  int rc = -1;
  if (str_rand_passwd(pwd, sizeof(pwd), nullptr, STR_PWD_DIGIT | STR_PWD_LOWER | STR_PWD_UPPER) !=
      nullptr) {
    if (conf_set(h, "qvsd:user", "root") == 0 && conf_set(h, "qvsd:passwd", pwd) == 0) {
      rc = conf_save(h);
    }
    pl_wipe(pwd, sizeof(pwd));
  }
  (void)conf_free(h);
  if (rc != 0) {
    LOGE("main", "create_user_pwd: cannot save the configuration file [%s]\n", path);
    os_process_exit(1);
  }
  os_process_exit(0);
}

// A new TLS key (owner-only file) and self-signed certificate under the configured names; ends
// the process with 0, or 1 when the configuration file was not loaded (no names) or either could
// not be made.
[[noreturn]] void new_key_x509_file() {
  const qvsd_conf* c = qvsd_conf_get();
  if (c->qvps_key_file.empty() || c->qvps_crt_file.empty()) {
    LOGE("main", "new_key_x509_file: cannot load the configuration file [%s]\n",
         c->conf_path.c_str());
    os_process_exit(1);
  }
  if (ssl_create_key_x509_file(c->qvps_key_file.c_str(), c->qvps_crt_file.c_str()) != 0) {
    os_process_exit(1);
  }
  LOGI("main", "Certificate creation completed\n");
  os_process_exit(0);
}

// The one-shot start-up actions, first match wins; returns only when none was asked for.
int qvsd_opt_set_proc() {
  if (qvsd_conf_get()->create_user_pwd != 0) create_user_pwd();
  if (qvsd_conf_get()->new_key_x509_file != 0) new_key_x509_file();
  // The update tool's actions (the update-tool keys of "-s"); each ends the process.
  update_tool_opts tool;
  tool.show_app_info = g_set.show_app_info;
  tool.update_check_url = g_set.update_check_url;
  tool.in_file = g_set.in_file;
  tool.out_file = g_set.out_file;
  tool.new_wconf = g_set.new_wconf;
  tool.old_rconf = g_set.old_rconf;
  tool.conf_file = g_set.conf_file;
  tool.conf_get_key = g_set.conf_get_key;
  tool.ver_cmp1 = g_set.ver_cmp1;
  tool.ver_cmp2 = g_set.ver_cmp2;
  tool.kill_all = g_set.kill_all;
  update_tool_run(&tool, kVersion);
  return 0;
}

// The named-pipe shell server, when debug:debug_pipe_name opened one.
dbgsrv* g_pipe_srv = nullptr;
// How long the stop waits for the console session to end, as for each connection's thread.
constexpr int kConsoleStopMs = 1000;

bool has_text(const char* s) { return s != nullptr && s[0] != '\0'; }

// Orders the start of the servers and their stop: one stop at a time (a second caller waits,
// then finds the flag set), and a stop asked while the start runs (a signal) waits for it, so
// that nothing starts once the stop has begun.
qv::mutex& start_stop_mu() {
  static auto* mu = new qv::mutex;
  return *mu;
}

// Stops the service once: the signal thread and the main thread may both get here, and the
// second waits for the first to finish before it sees the stop flag, so the exit step never runs
// while a stop is still in progress.
int app_stop_server() {
  LOGD("main", "==>\n");
  const qv::lock g(start_stop_mu());
  if (g_app.stop_flag.load() != 0) return 0;
  // The console session ends first, and none starts again: the exit step takes down the shell's
  // state it reads. Its wait for a line wakes whatever its input; one still running a command
  // past the wait keeps that state.
  (void)libsh_stdio_stop(kConsoleStopMs);
  (void)qvsd_stop_server();
  // No connection is left to hold a virtual device open.
  vdev_exit();
  lsblk_free_blacklist();
  if (g_pipe_srv != nullptr) {
    (void)dbgsrv_close(g_pipe_srv);
    g_pipe_srv = nullptr;
  }
  if (app_option.debug_server_port != 0) (void)debug_shell_server_exit();
  if (app_option.http_server_port != 0) dbg_http_server_stop();
  g_app.stop_flag.store(1);
  return 0;
}

// Set by the shell's "exit": the main loop ends and runs the stop on the main thread. The
// shell's session may be a connection's own thread, which the stop would have to wait for.
std::atomic<bool> g_stop_asked{false};
void app_post_stop() { g_stop_asked.store(true); }

// The foreground run's console session. It runs on a thread of its own so that a stop posted
// from elsewhere (a debug shell's "exit", a connection) ends the run while the console still
// waits for a line; the end of the session ("exit", "quit") posts the stop in turn.
long console_thread(void*) {
  (void)libsh_stdio_loop();
  app_post_stop();
  return 0;
}

// The "-x" text through the console loop; the loop ends the process once the text is run.
int app_shell_stdio_loop(const char* cmds) { return libsh_stdio_loop_cmds(cmds); }

// 1 when something answers on the loopback address at port within the connect time-out.
bool port_answers(int port) {
  net_connect_opt opt{};
  opt.connect_timeout = 1000;
  const qv::unique_sock sock(sock_tcp_connect("127.0.0.1", port, &opt, nullptr));
  LOGV("main", "sock_connect 127.0.0.1:%d sock=%p\n", port,
       reinterpret_cast<void*>(static_cast<uintptr_t>(sock.get())));
  return static_cast<bool>(sock);
}

// Another instance holds a port this start will bind: every listener qvsd_start_server opens
// is probed (the plain one, and the TLS one when its port and both file names are set), so a
// second daemon never starts beside the first on either of them. 0, or -1.
int app_check_instance() {
  LOGV("main", "==>\n");
  const qvsd_conf* c = qvsd_conf_get();
  const int ports[] = {
      c->qvps_crt_file.empty() || c->qvps_key_file.empty() ? 0 : c->qvps_server_port,
      c->qvp_server_port,
  };
  for (const int port : ports) {
    if (port <= 0 || !port_answers(port)) continue;
    LOGE("main", "Can only run one instance, bind port=%d failed\n", port);
    return -1;
  }
  return 0;
}

int qvsd_sig_proc(int signo) {
  if (!os_sig_is_exit(signo)) return -1;
  (void)app_stop_server();
  app_exit(0);
  // Everything the process holds was closed by the exit step; main may be returning at the same
  // moment, so the end is immediate rather than a second run of the exit handlers.
  os_process_exit_now(0);
}

// The library start, before any option is parsed.
int qvsd_lib_init() {
  const int r = pl_init();
  (void)libnet_init();
  (void)libsh_init("qvsd>");
  libsh_set_version(g_app.app_ver, g_app.app_ver_date);
  (void)qvsd_dbg_init(app_post_stop);
  (void)debug_bsv_pipe_srv_init("qvsd");  // the "log" record type of the web tool's log view
  const int ret = libqvsd_init();
  qvsd_conf_get()->version = kVersion;
  qvsd_conf_get()->shell_cmd_proc = libsh_exec_cmd;
  return r != 0 ? r : ret;
}

int app_lib_exit(int) {
  LOGD("main", "==>\n");
  (void)libsh_exit();
  libqvsd_exit();
  (void)libblock_exit();
  (void)debug_bsv_pipe_srv_exit();
  libnet_exit();
  (void)os_thread_name_del();
  (void)log2_exit(nullptr);
  return pl_exit();
}

// The service's login in force, read at every check of the web tool: a client may replace it
// while the daemon runs.
void web_tool_login(char* user, char* passwd) {
  const char* u = nullptr;
  const char* p = nullptr;
  qvsd_conf_login(qvsd_conf_get(), &u, &p);
  snprintf(user, 128, "%s", u);
  snprintf(passwd, 128, "%s", p);
}

// The web debug tool with the service's login and lock-out table; a failure is only logged.
void web_tool_start() {
  dbg_http_conf web{};
  web.title = "QVSD Web Debug Tool";
  web.prompt = "qvsd>";
  web.login_get = web_tool_login;
  // One lock-out for every login of the service: failures at the tool count toward the lock of
  // the service's listeners and the other way round.
  web.lockout = libpwd_lockout(qvsd_conf_get()->users);
  web.login_fail_count = qvsd_conf_get()->login_fail_count;
  web.lock_minutes = qvsd_conf_get()->login_fail_wait_m;
  (void)debug_http_server_set_conf(&web);
  if (debug_http_server_init(app_option.http_server_addr, app_option.http_server_port) != 0) {
    LOGE("main", "debug_http_server_init failed\n");
  }
}

// The debug servers, the service and the console; *console the console's thread (or NULL). The
// service's start result, or 0 with nothing started when the stop came first.
int start_servers(os_thread** console) REQUIRES(start_stop_mu()) {
  if (g_app.stop_flag.load() != 0) return 0;
  // The block layer's start publishes the client settings in the environment (QV_PROXY_FILE,
  // QV_CACHE), and setenv may move the environment's array and free the old one under a thread
  // that walks it (every thread start reads QV_THREAD_STACK_SIZE; the listening thread starts
  // one for each web tool connection). So the environment is complete before the first server
  // starts a thread, and no later step changes it.
  (void)libblock_init();
  // The web tool binds the loopback addresses when no address is configured.
  if (app_option.http_server_port != 0) web_tool_start();
  // The debug shell binds the loopback addresses when no address is configured.
  if (app_option.debug_server_port != 0 &&
      debug_shell_server_init(app_option.shell_server_addr, app_option.debug_server_port) != 0) {
    LOGE("main", "debug_shell_server_init failed\n");
  }
  if (has_text(app_option.debug_pipe_name)) {
    const std::string url = std::string("pipe://./") + app_option.debug_pipe_name;
    g_pipe_srv = dbgsrv_open(url.c_str());
  }
  // The virtual devices exist before the first connection can name one.
  const std::string& vdev_conf = qvsd_conf_get()->vdev_conf_file;
  if (!vdev_conf.empty()) (void)vdev_init(vdev_conf.c_str());
  // Block-device opens (BDEV) go through the block layer from the first connection on, with
  // the image drivers of the system's own formats, those read through the outside image
  // libraries, the URL reader, the AFF4 reader and the remote-disk driver registered in their
  // probe rows first.
  pl_errp image_errp{};
  if (bd_image_init(&image_errp) != 0)
    LOGE("main", "bd_image_init failed: %s\n", errp_get_msg(&image_errp));
  // Image projects ("qvi"): the layer's preferred driver, over the others.
  if (bd_qvi_init(&image_errp) != 0)
    LOGE("main", "bd_qvi_init failed: %s\n", errp_get_msg(&image_errp));
  if (bd_smif_register(&image_errp) != 0)
    LOGE("main", "bd_smif_register failed: %s\n", errp_get_msg(&image_errp));
  pl_errp curl_errp{};
  if (bd_curl_register(&curl_errp) != 0)
    LOGE("main", "bd_curl_register failed: %s\n", errp_get_msg(&curl_errp));
  if (bd_aff4_register(&curl_errp) != 0)
    LOGE("main", "bd_aff4_register failed: %s\n", errp_get_msg(&curl_errp));
  // The remote-disk driver: one instance opens a disk another serves ("qvp://", "qvps://").
  pl_errp remote_errp{};
  if (bd_qvsd_init(&remote_errp) != 0)
    LOGE("main", "bd_qvsd_init failed: %s\n", errp_get_msg(&remote_errp));
  // The disk-health tool is found once, now: never later from a working directory that a
  // client may have changed.
  (void)smctl_init();
  (void)vf_init();
  const int ret = qvsd_start_server();
  if (ret < 0) {
    vdev_exit();
    return ret;
  }
  if (app_option.run_as_daemon != 0) {
    LOGD("main", "run_as_daemon loop...\n");
  } else {
    *console = os_thread_init("console", console_thread, nullptr, 0);
    if (*console == nullptr) LOGE("main", "console shell did not start\n");
  }
  return ret;
}

// The start, then the main loop until a stop.
int app_start_server() {
  LOGV("main", "==>\n");
  os_thread* console = nullptr;
  int ret = 0;
  {
    const qv::lock g(start_stop_mu());
    ret = start_servers(&console);
  }
  if (ret < 0) return ret;
  while (g_app.stop_flag.load() == 0 && !g_stop_asked.load()) os_sleep_ms(1000);
  (void)app_stop_server();
  // The stop ended the console session (or left it to a read it cannot interrupt); its thread
  // is let go, and the process ends under it should it still run.
  if (console != nullptr) (void)os_thread_exit(console);
  LOGV("main", "<==\n");
  return ret;
}

}  // namespace

int main(int argc, char** argv) {
  g_app.app_name = "qvsd";
  g_app.app_ver = kVersion;
  g_app.app_ver_num = 0x01080d00;
  g_app.app_ver_date = "2026-7-14";
  g_app.app_desc = "QVSD File RPC Service";
  g_app.app_notice = "Copyright (C) 2026 The qvsd developers";
  g_app.app_conf_file = "qvsd.ini";
  g_app.shell_stdio_loop = app_shell_stdio_loop;
  g_app.shell_connet_cmd = dbgcli_connet_cmd;
  g_app.opt_proc = qvsd_opt_proc;
  g_app.load_conf_proc = app_load_conf;
  g_app.conf_dump_proc = qvsd_conf_dump;
  g_app.opt_set_proc = qvsd_opt_set_proc;
  g_app.check_instance_proc = app_check_instance;
  g_app.sig_proc = qvsd_sig_proc;
  g_app.lib_init_proc = qvsd_lib_init;
  g_app.lib_exit_proc = app_lib_exit;

  kv_opts_build();
  app_option.kv_opts = g_kv_opts.data();
  app_option.need_root = 1;
  app_option.log_cmdline = 1;
  app_option.chdir_exe_dir = 1;
  app_option.debug_server_port = 6681;
  app_option.http_server_port = 6680;

  app_opt_init(argc, argv);
  const int ret = app_start_server();
  app_exit(ret);
  return ret;
}
