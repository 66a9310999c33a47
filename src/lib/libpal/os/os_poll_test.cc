#include "libpal/os/os_poll.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "libpal/env/clock.h"
#include "libpal/os/os_poll_impl.h"
#include "support/log_capture.h"
#include "support/time_bound.h"
#include "support/wait_until.h"

namespace {

// A time-out longer than any wait of the suite: a wait given it ends by its wake or not at all.
constexpr int kNoTimeOutMs = 2 * static_cast<int>(qv_test::kWaitLimit.count());

struct seen {
  int64_t fd;
  uint64_t bits;
  void* user;
};

int record_event(os_poller* poller, os_poller_object* obj, uint64_t bits, void* user) {
  auto* v = static_cast<std::vector<seen>*>(os_poller_priv(poller));
  v->push_back(seen{static_cast<int64_t>(obj->handle) - 1, bits, user});
  return 0;
}

class OsPoller : public testing::Test {
 protected:
  void SetUp() override {
    poller_ = os_poller_init(&seen_);
    ASSERT_NE(poller_, nullptr);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
  }
  void TearDown() override {
    os_poller_exit(poller_);
    (void)close(pair_[0]);
    (void)close(pair_[1]);
  }
  os_poller_object obj(int fd) { return os_poller_object{OS_POLLER_OBJECT_SOCKET, uint64_t(fd) + 1}; }

  os_poller* poller_ = nullptr;
  std::vector<seen> seen_;
  int pair_[2] = {-1, -1};
};

TEST_F(OsPoller, TimeoutAndWakeUp) {
  uint64_t t0 = os_clock_ms();
  EXPECT_EQ(os_poller_wait(poller_, record_event, 150), 0);
  EXPECT_GE(os_clock_ms() - t0, 150u);
  EXPECT_EQ(os_poller_wait(poller_, record_event, 0), 0);

  // The wake ends the wait, long before its time-out: about when the waker came to it.
  qv_test::stopwatch w;
  double woken_at = 0;
  std::thread waker([&] {
    os_sleep_ms(30);
    woken_at = w.ms();
    os_poller_spak(poller_);
  });
  EXPECT_EQ(os_poller_wait(poller_, record_event, kNoTimeOutMs), 0);
  const double took = w.ms();
  waker.join();
  QV_EXPECT_TIME_WITHIN(took, woken_at);
  EXPECT_TRUE(seen_.empty());
}

TEST_F(OsPoller, KillDispatchesWhatWasReadyThenFails) {
  os_poller_object o = obj(pair_[1]);
  int user = 0;
  ASSERT_TRUE(os_poller_insert(poller_, &o, OS_POLLER_EV_READ, &user));
  ASSERT_EQ(write(pair_[0], "x", 1), 1);
  os_poller_kill(poller_);
  EXPECT_EQ(os_poller_wait(poller_, record_event, 1000), -1);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].fd, pair_[1]);
  EXPECT_EQ(seen_[0].bits, OS_POLLER_EV_READ);
  EXPECT_EQ(seen_[0].user, &user);
}

// The wake-up pair holds a few hundred bytes; a kill sent when it is full still ends the next
// wait, and the wake-ups queued before it count as one.
TEST_F(OsPoller, KillIsNotLostBehindAFullWakeUpPair) {
  for (int i = 0; i < 5000; i++) os_poller_spak(poller_);
  os_poller_kill(poller_);
  EXPECT_EQ(os_poller_wait(poller_, record_event, 1000), -1);
  EXPECT_EQ(os_poller_wait(poller_, record_event, 30), 0);
  os_poller_kill(poller_);
  EXPECT_EQ(os_poller_wait(poller_, record_event, 1000), -1);
  EXPECT_TRUE(seen_.empty());
}

