// Paths: cleaning, splitting, joining, normalising and resolving, with the too-long failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/env/env_var.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_path.h"
#include "support/fs_fixture.h"

namespace {

std::string clean(const char* in) {
  char buf[PATH_BUF_SIZE];
  return path_clean_copy(in, buf, sizeof buf) ? buf : "<null>";
}

std::string norm(const std::string& in, size_t size = PATH_BUF_SIZE) {
  std::string out(size, '\0');
  return path_normalize_imp(out.data(), size, in.c_str()) ? out.c_str() : "<null>";
}

std::string resolve(int mode, const char* in, const char* base) {
  char out[PATH_BUF_SIZE];
  return path_resolve_mode(mode, in, base, out, sizeof out) ? out : "<null>";
}

TEST(StrPath, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" \"C:\\data\\\\x\" ", "C:/data/x"}, {"file:///var//log/", "/var/log/"}, {"////", "/"},
      {"\\\\", "/"},                        {"a\\b", "a/b"},                   {"", ""},
      {"'/x y'", "/x y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, clean(c.in));
  }
}

TEST(StrPath, Normalize) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/a/./b/../../..", "/"}, {"a/../../b", "../b"}, {"a/..", "."},     {"/x/y/", "/x/y"},
      {"", "."},                {"//a//b", "/a/b"},    {"../../x", "../../x"}, {"a/b/../c", "a/c"},
      {"/..", "/"},             {"./.", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, norm(c.in));
  }
  std::string many;
  for (int i = 0; i < 255; i++) many += "d/";
  EXPECT_NE("<null>", norm(many));
  EXPECT_EQ("<null>", norm(many + "e"));  // a 256th component
  std::string loop;
  for (int i = 0; i < 300; i++) loop += "a/../";
  EXPECT_EQ(".", norm(loop));
  EXPECT_EQ("<null>", norm("/abcd", 5));
  EXPECT_EQ("/abc", norm("/abc", 5));
}

