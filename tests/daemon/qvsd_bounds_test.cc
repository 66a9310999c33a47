// What a job holds when its client stops reading, measured from outside as the resident memory
// of a real daemon (tests/daemon/qvsd_bounds_check.py): the delta and signature jobs and the tree
// listing each wait for their reader at about their 8 MiB queue, a signature longer than its file
// needs is refused, and the output read afterwards is whole.
#include <gtest/gtest.h>

#include <string>

#include "daemon/qvsd_check.h"
#include "daemon/qvsd_service_fixture.h"
#include "support/fs_fixture.h"

namespace {

class BoundsDaemon : public qv_test::MeasuredDaemon {};

TEST_F(BoundsDaemon, UnreadJobsHoldTheirBound) {
  qv_test::temp_dir t;
  qv_test::run_check("qvsd_bounds_check.py",
                     {"127.0.0.1", std::to_string(qvp_), std::to_string(srv_->pid()), t.path(),
                      qv_test::kUser, qv_test::kPasswd});
}

}  // namespace
