// The ini back-end through the configuration API: how lines read, how a dictionary is written
// back, and that a save followed by a load gives back every value that was set.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "libconf/conf.h"
#include "libconf/ini/ini_conf.h"
#include "libconf/ini/ini_dict.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_vec.h"
#include "libpal/vfile/qvfile_drv.h"
#include "support/alloc_fail.h"
#include "support/fs_fixture.h"
#include "support/wait_until.h"

namespace {

using qv_test::read_file;
using qv_test::run_capture;
using qv_test::write_file;

const std::string kBom = "\xEF\xBB\xBF";

std::string dump(conf_handle* h) {
  char* t = conf_dump(h);
  std::string s = t != nullptr ? t : "";
  os_free(t);
  return s;
}

// The value as read, "<absent>" for the default, "<null>" for an entry without value.
std::string get(conf_handle* h, const char* section, const char* key) {
  static const char kAbsent[] = "<absent>";
  const char* v = conf_get2(h, section, key, kAbsent);
  return v == nullptr ? "<null>" : v;
}

class IniFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { (void)qvfile_init(); }
  std::string path(const std::string& name) const { return dir_.sub(name); }
  // How many entries the directory holds (a save leaves no temporary file behind).
  size_t entries() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++n;
    return n;
  }
  qv_test::temp_dir dir_;
};