// Sets an environment variable for one test and puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    const char* old = os_getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    EXPECT_EQ(0, os_setenv(name, value, 1));
  }
  ~EnvVar() {
    if (had_) {
      (void)os_setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      (void)os_unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

TEST(StrPath, NormalizeMatchesPythonNormpath) {
  // posixpath.normpath applies "." and ".." the same way (it keeps a leading "//", which is not
  // generated here).
  std::mt19937 rng(5);
  const char* parts[] = {"a", "bb", ".", "..", "", "c.d"};
  std::vector<std::string> paths;
  std::string input;
  for (int i = 0; i < 400; i++) {
    std::string p = rng() % 2 ? "/" : "";
    for (int n = static_cast<int>(rng() % 7); n > 0; n--) {
      p += parts[rng() % 6];
      if (n > 1 || rng() % 3 == 0) p += "/";
    }
    while (p.rfind("//", 0) == 0) p.erase(0, 1);
    paths.push_back(p);
    input += p + "\n";
  }
  qv_test::temp_dir d;
  ASSERT_TRUE(qv_test::write_file(d.sub("paths"), input));
  int status = -1;
  const std::string want = qv_test::run_capture(
      {qv_test::python3(), "-c",
       "import posixpath,sys\nfor l in open(sys.argv[1]): print(posixpath.normpath(l[:-1]))",
       d.sub("paths")},
      &status);
  ASSERT_EQ(status, 0);
  size_t at = 0;
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    const size_t end = want.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(want.substr(at, end - at), norm(p));
    at = end + 1;
  }
}

TEST(StrPath, Resolve) {
  EnvVar home("HOME", "/root");
  struct Case {
    int mode;
    const char* in;
    const char* base;
    const char* want;
  } cases[] = {
      {0, "~/x", nullptr, "/root/x"},   {0, "C:\\a\\..\\b", nullptr, "C:/b"},
      {0, "C:", nullptr, "C:"},         {0, "x/../y", "/srv", "/srv/y"},
      {1, "C:\\a", nullptr, "/C_/a"},   {1, "/D:/x", nullptr, "/D_/x"},
      {0, "/a/../../etc", "/srv", "/etc"}, {0, "\\\\.\\PhysicalDrive0", nullptr, "\\\\.\\PhysicalDrive0"},
      {0, "../..", "/srv/a", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, resolve(c.mode, c.in, c.base));
  }
  char cwd[PATH_BUF_SIZE];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  EXPECT_EQ(std::string(cwd) == "/" ? "/f" : std::string(cwd) + "/f", resolve(0, "f", nullptr));
}

TEST(StrPath, TooLongIsAnErrorNeverTheCurrentDirectory) {
  // A path that does not fit must not turn into "" and then resolve to the working directory.
  const std::string longp = "/" + std::string(PATH_BUF_SIZE, 'a');
  char out[PATH_BUF_SIZE];
  errno = 0;
  EXPECT_EQ(nullptr, path_resolve(longp.c_str(), "/srv", out, sizeof out));
  EXPECT_STREQ("", out);
  EXPECT_EQ(ENAMETOOLONG, errno);
  const std::string longrel(PATH_BUF_SIZE - 3, 'r');
  EXPECT_EQ(nullptr, path_resolve(longrel.c_str(), "/srv", out, sizeof out));
  EXPECT_EQ(nullptr, path_join(out, 8, "/abc", "defgh"));
  EXPECT_STREQ("", out);
  char small[6] = "/abcd";
  EXPECT_EQ(-1, path_add_sep_tail(small, sizeof small));  // an error, not a process stop
  EXPECT_STREQ("/abcd", small);
  char buf[8] = "/a";
  EXPECT_EQ(PATH_E_TOO_LONG, path_append(buf, sizeof buf, "bcdefg"));
}

TEST(StrPath, JoinAndAppend) {
  char out[64];
  EXPECT_STREQ("/f", path_join(out, sizeof out, "", "f"));
  EXPECT_STREQ("/a/f", path_join(out, sizeof out, "/a/", "/f"));
  EXPECT_STREQ("/a/f", path_join(out, sizeof out, "/a", "f"));
  char buf[64] = "/x";
  ASSERT_EQ(0, path_append_all(buf, sizeof buf, "y", "/z", nullptr));
  EXPECT_STREQ("/x/y/z", buf);
  EXPECT_STREQ("/d/a\tb", path_build_unescape_name(out, sizeof out, "/d", "a\\tb"));
  EXPECT_STREQ("/d/x", path_build_unescape_name(out, sizeof out, "/d/", "/x"));
  EXPECT_STREQ("/d/", path_build_unescape_name(out, sizeof out, "/d", ""));
  EXPECT_EQ(nullptr, path_build_unescape_name(out, sizeof out, "/d", "\\0"));
  EXPECT_STREQ("", out);
  EXPECT_EQ(nullptr, path_build_unescape_name(out, 6, "/d", "abcd"));
  EXPECT_STREQ("", out);
  EnvVar dir("QV_TEXTA_DIR", "/v//w");
  EXPECT_STREQ("/v/w/x/", path_expand_dir("${QV_TEXTA_DIR}\\x", out, sizeof out));
  // A getter of its own in place of the environment's values.
  auto get = [](const char* name, void*) -> char* {
    return strcmp(name, "QV_TEXTA_DIR") == 0 ? os_strdup("/own") : nullptr;
  };
  EXPECT_STREQ("/own/x/", path_expand_dir_imp("$QV_TEXTA_DIR/x", out, sizeof out, get, nullptr));
}

TEST(StrPath, Split) {
  EXPECT_STREQ("gz", path_get_ext("a.tar.gz"));
  for (const char* s : {".bashrc", "dir/.bashrc", "a.", "noext"}) {
    SCOPED_TRACE(s);
    EXPECT_STREQ("", path_get_ext(s));
  }
  char out[16];
  EXPECT_STREQ("name", path_get_stem("/d/name.ext", out, sizeof out));
  EXPECT_STREQ("", path_get_stem("/d/.hidden", out, sizeof out));
  EXPECT_STREQ("b", path_basename("a\\b"));
  char a[] = "/a/b";
  EXPECT_STREQ("/a", path_dirname(a));
  char b[] = "/a/b";
  EXPECT_STREQ("/a/", path_dirname_sep(b));
  char c[] = "b";
  EXPECT_STREQ("", path_dirname_sep(c));
  EXPECT_STREQ("/x/", path_dirname_static("/x/y"));
  char d[] = "/a.b/c.d";
  EXPECT_STREQ("/a.b/c", path_remove_ext(d));
  struct Case {
    const char* in;
    const char* want;
  } dots[] = {{"/a/.", "/a"}, {"/.", ""}, {"/a/..", "/a"}, {"C:/..", "C:/"}, {"/..", "/"},
              {".", "."},     {"..", ".."}};
  for (const auto& t : dots) {
    SCOPED_TRACE(t.in);
    char buf[16];
    strcpy(buf, t.in);
    EXPECT_STREQ(t.want, path_strip_dot_tail(buf));
  }
}

TEST(StrPath, TmpNameBesideThePath) {
  char a[PATH_BUF_SIZE], b[PATH_BUF_SIZE];
  ASSERT_NE(nullptr, path_make_tmp_name("/data/disk.img", a));
  ASSERT_NE(nullptr, path_make_tmp_name("/data/disk.img", b));
  EXPECT_EQ(0, strncmp(a, "/data/disk{", 11)) << a;
  EXPECT_EQ(strlen("/data/disk") + 38, strlen(a));
  EXPECT_STRNE(a, b);
}

TEST(StrPath, Tests) {
  EXPECT_EQ(0, path_is_relative("http://x"));
  EXPECT_EQ(0, path_is_relative("C:\\x"));
  EXPECT_EQ(1, path_is_relative("C:x"));
  EXPECT_EQ(1, path_is_relative("x/y"));
  EXPECT_EQ(1, path_is_absolute("C:x"));
  EXPECT_EQ(1, path_is_absolute("smb:\\\\host"));
  EXPECT_EQ(0, path_is_absolute("a/b"));
  for (const char* r : {"/", "//", "///", "\\\\.\\", "//?/"}) EXPECT_EQ(1, path_is_root(r));
  EXPECT_EQ(0, path_is_root("/a"));
  EXPECT_EQ(1, path_is_dos("c:"));
  EXPECT_EQ(1, path_is_dos("\\x"));
  EXPECT_EQ(2, path_count_sep("a/b\\c"));
  EXPECT_EQ(1, path_is_same_dir("/a//b/x", "\\a\\b\\y"));
  EXPECT_EQ(0, path_cmp("\"/a//b\"", "/a/b"));
  EXPECT_EQ(0, path_icmp("/A/B", "/a/b"));
  EXPECT_EQ(1, path_has_sep_tail("a\\"));
  EXPECT_EQ(0, path_has_sep_tail(""));
}

TEST(StrPath, Convert) {
  char out[32];
  EXPECT_STREQ("/C_/a", path_to_unix(" C:\\\\a ", out, sizeof out));
  EXPECT_STREQ("/d_/x", path_to_unix("/d:/x", out, sizeof out));
  char drive[4] = "C:x";
  EXPECT_EQ(-1, path_drive_to_dir(drive, sizeof drive));  // "/C_x" needs 5 bytes
  char drive2[5] = "C:x";
  EXPECT_EQ(4, path_drive_to_dir(drive2, sizeof drive2));
  EXPECT_STREQ("/C_x", drive2);
  EXPECT_STREQ("///sess/a", path_normalize_unix(out, sizeof out, "///sess/b/../a"));
  EXPECT_STREQ("/C_/b", path_normalize_unix(out, sizeof out, "C:\\a\\..\\b"));
  char s[] = "a\\\\b//c";
  EXPECT_STREQ("a\\b\\c", path_sep_normalize(s, '\\'));
  wchar_t w[] = L"a//b\\c";
  EXPECT_STREQ(L"a\\b\\c", wcs_path_to_backslash(w));
  char q[32] = "a b";
  EXPECT_STREQ("\"a b\"", str_dquote_inplace(q, sizeof q));
  char u[] = " 'C:\\x' ";
  EXPECT_STREQ("C:/x", path_unquote(u));
  char t[] = "/a/";
  EXPECT_STREQ("/a", path_del_sep_tail(t));
  char root[] = "/";
  EXPECT_STREQ("/", path_del_sep_tail(root));
  char real[PATH_BUF_SIZE];
  EXPECT_STREQ("/", os_realpath_raw("/tmp/../", real));
  EXPECT_EQ(nullptr, os_realpath_raw("/nonexistent/qv/x", real));
}

}  // namespace
