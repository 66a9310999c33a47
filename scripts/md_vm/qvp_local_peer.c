/* The local accounts' peers of the service (the qvp listener) in the emulated machine of the
 * admission test: connections that each send a whole challenge request ("init2") and are kept
 * open, and connections closed by their owner behind bytes the service has not taken. Built
 * static on the host; every mode that names a uid switches to it (group the same number, no
 * other groups) before it connects.
 *
 * usage:
 *   qvp_local_peer hold PORT UID N DONE
 *       N connections to 127.0.0.1:PORT, one after the other: each sends the challenge request
 *       and waits (at most 60 s) for the reply's frame head before the next connects, printing
 *       "conn I answered", or "conn I closed" when the service closed it first. Then, once the
 *       file DONE exists (at most 120 s), "conn I open yes|no" for each answered one: whether
 *       the service still keeps it.
 *   qvp_local_peer attack PORT UID TRIES
 *       TRIES connections to 127.0.0.1:PORT, one after the other: each sends the challenge
 *       request, then NUL bytes until the connection takes no more without waiting, and closes
 *       at once, so that its close waits behind bytes still unsent. Prints "try PORT full|sent"
 *       for each (PORT: its own port; "full" when the bytes stopped for want of room, "sent"
 *       when all of them went and the close was not held back).
 *   qvp_local_peer diag
 *       As local_peer.h's diag.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "local_peer.h"

enum { MAX_CONN = 64, PAD_CHUNK = 64 * 1024, PAD_MAX = 64 * 1024 * 1024 };

static size_t put32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
  return 4;
}

/* One field of a packed message: its header word (type, length), the name with its NUL padded
 * to 4 bytes, the payload padded to 4 bytes. */
static size_t field(unsigned char* p, const char* name, uint32_t type, const void* payload,
                    size_t payload_len) {
  const size_t name_len = strlen(name);
  const size_t head = (2 + name_len + 1 + 3) / 4 * 4;
  const size_t len = 4 + head + payload_len;
  size_t n = put32(p, 0x80000000u | type << 24 | (uint32_t)len);
  memset(p + n, 0, head);
  p[n] = (unsigned char)(name_len >> 8);
  p[n + 1] = (unsigned char)name_len;
  memcpy(p + n + 2, name, name_len);
  n += head;
  memcpy(p + n, payload, payload_len);
  n += payload_len;
  while (n % 4 != 0) p[n++] = 0;
  return n;
}

/* The challenge request ("init2") as a frame: "QV", the protocol 1, the request's code 90, then
 * the packed message {"user": "local", "ver": 1} under its table's header word. */
static size_t challenge_request(unsigned char* out) {
  unsigned char body[128];
  unsigned char ver[4];
  put32(ver, 1);
  size_t b = field(body, "user", 4, "local", 6);
  b += field(body + b, "ver", 6, ver, sizeof(ver));
  memcpy(out, "QV\x01\x5a", 4);
  size_t n = 4 + put32(out + 4, 2u << 24 | (uint32_t)(4 + b));
  memcpy(out + n, body, b);
  return n + b;
}

static int hold(const char* port, int n, const char* done) {
  unsigned char req[256];
  const size_t req_len = challenge_request(req);
  int fds[MAX_CONN];
  if (n > MAX_CONN) n = MAX_CONN;
  for (int i = 0; i < n; i++) {
    fds[i] = connect_to(port);
    const struct timeval tv = {60, 0};
    (void)setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    unsigned char head[4];
    size_t got = 0;
    if (send(fds[i], req, req_len, MSG_NOSIGNAL) == (ssize_t)req_len) {
      ssize_t r;
      while (got < sizeof(head) && (r = recv(fds[i], head + got, sizeof(head) - got, 0)) > 0) {
        got += (size_t)r;
      }
    }
    const int answered = got == sizeof(head) && head[0] == 'Q' && head[1] == 'V';
    printf("conn %d %s\n", i, answered ? "answered" : "closed");
    if (!answered) {
      close(fds[i]);
      fds[i] = -1;
    }
  }
  for (int i = 0; i < 1200 && access(done, F_OK) != 0; i++) usleep(100000);
  for (int i = 0; i < n; i++) {
    if (fds[i] < 0) continue;
    /* Kept: nothing to read and no end (the reply's rest is drained first). */
    int open = 1;
    for (;;) {
      struct pollfd p = {fds[i], POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      char buf[4096];
      if (recv(fds[i], buf, sizeof(buf), MSG_DONTWAIT) <= 0) {
        open = 0;
        break;
      }
    }
    printf("conn %d open %s\n", i, open ? "yes" : "no");
    close(fds[i]);
  }
  return 0;
}

static int attack(const char* port, int tries) {
  static unsigned char pad[PAD_CHUNK];
  unsigned char req[256];
  const size_t req_len = challenge_request(req);
  for (int i = 0; i < tries; i++) {
    const int fd = connect_to(port);
    struct sockaddr_in me;
    socklen_t me_len = sizeof(me);
    (void)getsockname(fd, (struct sockaddr*)&me, &me_len);
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int full = send(fd, req, req_len, MSG_NOSIGNAL) != (ssize_t)req_len;
    for (size_t sent = 0; !full && sent < PAD_MAX;) {
      const ssize_t w = send(fd, pad, sizeof(pad), MSG_NOSIGNAL);
      if (w < 0) full = errno == EAGAIN || errno == EWOULDBLOCK;
      if (w <= 0) break;
      sent += (size_t)w;
      full = (size_t)w < sizeof(pad);
    }
    close(fd);
    printf("try %d %s\n", ntohs(me.sin_port), full ? "full" : "sent");
  }
  return 0;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc == 6 && strcmp(argv[1], "hold") == 0) {
    become(argv[3]);
    return hold(argv[2], atoi(argv[4]), argv[5]);
  }
  if (argc == 5 && strcmp(argv[1], "attack") == 0) {
    become(argv[3]);
    return attack(argv[2], atoi(argv[4]));
  }
  if (argc == 2 && strcmp(argv[1], "diag") == 0) return diag();
  fprintf(stderr, "usage: qvp_local_peer hold PORT UID N DONE | attack PORT UID TRIES | diag\n");
  return 2;
}
