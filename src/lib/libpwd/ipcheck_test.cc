// The per-address lock-out on a clock the tests move, and the login record file.
#include "libpwd/ipcheck.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libpwd/internal/ipcheck_int.h"
#include "libpwd/internal/pwd_table.h"
#include "libpwd/libpwd.h"
#include "libpwd/libpwd_test_util.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

uint64_t g_now = 1'000'000;
uint64_t fake_now() {
  return g_now;
}
constexpr uint64_t kMinute = 60000;

using table_ptr = libpwd_table_ptr;

// A table with the user alice/secret on the test clock.
table_ptr make_ip_table(int32_t fail_count, int32_t lock_minutes = 1, int32_t max = 0,
                        const char* file = nullptr, int32_t file_size = 0) {
  libpwd_param p{};
  p.user = "alice";
  p.passwd = "secret";
  p.keep_pwd = 1;
  p.login_fail_count = fail_count;
  p.lock_minutes = lock_minutes;
  p.ipcheck_max = max;
  p.login_file = file;
  p.login_file_size = file_size;
  table_ptr t(libpwd_init(&p));
  t->hipchk->now_ms = fake_now;
  return t;
}

int fails_of(libpwd_ctx* t, const char* ip) {
  auto it = t->hipchk->map->find(qv::ipcheck_key(ip));
  return it == t->hipchk->map->end() ? -1 : it->second.count;
}

int login(libpwd_ctx* t, const char* ip, const char* pw, char* reason) {
  return libpwd_check_user_pwd(t, ip, "alice", pw, reason);
}

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(qv_test::read_file(path));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
    if (e->d_name[0] != '.') out.emplace_back(e->d_name);
  }
  if (d != nullptr) closedir(d);
  return out;
}

// The line after its "YYYY-MM-DD hh:mm:ss " stamp, or "(no stamp)".
std::string after_stamp(const std::string& line) {
  const std::string shape = "dddd-dd-dd dd:dd:dd ";
  if (line.size() < shape.size()) return "(no stamp)";
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? line[i] >= '0' && line[i] <= '9' : line[i] == shape[i];
    if (!ok) return "(no stamp)";
  }
  return line.substr(shape.size());
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(Ipcheck, FiveFailuresLockForTheLockTime) {
  auto t = make_ip_table(5, 1);
  char reason[LIBPWD_REASON_SIZE];
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    g_now += 1000;
    EXPECT_EQ(login(t.get(), "10.0.0.1", "wrong", reason), 1);
    EXPECT_EQ(fails_of(t.get(), "10.0.0.1"), i);
  }
  // The sixth attempt is refused, even with the right password.
  log_capture cap;
  EXPECT_EQ(login(t.get(), "10.0.0.1", "secret", reason), 2);
  EXPECT_STREQ(reason, "Login failed 5 times, Please try again in 1.00 minutes");
  EXPECT_TRUE(
      log_capture::has("ip=[10.0.0.1] user=[alice] err: Login failed 5 times, Please try "
                       "again in 1.00 minutes\n"));
  g_now += kMinute / 2;
  EXPECT_EQ(login(t.get(), "10.0.0.1", "secret", reason), 2);
  EXPECT_STREQ(reason, "Login failed 5 times, Please try again in 0.50 minutes");
  // Another address is not touched.
  EXPECT_EQ(login(t.get(), "10.0.0.2", "secret", reason), 0);
  // Once the minute has passed the address is heard again, and counts from 1.
  g_now += kMinute / 2;
  EXPECT_EQ(login(t.get(), "10.0.0.1", "wrong", reason), 1);
  EXPECT_EQ(fails_of(t.get(), "10.0.0.1"), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login(t.get(), "10.0.0.1", "wrong", reason), 1);
  EXPECT_EQ(login(t.get(), "10.0.0.1", "secret", reason), 0);
  // The success forgot the address.
  EXPECT_EQ(fails_of(t.get(), "10.0.0.1"), -1);
}

