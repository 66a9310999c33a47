// The service configuration against real ini files: defaults, bounds, the user table and the
// rights records it carries, the dump.
#include "libqvsd/sd_conf.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "libpal/env/malloc.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/os/os_proc.h"
#include "libpal/app_frame.h"
#include "libpwd/libpwd.h"
#include "libqvsd/sd_conf_keys.h"
#include "libqvsd/sd_fd_ledger.h"
#include "libqvsd/sd_rule.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

// A record loaded from an ini text (and a per-user file when given); freed at the end.
struct loaded {
  qv_test::temp_dir dir;
  qvsd_conf c;
  int rc = 0;
  explicit loaded(const std::string& ini, const std::string& users = "") {
    std::string text = ini;
    if (!users.empty()) {
      EXPECT_TRUE(qv_test::write_file(dir.sub("users.ini"), users));
      text += "\n[qvsd]\nuser_conf=" + dir.sub("users.ini") + "\n";
    }
    EXPECT_TRUE(qv_test::write_file(dir.sub("qvsd.ini"), text));
    qvsd_conf_init(&c);
    rc = qvsd_conf_load(&c, dir.sub("qvsd.ini").c_str());
    qvsd_conf_post_load(&c);
  }
  ~loaded() { qvsd_conf_free(&c); }
  int login(const char* user, const char* pw, const char* ip = "10.0.0.1") {
    char reason[LIBPWD_REASON_SIZE];
    return libpwd_check_user_pwd(c.users, ip, user, pw, reason);
  }
  const sd_user_rights* rights(const char* user) {
    return static_cast<const sd_user_rights*>(libpwd_user_get_data(c.users, user));
  }
  // The record's dump ("" when it cannot be made).
  std::string dump() {
    char* d = qvsd_conf_dump_rec(&c);
    const std::string text = d != nullptr ? d : "";
    os_free(d);
    return text;
  }
};

TEST(SdConf, DefaultsWithoutAFile) {
  qvsd_conf c;
  qvsd_conf_init(&c);
  EXPECT_EQ(qvsd_conf_load(&c, "/nonexistent/qvsd.ini"), -1);
  EXPECT_EQ(c.conf_path, "/nonexistent/qvsd.ini");
  EXPECT_EQ(c.qvp_server_port, 6688);
  EXPECT_EQ(c.qvps_server_port, 6686);
  EXPECT_TRUE(c.qvps_crt_file.empty());
  EXPECT_EQ(c.read_timeout, 10000);
  EXPECT_EQ(c.idle_session_timeout, 600000u);
  EXPECT_EQ(c.max_clients, QVSD_DEF_MAX_CLIENTS);
  EXPECT_EQ(qvsd_conf_prelogin_max(&c), QVSD_DEF_MAX_CLIENTS / 2);
  EXPECT_EQ(c.max_prelogin_per_ip, QVSD_DEF_MAX_PRELOGIN_PER_IP);
  EXPECT_EQ(c.users, nullptr);
  qvsd_conf_post_load(&c);
  EXPECT_STREQ(qvsd_conf_user(&c), "");
  qvsd_conf_free(&c);
}

