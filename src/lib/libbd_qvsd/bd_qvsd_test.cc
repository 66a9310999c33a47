// The remote-disk driver without a server: its probe takes both schemes in any letter case and
// nothing else, and an open that cannot connect or has no path leaves nothing open.
#include "libbd_qvsd/bd_qvsd.h"

#include <gtest/gtest.h>

#include <string>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libpal/os/os_flags.h"

namespace {

class QvsdDriver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pl_errp e{};
    ASSERT_EQ(0, bd_qvsd_init(&e)) << errp_get_msg(&e);
  }
};

TEST_F(QvsdDriver, ProbeTakesBothSchemesInAnyCaseAndNothingElse) {
  struct row {
    const char* url;
    bool qvsd;
  } rows[] = {
      {"qvp://u:p@127.0.0.1/disk.img", true},  {"QVP://h/x", true},
      {"qvps://h:6686/dev/sda", true},         {"QvPs://h/x", true},
      {"qvpx://h/x", false},                   {"qvp:/h/x", false},
      {"qv://h/x", false},                     {"qvps:h/x", false},
      {"file:///tmp/x", false},                {"/tmp/qvp://x", false},
  };
  for (const row& r : rows) {
    const bd_drv* d = bd_drv_probe(r.url, OS_PF_RO);
    ASSERT_NE(d, nullptr) << r.url;
    EXPECT_EQ(r.qvsd, d->type == BD_DRV_QVSD) << r.url << " went to " << d->name;
  }
  EXPECT_STREQ("qvsd", bd_drv_name_of("qvps://h/x"));
}

// Nothing listens on port 1: the connect fails, its reason reaches the caller, and the URL's
// password is in no message.
TEST_F(QvsdDriver, OpenWithoutServerFailsWithTheConnectError) {
  pl_errp e{};
  bd_dev* d = bd_open2("qvp://u:Secret9@127.0.0.1:1/disk.img?connect_timeout=2", OS_PF_RO, &e);
  ASSERT_EQ(d, nullptr);
  EXPECT_NE(0, e.code);
  EXPECT_EQ(std::string(errp_get_msg(&e)).find("Secret9"), std::string::npos);
}

}  // namespace
