#include "libpal/env/pl_owner.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libpal/env/pl_border.h"

namespace {

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(Owner, DescriptorClosesOnceAndKeepsErrno) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    qv::unique_fd a(raw);
    qv::unique_fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    errno = EPIPE;
  }
  EXPECT_EQ(errno, EPIPE);  // the close at the end of the scope left the caller's errno alone
  EXPECT_FALSE(fd_open(raw));

  qv::unique_fd c(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int kept = c.release();
  EXPECT_TRUE(fd_open(kept));
  qv::unique_fd d(kept);
  EXPECT_EQ(d.close(), 0);
  EXPECT_FALSE(fd_open(kept));
  EXPECT_EQ(d.close(), 0);  // nothing held: nothing closed twice
}

TEST(Owner, ErrnoSaverRestores) {
  errno = EINTR;
  {
    qv::errno_saver keep;
    errno = ENOENT;
  }
  EXPECT_EQ(errno, EINTR);
}

TEST(Border, AllocationFailureBecomesTheFailureValue) {
  errno = 0;
  EXPECT_EQ(pl_border(-8, []() -> int { throw std::bad_alloc(); }), -8);
  EXPECT_EQ(errno, ENOMEM);
  errno = 0;
  EXPECT_EQ(pl_border<const char*>(nullptr,
                                   []() -> const char* {
                                     std::vector<int> v;
                                     v.reserve(v.max_size() + 1);
                                     return "grew";
                                   }),
            nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(pl_border(-1, [] { return static_cast<int>(std::string("abc").size()); }), 3);
  EXPECT_FALSE(pl_border_void([] { throw std::bad_alloc(); }));
  EXPECT_TRUE(pl_border_void([] {}));
}

}  // namespace