TEST(SdConf, KeysAndBounds) {
  struct row {
    const char* ini;
    int read_ms;
    uint32_t idle_ms;
    int qvp_port;
    int max_clients;
    int prelogin_max;  // in all, as the accept applies it
    int prelogin_per_ip;
    // What an address holds at most beside it, a quarter of those places: the load warns when
    // that is fewer than prelogin_per_ip.
    int address_share;
  } rows[] = {
      {"[qvsd]\n", 10000, 600000, 0, 256, 128, 10, 10},
      {"[qvsd]\nread_timeout=2\nidle_session_timeout=0\n", 3000, 3000, 0, 256, 128, 10, 10},
      {"[qvsd]\nread_timeout=30\nidle_session_timeout=5\nqvp_server_port=7000\n", 30000, 5000,
       7000, 256, 128, 10, 10},
      {"[qvsd]\nmax_clients=0\n", 10000, 600000, 0, 256, 128, 10, 10},
      {"[qvsd]\nmax_clients=3\n", 10000, 600000, 0, 3, 1, 10, 1},
      {"[qvsd]\nmax_clients=1\n", 10000, 600000, 0, 1, 1, 10, 1},
      {"[qvsd]\nmax_clients=16\n", 10000, 600000, 0, 16, 8, 10, 2},
      {"[qvsd]\nmax_clients=40\nmax_prelogin_clients=12\nmax_prelogin_per_ip=3\n", 10000,
       600000, 0, 40, 12, 3, 3},
      // At or above max_clients, and a per-address cap of 0, fall back to the defaults.
      {"[qvsd]\nmax_prelogin_clients=256\nmax_prelogin_per_ip=0\n", 10000, 600000, 0, 256, 128,
       10, 10},
      {"[qvsd]\nmax_prelogin_clients=-1\nmax_prelogin_per_ip=-5\n", 10000, 600000, 0, 256, 128,
       10, 10},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.ini);
    log_capture cap;
    loaded l(r.ini);
    char warning[160];
    snprintf(warning, sizeof warning,
             "max_prelogin_per_ip=%d is more than a quarter of the %d places before login: an "
             "address holds at most %d\n",
             r.prelogin_per_ip, r.prelogin_max, r.address_share);
    EXPECT_EQ(r.address_share < r.prelogin_per_ip ? 1u : 0u, log_capture::count_at(LV_WARN, warning))
        << log_capture::all();
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(l.c.read_timeout, r.read_ms);
    EXPECT_EQ(l.c.idle_session_timeout, r.idle_ms);
    EXPECT_EQ(l.c.qvp_server_port, r.qvp_port);
    EXPECT_EQ(l.c.max_clients, r.max_clients);
    EXPECT_EQ(qvsd_conf_prelogin_max(&l.c), r.prelogin_max);
    EXPECT_EQ(l.c.max_prelogin_per_ip, r.prelogin_per_ip);
    EXPECT_EQ(l.c.qvps_crt_file, "qvsd.crt");
    EXPECT_EQ(l.c.login_fail_count, 5);
  }
}

// What one user other than the main user may hold: its contexts (a quarter of the room all such
// users share unless set, always below max_clients), that room (max_clients less the places of
// logins) and its kept contexts (8 unless set); values out of bounds fall back to the defaults.
TEST(SdConf, UserCapsAndTheirDefaults) {
  struct row {
    const char* ini;
    int user_clients;
    int users_room;
    int user_kept;
  } rows[] = {
      {"[qvsd]\n", 32, 128, 8},
      {"[qvsd]\nmax_clients=16\nmax_user_clients=6\nmax_user_kept=2\n", 6, 8, 2},
      {"[qvsd]\nmax_clients=40\nmax_prelogin_clients=12\n", 7, 28, 8},
      {"[qvsd]\nmax_clients=16\nmax_user_clients=16\n", 2, 8, 8},
      {"[qvsd]\nmax_user_clients=-1\nmax_user_kept=-3\n", 32, 128, 8},
      {"[qvsd]\nmax_user_kept=0\n", 32, 128, 0},
      {"[qvsd]\nmax_clients=256\nmax_user_clients=200\n", 200, 128, 8},
      {"[qvsd]\nmax_clients=6\n", 1, 3, 8},
      {"[qvsd]\nmax_clients=1\n", 1, 0, 8},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.ini);
    loaded l(r.ini);
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(qvsd_conf_user_clients_max(&l.c), r.user_clients);
    EXPECT_EQ(qvsd_conf_users_room(&l.c), r.users_room);
    EXPECT_EQ(l.c.max_user_kept, r.user_kept);
    char* d = qvsd_conf_dump_rec(&l.c);
    ASSERT_NE(d, nullptr);
    const std::string dump(d);
    os_free(d);
    EXPECT_NE(dump.find("\nqvsd_max_user_clients=" + std::to_string(r.user_clients) +
                        "\nqvsd_max_user_kept=" + std::to_string(r.user_kept) + "\n"),
              std::string::npos)
        << dump;
  }
}

