// The service of a real qvsd instance, driven over loopback by the independent Python peer
// (tests/tools/qvp_peer.py) and by openssl s_client: what ends a connection without a reply, the
// login requests with the lock-out over "qvp" and "qvps", the TLS handshake, and the refusal of a
// second instance on any port the first one holds. Every instance gets a temporary qvsd.ini with
// free loopback ports, dies with the test program and is stopped with SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "daemon/qvsd_service_fixture.h"
#include "daemon/qvsd_program.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::free_port;
using qv_test::instance;
using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::port_listens;
using qv_test::program;
using qv_test::qvsd_path;
using qv_test::read_file;
using qv_test::run_capture;
using qv_test::run_result;
using qv_test::ServiceDaemon;
using qv_test::temp_dir;
using qv_test::wait_for_text;

// Frames that end the connection without a reply, and message lengths below a root header that
// are only dropped: the same connection then logs in.
TEST_F(ServiceDaemon, FramingTable) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    const char* out;
  } cases[] = {
      {"bad magic", {"raw", "5856010100000010" "00000000" "00000000"}, "closed\n"},
      {"length 0", {"raw", "5156010100000000"}, "closed\n"},
      {"header cut short", {"cut", "5156010100"}, "closed\n"},
      {"pre-login frame over 64 KiB", {"raw", "5156010100100000"}, "closed\n"},
      {"request before login", {"request", "10"}, "closed\n"},
      {"lengths 1 to 3",
       {"send", "5156010100000001", "send", "5156010100000002", "send", "5156010100000003", "init",
        kUser, kPasswd, "request", "17"},
       "errno=0\nerrno=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.out, peer(false, "127.0.0.1", c.steps));
  }
  // The instance still serves.
  EXPECT_EQ("errno=0\n", peer(false, "127.0.0.1", {"init", kUser, kPasswd}));
}

// The login table, over the plain and the TLS listener. Each case comes from its own loopback
// address, so the lock-out of one case does not reach another.
TEST_F(ServiceDaemon, LoginTableOverQvpAndQvps) {
  std::vector<std::string> five_wrong;
  for (int i = 0; i < 5; ++i) five_wrong.insert(five_wrong.end(), {"init", kUser, "wrong"});
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string out;
  } cases[] = {
      {"probe is not counted",
       {"init", ":", "", "init", ":", "", "init", ":", "", "init", ":", "", "init", ":", "",
        "init", ":", "", "init", kUser, kPasswd},
       "errno=1\nerrno=1\nerrno=1\nerrno=1\nerrno=1\nerrno=1\nerrno=0\n"},
      {"five wrong passwords lock the address", {}, ""},
      {"challenge answers once", {"challenge", kUser, kPasswd, "init3-again"}, "errno=0\nerrno=1\n"},
      {"wrong challenge answer", {"challenge", kUser, "wrong"}, "errno=1\n"},
      {"answer without a challenge", {"init3-again"}, "errno=1\n"},
      {"unknown user", {"init", "nobody", kPasswd, "challenge", "nobody", kPasswd},
       "errno=1\nerrno=1\n"},
      {"stored form as password", {"init-stored", kUser, kPasswd}, "errno=0\n"},
  };
  cases[1].steps = five_wrong;
  cases[1].steps.insert(cases[1].steps.end(),
                        {"init", kUser, kPasswd, "challenge", kUser, kPasswd, "init", ":", ""});
  cases[1].out = "errno=1\nerrno=1\nerrno=1\nerrno=1\nerrno=1\nerrno=2\nerrno=2\nerrno=2\n";
  for (const bool tls : {false, true}) {
    int n = 10 + (tls ? 20 : 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " over qvps" : " over qvp"));
      EXPECT_EQ(c.out, peer(tls, "127.0.0." + std::to_string(n++), c.steps));
    }
  }
  // A locked address does not lock another.
  EXPECT_EQ("errno=0\n", peer(false, "127.0.0.99", {"init", kUser, kPasswd}));
}

