// Serial ports: open at a fixed rate in raw mode, read with a time-out, write everything. The
// read waits with poll, so a descriptor of any number works.
#include "libpal/network/os_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "libpal/env/clock.h"
#include "libpal/env/pl_owner.h"
#include "libpal/network/internal/os_socket_internal.h"

namespace {

struct baud_rate {
  int rate;
  speed_t speed;
};

constexpr baud_rate kRates[] = {
    {38400, B38400}, {19200, B19200}, {9600, B9600}, {4800, B4800},
    {2400, B2400},   {1200, B1200},   {300, B300},
};

const baud_rate* find_rate(int rate) {
  for (const baud_rate& r : kRates) {
    if (r.rate == rate) return &r;
  }
  return nullptr;
}

}  // namespace

int os_serial_open(const char* path, int baud) {
  PL_CHK_ASSERT("net", path, 0);
  const baud_rate* rate = find_rate(baud);
  if (rate == nullptr) {
    LOGE("net", "BaudRate=%d invaild\n", baud);
    return 0;
  }
  // Opened non-blocking so that a line without carrier does not hold the open, then switched
  // back to blocking.
  qv::unique_fd fd(open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "net", "open %s error: ", path);
    return 0;
  }
  const int fl = fcntl(fd.get(), F_GETFL);
  if (fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "net", "fcntl %s error: ", path);
    return 0;
  }
  termios tio{};
  if (tcgetattr(fd.get(), &tio) != 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "net", "tcgetattr error: ");
    return 0;
  }
  cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
  tio.c_cflag |= CLOCAL | CREAD | CS8;
  // A read returns what is there at once; os_serial_read does the waiting.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  (void)cfsetispeed(&tio, rate->speed);
  (void)cfsetospeed(&tio, rate->speed);
  if (tcsetattr(fd.get(), TCSANOW, &tio) != 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "net", "tcsetattr error: ");
    return 0;
  }
  return fd.release();
}

int os_serial_read(int fd, void* buf, size_t len, int ms) {
  pollfd pf{fd, POLLIN, 0};
  const int r = poll(&pf, 1, ms < 0 ? -1 : ms);
  if (r > 0 && (pf.revents & POLLNVAL) != 0) errno = EBADF;
  if (r < 0 || (pf.revents & POLLNVAL) != 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "net", "select error: ");
    return -1;
  }
  if (r == 0) return 0;
  auto* p = static_cast<unsigned char*>(buf);
  const size_t want = net_len(len);
  size_t done = 0;
  while (done < want) {
    const ssize_t n = read(fd, p + done, want - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

int os_serial_write(int fd, const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  const size_t want = net_len(len);
  size_t done = 0;
  while (done < want) {
    const ssize_t n = write(fd, p + done, want - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      os_sleep(1);
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return static_cast<int>(want);
}

int os_serial_close(int fd) {
  return close(fd);
}