TEST_F(OsPoller, OneShotIsRemovedBeforeItsCallback) {
  os_poller_object o = obj(pair_[1]);
  ASSERT_TRUE(os_poller_insert(poller_, &o, OS_POLLER_EV_READ | OS_POLLER_EV_ONESHOT, nullptr));
  ASSERT_EQ(write(pair_[0], "x", 1), 1);
  EXPECT_EQ(os_poller_wait(poller_, record_event, 1000), 1);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].bits, OS_POLLER_EV_READ);
  // Still readable, but no longer registered.
  EXPECT_EQ(os_poller_wait(poller_, record_event, 50), 0);
  EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(OsPoller, SameDescriptorTwiceKeepsTheNewerEntry) {
  os_poller_object o = obj(pair_[1]);
  int a = 0, b = 0;
  ASSERT_TRUE(os_poller_insert(poller_, &o, OS_POLLER_EV_WRITE, &a));
  ASSERT_TRUE(os_poller_insert(poller_, &o, OS_POLLER_EV_READ, &b));
  ASSERT_EQ(write(pair_[0], "x", 1), 1);
  EXPECT_EQ(os_poller_wait(poller_, record_event, 1000), 1);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].user, &b);
  EXPECT_EQ(seen_[0].bits, OS_POLLER_EV_READ);
  // Modify to writable; then removing it once leaves nothing registered.
  ASSERT_TRUE(os_poller_modify(poller_, &o, OS_POLLER_EV_WRITE, &a));
  EXPECT_EQ(os_poller_wait(poller_, record_event, 1000), 1);
  EXPECT_EQ(seen_.back().bits, OS_POLLER_EV_WRITE);
  EXPECT_EQ(seen_.back().user, &a);
  ASSERT_TRUE(os_poller_remove(poller_, &o));
  EXPECT_EQ(os_poller_wait(poller_, record_event, 30), 0);
  EXPECT_EQ(seen_.size(), 2u);
}

TEST_F(OsPoller, RefusedConnectReportsThePendingError) {
  int lsn = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lsn, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  ASSERT_EQ(getsockname(lsn, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  (void)close(lsn);  // nobody listens on the port now
  int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  (void)connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  os_poller_object o = obj(s);
  ASSERT_TRUE(os_poller_insert(poller_, &o, OS_POLLER_EV_WRITE, nullptr));
  EXPECT_EQ(os_poller_wait(poller_, record_event, 2000), 1);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_NE(seen_[0].bits & OS_POLLER_EV_ERR, 0u);
  (void)close(s);
}

TEST_F(OsPoller, ClosedDescriptorIsReportedOnItsOwnEntry) {
  int dead = dup(pair_[0]);
  ASSERT_GE(dead, 0);
  (void)close(dead);
  os_poller_object d = obj(dead);
  os_poller_object o = obj(pair_[1]);
  ASSERT_TRUE(os_poller_insert(poller_, &d, OS_POLLER_EV_READ, nullptr));
  ASSERT_TRUE(os_poller_insert(poller_, &o, OS_POLLER_EV_READ, nullptr));
  ASSERT_EQ(write(pair_[0], "x", 1), 1);
  EXPECT_EQ(os_poller_wait(poller_, record_event, 1000), 2);
  ASSERT_EQ(seen_.size(), 2u);
  for (const seen& e : seen_) {
    SCOPED_TRACE(e.fd);
    EXPECT_EQ(e.bits, e.fd == dead ? OS_POLLER_EV_ERR : OS_POLLER_EV_READ);
  }
}

TEST_F(OsPoller, DescriptorsAbove1023Work) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 2100) {
    rlimit up = rl;
    up.rlim_cur = rl.rlim_max < 2100 ? rl.rlim_max : 2100;
    (void)setrlimit(RLIMIT_NOFILE, &up);
  }
  int high = fcntl(pair_[1], F_DUPFD_CLOEXEC, 2000);
  if (high < 0) GTEST_SKIP() << "cannot open descriptor 2000 here";
  os_poller_object o = obj(high);
  ASSERT_TRUE(os_poller_insert(poller_, &o, OS_POLLER_EV_READ, nullptr));
  ASSERT_EQ(write(pair_[0], "x", 1), 1);
  EXPECT_EQ(os_poller_wait(poller_, record_event, 1000), 1);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].fd, high);
  (void)close(high);
  (void)setrlimit(RLIMIT_NOFILE, &rl);
}