TEST(Ipcheck, FurtherFailuresMoveTheLockForward) {
  auto t = make_ip_table(2, 1);
  char reason[LIBPWD_REASON_SIZE];
  ASSERT_EQ(ipcheck_check(t->hipchk, "10.0.0.1", reason), 0);
  ipcheck_fail(t->hipchk, "10.0.0.1", "alice");
  ipcheck_fail(t->hipchk, "10.0.0.1", "alice");
  g_now += kMinute / 2;
  ipcheck_fail(t->hipchk, "10.0.0.1", "alice");  // one that slipped past the check meanwhile
  g_now += kMinute / 2;
  EXPECT_EQ(ipcheck_check(t->hipchk, "10.0.0.1", reason), 2);
  EXPECT_STREQ(reason, "Login failed 3 times, Please try again in 0.50 minutes");
}

TEST(Ipcheck, ChallengeFailuresCountAndALockedAddressCannotAnswer) {
  auto t = make_ip_table(5, 1);
  char reason[LIBPWD_REASON_SIZE];
  char chal[LIBPWD_CHALLENGE_SIZE];
  char key[LIBPWD_KEY_SIZE];
  // A challenge the attacker keeps open while guessing.
  ASSERT_EQ(libpwd_cert_and_key(t.get(), "10.0.0.9", "alice", chal, sizeof(chal), key, sizeof(key),
                                reason),
            0);
  char right[LIBPWD_KEY_SIZE];
  ASSERT_EQ(libpwd_build_key("alice", "secret", chal, right, sizeof(right)), 0);
  char held[LIBPWD_KEY_SIZE];
  std::memcpy(held, key, sizeof(key));
  // Wrong keys and unknown users through the challenge count like wrong passwords.
  for (int i = 0; i < 3; ++i) {
    char spent[LIBPWD_KEY_SIZE];
    std::memcpy(spent, held, sizeof(held));
    EXPECT_EQ(libpwd_check_key(t.get(), "10.0.0.9", "alice", "0000", spent, reason), 1);
  }
  EXPECT_EQ(libpwd_cert_and_key(t.get(), "10.0.0.9", "nobody", chal, sizeof(chal), key, sizeof(key),
                                reason),
            1);
  EXPECT_EQ(login(t.get(), "10.0.0.9", "wrong", reason), 1);
  EXPECT_EQ(fails_of(t.get(), "10.0.0.9"), 5);
  // Locked: the right answer is refused as locked, and so are new challenges and passwords.
  char spent[LIBPWD_KEY_SIZE];
  std::memcpy(spent, held, sizeof(held));
  EXPECT_EQ(libpwd_check_key(t.get(), "10.0.0.9", "alice", right, spent, reason), 2);
  EXPECT_STREQ(reason, "Login failed 5 times, Please try again in 1.00 minutes");
  EXPECT_STREQ(spent, "");
  EXPECT_EQ(libpwd_cert_and_key(t.get(), "10.0.0.9", "alice", chal, sizeof(chal), key, sizeof(key),
                                reason),
            2);
  EXPECT_STREQ(chal, "");
  EXPECT_EQ(login(t.get(), "10.0.0.9", "secret", reason), 2);
}

TEST(Ipcheck, AddressKeys) {
  struct Case {
    const char* ip;
    const char* key;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:1:2:3", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::9", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"[fd00::a]", "fd00::/64"},
      {"[fd00::b%lo]", "fd00::/64"},
      {"[::ffff:10.0.0.1]", "10.0.0.1"},
      {"[::1]", "::/64"},
      {"[]", "[]"},
      {"[fd00::a", "[fd00::a"},
      {"host.example", "host.example"},
      {"/tmp/sock", "/tmp/sock"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(qv::ipcheck_key(c.ip), c.key);
    char out[64];
    EXPECT_STREQ(ipcheck_addr_group(c.ip, out, sizeof(out)), c.key);
  }
  EXPECT_EQ(qv::ipcheck_key(nullptr), "");
  char small[8];
  EXPECT_STREQ(ipcheck_addr_group("[fd00::a]", small, sizeof(small)), "fd00::/");
}