TEST(IniParse, LinesReadAsTheReaderClassifiesThem) {
  struct Case {
    const char* text;
    const char* section;
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {"[s]\nk = \"a;b\" trailing\n", "s", "k", "a;b"},
      {"[s]\nk = '  x  '\n", "s", "k", "  x  "},
      {"[s]\nk = \"\"\n", "s", "k", ""},
      {"[s]\nk = ''\n", "s", "k", ""},
      {"[s]\nk =\n", "s", "k", ""},
      {"[s]\nk = ;note\n", "s", "k", ""},
      {"[s]\nk = value ; note\n", "s", "k", "value"},
      {"[s]\nk = v # note\n", "s", "k", "v"},
      {"[s]\nk\n", "s", "k", "<absent>"},
      {"[s]\na = b\\\nc\n", "s", "a", "bc"},
      {"[s]\na = b\\\n  c\n", "s", "a", "b  c"},
      {"[a]\nx=1\n[a] ; note\ny=2\n", "a", "y", "2"},
      {"[Log]\nk=1\n[log]\nk=2\n", "Log", "k", "1"},
      {"[Log]\nk=1\n[log]\nk=2\n", "log", "k", "2"},
      {"[a]\nk=1\n[b]\nk=2\n[a]\nj=3\n", "a", "j", "3"},
      {"[a]\nk=1\nk=2\n", "a", "k", "2"},
      {"top=1\n[a]\n", "", "top", "1"},
      {"[ spaced ]\nk=v\n", "spaced", "k", "v"},
      {"[s]\r\nk = v\r\n", "s", "k", "v"},
      {"\xEF\xBB\xBF[s]\nk=v\n", "s", "k", "v"},
      {"[s]\nk = a=b\n", "s", "k", "a=b"},
      {"[s]\n  k  =  v  \n", "s", "k", "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    conf_ptr h(conf_load_str(c.text, 0));
    ASSERT_NE(h.get(), nullptr);
    EXPECT_EQ(get(h.get(), c.section, c.key), c.want);
  }
}

TEST(IniParse, LineLengthLimitFailsTheWholeLoad) {
  const std::string ok = "[s]\nk=" + std::string(1020, 'v') + "\n";   // 1022 characters
  const std::string bad = "[s]\nk=" + std::string(1021, 'v') + "\n";  // 1023 characters
  const std::string last = "[s]\nk=" + std::string(1020, 'v');        // no final newline
  conf_ptr a(conf_load_str(ok.c_str(), 0));
  ASSERT_NE(a.get(), nullptr);
  EXPECT_EQ(get(a.get(), "s", "k").size(), 1020u);
  EXPECT_EQ(conf_load_str(bad.c_str(), 0), nullptr);
  conf_ptr c(conf_load_str(last.c_str(), 0));
  ASSERT_NE(c.get(), nullptr);
  EXPECT_EQ(get(c.get(), "s", "k").size(), 1020u);
  // A joined continuation obeys the same limit.
  const std::string joined =
      "[s]\nk=" + std::string(600, 'a') + "\\\n" + std::string(600, 'b') + "\n";
  EXPECT_EQ(conf_load_str(joined.c_str(), 0), nullptr);
  EXPECT_EQ(conf_load_str("[s]\n", 1), nullptr);  // no back-end with id 1
}

TEST(IniWrite, CommentsBlankLinesAndOrderSurvive) {
  const std::string text =
      "; head comment\n\n[first]\n# about a\na=1\n\nb=two words\n\n  ; indented\n[second]\nc=3\n"
      "; tail\n\n";
  conf_ptr h(conf_load_str(text.c_str(), 0));
  ASSERT_NE(h.get(), nullptr);
  EXPECT_EQ(dump(h.get()), text);
  // New keys go after the loaded keys of their section, new sections after all, with a blank line.
  ASSERT_EQ(conf_set2(h.get(), "first", "new", "n"), 0);
  ASSERT_EQ(conf_set2(h.get(), "third", "t", "4"), 0);
  EXPECT_EQ(dump(h.get()),
            "; head comment\n\n[first]\n# about a\na=1\n\nb=two words\nnew=n\n\n  ; indented\n"
            "[second]\nc=3\n\n[third]\nt=4\n; tail\n\n");
  // Inline notes and unreadable lines are dropped; a repeated section's comment is lost.
  conf_ptr g(conf_load_str("[a]\nk = v ; note\ngarbage\n; lost\n[a]\nj=1\n", 0));
  EXPECT_EQ(dump(g.get()), "[a]\nk=v\nj=1\n");
}

TEST(IniWrite, KeysBeforeTheFirstSectionAreWrittenFirst) {
  conf_ptr h(conf_load_str("; top\ntop = 1\n[a]\nk=2\n", 0));
  ASSERT_NE(h.get(), nullptr);
  const std::string text = dump(h.get());
  EXPECT_EQ(text, "; top\ntop=1\n[a]\nk=2\n");
  conf_ptr again(conf_load_str(text.c_str(), 0));
  EXPECT_EQ(get(again.get(), "", "top"), "1");
  EXPECT_EQ(get(again.get(), "a", "k"), "2");
  // Without any section every entry is one "key = value" line.
  conf_ptr bare(conf_load_str("x = 1\ny = a;b\n", 0));
  conf_ptr bare2(conf_load_str(dump(bare.get()).c_str(), 0));
  EXPECT_EQ(get(bare2.get(), "", "x"), "1");
  EXPECT_EQ(get(bare2.get(), "", "y"), "a");
}

// A loaded key line that would be written as a section line is quoted; a section name holding a
// TAB (which joins sections and keys in the store) is dropped like any unreadable line.
TEST(IniWrite, LinesKeepTheirKind) {
  conf_ptr h(conf_load_str("[s]\n[x = \"a]\"\n[a\tb]\nk=1\n", 0));
  ASSERT_NE(h.get(), nullptr);
  EXPECT_EQ(get(h.get(), "s", "[x"), "a]");
  EXPECT_EQ(get(h.get(), "s", "k"), "1");
  const std::string text = dump(h.get());
  EXPECT_EQ(text, "[s]\n[x=\"a]\"\nk=1\n");
  conf_ptr back(conf_load_str(text.c_str(), 0));
  EXPECT_EQ(get(back.get(), "s", "[x"), "a]");
  EXPECT_EQ(conf_set2(h.get(), "a\tb", "k", "v"), -2);
}

TEST(IniWrite, ValuesThatWouldChangeAreQuoted) {
  struct Case {
    const char* value;
    const char* line;
  };
  const Case cases[] = {
      {"plain", "k=plain"},           {"a;b", "k=\"a;b\""},
      {"a#b", "k=\"a#b\""},           {" lead", "k=\" lead\""},
      {"trail\t", "k=\"trail\t\""},   {"\"quoted\"", "k='\"quoted\"'"},
      {"'single", "k=\"'single\""},   {"end\"", "k='end\"'"},
      {"dir\\", "k=\"dir\\\""},       {"\"\"", "k='\"\"'"},
      {"it's \"x\"", "k=it's \"x\""}, {"", "k="},
      {"a'\"\\", "k=a'\"\\ ;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    conf_ptr h(conf_load_str("[s]\n", 0));
    ASSERT_EQ(conf_set2(h.get(), "s", "k", c.value), 0);
    const std::string text = dump(h.get());
    EXPECT_EQ(text, std::string("[s]\n") + c.line + "\n");
    conf_ptr back(conf_load_str(text.c_str(), 0));
    EXPECT_EQ(get(back.get(), "s", "k"), c.value);
  }
}

// A value that holds both quote characters and ends in a backslash, as a file gives it (an inline
// note ends it): the save writes a line that reads back as it, and the key after it stays its own.
TEST(IniWrite, LoadedValueEndingInABackslashKeepsTheNextKey) {
  conf_ptr h(conf_load_str("[qvsd]\nk = a'\"\\ ; note\nreadonly = 1\n", 0));
  ASSERT_NE(h.get(), nullptr);
  EXPECT_EQ(get(h.get(), "qvsd", "k"), "a'\"\\");
  const std::string text = dump(h.get());
  EXPECT_EQ(text, "[qvsd]\nk=a'\"\\ ;\nreadonly=1\n");
  conf_ptr back(conf_load_str(text.c_str(), 0));
  EXPECT_EQ(get(back.get(), "qvsd", "k"), "a'\"\\");
  EXPECT_EQ(get(back.get(), "qvsd", "readonly"), "1");
}

TEST(IniSet, RefusesWhatCouldAddLinesOrNotReadBack) {
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  const std::string long_value(1100, 'x');
  const Case cases[] = {
      {"s", "k", "a\nb"},
      {"s", "k", "a\rb"},
      {"s", "k\n", "v"},
      {"s\n[x]", "k", "v"},
      {"s]", "k", "v"},
      {"s", "a=b", "v"},
      {"s", "[k", "v"},
      {"s", ";k", "v"},
      {"s", "#k", "v"},
      {"s", "k", "both ' and \" ;"},
      {"s", "k", long_value.c_str()},
  };
  conf_ptr h(conf_load_str("[s]\nk=keep\n", 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "|" + c.key + "|" + c.value);
    EXPECT_EQ(conf_set2(h.get(), c.section, c.key, c.value), -2);
  }
  EXPECT_EQ(dump(h.get()), "[s]\nk=keep\n");
  EXPECT_EQ(conf_rename_section(h.get(), "s", "t]\n[u"), -1);
  EXPECT_EQ(conf_has_section(h.get(), "s"), 1);
}

// Random values (any byte but CR, LF and NUL) set, written and read again against a std::map.
TEST(IniWrite, RandomValuesReadBackUnchanged) {
  std::mt19937 rng(7);
  const std::string alphabet = " \t;#\"'\\=[]ab c\x7f\xc3\xa9";
  conf_ptr h(conf_load_str("[s]\n", 0));
  std::map<std::string, std::string> shadow;
  for (int i = 0; i < 400; ++i) {
    std::string v;
    const int len = static_cast<int>(rng() % 12);
    for (int j = 0; j < len; ++j) v += alphabet[rng() % alphabet.size()];
    const std::string key = "k" + std::to_string(i);
    const int rc = conf_set2(h.get(), "s", key.c_str(), v.c_str());
    if (rc == 0) {
      shadow[key] = v;
    } else {
      EXPECT_EQ(rc, -2);  // only a value that needs both quote characters
      EXPECT_NE(v.find('"'), std::string::npos);
      EXPECT_NE(v.find('\''), std::string::npos);
    }
  }
  conf_ptr back(conf_load_str(dump(h.get()).c_str(), 0));
  ASSERT_NE(back.get(), nullptr);
  for (const auto& [k, v] : shadow) {
    SCOPED_TRACE(k);
    EXPECT_EQ(get(back.get(), "s", k.c_str()), v);
  }
}

TEST(IniStructure, SectionsKeysDeletesAndRenames) {
  conf_ptr h(conf_load_str("[a]\nx=1\ny=2\n[b]\nz=3\n", 0));
  str_vector* s = conf_get_sections(h.get());
  ASSERT_EQ(s->top, 2);
  EXPECT_STREQ(s->items[0], "a");
  EXPECT_STREQ(s->items[1], "b");
  str_vector_free(s);
  str_vector* k = conf_get_keys(h.get(), "a");
  ASSERT_EQ(k->top, 2);
  EXPECT_STREQ(k->items[1], "y");
  str_vector_free(k);
  EXPECT_EQ(conf_del_key(h.get(), "a", "x"), 0);
  EXPECT_EQ(conf_del_key(h.get(), "a", "x"), -1);
  EXPECT_EQ(conf_del_section(h.get(), "nope"), -2);
  EXPECT_EQ(conf_rename_section(h.get(), "a", "b"), -1);
  EXPECT_EQ(conf_rename_section(h.get(), "nope", "c"), -2);
  EXPECT_EQ(conf_rename_section(h.get(), "a", "c"), 0);
  EXPECT_EQ(get(h.get(), "c", "y"), "2");
  EXPECT_EQ(get(h.get(), "a", "y"), "<absent>");
  EXPECT_EQ(conf_rename_key(h.get(), "c", "y", "w"), 0);  // does nothing
  EXPECT_EQ(get(h.get(), "c", "y"), "2");
  EXPECT_EQ(conf_del_section(h.get(), "b"), 0);
  EXPECT_EQ(dump(h.get()), "[c]\ny=2\n");
  // A value set to NULL is an entry without value.
  ASSERT_EQ(conf_set2(h.get(), "c", "n", nullptr), 0);
  EXPECT_EQ(get(h.get(), "c", "n"), "<null>");
}

// A value or a section name that no line reads back as (only the store itself takes one; a set
// refuses it, and a load gives one only as the stream's buffer falls) makes the save fail with the
// file as it was, and the dump give no text, rather than write a line that reads back otherwise.
TEST_F(IniFile, WhatNoLineReadsBackFailsTheSave) {
  const struct {
    const char* key;
    const char* value;
  } rows[] = {
      {"s\tk", "both ' and \" ;"},
      {"s\tk", "a\rb"},
      {"s\rt", nullptr},
  };
  const std::string p = path("n.ini");
  const std::string text = "[s]\nk = keep\nnext = 1\n";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    write_file(p, text);
    conf_ptr h(conf_load(p.c_str()));
    ASSERT_NE(h.get(), nullptr);
    ini_dict* d = static_cast<ini_conf*>(h->obj)->dict;
    ASSERT_EQ(ini_entry_store(d, r.key, r.value, nullptr), 0);
    EXPECT_EQ(conf_dump(h.get()), nullptr);
    EXPECT_NE(conf_save(h.get()), 0);
    EXPECT_EQ(read_file(p), text);
    EXPECT_EQ(entries(), 1u);
  }
}

TEST_F(IniFile, SaveWritesBomAndReloadsTheSame) {
  const std::string p = path("a.ini");
  const std::string text = "; c\n[s]\nk = v\n\n[t]\nx=\"a;b\"\n";
  write_file(p, text);
  conf_ptr h(conf_load(p.c_str()));
  ASSERT_NE(h.get(), nullptr);
  ASSERT_EQ(conf_set2(h.get(), "s", "n", " padded "), 0);
  ASSERT_EQ(conf_save(h.get()), 0);
  EXPECT_EQ(read_file(p), kBom + "; c\n[s]\nk=v\nn=\" padded \"\n\n[t]\nx=\"a;b\"\n");
  conf_ptr back(conf_load(p.c_str()));
  ASSERT_NE(back.get(), nullptr);
  EXPECT_EQ(get(back.get(), "s", "n"), " padded ");
  EXPECT_EQ(get(back.get(), "t", "x"), "a;b");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(IniFile, NamesAndMissingFiles) {
  write_file(path("a.txt"), "[s]\nk=v\n");
  write_file(path("b.dat"), "[s]\nk=v\n");
  write_file(path("c.CFG"), "[s]\nk=v\n");
  EXPECT_EQ(conf_load(path("a.txt").c_str()), nullptr);
  EXPECT_EQ(conf_load(path("b.dat").c_str()), nullptr);  // no decoding hook installed
  conf_ptr c(conf_load(path("c.CFG").c_str()));
  EXPECT_NE(c.get(), nullptr);
  EXPECT_EQ(conf_load(path("missing.ini").c_str()), nullptr);
  // A directory cannot be read: no empty configuration, and create does not replace it.
  ASSERT_EQ(mkdir(path("dir.ini").c_str(), 0700), 0);
  EXPECT_EQ(conf_load(path("dir.ini").c_str()), nullptr);
  EXPECT_EQ(conf_create_load(path("dir.ini").c_str()), nullptr);
  EXPECT_EQ(conf_load(nullptr), nullptr);
  conf_ptr s(conf_load_str("[s]\n", 0));
  EXPECT_EQ(conf_save(s.get()), -1);  // no file behind a text
}

// A FIFO would hold the load until some writer came: anything but a regular file is refused at
// once, and create does not replace it. The loads run in a child the test can give up on.
TEST_F(IniFile, FifoIsRefusedWithoutWaiting) {
  const std::string p = path("pipe.ini");
  ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    _exit(conf_load(p.c_str()) == nullptr && conf_create_load(p.c_str()) == nullptr ? 0 : 1);
  }
  int status = 0;
  pid_t done = 0;
  (void)qv_test::wait_until([&] { return (done = waitpid(child, &status, WNOHANG)) != 0; },
                            qv_test::kWaitLimit, std::chrono::milliseconds(10));
  if (done == 0) {
    (void)kill(child, SIGKILL);
    (void)waitpid(child, &status, 0);
  }
  EXPECT_EQ(done, child) << "the load waited on the FIFO";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(IniFile, CreateLoadMakesAPrivateFileAndEmptySaveIsTheBom) {
  const std::string p = path("new.ini");
  {
    conf_ptr h(conf_create_load(p.c_str()));
    ASSERT_NE(h.get(), nullptr);
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(conf_save(h.get()), 0);
    EXPECT_EQ(read_file(p), kBom);
    ASSERT_EQ(conf_set2(h.get(), "s", "k", "v"), 0);
    ASSERT_EQ(conf_save(h.get()), 0);
  }
  EXPECT_EQ(read_file(p), kBom + "[s]\nk=v\n");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IniFile, SaveKeepsModeOwnerAndLinks) {
  const std::string real = path("real.ini");
  const std::string link = path("link.ini");
  write_file(real, "[s]\nk=1\n");
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(real.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  conf_ptr h(conf_load(link.c_str()));
  ASSERT_NE(h.get(), nullptr);
  ASSERT_EQ(conf_set2(h.get(), "s", "k", "2"), 0);
  ASSERT_EQ(conf_save(h.get()), 0);
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  EXPECT_EQ(read_file(real), kBom + "[s]\nk=2\n");
}

TEST_F(IniFile, FailedSaveLeavesTargetAndNoTemporaryFile) {
  const std::string p = path("a.ini");
  write_file(p, "[s]\nk=1\n");
  conf_ptr h(conf_load(p.c_str()));
  ASSERT_NE(h.get(), nullptr);
  ASSERT_EQ(conf_set2(h.get(), "s", "k", "2"), 0);
  // The target became a non-empty directory: the rename cannot replace it.
  ASSERT_EQ(unlink(p.c_str()), 0);
  ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
  write_file(p + "/inside", "x");
  EXPECT_NE(conf_save(h.get()), 0);
  EXPECT_EQ(read_file(p + "/inside"), "x");
  EXPECT_EQ(entries(), 1u);
}

// python3's configparser reads what a save writes.
TEST_F(IniFile, SavedFileReadsInConfigparser) {
  const std::string p = path("qvsd.ini");
  write_file(p, "; service\n[qvsd]\nqvp_server_port = 6688\n\n[log]\nlevel = info\n");
  conf_ptr h(conf_load(p.c_str()));
  ASSERT_NE(h.get(), nullptr);
  ASSERT_EQ(conf_set(h.get(), "login:login_file", "/var/log/qvsd login.txt"), 0);
  ASSERT_EQ(conf_set(h.get(), "log:file", "a;b"), 0);
  ASSERT_EQ(conf_save(h.get()), 0);
  const std::string py = path("read.py");
  write_file(py,
             "import configparser, sys\n"
             "c = configparser.RawConfigParser()\n"
             "c.optionxform = str\n"
             "c.read(sys.argv[1], encoding='utf-8-sig')\n"
             "for s in c.sections():\n"
             "    for k, v in c.items(s):\n"
             "        print(f'{s}|{k}|{v}')\n");
  int status = -1;
  const std::string out = run_capture({"/usr/bin/python3", py, p}, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(out,
            "qvsd|qvp_server_port|6688\n"
            "log|level|info\n"
            "log|file|\"a;b\"\n"
            "login|login_file|/var/log/qvsd login.txt\n");
}

}  // namespace

namespace {

// Every allocation of loading, editing, writing and saving fails in turn: each call reports the
// failure or succeeds with the whole configuration (never a part of it), keeps nothing, and a
// failed save leaves the file as it was with no temporary file beside it.
TEST(IniNoMemory, LoadEditDumpAndSaveFailCleanlyAtEveryAllocation) {
  const char kText[] = "; top\ntop = 1\n[a]\nk = v ; note\nx = \"q w\"\n[b]\nj=1\n; tail\n";
  qv_test::temp_dir t;
  const std::string path = t.sub("c.ini");
  ASSERT_TRUE(qv_test::write_file(path, kText));
  std::string full, edited;
  {
    conf_ptr h(conf_load_str(kText, 0));
    ASSERT_NE(h, nullptr);
    full = dump(h.get());
    ASSERT_EQ(0, conf_set2(h.get(), "b", "n", "new value"));
    edited = dump(h.get());
  }
  bool sound = true;
  // The whole configuration or nothing: a loaded handle always dumps to the full text.
  auto loaded_whole = [&](conf_handle* h, const std::string& want) {
    if (h == nullptr) return false;
    char* text = conf_dump(h);
    const bool whole = text != nullptr && want == text;
    os_free(text);
    if (!whole && text != nullptr) sound = false;
    return whole;
  };
  struct Case {
    const char* name;
    std::function<bool()> call;
  } cases[] = {
      {"load text", [&] { return loaded_whole(conf_ptr(conf_load_str(kText, 0)).get(), full); }},
      {"load file", [&] { return loaded_whole(conf_ptr(conf_load(path.c_str())).get(), full); }},
      {"set and dump",
       [&] {
         conf_ptr h(conf_load_str(kText, 0));
         return h != nullptr && conf_set2(h.get(), "b", "n", "new value") == 0 &&
                loaded_whole(h.get(), edited);
       }},
      {"save",
       [&] {
         {
           alloc_fail::pause p;
           if (!qv_test::write_file(path, kText)) return false;
         }
         conf_ptr h(conf_load(path.c_str()));
         const bool ok = h != nullptr && conf_set2(h.get(), "b", "n", "new value") == 0 &&
                         conf_save(h.get()) == 0;
         alloc_fail::pause p;
         if (!ok && qv_test::read_file(path) != kText) sound = false;
         return ok;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_GT(alloc_fail_walk(c.call), 0u);
  }
  EXPECT_TRUE(sound);
  EXPECT_EQ(kBom + edited, qv_test::read_file(path));
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(t.path())) files += e.is_regular_file();
  EXPECT_EQ(1u, files) << "a temporary file was left behind";
}

}  // namespace
