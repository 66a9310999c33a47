// The client settings against real files in a temporary directory: sessions as URLs, the path
// resolver, time-outs on URLs, the listing, the directory search order, and the file modes that
// keep session passwords private.
#include "libqvcli/client.h"
#include "libqvcli/internal/client_state.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "libpal/comm/verror.h"
#include "libpal/env/env_var.h"
#include "libpal/os/os_proc.h"
#include "libpal/string/str_url.h"
#include "support/emulator.h"
#include "support/fork_child.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

using qv_test::temp_dir;

qv_conf_client qvp_rec(const char* ip, const char* port = "", const char* user = "",
                       const char* pwd = "", int ssl = 0, const char* proxy = "") {
  qv_conf_client r{};
  r.prot = QV_CONF_QVP;
  strcpy(r.name, "s");
  r.use_ssl = static_cast<uint8_t>(ssl);
  strcpy(r.ip, ip);
  strcpy(r.port, port);
  strcpy(r.user, user);
  strcpy(r.pwd, pwd);
  strcpy(r.proxy, proxy);
  return r;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class ClientConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)os_unsetenv("QV_ENV_CONF_DIR");
    (void)os_unsetenv("QV_CACHE");
    ASSERT_EQ(qv_conf_set_path(dir_.path().c_str()), 0);
  }
  std::string ini() const { return dir_.sub("qv_client.ini"); }
  void write_ini(const std::string& text, mode_t mode = 0600) {
    ASSERT_TRUE(qv_test::write_file(ini(), text));
    ASSERT_EQ(chmod(ini().c_str(), mode), 0);
  }
  temp_dir dir_;
};

TEST(ClientConfUrl, SessionRecordToUrl) {
  struct row {
    qv_conf_client rec;
    const char* url;
  };
  qv_conf_client net{};
  net.prot = QV_CONF_NET;
  strcpy(net.name, "network");
  qv_conf_client loc{};
  loc.prot = QV_CONF_LOC;
  const row rows[] = {
      {qvp_rec("10.0.0.1", "7000", "u"), "qvp://u@10.0.0.1:7000"},
      {qvp_rec("h", "", "u", "p"), "qvp://u:p@h"},
      {qvp_rec("h", "", "", "p"), "qvp://h"},  // a password without a user is left out
      {qvp_rec("fe80__1"), "qvp://[fe80::1]"},
      {qvp_rec("fe80__1", "9", "", "", 1), "qvps://[fe80::1]:9"},
      {qvp_rec("h", "QVPS_DEF_PORT", "", "", 1), "qvps://h"},
      {qvp_rec("h", "QVP_DEF_PORT"), "qvp://h"},
      {qvp_rec("h", "QVPS_DEF_PORT"), "qvp://h:QVPS_DEF_PORT"},
      {qvp_rec("h", "QVP_DEF_PORT", "", "", 1), "qvps://h:QVP_DEF_PORT"},
      {qvp_rec("h", "", "u", "p", 0, "socks5://px:1080"), nullptr},  // checked below
      {net, "net://network"},
      {loc, "loc://"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.url ? r.url : "proxy");
    char out[URL_BUF_SIZE] = "untouched";
    ASSERT_EQ(qv_conf_client_to_url(&r.rec, out, sizeof out), 0);
    if (r.url != nullptr) {
      EXPECT_STREQ(out, r.url);
      continue;
    }
    EXPECT_EQ(strncmp(out, "qvp://u:p@h?proxy=", 18), 0) << out;
    char val[URL_BUF_SIZE];
    EXPECT_STREQ(url_get_query_val(out, "proxy", "", val, sizeof val), "socks5://px:1080");
  }
  // Another kind, or a URL that does not fit, fails with out untouched.
  qv_conf_client bad = qvp_rec("h");
  bad.prot = 7;
  char out[16] = "untouched";
  EXPECT_EQ(qv_conf_client_to_url(&bad, out, sizeof out), -1);
  const qv_conf_client longer = qvp_rec("a-rather-long-host-name");
  EXPECT_EQ(qv_conf_client_to_url(&longer, out, sizeof out), -1);
  EXPECT_STREQ(out, "untouched");
}