// The TLS listener speaks TLS 1.2 and refuses anything older.
TEST_F(ServiceDaemon, TlsHandshake) {
  const std::string to = "127.0.0.1:" + std::to_string(qvps_);
  int st = -1;
  const std::string out = run_capture(
      {"sh", "-c", "exec openssl s_client -connect \"$0\" -tls1_2 </dev/null", to}, &st);
  EXPECT_EQ(0, st) << out;
  EXPECT_NE(std::string::npos, out.find("Protocol  : TLSv1.2")) << out;
  st = -1;
  (void)run_capture({"sh", "-c",
                     "exec openssl s_client -connect \"$0\" -tls1_1 -cipher DEFAULT@SECLEVEL=0 "
                     "</dev/null",
                     to},
                    &st);
  EXPECT_NE(0, st);
}

// A second start is refused while the first instance holds any port it would bind: exit status 1
// and the log line naming the port. Ports the first does not hold start it (and "-s" overrides
// the file's ports).
TEST_F(ServiceDaemon, SecondInstanceRefusedOnEitherPort) {
  struct Case {
    const char* name;
    int qvp, qvps;  // -1: a new free port
    std::vector<std::string> extra;
    int refused_port;  // 0: starts
  } cases[] = {
      {"same ports", qvp_, qvps_, {}, qvps_},
      {"same TLS port", -1, qvps_, {}, qvps_},
      {"same plain port", qvp_, -1, {}, qvp_},
      {"same plain port, no TLS", qvp_, 0, {}, qvp_},
      {"other ports", -1, -1, {}, 0},
      {"ports switched off by -s", qvp_, qvps_,
       {"-s", "qvp_server_port=0", "-s", "qvps_server_port=0"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int qvp = c.qvp < 0 ? free_port() : c.qvp;
    const int qvps = c.qvps < 0 ? free_port() : c.qvps;
    instance second(crt(), key(), qvp, qvps, c.extra);
    if (c.refused_port != 0) {
      const run_result r = second.finish();
      EXPECT_EQ(1, r.exit_code) << second.output();
      EXPECT_NE(std::string::npos,
                read_file(second.log()).find("Can only run one instance, bind port=" +
                                             std::to_string(c.refused_port) + " failed"))
          << second.output();
    } else {
      EXPECT_TRUE(wait_for_text(second.log(), "app_start_server(): ==>")) << second.output();
      if (c.extra.empty()) {
        EXPECT_TRUE(second.wait_ready()) << second.output();
      }
      const run_result r = second.stop();
      EXPECT_EQ(0, r.exit_code) << second.output();
    }
  }
  // The first still serves.
  EXPECT_EQ("errno=0\n", peer(true, "127.0.0.1", {"challenge", kUser, kPasswd}));
}

// The operator's first run from scratch: a configuration without login or key, "-s
// create_user_pwd=1" writes the login (the file becomes owner-only, the password is shown
// nowhere), "-s new_key_x509_file=1" makes the TLS key (owner-only, DER) and its certificate,
// then a foreground start serves a login and a file written and read back over both listeners,
// and SIGTERM ends it with 0. A key that cannot be written fails with 1 and leaves no
// certificate.
TEST(QvsdFirstRun, UserKeyStartPutAndStop) {
  temp_dir t;
  const std::string ini = t.sub("qvsd.ini"), log = t.sub("qvsd.log"), key = t.sub("qvsd.key"),
                    crt = t.sub("qvsd.crt");
  const int qvp = free_port(), qvps = free_port();
  ASSERT_NE(qvp, qvps);
  auto write_ini = [&](const std::string& key_file, const std::string& crt_file) {
    return qv_test::write_file(ini, "[qvsd]\nqvp_server_addr=127.0.0.1\nqvps_server_addr=127.0.0.1\n"
                                    "qvp_server_port=" + std::to_string(qvp) +
                                    "\nqvps_server_port=" + std::to_string(qvps) +
                                    "\nqvps_crt_file=" + crt_file + "\nqvps_key_file=" + key_file +
                                    "\n");
  };
  auto one_shot = [&](const std::string& kv) {
    program p({qvsd_path(), "-q", "-c", ini, "-o", log, "-l", "verb", "-s", kv});
    return p.finish();
  };

  ASSERT_TRUE(write_ini(t.sub("no-such-dir/qvsd.key"), t.sub("bad.crt")));
  EXPECT_EQ(1, one_shot("new_key_x509_file=1").exit_code) << read_file(log);
  EXPECT_FALSE(qv_test::exists_nofollow(t.sub("bad.crt")));

  ASSERT_TRUE(write_ini(key, crt));
  run_result r = one_shot("create_user_pwd=1");
  ASSERT_EQ(0, r.exit_code) << read_file(log);
  const std::string text = read_file(ini);
  const size_t at = text.find("\npasswd=");
  ASSERT_NE(std::string::npos, at) << text;
  const std::string pwd = text.substr(at + 8, text.find('\n', at + 8) - at - 8);
  ASSERT_EQ(16u, pwd.size()) << text;
  for (const char ch : pwd) EXPECT_TRUE(isalnum(static_cast<unsigned char>(ch))) << pwd;
  EXPECT_NE(std::string::npos, text.find("\nuser=root\n")) << text;
  for (const std::string& shown : {r.out, r.err, read_file(log)}) {
    EXPECT_EQ(std::string::npos, shown.find(pwd));
  }
  // The file was written 0644; holding a password now, it is the owner's alone.
  struct stat ini_st {};
  ASSERT_EQ(0, stat(ini.c_str(), &ini_st));
  EXPECT_EQ(0600u, ini_st.st_mode & 07777);

  r = one_shot("new_key_x509_file=1");
  ASSERT_EQ(0, r.exit_code) << read_file(log);
  EXPECT_NE(std::string::npos, read_file(log).find("Certificate creation completed"));
  struct stat st {};
  ASSERT_EQ(0, stat(key.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  // The certificate holds the public half of the key file's key.
  int s1 = -1, s2 = -1;
  const std::string from_key =
      run_capture({"openssl", "pkey", "-inform", "DER", "-in", key, "-pubout"}, &s1);
  const std::string from_crt = run_capture({"openssl", "x509", "-in", crt, "-noout", "-pubkey"}, &s2);
  EXPECT_EQ(0, s1);
  EXPECT_EQ(0, s2);
  EXPECT_FALSE(from_key.empty());
  EXPECT_EQ(from_key, from_crt);

  // The foreground start as "make run" does it: only the configuration file.
  const std::string console = t.sub("console.txt");
  program daemon({qvsd_path(), "-q", "-c", ini, "-o", log, "-l", "verb"}, console);
  ASSERT_TRUE(qv_test::wait_until([&] { return port_listens(qvp) && port_listens(qvps); }))
      << read_file(log) << read_file(console);
  struct Case {
    bool tls;
    std::string file, data;
  } cases[] = {{false, t.sub("over-qvp.txt"), "plain bytes\x01\x7f"},
               {true, t.sub("over-qvps.txt"), "bytes over TLS"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> args = {qv_test::python3(), qv_test::peer_script(), "127.0.0.1",
                                     std::to_string(c.tls ? qvps : qvp)};
    if (c.tls) args.push_back("--tls");
    args.insert(args.end(), {"put", "root", pwd, c.file, c.data});
    int status = -1;
    const std::string out = run_capture(args, &status);
    EXPECT_EQ(0, status) << out << read_file(log);
    EXPECT_EQ(c.data, read_file(c.file));
  }
  kill(daemon.pid(), SIGTERM);
  r = daemon.finish();
  EXPECT_EQ(0, r.exit_code) << "signal " << r.signo << "\n" << read_file(log);
  EXPECT_NE(std::string::npos, read_file(log).find("app_lib_exit(): ==>"));
  EXPECT_FALSE(port_listens(qvp));
}


// "-p" prints the configuration and exits 0; the password never shows, in the dump or the log.
TEST(QvsdProgramDump, ConfigurationWithoutThePassword) {
  temp_dir t;
  const std::string ini = t.sub("qvsd.ini");
  ASSERT_TRUE(qv_test::write_file(
      ini, std::string("[qvsd]\nqvp_server_port=0\nuser=") + kUser + "\npasswd=" + kPasswd + "\n"));
  const std::string log = t.sub("qvsd.log");
  program p({qvsd_path(), "-q", "-c", ini, "-o", log, "-p"});
  const run_result r = p.finish();
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_NE(std::string::npos, (r.out + r.err).find(kUser)) << r.out << r.err;
  EXPECT_EQ(std::string::npos, (r.out + r.err + read_file(log)).find(kPasswd)) << r.out << r.err;
}

// Without a configuration file too, a second instance on the same port is refused with 1.
TEST(QvsdProgramInstance, SecondInstanceWithoutConfigurationFile) {
  temp_dir t;
  const std::string port = std::to_string(free_port());
  auto args = [&](const std::string& log) {
    return std::vector<std::string>{qvsd_path(), "-q",
                                    "-o",        log,
                                    "-l",        "verb",
                                    "-s",        "qvp_server_port=" + port,
                                    "-s",        "http_server_port=0",
                                    "-s",        "debug_server_port=0"};
  };
  program first(args(t.sub("first.log")), t.sub("first.txt"));
  ASSERT_TRUE(wait_for_text(t.sub("first.log"), "app_start_server(): ==>"))
      << read_file(t.sub("first.log"));
  ASSERT_TRUE(qv_test::wait_until([&] { return port_listens(std::stoi(port)); }))
      << read_file(t.sub("first.log"));
  program second(args(t.sub("second.log")), t.sub("second.txt"));
  const run_result r = second.finish();
  EXPECT_EQ(1, r.exit_code) << read_file(t.sub("second.log"));
  EXPECT_NE(std::string::npos,
            read_file(t.sub("second.log"))
                .find("Can only run one instance, bind port=" + port + " failed"))
      << read_file(t.sub("second.log"));
  kill(first.pid(), SIGTERM);
  EXPECT_EQ(0, first.finish().exit_code);
}

// The peer a new user is pointed to answers a request for help, and a command line it cannot
// run, with its usage: on standard output and status 0 for the help, on standard error with
// status 2 for the rest, never a traceback and never a connection.
TEST(PeerTool, UsageForHelpAndForCommandLinesItCannotRun) {
  struct row {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const row rows[] = {
      {"--help", {"--help"}, 0},
      {"-h", {"127.0.0.1", "6688", "-h"}, 0},
      {"nothing", {}, 2},
      {"host only", {"127.0.0.1"}, 2},
      {"no command", {"127.0.0.1", "6688"}, 2},
      {"port not a number", {"127.0.0.1", "port", "login", "u", "p"}, 2},
      {"unknown command", {"127.0.0.1", "6688", "nosuch"}, 2},
      {"login without password", {"127.0.0.1", "6688", "login", "u"}, 2},
      {"xfer short", {"127.0.0.1", "6688", "xfer", "u", "p", "none", "/f"}, 2},
      {"count not a number", {"127.0.0.1", "6688", "logins", "u", "p", "many"}, 2},
      {"unknown login style", {"127.0.0.1", "6688", "logins", "u", "p", "3", "900", "x"}, 2},
      {"seconds not a number", {"127.0.0.1", "6688", "hold", "u", "p", "2", "long"}, 2},
      {"--src without address", {"127.0.0.1", "6688", "run", "--src"}, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The stream the usage belongs on: standard output for the help, else standard error.
    std::vector<std::string> args = {
        "sh", "-c", r.status == 0 ? "exec \"$@\" 2>/dev/null" : "exec \"$@\" 2>&1 >/dev/null",
        "sh", qv_test::python3(), qv_test::peer_script()};
    args.insert(args.end(), r.args.begin(), r.args.end());
    int st = -1;
    const std::string out = run_capture(args, &st);
    EXPECT_EQ(r.status, st) << out;
    EXPECT_EQ(std::string::npos, out.find("Traceback")) << out;
    EXPECT_NE(std::string::npos, out.find("usage: qvp_peer.py HOST PORT")) << out;
  }
}

}  // namespace