// The memory budgets: the built-in values (a user's job buffers 512 MiB, all job buffers and all
// memory caches a quarter of the host's memory, a user's caches half of the caches' total),
// sizes with units past 32 bits, the dump of what is in force, and the process's ledgers, which
// take these limits when the service starts.
TEST(SdConf, MemoryBudgetsAndTheirDefaults) {
  constexpr uint64_t kMiB = 1 << 20, kGiB = 1ull << 30;
  const uint64_t q = mem_host_quarter();
  ASSERT_NE(MEM_UNLIMITED, q);
  struct row {
    const char* ini;
    uint64_t user_jobs, jobs, caches, user_caches;
  } rows[] = {
      {"[qvsd]\n", 512 * kMiB, q, q, q / 2},
      {"[qvsd]\nmax_user_job_mem=64M\nmax_job_mem=6G\nmax_cache_mem=10G\n", 64 * kMiB,
       6 * kGiB, 10 * kGiB, 5 * kGiB},
      {"[qvsd]\nmax_user_cache_mem=1G\nmax_user_job_mem=0\n", 512 * kMiB, q, q, kGiB},
  };
  uint64_t saved[4];
  mem_ledger_limits(mem_ledger_jobs(), &saved[0], &saved[1]);
  mem_ledger_limits(mem_ledger_caches(), &saved[2], &saved[3]);
  for (const row& r : rows) {
    SCOPED_TRACE(r.ini);
    loaded l(r.ini);
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(qvsd_conf_user_job_mem(&l.c), r.user_jobs);
    EXPECT_EQ(qvsd_conf_job_mem(&l.c), r.jobs);
    EXPECT_EQ(qvsd_conf_cache_mem(&l.c), r.caches);
    EXPECT_EQ(qvsd_conf_user_cache_mem(&l.c), r.user_caches);
    uint64_t per_user = 0, total = 0;
    mem_ledger_limits(mem_ledger_jobs(), &per_user, &total);
    EXPECT_EQ(per_user, r.user_jobs);
    EXPECT_EQ(total, r.jobs);
    mem_ledger_limits(mem_ledger_caches(), &per_user, &total);
    EXPECT_EQ(per_user, r.user_caches);
    EXPECT_EQ(total, r.caches);
    const std::string dump = l.dump();
    EXPECT_NE(dump.find("\nqvsd_max_user_job_mem=" + std::to_string(r.user_jobs) +
                        "\nqvsd_max_job_mem=" + std::to_string(r.jobs) +
                        "\nqvsd_max_cache_mem=" + std::to_string(r.caches) +
                        "\nqvsd_max_user_cache_mem=" + std::to_string(r.user_caches) + "\n"),
              std::string::npos)
        << dump;
  }
  mem_ledger_set_limits(mem_ledger_jobs(), saved[0], saved[1]);
  mem_ledger_set_limits(mem_ledger_caches(), saved[2], saved[3]);
}

// The descriptor budgets under a descriptor limit of 1024: every client's room is the limit less
// the daemon's reserve (64 and 4 per place of max_clients) but never under a quarter of the
// limit, and a value set above it is held to it; users with rules share three quarters of it, one
// of them a quarter of that share unless set (never above the share), one connection half a
// user's cap unless set; the dump shows what is in force and the ledger takes it at start.
TEST(SdConf, DescriptorBudgetsFollowTheDescriptorLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 1024) GTEST_SKIP() << "a hard descriptor limit under 1024";
  rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
  const sd_fd_limits before = sd_fd_get_limits();
  struct row {
    const char* ini;
    int all, users, user, conn;
  } rows[] = {
      {"[qvsd]\n", 256, 192, 48, 24},  // 64 + 4 x 256 places leave less than a quarter
      {"[qvsd]\nmax_clients=16\n", 896, 672, 168, 84},
      {"[qvsd]\nmax_clients=16\nmax_handles=5000\n", 896, 672, 168, 84},
      {"[qvsd]\nmax_clients=16\nmax_handles=100\n", 100, 75, 18, 9},
      {"[qvsd]\nmax_clients=16\nmax_user_handles=1000\nmax_conn_handles=3\n", 896, 672, 672, 3},
      {"[qvsd]\nmax_clients=16\nmax_user_handles=10\n", 896, 672, 10, 5},
      {"[qvsd]\nmax_clients=16\nmax_handles=-5\nmax_user_handles=-1\n", 896, 672, 168, 84},
      {"[qvsd]\nmax_handles=1\n", 1, 1, 1, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.ini);
    loaded l(r.ini);
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(qvsd_conf_handles_max(&l.c), r.all);
    EXPECT_EQ(qvsd_conf_users_handles(&l.c), r.users);
    EXPECT_EQ(qvsd_conf_user_handles_max(&l.c), r.user);
    EXPECT_EQ(qvsd_conf_conn_handles_max(&l.c), r.conn);
    const sd_fd_limits now = sd_fd_get_limits();
    EXPECT_EQ(now.total, static_cast<uint64_t>(r.all));
    EXPECT_EQ(now.users, static_cast<uint64_t>(r.users));
    EXPECT_EQ(now.user, static_cast<uint64_t>(r.user));
    EXPECT_EQ(now.conn, static_cast<uint64_t>(r.conn));
    const std::string dump = l.dump();
    EXPECT_NE(dump.find("\nqvsd_max_handles=" + std::to_string(r.all) +
                        "\nqvsd_max_user_handles=" + std::to_string(r.user) +
                        "\nqvsd_max_conn_handles=" + std::to_string(r.conn) + "\n"),
              std::string::npos)
        << dump;
  }
  sd_fd_set_limits(before);
  EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(SdConf, MainUserLoginAndRights) {
  loaded l("[qvsd]\nuser=admin\npasswd=s3cret\n");
  EXPECT_EQ(l.login("admin", "s3cret"), LIBPWD_LOGIN_OK);
  const sd_user_rights* r = l.rights("admin");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rules, nullptr);
  EXPECT_EQ(r->write_enable, 1);
  EXPECT_EQ(r->shell_enable, 1);

  loaded off("[qvsd]\nuser=admin\npasswd=s3cret\npermit_root_login=no\n");
  EXPECT_EQ(off.login("admin", "s3cret"), LIBPWD_LOGIN_REFUSED);
}