TEST_F(ClientConfTest, ResolverTurnsSessionPathsIntoUrls) {
  write_ini(
      "[session/s1]\nprot=qvp\nip=10.0.0.1\nport=7000\nuser=u\n"
      "[session/sec]\nprot=qvp\nip=h\nuser=u\npwd=hunter2\nproxy=http://px:3128\n"
      "[session/v6]\nprot=qvp\nip=fe80__1\nuse_ssl=1\nport=QVPS_DEF_PORT\n"
      "[session/localhost]\nprot=loc\n[session/network]\nprot=net\n"
      "[session/noip]\nprot=qvp\n[session/odd]\nprot=ftp\n");
  struct row {
    const char* in;
    const char* out;  // nullptr: fails with err
    const char* err;
  };
  const row rows[] = {
      {"///s1/dev/sda", "qvp://u@10.0.0.1:7000/dev/sda", nullptr},
      {"\"\\\\\\s1\\dev\\sda\"", "qvp://u@10.0.0.1:7000/dev/sda", nullptr},
      {"///v6/img?vol_idx=2", "qvps://[fe80::1]/img?vol_idx=2", nullptr},
      // The session's own query comes first, the rest's query after it, the path in front.
      {"///sec/a.img?key=k3y", "qvp://u:hunter2@h/a.img?proxy=http://px:3128&key=k3y",
       nullptr},
      {"///localhost/tmp/a.img?vol_idx=2", "/tmp/a.img?vol_idx=2", nullptr},
      {"///network/share/x", "net://network/share/x", nullptr},
      {"/dev/sdb", "/dev/sdb", nullptr},
      {"loc:///tmp/x", "loc:///tmp/x", nullptr},
      {"qvp://h/x", "qvp://h/x", nullptr},
      {"///nosuch/x", nullptr, "'nosuch' does not exist"},
      {"///noip/x", nullptr, "Failed to get ip"},
      {"///odd/x", nullptr, "Unsupported protocol [ftp]"},
  };
  log_capture logs;
  for (const row& r : rows) {
    SCOPED_TRACE(r.in);
    char out[URL_BUF_SIZE] = {};
    pl_errp err{};
    const int rc = qv_conf_resolve_url(r.in, out, &err);
    if (r.out != nullptr) {
      ASSERT_EQ(rc, 0) << err.msg;
      EXPECT_STREQ(out, r.out);
      char text[URL_BUF_SIZE] = {};
      strcpy(text, r.in);
      ASSERT_EQ(qv_conf_resolve_url_inplace(text, &err), 0);
      EXPECT_STREQ(text, r.out);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(err.msg, r.err);
    }
  }
  // The password and the key value never reach a log line.
  EXPECT_FALSE(log_capture::has("hunter2"));
  EXPECT_FALSE(log_capture::has("k3y"));
}

TEST_F(ClientConfTest, TimeoutsAddedOnlyWhereMissing) {
  char url[URL_BUF_SIZE] = "qvp://h/x?read_timeout=99";
  ASSERT_EQ(qv_conf_url_set_timeouts(url), 0);  // no file: the defaults
  EXPECT_EQ(url_get_query_int(url, "connect_timeout", -1), 6);
  EXPECT_EQ(url_get_query_int(url, "read_timeout", -1), 99);
  EXPECT_EQ(url_get_query_int(url, "write_timeout", -1), 8);

  write_ini("[conf]\nconnect_timeout=3\nwrite_timeout=30\n");
  EXPECT_EQ(qv_conf_get_timeout("connect_timeout"), 3);
  EXPECT_EQ(qv_conf_get_timeout("read_timeout"), 15);
  EXPECT_EQ(qv_conf_get_timeout("other"), 0);
  char path[URL_BUF_SIZE] = "/dev/sda";
  ASSERT_EQ(qv_conf_url_set_timeouts(path), 0);
  EXPECT_EQ(url_get_query_int(path, "connect_timeout", -1), 3);
  EXPECT_EQ(url_get_query_int(path, "read_timeout", -1), 15);
  EXPECT_EQ(url_get_query_int(path, "write_timeout", -1), 30);
}

