/* What the static peers of the emulated machine's tests share: switching to a local account,
 * connecting over loopback, and asking whether the kernel answers socket-diagnostics queries.
 * Included by each peer's one source (each is built alone, static). */
#ifndef QV_MD_VM_LOCAL_PEER_H
#define QV_MD_VM_LOCAL_PEER_H

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Switches to the uid uid_text (group the same number, no other groups), or exits with 2. */
static void become(const char* uid_text) {
  const uid_t uid = (uid_t)strtoul(uid_text, NULL, 10);
  if (setgroups(0, NULL) != 0 || setgid((gid_t)uid) != 0 || setuid(uid) != 0) {
    perror("switching user");
    exit(2);
  }
}

/* 127.0.0.1:port. */
static struct sockaddr_in loopback(const char* port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)atoi(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

/* A TCP connection to 127.0.0.1:port, or an exit with 2. */
static int connect_to(const char* port) {
  const struct sockaddr_in a = loopback(port);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof(a)) != 0) {
    perror("connect");
    exit(2);
  }
  return fd;
}

/* Prints "diag yes" when the kernel answers a socket-diagnostics query for TCP sockets, else
 * "diag no" (a query asks the kernel to load the modules when it can). */
static int diag(void) {
  const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) {
    printf("diag no\n");
    return 0;
  }
  struct {
    struct nlmsghdr head;
    struct inet_diag_req_v2 req;
  } q;
  memset(&q, 0, sizeof(q));
  q.head.nlmsg_len = sizeof(q);
  q.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  q.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  q.req.sdiag_family = AF_INET;
  q.req.sdiag_protocol = IPPROTO_TCP;
  q.req.idiag_states = ~0u;
  struct sockaddr_nl k;
  memset(&k, 0, sizeof(k));
  k.nl_family = AF_NETLINK;
  int yes = 0;
  if (sendto(nl, &q, sizeof(q), 0, (struct sockaddr*)&k, sizeof(k)) == (ssize_t)sizeof(q)) {
    static char buf[65536];
    const ssize_t n = recv(nl, buf, sizeof(buf), 0);
    const struct nlmsghdr* h = (const struct nlmsghdr*)buf;
    if (n >= (ssize_t)sizeof(*h)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        const struct nlmsgerr* e = (const struct nlmsgerr*)NLMSG_DATA(h);
        yes = e->error == 0;
      } else {
        yes = h->nlmsg_type == SOCK_DIAG_BY_FAMILY || h->nlmsg_type == NLMSG_DONE;
      }
    }
  }
  close(nl);
  printf("diag %s\n", yes ? "yes" : "no");
  return 0;
}

#endif