TEST(SdConf, StoredPasswordFormIsTakenAsItIs) {
  char stored[LIBPWD_HASH_SIZE];
  ASSERT_EQ(libpwd_hash_pwd("pw/with+base64", stored, sizeof stored), 0);
  ASSERT_TRUE(qvsd_is_stored_pwd(stored));
  loaded l(std::string("[qvsd]\nuser=admin\npasswd=") + stored + "\n");
  ASSERT_EQ(l.rc, 0);
  EXPECT_EQ(l.login("admin", "pw/with+base64"), LIBPWD_LOGIN_OK);
  EXPECT_EQ(l.login("admin", stored), LIBPWD_LOGIN_OK);
  for (const char* bad : {"{SHA}abc", "{SHA}", "{sha}AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "plain"}) {
    EXPECT_FALSE(qvsd_is_stored_pwd(bad)) << bad;
  }
}

TEST(SdConf, NoMainUserMeansNobodyLogsInAndTheLogSaysHow) {
  log_capture cap;
  loaded l("[qvsd]\nuser=\npasswd=\n");
  ASSERT_NE(l.c.users, nullptr);
  EXPECT_EQ(l.login("", ""), LIBPWD_LOGIN_REFUSED);
  EXPECT_EQ(l.login("admin", ""), LIBPWD_LOGIN_REFUSED);
  EXPECT_TRUE(cap.has("-s create_user_pwd=1"));
}

TEST(SdConf, PerUserSections) {
  loaded l("[qvsd]\nuser=admin\npasswd=pw\nreadonly=1\nupload_max_rate=1M\n",
           "[alice]\npasswd=apw\nwrite_enable=yes\nshell_enable=yes\n"
           "path_allow_rule=/data/\n"
           "[bob]\npasswd=bpw\nupload_max_rate=2k\n"
           "[bad]\npasswd=\n");
  EXPECT_EQ(l.login("alice", "apw"), LIBPWD_LOGIN_OK);
  const sd_user_rights* a = l.rights("alice");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->write_enable, 0);  // the service is read-only
  EXPECT_EQ(a->shell_enable, 1);
  EXPECT_EQ(a->upload_max_rate, 1u << 20);
  ASSERT_NE(a->rules, nullptr);
  EXPECT_EQ(a->rules->dir.include.size(), 1u);
  const sd_user_rights* b = l.rights("bob");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->upload_max_rate, 2048u);
  EXPECT_EQ(libpwd_user_exists(l.c.users, "bad"), 0);

  // A record bound to a connection outlives its user's removal from the table.
  ASSERT_EQ(libpwd_user_del(l.c.users, "bob"), 0);
  EXPECT_EQ(b->upload_max_rate, 2048u);
}

TEST(SdConf, PublishedLoginTextsStayReadable) {
  qvsd_conf c;
  qvsd_conf_init(&c);
  ASSERT_EQ(qvsd_conf_set_login(&c, "u1", "p1"), 0);
  const char* old_user = qvsd_conf_user(&c);
  ASSERT_EQ(qvsd_conf_set_login(&c, "u2", "p2"), 0);
  EXPECT_STREQ(old_user, "u1");
  EXPECT_STREQ(qvsd_conf_user(&c), "u2");
  qvsd_conf_free(&c);
}