// More ready objects than one pass dispatches: the next pass goes on where the last one
// stopped, so none waits longer than two passes; each pass dispatches in descriptor order.
TEST_F(OsPoller, ReadyObjectsBeyondOnePassAreServedNext) {
  constexpr int kPairs = 300;  // 600 always-writable sockets
  std::vector<int> fds;
  for (int i = 0; i < kPairs; i++) {
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    for (int fd : sp) {
      fds.push_back(fd);
      os_poller_object o = obj(fd);
      ASSERT_TRUE(os_poller_insert(poller_, &o, OS_POLLER_EV_WRITE, nullptr));
    }
  }
  {
    log_capture cap;  // a full pass logs its failed check
    std::vector<int64_t> last;
    for (int pass = 0; pass < 4; pass++) {
      SCOPED_TRACE(pass);
      seen_.clear();
      EXPECT_EQ(os_poller_wait(poller_, record_event, 1000), OS_POLLER_MAX_EVENTS);
      ASSERT_EQ(seen_.size(), size_t{OS_POLLER_MAX_EVENTS});
      std::vector<int64_t> order;
      for (const seen& e : seen_) order.push_back(e.fd);
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
      if (pass > 0) {
        // Two passes together serve every object.
        std::vector<int64_t> both = last;
        both.insert(both.end(), order.begin(), order.end());
        std::sort(both.begin(), both.end());
        both.erase(std::unique(both.begin(), both.end()), both.end());
        EXPECT_EQ(both.size(), fds.size());
      }
      last = order;
    }
  }
  for (int fd : fds) (void)close(fd);
}

TEST_F(OsPoller, BrokenWakeUpPairIsRebuilt) {
  // The sending end shuts down: the receiving end reads end-of-stream.
  uint64_t old_send = poller_->pair[0];
  ASSERT_NE(old_send, 0u);
  ASSERT_EQ(shutdown(static_cast<int>(old_send - 1), SHUT_WR), 0);
  {
    log_capture cap;
    EXPECT_EQ(os_poller_wait(poller_, record_event, 1000), 0);
    EXPECT_TRUE(cap.has("recv ret=0 error: ")) << cap.all();
  }
  ASSERT_NE(poller_->pair[0], 0u);
  EXPECT_EQ(poller_->count, 1);
  qv_test::stopwatch w;
  double woken_at = 0;
  std::thread waker([&] {
    os_sleep_ms(20);
    woken_at = w.ms();
    os_poller_spak(poller_);
  });
  EXPECT_EQ(os_poller_wait(poller_, record_event, kNoTimeOutMs), 0);
  const double took = w.ms();
  waker.join();
  QV_EXPECT_TIME_WITHIN(took, woken_at);
  os_poller_kill(poller_);
  EXPECT_EQ(os_poller_wait(poller_, record_event, 1000), -1);
}

TEST_F(OsPoller, ObjectCapAndArgumentChecks) {
  // The wake-up socket is one of the 1024 objects.
  int added = 0;
  for (int fd = 5000; fd < 7000; fd++) {
    os_poller_object o = obj(fd);
    if (!os_poller_insert(poller_, &o, OS_POLLER_EV_READ, nullptr)) break;
    added++;
  }
  EXPECT_EQ(added, OS_POLLER_MAX_OBJECTS - 1);
  os_poller_object last = obj(5000 + added);
  EXPECT_FALSE(os_poller_insert(poller_, &last, OS_POLLER_EV_READ, nullptr));
  os_poller_object first = obj(5000);
  ASSERT_TRUE(os_poller_remove(poller_, &first));
  EXPECT_TRUE(os_poller_insert(poller_, &last, OS_POLLER_EV_READ, nullptr));

  EXPECT_TRUE(os_poller_support(poller_, 0x21));
  EXPECT_FALSE(os_poller_support(poller_, 0x10));
  EXPECT_EQ(os_poller_type(poller_), 5);
  EXPECT_EQ(os_poller_attach(poller_), 0);

  log_capture cap;
  os_poller_object proc{OS_POLLER_OBJECT_PROC, 1};
  EXPECT_FALSE(os_poller_insert(poller_, &proc, OS_POLLER_EV_READ, nullptr));
  EXPECT_FALSE(os_poller_insert(poller_, nullptr, OS_POLLER_EV_READ, nullptr));
  EXPECT_EQ(os_poller_wait(poller_, nullptr, 0), -1);
  EXPECT_TRUE(cap.has("object->type != OS_POLLER_OBJECT_PROC")) << cap.all();
  EXPECT_TRUE(cap.has("poller && poller->insert && object")) << cap.all();
  EXPECT_TRUE(cap.has("poller && poller->wait && func")) << cap.all();
}

}  // namespace
