// The access list: address texts it takes and refuses, and which loopback clients it admits when
// a connection is accepted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libhttpd/httpd.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::read_to_end;

// The server's error log, kept in memory.
struct logged_server {
  httpd_server* srv = httpdServerNew();
  char* text = nullptr;
  size_t len = 0;
  logged_server() { srv->error_log = open_memstream(&text, &len); }
  ~logged_server() {
    fclose(srv->error_log);
    free(text);
    httpdServerFree(srv);
  }
  std::string log() {
    fflush(srv->error_log);
    return std::string(text, len);
  }
};

TEST(HttpdAcl, AddressTextsAndActions) {
  struct {
    const char* text;
    int action;
    const char* error;  // nullptr: taken
  } cases[] = {
      {"127.0.0.1", HTTP_ACL_PERMIT, nullptr},
      {"10.0.0.0/8", HTTP_ACL_DENY, nullptr},
      {"0.0.0.0/0", HTTP_ACL_PERMIT, nullptr},
      {"255.255.255.255/32", HTTP_ACL_PERMIT, nullptr},
      {"256.0.0.1", HTTP_ACL_PERMIT, "Invalid IP address format"},
      {"1.2.3.4/33", HTTP_ACL_PERMIT, "Invalid IP address format"},
      {"1.2.3", HTTP_ACL_PERMIT, "Invalid IP address format"},
      {"1.2.3.4.5", HTTP_ACL_PERMIT, "Invalid IP address format"},
      {"1.2..4", HTTP_ACL_PERMIT, "Invalid IP address format"},
      {"1.2.3.4/", HTTP_ACL_PERMIT, "Invalid IP address format"},
      {"1.2.3.4 ", HTTP_ACL_PERMIT, "Invalid IP address format"},
      {"0001.2.3.4", HTTP_ACL_PERMIT, "Invalid IP address format"},
      {"::1", HTTP_ACL_PERMIT, "Invalid IP address format"},
      {"", HTTP_ACL_PERMIT, "Invalid IP address format"},
      {"1.2.3.4", 0, "Invalid acl action"},
      {"1.2.3.4", 3, "Invalid acl action"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    logged_server s;
    httpd_acl* head = httpdAclAppend(s.srv, nullptr, c.text, c.action);
    if (c.error == nullptr) {
      ASSERT_NE(nullptr, head);
      EXPECT_EQ(head, s.srv->default_acl);
      EXPECT_EQ("", s.log());
    } else {
      EXPECT_EQ(nullptr, head);
      EXPECT_EQ(nullptr, s.srv->default_acl);
      EXPECT_NE(std::string::npos, s.log().find(c.error)) << s.log();
    }
  }
  // Entries keep their order; a refused text leaves the list as it was.
  logged_server s;
  httpd_acl* head = httpdAclAppend(s.srv, nullptr, "10.1.2.3/16", HTTP_ACL_DENY);
  ASSERT_EQ(head, httpdAclAppend(s.srv, head, "192.168.0.1", HTTP_ACL_PERMIT));
  EXPECT_EQ(nullptr, httpdAclAppend(s.srv, head, "x", HTTP_ACL_PERMIT));
  ASSERT_NE(nullptr, head->next);
  EXPECT_EQ(0x0a010203u, head->addr);
  EXPECT_EQ(16, head->len);
  EXPECT_EQ(0xc0a80001u, head->next->addr);
  EXPECT_EQ(32, head->next->len);
  EXPECT_EQ(nullptr, head->next->next);
}

// Accepts one loopback TCP connection from 127.0.0.1 through the server; what the client then
// reads goes to *seen. true when the request record was made.
bool accept_one(httpd_server* srv, std::string* seen) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sl = sizeof(sa);
  EXPECT_EQ(0, bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
  EXPECT_EQ(0, listen(lfd, 1));
  EXPECT_EQ(0, getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &sl));
  int cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(0, connect(cfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
  int sfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  close(lfd);
  httpd_req* req = httpdAccpetConnection(static_cast<uint64_t>(sfd) + 1, srv);
  bool made = req != nullptr;
  httpdRequestFree(req);
  (void)read_to_end(cfd, seen);
  close(cfd);
  return made;
}

TEST(HttpdAcl, FirstMatchingEntryDecidesAtAccept) {
  struct entry {
    const char* text;
    int action;
  };
  constexpr int P = HTTP_ACL_PERMIT;
  constexpr int D = HTTP_ACL_DENY;
  struct {
    const char* name;
    std::vector<entry> list;
    bool admitted;
  } cases[] = {
      {"empty list", {}, true},
      {"host permitted", {{"127.0.0.1", P}}, true},
      {"host denied", {{"127.0.0.1", D}}, false},
      {"no entry matches", {{"10.0.0.0/8", P}}, false},
      {"first match denies", {{"127.0.0.0/8", D}, {"127.0.0.1", P}}, false},
      {"other networks skipped", {{"10.0.0.0/8", D}, {"127.0.0.0/8", P}}, true},
      {"everyone", {{"0.0.0.0/0", P}}, true},
      {"network holds the host", {{"127.0.0.0/31", P}}, true},
      {"network next to the host", {{"127.0.0.2/31", P}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logged_server s;
    httpd_acl* head = nullptr;
    for (const entry& e : c.list) {
      head = httpdAclAppend(s.srv, head, e.text, e.action);
      ASSERT_NE(nullptr, head);
    }
    std::string seen;
    EXPECT_EQ(c.admitted, accept_one(s.srv, &seen));
    if (c.admitted) {
      EXPECT_EQ("", seen);
      EXPECT_EQ(0, s.srv->last_error);
      EXPECT_EQ("", s.log());
    } else {
      EXPECT_EQ(0u, seen.find("HTTP/1.1 403 Permission Denied\n")) << seen;
      EXPECT_NE(std::string::npos, seen.find("Access to the request URL was denied!"));
      EXPECT_EQ(2, s.srv->last_error);
      EXPECT_NE(std::string::npos, s.log().find("[client 127.0.0.1] Access denied by ACL\n"))
          << s.log();
    }
  }
}

TEST(HttpdAcl, ClientWithoutAnIpv4AddressIsRefused) {
  logged_server s;
  ASSERT_NE(nullptr, httpdAclAppend(s.srv, nullptr, "0.0.0.0/0", HTTP_ACL_PERMIT));
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
  EXPECT_EQ(nullptr, httpdAccpetConnection(static_cast<uint64_t>(sv[0]) + 1, s.srv));
  std::string seen;
  (void)read_to_end(sv[1], &seen);
  close(sv[1]);
  EXPECT_EQ(0u, seen.find("HTTP/1.1 403 Permission Denied\n")) << seen;
  EXPECT_EQ(2, s.srv->last_error);
}

}  // namespace
