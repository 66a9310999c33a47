#include "libpal/comm/verrmsg.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "libpal/comm/verror.h"

namespace {

constexpr const char* kInvalid = "Invalid error code";

TEST(StatusTable, ShapeOfTheTable) {
  std::set<int> codes;
  int rows = 0;
  for (const verr_msg* r = g_verr_msgs; r->msg != nullptr; ++r, ++rows) {
    EXPECT_TRUE(codes.insert(r->code).second) << "duplicate code " << r->code;
  }
  EXPECT_EQ(rows, 259);
  EXPECT_EQ(g_verr_msgs[0].code, 0);
  EXPECT_STREQ(g_verr_msgs[0].msg, "Success.");
  EXPECT_EQ(g_verr_msgs[rows - 1].code, -902);
  // Only the one informational code is positive.
  EXPECT_EQ(*codes.rbegin(), 203);
  EXPECT_EQ(codes.count(203), 1u);
}

TEST(StatusTable, Verr2Str) {
  struct Case {
    int code;
    const char* want;
  } cases[] = {
      {0, "Success."},
      {-4, "Invalid handle."},
      {203, "RTDirReadEx() failed to retrieve the extra data which was requested."},
      {-230, "Internal error: Unexpected status code."},
      {-232, "Internal error: Unexpected status code."},
      {-460, "Too many references: can't splice."},
      {-902, "An account is restricted in a certain way."},
      {-15, kInvalid},
      {-203, kInvalid},
      {1, kInvalid},
      {-1000, kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(verr2str(c.code), c.want);
  }
  // Every row reads back through the lookup (the first of equal messages is its own).
  for (const verr_msg* r = g_verr_msgs; r->msg != nullptr; ++r) {
    EXPECT_STREQ(verr2str(r->code), r->msg) << r->code;
  }
}

TEST(StatusTable, NamedCodesAreInTheTable) {
  for (int code : {VERR_INVALID_PARAMETER, VERR_NO_MEMORY, VERR_TIMEOUT, VERR_FILE_NOT_FOUND,
                   VERR_NET_CONNECTION_REFUSED, VERR_CANCELLED, VERR_CANCELLED_REQUEST,
                   VWRN_NO_DIRENT_INFO, VERR_ACCOUNT_RESTRICTED}) {
    EXPECT_STRNE(verr2str(code), kInvalid) << code;
  }
}

TEST(ErrnoMapping, OsErrorToStatus) {
  struct Case {
    int eno;
    int want;
  } cases[] = {
      {0, 0},           {EPERM, -38},     {EACCES, -38},  {ENOENT, -102},  {ENODEV, -102},
      {EINVAL, -2},     {EDOM, -2},       {ERANGE, -2},   {EMFILE, -106},  {ENFILE, -106},
      {ETIMEDOUT, -40}, {ECANCELED, -14}, {EDQUOT, -152}, {ERESTART, -39}, {EINPROGRESS, -436},
      {ENOTBLK, -1},    {EMLINK, -1},     {ENOMSG, -1},   {126, -1},       {-5, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.eno);
    EXPECT_EQ(os_verr_get(c.eno), c.want);
  }
}

TEST(ErrnoMapping, StatusToOsError) {
  struct Case {
    int code;
    int want;
  } cases[] = {
      {0, 0},           {-1, EPERM},        {-12, ENOSYS}, {-38, EPERM},
      {-70, ECANCELED}, {-445, EOPNOTSUPP}, {-258, ENXIO}, {-252, ENXIO},
      {-608, ENOEXEC},  {-3, EPERM},        {203, EPERM},  {-99999, EPERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(verr_2_posix(c.code), c.want);
  }
  errno = 0;
  EXPECT_EQ(*os_set_errno_verr(-102), ENOENT);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(os_set_errno_verr2(-40), ETIMEDOUT);
  EXPECT_EQ(errno, ETIMEDOUT);
}

// Every status an errno maps to is a real row, and every errno a status maps to comes back to a
// status with the same message family: a round trip errno -> status -> errno -> status is stable.
TEST(ErrnoMapping, BothDirectionsStayInsideTheTable) {
  for (int eno = 1; eno <= 133; ++eno) {
    int code = os_verr_get(eno);
    if (code == -1) continue;
    SCOPED_TRACE(eno);
    EXPECT_STRNE(verr2str(code), kInvalid);
    int back = verr_2_posix(code);
    EXPECT_EQ(os_verr_get(back), code) << "status " << code << " -> errno " << back;
  }
}

TEST(Errp, ClearSetAndMessage) {
  pl_errp e;
  std::memset(&e, 0x5a, sizeof(e));
  errp_clear(&e);
  EXPECT_EQ(e.file, nullptr);
  EXPECT_EQ(e.func, nullptr);
  EXPECT_EQ(e.line, 0);
  EXPECT_EQ(e.code, 0);
  EXPECT_STREQ(e.msg, "");
  EXPECT_STREQ(errp_get_msg(&e), "Success.");

  errp_set(&e, "f.cc", 12, "fn", -102, nullptr);
  EXPECT_STREQ(e.file, "f.cc");
  EXPECT_STREQ(e.func, "fn");
  EXPECT_EQ(e.line, 12);
  EXPECT_EQ(e.code, -102);
  EXPECT_STREQ(errp_get_msg(&e), "File not found.");

  errp_set(&e, "g.cc", 7, "gn", -4, "open %s: %d", "a.img", 3);
  EXPECT_STREQ(errp_get_msg(&e), "open a.img: 3");
  // A new fill without a text drops the old text.
  ERRP_SET(&e, -40, nullptr);
  EXPECT_STREQ(errp_get_msg(&e), "Timeout.");
  EXPECT_GT(e.line, 0);
  errp_set(nullptr, "x", 1, "y", -2, "ignored");
}

TEST(Errp, LongTextIsCutAtTheRecordSize) {
  pl_errp e;
  errp_clear(&e);
  std::string big(5000, 'q');
  errp_set(&e, "f", 1, "g", -2, "%s", big.c_str());
  EXPECT_EQ(std::strlen(e.msg), sizeof(e.msg) - 1);
}

TEST(Errp, SuffixAndCopy) {
  pl_errp a, b;
  errp_clear(&a);
  errp_set_suffix(&a, "f", 1, "g", -2, "(path)", "bad value %d", 5);
  EXPECT_STREQ(a.msg, "bad value 5 (path)");
  errp_set_suffix(&a, "f", 1, "g", -2, "(path)", "ends with blank ");
  EXPECT_STREQ(a.msg, "ends with blank (path)");
  errp_clear(&b);
  errp_set_from(&b, &a);
  EXPECT_STREQ(b.msg, a.msg);
  EXPECT_EQ(b.code, -2);
  EXPECT_STREQ(b.file, "f");
  errp_set_from(&b, &b);
  EXPECT_STREQ(b.msg, "ends with blank (path)");
}

TEST(OsErrno, Texts) {
  char buf[128];
  EXPECT_STREQ(os_errno_2_str(0, buf, sizeof(buf)), "ok");
  EXPECT_STREQ(os_errno_2_str(ENOENT, buf, sizeof(buf)), strerror(ENOENT));
  char small[8];
  EXPECT_EQ(os_errno_2_str(ENOENT, small, sizeof(small)), small);
  EXPECT_EQ(std::strlen(small), sizeof(small) - 1);
  errno = 0;
  EXPECT_STREQ(os_errno_str(), "ok");
  errno = EACCES;
  EXPECT_STREQ(os_errno_str(), strerror(EACCES));
  EXPECT_STREQ(os_errno_msg(0), "ok");
  EXPECT_STREQ(os_errno_msg(EPIPE), strerror(EPIPE));
}

}  // namespace
