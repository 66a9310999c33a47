// The registry of live sessions (nc_srv_init, nc_srv_exit) with real shells on real socket pairs,
// each session run on a thread of its own the way a connection thread runs it: sessions enter
// while their loop runs and leave closed at its end, a removed entry's session is closed and its
// client sees the end, no output reaches a connection once the loop has returned, the registry's
// end closes every live session, and sessions that end on their own while the registry ends are
// closed exactly once. The shell's process is the witness of
// a close (only the close reaps it); a second close would free the record twice, which the
// address sanitizer of the test build reports.
#include "libnc/nc_srv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libnc/internal/nc_int.h"
#include "libnet/net_handle.h"
#include "support/wait_until.h"

namespace {

using qv_test::kWaitLimit;

constexpr int kPipe = 0;
constexpr int kTerminal = 1;
// The pipe-mode shell echoes each line until it reads "end".
constexpr const char* kEchoUntilEnd =
    "while read l; do [ \"$l\" = end ] && exit 0; echo \"$l\"; done";

// The output calls of a session whose messages go to a callback, and those that began after its
// loop had returned (the caller then frees or reuses what the session wrote to).
struct output_count {
  std::atomic<bool> returned{false};
  std::atomic<int> calls{0};
  std::atomic<int> late{0};
};

void count_output(void* user, const void*, int) {
  auto* c = static_cast<output_count*>(user);
  if (c->returned.load()) c->late.fetch_add(1);
  c->calls.fetch_add(1);
}

// One session on a socket pair. The host end is the session's connection: its loop runs on a
// thread of its own, which closes that end when the session returns; the test is the client.
// With an output count the session's messages go to count_output instead (the status "OK"
// included), and the pipe shell runs command.
class pair_session {
 public:
  explicit pair_session(int use_pty, output_count* out = nullptr, const char* command = nullptr)
      : use_pty_(use_pty) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    client_ = sv[0];
    // The host end waits as the daemon's connections do: never in a blocking receive.
    (void)fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
    nc_.type = NET_SOCKET_TYPE;
    nc_.obj.sock = static_cast<uint64_t>(sv[1]) + 1;
    nc_.read_timeout = 2000;
    nc_session_param p{};
    p.nc = &nc_;
    p.shell = "sh";
    p.use_pty = use_pty;
    p.command = use_pty == kTerminal ? "" : command != nullptr ? command : kEchoUntilEnd;
    if (out != nullptr) {
      p.output = count_output;
      p.output_user = out;
    }
    nc_session* s = libnc_pty_open(&p);
    if (s == nullptr) return;
    pid_ = s->pid.load();
    host_ = std::thread([this, s, out] {
      nc_session_run(s);
      if (out != nullptr) out->returned.store(true);
      (void)net_close(&nc_);
      returned_.store(true);
    });
    session_ = s;
  }
  ~pair_session() {
    drop_client();
    if (host_.joinable()) host_.join();
    if (session_ == nullptr) (void)net_close(&nc_);
  }
  pair_session(const pair_session&) = delete;
  pair_session& operator=(const pair_session&) = delete;

  // The session, valid while its loop runs (nullptr when it did not open).
  nc_session* session() const { return session_; }
  const char* kind() const { return use_pty_ == kTerminal ? "terminal" : "pipes"; }

  // The first message is the status "OK".
  bool started() {
    uint8_t type = 0;
    std::string data;
    return session_ != nullptr && next(&type, &data) && type == NC_MSG_STATUS &&
           data == std::string("OK", 3);
  }

  // The shell answers a line: the pipe shell echoes it, the terminal runs an echo.
  bool answers() {
    if (use_pty_ == kTerminal) {
      return send_stdin("echo LIVE-$((40+2))\n") && output_until("LIVE-42");
    }
    return send_stdin("ping\n") && output_until("ping\n");
  }

  // Asks the shell to leave: the session then ends on its own.
  bool finish() { return send_stdin(use_pty_ == kTerminal ? "exit\n" : "end\n"); }

  // Waits until the session's loop has returned.
  void join() {
    if (host_.joinable()) host_.join();
  }

  // The client goes: its end of the connection closes.
  void drop_client() {
    if (client_ >= 0) (void)close(client_);
    client_ = -1;
  }

  // Reads messages until the connection ends; true when it did within the wait limit.
  bool sees_end() {
    uint8_t type = 0;
    std::string data;
    while (next(&type, &data)) {
    }
    return eof_;
  }

  // The session has returned and its shell has been reaped (by the close, which alone reaps it).
  bool closed() const {
    return returned_.load() && pid_ > 0 && kill(pid_, 0) != 0 && errno == ESRCH;
  }