TEST_F(ClientConfTest, SessionsWrittenReadListedRenamedDeleted) {
  qv_conf_client r = qvp_rec("fe80__1", "QVPS_DEF_PORT", "u", "p w", 1, "http://px");
  strcpy(r.name, "s1");
  strcpy(r.bs, "64K");
  strcpy(r.fmod, "600");
  strcpy(r.dmod, "700");
  ASSERT_EQ(qv_conf_client_set_info(nullptr, &r), 0);
  qv_conf_client back{};
  ASSERT_EQ(qv_conf_client_get_info("s1", &back, nullptr), 0);
  EXPECT_EQ(memcmp(&back, &r, sizeof r), 0);
  // Defaults of the optional keys.
  write_ini("[session/m]\nprot=qvp\nip=h\n");
  ASSERT_EQ(qv_conf_client_get_info("m", &back, nullptr), 0);
  EXPECT_STREQ(back.bs, "2M");
  EXPECT_STREQ(back.fmod, "644");
  EXPECT_STREQ(back.dmod, "755");
  EXPECT_EQ(back.use_ssl, 0);

  ASSERT_EQ(qv_conf_client_set_info(nullptr, &r), 0);
  qv_conf_client q = r;
  strcpy(q.name, "_Quick_Connection");
  ASSERT_EQ(qv_conf_client_set_info(nullptr, &q), 0);
  std::map<std::string, int> seen;
  auto cb = [](void* user, const char* name, int32_t kind) {
    (*static_cast<std::map<std::string, int>*>(user))[name] = kind;
  };
  ASSERT_EQ(qv_conf_walk_item(cb, &seen), 0);
  EXPECT_EQ(seen, (std::map<std::string, int>{{"localhost", 2}, {"m", 4}, {"s1", 4}}));

  EXPECT_EQ(qv_conf_client_is_exist("s1"), 1);
  ASSERT_EQ(qv_conf_client_copy_move("s1", "s2"), 0);
  EXPECT_EQ(qv_conf_client_is_exist("s1"), 0);
  EXPECT_EQ(qv_conf_client_copy_move("s2", "m"), -1);  // the new name exists
  EXPECT_EQ(qv_conf_client_copy_move("gone", "x"), -1);
  ASSERT_EQ(qv_conf_client_del("s2"), 0);
  EXPECT_EQ(qv_conf_client_is_exist("s2"), 0);
  EXPECT_EQ(qv_conf_client_is_exist("m"), 1);

  // Only "qvp" and "net" sessions are stored; another kind fails and writes nothing.
  const std::string before = qv_test::read_file(ini());
  for (int32_t kind : {int32_t{QV_CONF_LOC}, int32_t{9}}) {
    qv_conf_client k = r;
    k.prot = kind;
    strcpy(k.name, "k");
    EXPECT_EQ(qv_conf_client_set_info(nullptr, &k), -1);
  }
  EXPECT_EQ(qv_test::read_file(ini()), before);
}

TEST_F(ClientConfTest, SettingsFileIsPrivateFromItsFirstByte) {
  const mode_t old = umask(0);
  qv_conf_client r = qvp_rec("h", "", "u", "secret");
  ASSERT_EQ(qv_conf_client_set_info(nullptr, &r), 0);
  EXPECT_EQ(mode_of(ini()), 0600u);
  // A file made readable by others is private again after the next save, and keeps its content.
  ASSERT_EQ(chmod(ini().c_str(), 0644), 0);
  {
    log_capture logs;
    qv_conf_client back{};
    ASSERT_EQ(qv_conf_client_get_info("s", &back, nullptr), 0);
    EXPECT_EQ(log_capture::count("readable by group or others"), 1u);
    EXPECT_FALSE(log_capture::has("secret"));
  }
  ASSERT_EQ(qv_conf_set_str("cache_dir", "/var/tmp/c"), 0);
  EXPECT_EQ(mode_of(ini()), 0600u);
  EXPECT_STREQ(os_getenv("QV_CACHE"), "/var/tmp/c");
  ASSERT_EQ(qv_conf_set_int("read_timeout", 40), 0);
  EXPECT_EQ(qv_conf_get_timeout("read_timeout"), 40);
  {
    log_capture logs;
    qv_conf_client back{};
    ASSERT_EQ(qv_conf_client_get_info("s", &back, nullptr), 0);
    EXPECT_STREQ(back.pwd, "secret");
    EXPECT_FALSE(log_capture::has("readable by group or others"));
  }
  // The listing creates the file when missing, private as well.
  ASSERT_EQ(unlink(ini().c_str()), 0);
  ASSERT_EQ(qv_conf_walk_item([](void*, const char*, int32_t) {}, nullptr), 0);
  EXPECT_EQ(mode_of(ini()), 0600u);
  umask(old);
}