TEST(Ipcheck, AnIpv6NetworkCountsAsOne) {
  auto t = make_ip_table(3, 1);
  char reason[LIBPWD_REASON_SIZE];
  EXPECT_EQ(login(t.get(), "2001:db8:1:2::1", "wrong", reason), 1);
  EXPECT_EQ(login(t.get(), "2001:db8:1:2::2", "wrong", reason), 1);
  EXPECT_EQ(login(t.get(), "2001:db8:1:2:aaaa::3", "wrong", reason), 1);
  EXPECT_EQ(login(t.get(), "2001:db8:1:2:bbbb::4", "secret", reason), 2);
  EXPECT_EQ(login(t.get(), "2001:db8:1:3::1", "secret", reason), 0);
  // The service's peer texts keep the brackets of the address-and-port form: two addresses of
  // one /64 still lock together.
  EXPECT_EQ(login(t.get(), "[fd00::a]", "wrong", reason), 1);
  EXPECT_EQ(login(t.get(), "[fd00::b]", "wrong", reason), 1);
  EXPECT_EQ(login(t.get(), "fd00::c", "wrong", reason), 1);
  EXPECT_EQ(login(t.get(), "[fd00::1:2:3:4]", "secret", reason), 2);
  EXPECT_STREQ(reason, "Login failed 3 times, Please try again in 1.00 minutes");
  EXPECT_EQ(login(t.get(), "[fd00:0:0:1::a]", "secret", reason), 0);
  // An IPv4-mapped address is its IPv4 address.
  EXPECT_EQ(login(t.get(), "10.0.0.1", "wrong", reason), 1);
  EXPECT_EQ(login(t.get(), "::ffff:10.0.0.1", "wrong", reason), 1);
  EXPECT_EQ(fails_of(t.get(), "10.0.0.1"), 2);
}

// A good login takes back only the failures of its own user name: a guesser who also knows a
// low-right login cannot reset the count of the main user's guesses with it.
TEST(Ipcheck, ASuccessTakesBackOnlyItsOwnUsersFailures) {
  auto t = make_ip_table(3, 1);
  char reason[LIBPWD_REASON_SIZE];
  ASSERT_EQ(libpwd_user_add(t.get(), "bob", "low", nullptr, reason), 0);
  auto as = [&](const char* ip, const char* user, const char* pw) {
    return libpwd_check_user_pwd(t.get(), ip, user, pw, reason);
  };
  // Two wrong passwords for alice, then bob's good login, again and again: the lock comes.
  EXPECT_EQ(as("10.0.0.1", "alice", "wrong"), 1);
  EXPECT_EQ(as("10.0.0.1", "alice", "wrong"), 1);
  EXPECT_EQ(as("10.0.0.1", "bob", "low"), 0);
  EXPECT_EQ(fails_of(t.get(), "10.0.0.1"), 2);
  EXPECT_EQ(as("10.0.0.1", "alice", "wrong"), 1);
  EXPECT_EQ(as("10.0.0.1", "alice", "wrong"), 2);
  EXPECT_EQ(as("10.0.0.1", "bob", "low"), 2);
  // A user's own success takes back its failures; another user's stay, and the address is
  // forgotten once none are left.
  EXPECT_EQ(as("10.0.0.2", "bob", "wrong"), 1);
  EXPECT_EQ(as("10.0.0.2", "alice", "wrong"), 1);
  EXPECT_EQ(as("10.0.0.2", "alice", "secret"), 0);
  EXPECT_EQ(fails_of(t.get(), "10.0.0.2"), 1);
  EXPECT_EQ(as("10.0.0.2", "bob", "low"), 0);
  EXPECT_EQ(fails_of(t.get(), "10.0.0.2"), -1);
  // Unknown names count as their own users.
  EXPECT_EQ(as("10.0.0.2", "nobody", "x"), 1);
  EXPECT_EQ(as("10.0.0.2", "alice", "secret"), 0);
  EXPECT_EQ(as("10.0.0.2", "nobody", "x"), 1);
  EXPECT_EQ(as("10.0.0.2", "bob", "low"), 0);
  EXPECT_EQ(as("10.0.0.2", "nobody2", "x"), 1);
  EXPECT_EQ(as("10.0.0.2", "alice", "secret"), 2);
  // After the lock time the count, with its users, starts again.
  g_now += kMinute;
  EXPECT_EQ(as("10.0.0.2", "nobody", "x"), 1);
  EXPECT_EQ(fails_of(t.get(), "10.0.0.2"), 1);
  EXPECT_EQ(as("10.0.0.2", "bob", "wrong"), 1);
  EXPECT_EQ(as("10.0.0.2", "bob", "low"), 0);
  EXPECT_EQ(fails_of(t.get(), "10.0.0.2"), 1);
  // The challenge login counts and takes back the same way.
  char chal[LIBPWD_CHALLENGE_SIZE];
  char key[LIBPWD_KEY_SIZE];
  EXPECT_EQ(as("10.0.0.3", "alice", "wrong"), 1);
  ASSERT_EQ(libpwd_cert_and_key(t.get(), "10.0.0.3", "bob", chal, sizeof(chal), key, sizeof(key),
                                reason),
            0);
  char right[LIBPWD_KEY_SIZE];
  ASSERT_EQ(libpwd_build_key("bob", "low", chal, right, sizeof(right)), 0);
  EXPECT_EQ(libpwd_check_key(t.get(), "10.0.0.3", "bob", right, key, reason), 0);
  EXPECT_EQ(fails_of(t.get(), "10.0.0.3"), 1);
}

