// The service fixture of the tests that drive the daemon through the client library: the library
// started once and trusting exactly the instances' certificate, an instance that allows writes,
// and the URL of a login.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "daemon/qvsd_service_fixture.h"
#include "libqvsd_cli/sd_client.h"
#include "libssl/libssl.h"

namespace qv_test {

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
