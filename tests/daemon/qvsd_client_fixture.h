// The service fixture of the tests that drive the daemon through the client library: the library
// started once and trusting exactly the instances' certificate, an instance that allows writes,
// the URL of a login, and a connection with one handle open.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "daemon/qvsd_service_fixture.h"
#include "libqvsd_cli/sd_client.h"
#include "libssl/libssl.h"

namespace qv_test {

// One connection of the client library with one handle open, both closed when it goes; why says
// what failed ("connect: " or "open: " and the library's text; empty once the handle is open).
struct cli_session {
  cli_session(const std::string& url, const std::string& path, uint32_t flags) {
    c = qvsd_cli_connect_url(url.c_str(), &e);
    f = c != nullptr ? qvsd_cli_open(c, path.c_str(), flags) : nullptr;
    if (f == nullptr) why = std::string(c == nullptr ? "connect: " : "open: ") + e.msg;
  }
  ~cli_session() {
    (void)close();
    if (c != nullptr) (void)qvsd_cli_exit(c);
  }
  cli_session(const cli_session&) = delete;
  cli_session& operator=(const cli_session&) = delete;
  // Closes the handle now: 0, or the status the daemon answered the close with (0 when none is
  // open).
  int close() {
    qvsd_cli_file* h = std::exchange(f, nullptr);
    return h == nullptr || qvsd_cli_close(h) == 0 ? 0 : qvsd_cli_get_last_errno(c);
  }
  pl_errp e{};
  qvsd_cli_ctx* c = nullptr;
  qvsd_cli_file* f = nullptr;
  std::string why;
};

class ClientServiceDaemon : public ServiceDaemon {
 protected:
  static void SetUpTestSuite() {
    ServiceDaemon::SetUpTestSuite();
    libssl_set_ca_file(crt().c_str());
    ASSERT_EQ(qvsd_cli_init(), 0);
  }
  std::string extra_ini() const override { return "write_enable=1\n"; }

  // "qvp://USER:PASSWORD@127.0.0.1:PORT/QUERY" ("qvps" when tls); port 0: the instance's port
  // of that kind.
  std::string client_url(bool tls, int port = 0, const std::string& query = "",
                         const std::string& user = kUser, const std::string& pw = kPasswd) const {
    if (port == 0) port = tls ? qvps_ : qvp_;
    return std::string(tls ? "qvps" : "qvp") + "://" + user + ":" + pw + "@127.0.0.1:" +
           std::to_string(port) + "/" + query;
  }

  pl_errp err_{};
};

}  // namespace qv_test