TEST(Ipcheck, EvictionDropsTheLeastRecentFailuresButNoLock) {
  char reason[LIBPWD_REASON_SIZE];
  {
    // Entries that never failed go first.
    auto t = make_ip_table(5, 1, 2);
    ASSERT_EQ(login(t.get(), "10.0.0.1", "secret", reason), 0);  // forgotten again
    ASSERT_EQ(ipcheck_check(t->hipchk, "10.0.0.2", reason), 0);  // never fails
    g_now += 1;
    ASSERT_EQ(login(t.get(), "10.0.0.3", "wrong", reason), 1);
    ASSERT_EQ(t->hipchk->map->size(), 2U);
    ASSERT_EQ(ipcheck_check(t->hipchk, "10.0.0.4", reason), 0);
    EXPECT_EQ(fails_of(t.get(), "10.0.0.2"), -1);
    EXPECT_EQ(fails_of(t.get(), "10.0.0.3"), 1);
    EXPECT_EQ(fails_of(t.get(), "10.0.0.4"), 0);
  }
  {
    // A locked entry stays while an unlocked one can go, even one that failed later.
    auto t = make_ip_table(2, 1, 2);
    g_now += 1;
    ASSERT_EQ(login(t.get(), "10.0.0.1", "wrong", reason), 1);
    ASSERT_EQ(login(t.get(), "10.0.0.1", "wrong", reason), 1);
    g_now += 1;
    ASSERT_EQ(login(t.get(), "10.0.0.2", "wrong", reason), 1);
    ASSERT_EQ(ipcheck_check(t->hipchk, "10.0.0.3", reason), 0);
    EXPECT_EQ(fails_of(t.get(), "10.0.0.1"), 2);
    EXPECT_EQ(fails_of(t.get(), "10.0.0.2"), -1);
    EXPECT_EQ(login(t.get(), "10.0.0.1", "secret", reason), 2);
    // With every entry locked, the least recent failures go.
    ASSERT_EQ(login(t.get(), "10.0.0.3", "wrong", reason), 1);
    g_now += 1;
    ASSERT_EQ(login(t.get(), "10.0.0.3", "wrong", reason), 1);
    ASSERT_EQ(ipcheck_check(t->hipchk, "10.0.0.4", reason), 0);
    EXPECT_EQ(fails_of(t.get(), "10.0.0.1"), -1);
    EXPECT_EQ(fails_of(t.get(), "10.0.0.3"), 2);
  }
}