TEST_F(ClientConfTest, FailedSaveIsReported) {
  qv_test::tmpfs_mount fs(dir_.sub("ro"), "1m");
  if (!fs.ok()) GTEST_SKIP() << "this machine refuses a tmpfs mount";
  ASSERT_EQ(qv_conf_set_path(dir_.sub("ro").c_str()), 0);
  const std::string path = dir_.sub("ro/qv_client.ini");
  ASSERT_TRUE(qv_test::write_file(path, "[conf]\nread_timeout=20\n"));
  ASSERT_EQ(mount(nullptr, dir_.sub("ro").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  qv_conf_client r = qvp_rec("h");
  EXPECT_EQ(qv_conf_set_int("read_timeout", 5), -1);
  EXPECT_EQ(qv_conf_client_set_info(nullptr, &r), -1);
  EXPECT_EQ(qv_conf_client_del("x"), -1);
  EXPECT_EQ(qv_conf_walk_item([](void*, const char*, int32_t) {}, nullptr), -1);
  EXPECT_EQ(qv_conf_get_timeout("read_timeout"), 20);
  // A directory that is not there: nothing can be created.
  ASSERT_EQ(qv_conf_set_path(dir_.sub("missing").c_str()), 0);
  EXPECT_EQ(qv_conf_set_str("cache_dir", "/x"), -1);
  EXPECT_EQ(qv_conf_client_is_exist("x"), -1);
}

// The directory search changes process-wide state, so each case runs in a child of its own.
TEST(ClientConfEnv, DirectorySearchOrder) {
  QV_SKIP_FORK_THEN_THREAD_UNDER_EMULATOR();
  temp_dir env_dir, cwd_dir;
  ASSERT_TRUE(qv_test::write_file(env_dir.sub("qv_client.ini"), "[conf]\ncache_dir=/e\n"));
  ASSERT_TRUE(qv_test::write_file(cwd_dir.sub("qv_client.ini"), "[conf]\n"));
  struct row {
    const char* env;   // QV_ENV_CONF_DIR
    bool cwd_has_file;
    std::string want;  // the directory of QV_PROXY_FILE; "" for the executable's directory
  };
  const row rows[] = {
      {env_dir.path().c_str(), true, env_dir.path()},
      {"/nonexistent", true, cwd_dir.path()},
      {"", true, cwd_dir.path()},
      {nullptr, false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.env ? r.env : "(unset)");
    const std::string cwd = r.cwd_has_file ? cwd_dir.path() : env_dir.sub("none");
    mkdir(env_dir.sub("none").c_str(), 0700);
    const auto res = qv_test::run_child([&](int) {
      if (r.env != nullptr) {
        setenv("QV_ENV_CONF_DIR", r.env, 1);
      } else {
        unsetenv("QV_ENV_CONF_DIR");
      }
      unsetenv("QV_CACHE");
      if (chdir(cwd.c_str()) != 0) _exit(3);
      qv_conf_env_forget();
      (void)qv_conf_env_init();
      const char* proxy = getenv("QV_PROXY_FILE");
      printf("[%s][%s]\n", proxy ? proxy : "", getenv("QV_CACHE") ? getenv("QV_CACHE") : "");
      fflush(stdout);
    });
    ASSERT_EQ(res.exit_code, 0) << res.output;
    if (!r.want.empty()) {
      const std::string cache = r.want == env_dir.path() ? "/e" : "";
      EXPECT_NE(res.output.find("[" + r.want + "/qv_proxy.ini][" + cache + "]"), std::string::npos)
          << res.output;
    } else {
      char exe[4096];
      ASSERT_EQ(os_exe_get_dir(exe, sizeof exe), 0);
      std::string want = std::string(exe) + "qv_proxy.ini";
      EXPECT_NE(res.output.find("[" + want + "]"), std::string::npos) << res.output;
    }
  }
}

}  // namespace
