// Serial ports for the serial kind of the network handle. A serial port is a plain platform
// descriptor (not plus 1). Log lines go under the tag "net".
#pragma once

#include <cstddef>

// Opens the device read-write (not as the controlling terminal), blocking, in raw 8-bit mode
// (no parity, one stop bit, receiver on, modem lines ignored) at one of the rates 38400, 19200,
// 9600, 4800, 2400, 1200 or 300 for both directions. A read never waits inside the terminal
// layer: the time-out belongs to os_serial_read. The close-on-exec descriptor, or 0 ("open %s
// error: ", "fcntl %s error: ", "tcgetattr error: " or "BaudRate=%d invaild" logged at error
// level).
[[nodiscard]] int os_serial_open(const char* path, int baud);
// Waits up to ms for data, then reads until len bytes arrived or nothing more is there. The
// bytes read, 0 on time-out, -1 when the wait fails. One call reads at most INT_MAX bytes.
[[nodiscard]] int os_serial_read(int fd, void* buf, size_t len, int ms);
// Writes every byte (EAGAIN waits one second and retries). len (at most INT_MAX per call), or -1.
[[nodiscard]] int os_serial_write(int fd, const void* data, size_t len);
int os_serial_close(int fd);