TEST(Ipcheck, FailCountZeroLocksNothingButRecords) {
  qv_test::temp_dir dir;
  const std::string file = dir.sub("login.log");
  log_capture cap;
  auto t = make_ip_table(0, 1, 0, file.c_str());
  EXPECT_TRUE(log_capture::has("login_fail_count=0 stop ipcheck!\n"));
  EXPECT_EQ(t->hipchk->map, nullptr);
  char reason[LIBPWD_REASON_SIZE];
  for (int i = 0; i < 20; ++i) EXPECT_EQ(login(t.get(), "10.0.0.1", "wrong", reason), 1);
  EXPECT_EQ(login(t.get(), "10.0.0.1", "secret", reason), 0);
  EXPECT_EQ(lines_of(file).size(), 21U);
}

TEST(Ipcheck, RecordFileLines) {
  qv_test::temp_dir dir;
  const std::string file = dir.sub("login.log");
  auto t = make_ip_table(5, 1, 0, file.c_str());
  char reason[LIBPWD_REASON_SIZE];
  EXPECT_EQ(login(t.get(), "10.0.0.1", "wrong", reason), 1);
  EXPECT_EQ(login(t.get(), "10.0.0.1", "secret", reason), 0);
  EXPECT_EQ(libpwd_check_user_pwd(t.get(), "10.0.0.1", "x\nforged\tline", "pw", reason), 1);
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(after_stamp(lines[0]), "\twarn\talice\tlogin\tlogin failed form 10.0.0.1");
  EXPECT_EQ(after_stamp(lines[1]), "\tinfo\talice\tlogin\tlogin from 10.0.0.1");
  // A user name from the client cannot start a line of its own.
  EXPECT_EQ(after_stamp(lines[2]),
            "\twarn\tx\\x0aforged\\x09line\tlogin\tlogin failed form 10.0.0.1");
  EXPECT_EQ(mode_of(file), 0600U);
}

TEST(Ipcheck, RecordFileKeepsItsAccessAndSize) {
  qv_test::temp_dir dir;
  const std::string file = dir.sub("login.log");
  ASSERT_TRUE(qv_test::write_file(file, "old line\n"));
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  constexpr int32_t kMax = 1000;
  auto t = make_ip_table(1000, 1, 0, file.c_str(), kMax);
  char reason[LIBPWD_REASON_SIZE];
  for (int i = 0; i < 100; ++i) {
    const std::string user = "user" + std::to_string(i);
    EXPECT_EQ(libpwd_check_user_pwd(t.get(), "10.0.0.1", user.c_str(), "pw", reason), 1);
    const std::string text = qv_test::read_file(file);
    ASSERT_LT(text.size(), static_cast<size_t>(kMax)) << i;
    // Whole lines only, the newest last.
    ASSERT_EQ(text.back(), '\n');
    ASSERT_NE(text.find("\t" + user + "\t"), std::string::npos);
  }
  const auto lines = lines_of(file);
  EXPECT_EQ(after_stamp(lines.front()).find("\twarn\tuser"), 0U) << lines.front();
  EXPECT_GT(lines.size(), 5U);
  // Trimmed by replacement, never widened, no new files left beside it.
  EXPECT_EQ(mode_of(file), 0640U);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"login.log"});
}

TEST(Ipcheck, ARecordFileThatCannotOpenIsLoggedAndLeftOut) {
  qv_test::temp_dir dir;
  const std::string file = dir.sub("missing/login.log");
  log_capture cap;
  auto t = make_ip_table(5, 1, 0, file.c_str());
  EXPECT_TRUE(log_capture::has("open login file [" + file + "] err: "));
  char reason[LIBPWD_REASON_SIZE];
  EXPECT_EQ(login(t.get(), "10.0.0.1", "secret", reason), 0);
}

TEST(Ipcheck, ConcurrentFailuresAllCount) {
  auto t = make_ip_table(100000, 1);
  char reason[LIBPWD_REASON_SIZE];
  ASSERT_EQ(ipcheck_check(t->hipchk, "10.0.0.1", reason), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      char r[LIBPWD_REASON_SIZE];
      for (int n = 0; n < 50; ++n) (void)login(t.get(), "10.0.0.1", "wrong", r);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(fails_of(t.get(), "10.0.0.1"), 200);
}

}  // namespace