// A reader on another thread takes the user and password of one login, never a new user with
// the old password, while the main thread keeps replacing them: 20,000 replacements in rounds
// of 2,000 on a fresh record, since the record keeps every pair it was given for the whole run
// and a round of 20,000 would spend its time growing that list rather than racing the reader.
TEST(SdConf, LoginIsReadAsOnePair) {
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE(round);
    qvsd_conf c;
    qvsd_conf_init(&c);
    ASSERT_EQ(qvsd_conf_set_login(&c, "u0", "p0"), 0);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
      while (!done.load()) {
        const char* u = nullptr;
        const char* p = nullptr;
        qvsd_conf_login(&c, &u, &p);
        if (u[1] != p[1]) torn++;
      }
    });
    for (int i = 0; i < 2000; i++) {
      const std::string n = std::to_string(i % 10);
      EXPECT_EQ(qvsd_conf_set_login(&c, ("u" + n).c_str(), ("p" + n).c_str()), 0);
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    qvsd_conf_free(&c);
  }
}

TEST(SdConf, DumpNeverShowsThePassword) {
  loaded l("[qvsd]\nuser=admin\npasswd=topsecret\nqvp_server_port=7001\n",
           "[carol]\npasswd=carolpw\npath_deny_rule=/secret/\n");
  char* d = qvsd_conf_dump_rec(&l.c);
  ASSERT_NE(d, nullptr);
  const std::string dump(d);
  os_free(d);
  EXPECT_EQ(dump.find("topsecret"), std::string::npos);
  EXPECT_EQ(dump.find("carolpw"), std::string::npos);
  EXPECT_NE(dump.find("qvsd_login_passwd=*\n"), std::string::npos);
  EXPECT_NE(dump.find("qvp_server_port=7001\n"), std::string::npos);
  EXPECT_NE(dump.find("[carol]\n"), std::string::npos);
  EXPECT_NE(dump.find("[carol_dir_exclude_rule]\n0=[/secret]\n"), std::string::npos);
  EXPECT_EQ(dump.find("[admin]\n"), std::string::npos);
}

// The dump shows every named row of the table once and in its order, the debug section's keys
// land in the frame's start-up record, and the "-s" rows write the fields the load fills.
TEST(SdConf, DumpAndSetRowsFollowTheTable) {
  loaded l("[qvsd]\nuser=admin\npasswd=pw\nmax_clients=9\n"
           "[debug]\nshell_server_port=7123\nhttp_server_addr=::1\n");
  EXPECT_EQ(app_option.debug_server_port, 7123);
  char* d = qvsd_conf_dump_rec(&l.c);
  ASSERT_NE(d, nullptr);
  const std::string dump(d);
  os_free(d);
  size_t at = 0;
  for (const sd_conf_key& k : g_sd_conf_keys) {
    if (k.show == sd_conf_show::none) continue;
    SCOPED_TRACE(k.name);
    const size_t p = dump.find(std::string(k.name) + "=", at);
    ASSERT_NE(p, std::string::npos);
    EXPECT_TRUE(p == 0 || dump[p - 1] == '\n');
    at = p + 1;
  }
  EXPECT_NE(dump.find("\nqvsd_max_clients=9\nqvsd_max_prelogin_clients=4\n"), std::string::npos);
  EXPECT_NE(dump.find("\ndebug_server_port=7123\ndebug_server_addr=''\n"), std::string::npos);
  EXPECT_NE(dump.find("\nhttp_server_addr=::1\n"), std::string::npos);

  os_opt_kv rows[QVSD_CONF_SET_COUNT + 1] = {};
  qvsd_conf_set_rows(rows);
  const char* order[] = {"qvp_server_port",   "qvps_server_port",  "http_server_port",
                         "debug_server_port", "trace_file_access", "new_key_x509_file",
                         "create_user_pwd"};
  ASSERT_EQ(std::size(order), QVSD_CONF_SET_COUNT);
  for (size_t i = 0; i < QVSD_CONF_SET_COUNT; i++) EXPECT_STREQ(rows[i].key, order[i]);
  qvsd_conf* g = qvsd_conf_get();
  const int32_t port = g->qvps_server_port;
  ASSERT_EQ(os_opt_kv_set2(rows, "qvps_server_port", "7777"), 0);
  EXPECT_EQ(g->qvps_server_port, 7777);
  g->qvps_server_port = port;
  ASSERT_EQ(os_opt_kv_set2(rows, "debug_server_port", "0"), 0);
  EXPECT_EQ(app_option.debug_server_port, 0);
}

}  // namespace