  // One STDIN message to the shell.
  bool send_stdin(const std::string& text) {
    std::string msg(5, '\0');
    msg[0] = static_cast<char>(NC_MSG_STDIN);
    for (int i = 0; i < 4; ++i) msg[1 + i] = static_cast<char>((text.size() >> (8 * i)) & 0xff);
    msg += text;
    return client_ >= 0 &&
           send(client_, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
  }

 private:
  // n bytes from the client end; false at its end (eof_) or after the wait limit.
  bool read_all(void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    size_t got = 0;
    while (got < n && client_ >= 0) {
      pollfd pf{client_, POLLIN, 0};
      if (poll(&pf, 1, static_cast<int>(kWaitLimit.count())) <= 0) return false;
      const ssize_t r = read(client_, p + got, n - got);
      // A host end closed with client bytes still unread resets the connection: an end too.
      if (r == 0 || (r < 0 && errno == ECONNRESET)) eof_ = true;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return got == n;
  }

  bool next(uint8_t* type, std::string* data) {
    uint8_t head[5];
    if (!read_all(head, sizeof head)) return false;
    const uint32_t n = static_cast<uint32_t>(head[1]) | static_cast<uint32_t>(head[2]) << 8 |
                       static_cast<uint32_t>(head[3]) << 16 | static_cast<uint32_t>(head[4]) << 24;
    data->assign(n, '\0');
    if (n > 0 && !read_all(data->data(), n)) return false;
    *type = head[0];
    return true;
  }

  // Standard output until it holds want.
  bool output_until(const std::string& want) {
    std::string out;
    uint8_t type = 0;
    std::string data;
    while (out.find(want) == std::string::npos) {
      if (!next(&type, &data)) return false;
      if (type == NC_MSG_STDOUT) out += data;
    }
    return true;
  }

  int use_pty_;
  int client_ = -1;
  net_handle nc_{};
  nc_session* session_ = nullptr;
  pid_t pid_ = -1;
  bool eof_ = false;
  std::atomic<bool> returned_{false};
  std::thread host_;
};

// Starts the registry for a test and ends it when the test ends, whatever happened.
class registry_scope {
 public:
  registry_scope() : made_(nc_srv_init() == 0) {}
  ~registry_scope() { nc_srv_exit(); }
  registry_scope(const registry_scope&) = delete;
  registry_scope& operator=(const registry_scope&) = delete;
  bool made() const { return made_; }

 private:
  bool made_;
};

// Sessions of both kinds enter the registry while their loop runs, and leave it closed when the
// session ends on its own: the shell leaves, or the client goes.
TEST(NcRegistry, SessionsEnterWhileTheirLoopRunsAndLeaveClosedAtTheirEnd) {
  const registry_scope reg;
  ASSERT_TRUE(reg.made());
  struct row {
    int use_pty;
    bool client_goes;
  } const rows[] = {{kPipe, false}, {kPipe, true}, {kTerminal, false}, {kTerminal, true}};
  for (const row& r : rows) {
    pair_session s(r.use_pty);
    SCOPED_TRACE(std::string(s.kind()) + (r.client_goes ? ", the client goes" : ", the shell leaves"));
    ASSERT_TRUE(s.started());
    QV_ASSERT_EVENTUALLY(nc_registry_count() == 1);
    ASSERT_TRUE(s.answers());
    EXPECT_EQ(1u, nc_registry_count());
    if (r.client_goes) {
      s.drop_client();
    } else {
      ASSERT_TRUE(s.finish());
      EXPECT_TRUE(s.sees_end());
    }
    QV_ASSERT_EVENTUALLY(s.closed());
    EXPECT_EQ(0u, nc_registry_count());
  }
}

// Removing one entry closes that session alone: its client sees the end, the other session
// goes on; the entry cannot be removed twice.
TEST(NcRegistry, RemovingAnEntryClosesItsSessionAndItsClientSeesTheEnd) {
  for (const int removed_kind : {kPipe, kTerminal}) {
    const registry_scope reg;
    ASSERT_TRUE(reg.made());
    pair_session removed(removed_kind);
    pair_session kept(removed_kind == kPipe ? kTerminal : kPipe);
    SCOPED_TRACE(std::string("removed: ") + removed.kind());
    ASSERT_TRUE(removed.started());
    ASSERT_TRUE(kept.started());
    QV_ASSERT_EVENTUALLY(nc_registry_count() == 2);
    nc_session* gone = removed.session();
    EXPECT_TRUE(nc_registry_remove(gone));
    EXPECT_TRUE(removed.sees_end());
    QV_ASSERT_EVENTUALLY(removed.closed());
    EXPECT_FALSE(nc_registry_remove(gone));
    EXPECT_EQ(1u, nc_registry_count());
    EXPECT_TRUE(kept.answers());
    EXPECT_FALSE(kept.closed());
  }
}

// A removal hands a session's caller back its connection only once the session is closed: no
// output call begins after the session's loop has returned, while the shell floods its output
// (pipes: the command; terminal: a line typed), whether one entry is removed or the registry
// ends. Rounds, since an output thread that outlived the loop would show only at times.
TEST(NcRegistry, NoOutputAfterTheLoopReturns) {
  constexpr int kRounds = 4;
  for (const int kind : {kPipe, kTerminal}) {
    for (const bool whole_end : {false, true}) {
      for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(std::string(kind == kPipe ? "pipes" : "terminal") +
                     (whole_end ? ", the registry ends" : ", one entry removed") + ", round " +
                     std::to_string(round));
        const registry_scope reg;
        ASSERT_TRUE(reg.made());
        output_count out;
        pair_session s(kind, &out, "yes");
        ASSERT_NE(nullptr, s.session());
        if (kind == kTerminal) {
          ASSERT_TRUE(s.send_stdin("yes\n"));
        }
        QV_ASSERT_EVENTUALLY(out.calls.load() > 100 && nc_registry_count() == 1);
        if (whole_end) {
          nc_srv_exit();
        } else {
          EXPECT_TRUE(nc_registry_remove(s.session()));
        }
        s.join();
        EXPECT_TRUE(s.closed());
        EXPECT_EQ(0, out.late.load()) << "of " << out.calls.load() << " output calls";
      }
    }
  }
}

// The registry's end closes every live session of both kinds, each once; afterwards sessions run
// without a registry, and a second end does nothing. One registry at a time.
TEST(NcRegistry, ExitClosesEveryLiveSessionOnce) {
  ASSERT_EQ(0, nc_srv_init());
  EXPECT_EQ(-1, nc_srv_init());
  std::vector<std::unique_ptr<pair_session>> live;
  for (int i = 0; i < 6; ++i) live.push_back(std::make_unique<pair_session>(i % 2));
  for (auto& s : live) ASSERT_TRUE(s->started()) << s->kind();
  QV_ASSERT_EVENTUALLY(nc_registry_count() == live.size());
  for (auto& s : live) EXPECT_TRUE(s->answers()) << s->kind();
  nc_srv_exit();
  EXPECT_EQ(0u, nc_registry_count());
  for (auto& s : live) {
    SCOPED_TRACE(s->kind());
    EXPECT_TRUE(s->sees_end());
    QV_EXPECT_EVENTUALLY(s->closed());
  }
  nc_srv_exit();
  pair_session after(kPipe);
  ASSERT_TRUE(after.started());
  EXPECT_TRUE(after.answers());
  EXPECT_EQ(0u, nc_registry_count());
  ASSERT_TRUE(after.finish());
  EXPECT_TRUE(after.sees_end());
  QV_EXPECT_EVENTUALLY(after.closed());
}

// Sessions that end on their own (the shell leaves, or the client goes) while the registry ends
// on another thread: every one is closed, by its loop or by the end, never by both. The end
// starts at a different point of the endings in every round.
TEST(NcRegistry, SessionsEndingOnTheirOwnDuringTheEndAreClosedOnce) {
  constexpr int kSessions = 4;
  for (int round = 0; round < 2 * (kSessions + 1); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(0, nc_srv_init());
    std::vector<std::unique_ptr<pair_session>> live;
    for (int i = 0; i < kSessions; ++i) live.push_back(std::make_unique<pair_session>(i % 2));
    for (auto& s : live) ASSERT_TRUE(s->started()) << s->kind();
    QV_ASSERT_EVENTUALLY(nc_registry_count() == kSessions);
    std::thread ender;
    const int end_at = round % (kSessions + 1);
    for (int i = 0; i < kSessions; ++i) {
      if (i == end_at) ender = std::thread(nc_srv_exit);
      // Half the rounds the shells leave, the other half the clients go.
      if (round < kSessions + 1) {
        (void)live[i]->finish();
      } else {
        live[i]->drop_client();
      }
    }
    if (!ender.joinable()) ender = std::thread(nc_srv_exit);
    ender.join();
    EXPECT_EQ(0u, nc_registry_count());
    for (auto& s : live) {
      SCOPED_TRACE(s->kind());
      if (round < kSessions + 1) {
        EXPECT_TRUE(s->sees_end());
      }
      QV_EXPECT_EVENTUALLY(s->closed());
    }
  }
}

}  // namespace
