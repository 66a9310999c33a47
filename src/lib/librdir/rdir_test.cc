// Stat lines, the listing rules and the listing reader. The lines made for a generated tree
// (awkward names, links of both kinds, a FIFO, a sparse file, user attributes) are checked field
// by field against tests/tools/stat_line_oracle.py, an independent reference built on Python's
// os.lstat over os.walk; the reader takes those lines back and its hard links are compared with
// what find reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/pl_map.h"
#include "libpal/os/os_dir.h"
#include "libpal/string/str_conv_esc.h"
#include "libpal/string/str_tbuf.h"
#include "librdir/filter.h"
#include "librdir/misc.h"
#include "librdir/mstat.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string esc(const std::string& s) {
  std::string out(LIBRDIR_ESC_BUF, '\0');
  str_escape_tab_buf(s.c_str(), out.data(), out.size());
  return out.c_str();
}

struct tbuf_owner {
  str_tbuf* b = str_tbuf_new();
  ~tbuf_owner() { str_tbuf_free(b); }
  std::string take() {
    std::string s = b->len > 0 ? std::string(b->data, b->len) : std::string();
    str_tbuf_clear(b);
    return s;
  }
};

struct pool_owner {
  mstat* p = mstat_new(nullptr);
  ~pool_owner() { (void)mstat_release(p); }
  std::vector<mstat_entry> items() const {
    uint64_t n = 0;
    mstat_entry* e = mstat_get_item(p, &n);
    return std::vector<mstat_entry>(e, e + n);
  }
};

struct hl_owner {
  mstat_hl* t = mstat_hl_new();
  ~hl_owner() { mstat_hl_free(t); }
};

void must(bool ok, const std::string& what) {
  ASSERT_TRUE(ok) << what << ": " << strerror(errno);
}

// The tree of the listing tests; returns the number of entries made.
void make_tree(const std::string& root, bool* have_xattr) {
  const auto file = [](const std::string& p, const std::string& data) {
    ASSERT_TRUE(qv_test::write_file(p, data)) << p;
  };
  must(mkdir((root + "/sub").c_str(), 0750) == 0, "mkdir sub");
  must(mkdir((root + "/sub/deeper").c_str(), 0700) == 0, "mkdir deeper");
  must(mkdir((root + "/empty").c_str(), 0755) == 0, "mkdir empty");
  file(root + "/plain.txt", "hello\n");
  file(root + "/tab\there", "t");
  file(root + "/new\nline", "n");
  file(root + "/back\\slash", "b");
  file(root + "/ctl\x01\x1f\r\x0c\x08", "c");
  file(root + "/latin\xe9\xff", "l");
  file(root + "/" + std::string(255, 'L'), "long");
  file(root + "/sub/deeper/leaf", "leaf");
  file(root + "/sub/first", "linked data");
  must(link((root + "/sub/first").c_str(), (root + "/sub/second").c_str()) == 0, "link");
  must(link((root + "/sub/first").c_str(), (root + "/hard\tthird").c_str()) == 0, "link 3");
  must(symlink("plain.txt", (root + "/to_file").c_str()) == 0, "symlink");
  must(symlink("sub", (root + "/to_dir").c_str()) == 0, "symlink dir");
  must(symlink("no/such\tplace", (root + "/dangling").c_str()) == 0, "dangling");
  must(mkfifo((root + "/sub/fifo").c_str(), 0640) == 0, "mkfifo");
  const int fd = open((root + "/sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  must(fd >= 0 && ftruncate(fd, 64 << 20) == 0, "sparse");
  close(fd);
  *have_xattr = setxattr((root + "/plain.txt").c_str(), "user.one", "12345", 5, 0) == 0 &&
                setxattr((root + "/plain.txt").c_str(), "user.two", "", 0, 0) == 0;
  // Access times in the near future: reading the directories below then leaves them alone
  // (relatime updates only an access time older than the change times), so the oracle's
  // look afterwards sees the same values.
  const timespec ts[2] = {{time(nullptr) + 3600, 0}, {0, UTIME_OMIT}};
  const char* all[] = {"sub/deeper/leaf", "sub/deeper", "sub/first", "sub/fifo", "sub",     "empty",
                       "plain.txt",       "sparse",     "to_file",   "to_dir",   "dangling"};
  for (const char* p : all)
    must(utimensat(AT_FDCWD, (root + "/" + p).c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0, p);
}

// One-level listings of every directory below root: relative path -> stat line (no "\n"), and
// per directory the listing text.
void list_tree(const std::string& root, const std::string& rel, const rdir_filter& f,
               std::map<std::string, std::string>* lines,
               std::map<std::string, std::string>* listings) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  os_dir* d = os_opendir2(dir.c_str(), nullptr, OS_DIR_F_XATTR);
  ASSERT_NE(d, nullptr) << dir;
  tbuf_owner line;
  std::vector<std::string> subdirs;
  std::string& listing = (*listings)[rel];
  while (os_dirent* e = os_readdir(d)) {
    if (!lsdir_entry_keep(&f, rel.c_str(), e, false)) continue;
    ASSERT_EQ(librdir_stat_line(line.b, e, nullptr), 0);
    std::string l = line.take();
    listing += l;
    l.pop_back();
    const std::string path = rel.empty() ? e->name : rel + "/" + e->name;
    (*lines)[path] = l;
    if ((e->st.type & 0x1ff) == 1) subdirs.push_back(path);
  }
  os_closedir(d);
  for (const std::string& s : subdirs) list_tree(root, s, f, lines, listings);
}

std::map<std::string, std::string> oracle_lines(const std::string& root) {
  const char* src = std::getenv("QV_SOURCE_DIR");
  EXPECT_NE(src, nullptr);
  int status = -1;
  const std::string out = qv_test::run_capture(
      {qv_test::python3(),
       std::string(src != nullptr ? src : ".") + "/tests/tools/stat_line_oracle.py", root},
      &status);
  EXPECT_EQ(status, 0) << out;
  std::map<std::string, std::string> m;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t nl = out.find('\n', pos);
    const std::string l = out.substr(pos, nl - pos);
    const size_t tab = l.find('\t');
    m[l.substr(0, tab)] = l.substr(tab + 1);
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  return m;
}

std::vector<std::string> split_tabs(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    const size_t t = s.find('\t', pos);
    out.push_back(s.substr(pos, t - pos));
    if (t == std::string::npos) return out;
    pos = t + 1;
  }
}

class TreeListing : public ::testing::Test {
 protected:
  void SetUp() override {
    make_tree(dir.path(), &have_xattr);
    rdir_filter none;
    rdir_filter_init(&none, nullptr, nullptr, nullptr, nullptr);
    list_tree(dir.path(), "", none, &lines, &listings);
  }
  qv_test::temp_dir dir;
  bool have_xattr = false;
  std::map<std::string, std::string> lines;     // relative path -> line
  std::map<std::string, std::string> listings;  // relative directory -> listing text
};

const char* const kFieldNames[17] = {"name",  "link",  "type",  "mode",  "attr", "size",
                                     "ctime", "mtime", "atime", "uid",   "gid",  "nlink",
                                     "rsv",   "ino",   "dev",   "xattr", "hash"};

TEST_F(TreeListing, EveryFieldAgreesWithTheOracle) {
  const auto expected = oracle_lines(dir.path());
  ASSERT_EQ(expected.size(), lines.size());
  ASSERT_EQ(lines.size(), 19u);
  for (const auto& [path, line] : lines) {
    SCOPED_TRACE(esc(path));
    const auto it = expected.find(hex(path));
    ASSERT_NE(it, expected.end());
    const auto ours = split_tabs(line);
    const auto want = split_tabs(it->second);
    ASSERT_EQ(ours.size(), 17u) << esc(line);
    ASSERT_EQ(want.size(), 17u);
    for (size_t i = 0; i < 17; i++) EXPECT_EQ(ours[i], want[i]) << kFieldNames[i];
  }
  // The awkward texts come out as the escaping defines them.
  EXPECT_EQ(split_tabs(lines.at("tab\there"))[0], "tab\\there");
  EXPECT_EQ(split_tabs(lines.at("ctl\x01\x1f\r\x0c\x08"))[0], "ctl\\\x01\\\x1f\\r\\f\\b");
  EXPECT_EQ(split_tabs(lines.at("back\\slash"))[0], "back\\\\slash");
  EXPECT_EQ(split_tabs(lines.at("dangling"))[1], "no/such\\tplace");
  // A link to a directory is not a directory, and is never sparse.
  EXPECT_EQ(std::stoul(split_tabs(lines.at("to_dir"))[2], nullptr, 16), 0x101ul);
  EXPECT_EQ(split_tabs(lines.at("sub/fifo"))[2], "3");
  EXPECT_EQ(split_tabs(lines.at("sparse"))[2], "402");
  if (have_xattr) {
    EXPECT_EQ(split_tabs(lines.at("plain.txt"))[15], "user.one\\tX\\t5\\nuser.two\\tX\\t0\\n");
  }
}

// The reader takes every directory's listing back: each line one entry with the same fields, the
// user attributes as entries of their own, and the later names of one inode as hard links of the
// first, exactly the groups find reports.
TEST_F(TreeListing, ReaderRoundTripAndHardLinksMatchFind) {
  pool_owner pool;
  hl_owner hl;
  uint64_t dropped_files = 0, dropped_dirs = 0;
  size_t total_lines = 0;
  for (const auto& [rel, text] : listings) {
    const std::string base = rel.empty() ? dir.path() : dir.path() + "/" + rel;
    libdir_stat_opts o{.windows_target = 0,
                       .find_hardlinks = 1,
                       .dropped_files = &dropped_files,
                       .dropped_dirs = &dropped_dirs,
                       .base = base.c_str(),
                       .hl = hl.t};
    ASSERT_EQ(str_2_stat(text.c_str(), &o, pool.p), 0);
    for (char c : text) total_lines += c == '\n';
  }
  // Escaped full path -> parsed entry, for every ordinary entry.
  std::map<std::string, mstat_entry> by_name;
  std::map<std::string, std::set<std::string>> groups;  // first name -> all names
  size_t xattrs = 0, hardlinks = 0;
  for (const mstat_entry& e : pool.items()) {
    ASSERT_NE(e.name, nullptr);
    std::string name = e.name;
    if (e.flags & MSTAT_F_XATTR) {
      ++xattrs;
      EXPECT_NE(name.find("\\0X\\0user."), std::string::npos) << name;
      continue;
    }
    ASSERT_GE(name.size(), 4u);
    ASSERT_EQ(name.substr(name.size() - 4), "\\0\\0");
    name.resize(name.size() - 4);
    by_name[name] = e;
    if (e.flags & MSTAT_F_HARDLINK) {
      ++hardlinks;
      ASSERT_NE(e.link, nullptr);
      EXPECT_EQ(e.size, 0u);
      std::string first = e.link;
      ASSERT_EQ(first.substr(first.size() - 4), "\\0\\0");
      first.resize(first.size() - 4);
      groups[first].insert(first);
      groups[first].insert(name);
    }
  }
  EXPECT_EQ(pool.p->count, total_lines + xattrs);
  EXPECT_EQ(pool.p->hardlinks, hardlinks);
  EXPECT_EQ(pool.p->failures, 0u);
  if (have_xattr) {
    EXPECT_EQ(xattrs, 2u);
  }

  // Fields read back equal the line's.
  for (const auto& [path, line] : lines) {
    SCOPED_TRACE(esc(path));
    const auto f = split_tabs(line);
    const std::string slash =
        path.rfind('/') == std::string::npos ? "" : path.substr(0, path.rfind('/'));
    const std::string key = esc(path.substr(path.rfind('/') + 1));
    // The entries are keyed by their name alone; names are unique in this tree except per dir.
    const auto it = std::find_if(by_name.begin(), by_name.end(), [&](const auto& kv) {
      return kv.first == key && kv.second.ino == std::stoull(f[13], nullptr, 16);
    });
    ASSERT_NE(it, by_name.end());
    const mstat_entry& e = it->second;
    EXPECT_EQ(e.type, std::stoul(f[2], nullptr, 16));
    EXPECT_EQ(e.mode, std::stoul(f[3], nullptr, 16));
    EXPECT_EQ(e.attr, 0x80u);
    if (!(e.flags & MSTAT_F_HARDLINK)) {
      EXPECT_EQ(e.size, std::stoull(f[5]));
    }
    EXPECT_EQ(e.ctime, std::stoull(f[6], nullptr, 16));
    EXPECT_EQ(e.mtime, std::stoull(f[7], nullptr, 16));
    EXPECT_EQ(e.atime, std::stoull(f[8], nullptr, 16));
    EXPECT_EQ(e.uid, std::stoul(f[9]));
    EXPECT_EQ(e.gid, std::stoul(f[10]));
    EXPECT_EQ(e.nlink, std::stoull(f[11]));
    EXPECT_EQ(e.dev, std::stoull(f[14], nullptr, 16));
    EXPECT_EQ(e.link == nullptr ? "" : std::string(e.link),
              (e.flags & MSTAT_F_HARDLINK) ? std::string(e.link) : f[1]);
    EXPECT_EQ(e.hash, nullptr);
  }

  // find's groups of names sharing an inode (regular files with more than one link).
  int status = -1;
  const std::string out = qv_test::run_capture(
      {"find", dir.path(), "-links", "+1", "!", "-type", "d", "-printf", "%i %p\\0"}, &status);
  ASSERT_EQ(status, 0);
  std::map<std::string, std::set<std::string>> by_inode;
  for (size_t pos = 0; pos < out.size();) {
    const size_t end = out.find('\0', pos);
    const std::string rec = out.substr(pos, end - pos);
    const size_t sp = rec.find(' ');
    const std::string p = rec.substr(sp + 1);
    const size_t cut = p.rfind('/');
    by_inode[rec.substr(0, sp)].insert(p.substr(0, cut) + "/" + esc(p.substr(cut + 1)));
    pos = end + 1;
  }
  std::set<std::set<std::string>> want, got;
  for (const auto& [ino, names] : by_inode) want.insert(names);
  for (const auto& [first, names] : groups) {
    // The hard links name their first entry with the full path; the others are stored by name
    // alone, so the group is compared on full paths.
    std::set<std::string> full;
    for (const std::string& n : names) {
      if (n == first) {
        full.insert(n);
        continue;
      }
      bool found = false;
      for (const auto& [rel, text] : listings) {
        const std::string base = rel.empty() ? dir.path() : dir.path() + "/" + rel;
        if (text.find(n + "\t") == 0 || text.find("\n" + n + "\t") != std::string::npos) {
          full.insert(base + "/" + n);
          found = true;
        }
      }
      EXPECT_TRUE(found) << n;
    }
    got.insert(full);
  }
  EXPECT_EQ(got, want);
  ASSERT_EQ(want.size(), 1u);
  EXPECT_EQ(want.begin()->size(), 3u);
  EXPECT_EQ(dropped_files + dropped_dirs, 0u);
}

// One stat line built from fields; empty texts stay empty.
std::string stat_line(const std::string& name, uint32_t type, uint64_t dev, uint64_t ino,
                      uint64_t nlink, uint64_t size, const std::string& xattr = "",
                      const std::string& hash = "") {
  char buf[512];
  snprintf(buf, sizeof(buf),
           "%s\t\t%x\t81a4\t80\t%llu\t10\t20\t30\t1000\t1001\t%llu\t0\t%llx\t%llx\t%s\t%s\n",
           name.c_str(), type, static_cast<unsigned long long>(size),
           static_cast<unsigned long long>(nlink), static_cast<unsigned long long>(ino),
           static_cast<unsigned long long>(dev), xattr.c_str(), hash.c_str());
  return buf;
}

struct reader_case {
  const char* what;
  std::string text;
  uint8_t windows;
  int ret;
  std::vector<std::string> names;  // stored names in order
  uint64_t files_dropped, dirs_dropped;
};

TEST(StatReader, Cases) {
  const reader_case cases[] = {
      {"two names of one inode",
       stat_line("a", 2, 5, 77, 2, 10) + stat_line("b", 2, 5, 77, 2, 10),
       0,
       0,
       {"a\\0\\0", "b\\0\\0"},
       0,
       0},
      {"same inode on another device is no link",
       stat_line("a", 2, 5, 77, 2, 10) + stat_line("b", 2, 6, 77, 2, 10),
       0,
       0,
       {"a\\0\\0", "b\\0\\0"},
       0,
       0},
      {"windows: backslash and device dropped",
       stat_line("a\\\\b", 2, 1, 1, 1, 1) + stat_line("dev", 3, 1, 2, 1, 0) +
           stat_line("d\\\\x", 1, 1, 3, 2, 0) + stat_line("ok", 2, 1, 4, 1, 1),
       1,
       0,
       {"ok\\0\\0"},
       2,
       1},
      {"the same names kept without windows",
       stat_line("a\\\\b", 2, 1, 1, 1, 1) + stat_line("dev", 3, 1, 2, 1, 0),
       0,
       0,
       {"a\\\\b\\0\\0", "dev\\0\\0"},
       0,
       0},
      {"short line ends the parse, earlier entries stay",
       stat_line("a", 2, 1, 1, 1, 1) + "x\t\t2\t0\t80\t1\t1\t1\t1\t0\t0\t1\t0\t1\t1\n" +
           stat_line("never", 2, 1, 2, 1, 1),
       0,
       -1,
       {"a\\0\\0"},
       0,
       0},
      {"two attributes before their file",
       stat_line("f", 2, 1, 9, 1, 4, "user.a\\tX\\t3\\tab12\\nuser.b\\tX\\t0\\n", "h1"),
       0,
       0,
       {"f\\0X\\0user.a\\0\\0", "f\\0X\\0user.b\\0\\0", "f\\0\\0"},
       0,
       0},
      {"empty lines skipped",
       "\n\n" + stat_line("a", 2, 1, 1, 1, 1) + "\n",
       0,
       0,
       {"a\\0\\0"},
       0,
       0},
  };
  for (const reader_case& c : cases) {
    SCOPED_TRACE(c.what);
    log_capture cap;
    pool_owner pool;
    hl_owner hl;
    uint64_t files = 0, dirs = 0;
    libdir_stat_opts o{.windows_target = c.windows,
                       .find_hardlinks = 1,
                       .dropped_files = &files,
                       .dropped_dirs = &dirs,
                       .base = "/m",
                       .hl = hl.t};
    EXPECT_EQ(str_2_stat(c.text.c_str(), &o, pool.p), c.ret);
    std::vector<std::string> names;
    for (const mstat_entry& e : pool.items()) names.push_back(e.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(files, c.files_dropped);
    EXPECT_EQ(dirs, c.dirs_dropped);
    if (c.ret < 0) {
      EXPECT_TRUE(log_capture::has("ret=15 error: ret<16"));
    }
    if (c.dirs_dropped) {
      EXPECT_TRUE(log_capture::has("[d\\\\x] Containing '\\' is not supported"));
    }
    if (c.files_dropped) {
      EXPECT_TRUE(log_capture::has("[dev] mode=0100644 dev-type are not supported on Windows."));
    }
  }
}

TEST(StatReader, HardLinkAttributeAndSecondModeFields) {
  pool_owner pool;
  hl_owner hl;
  libdir_stat_opts o{.find_hardlinks = 1, .base = "/m/dir", .hl = hl.t};
  const std::string text = stat_line("a", 2, 5, 77, 2, 10, "user.x\\tX\\t3\\n") +
                           stat_line("b\\tc", 2, 5, 77, 2, 10, "user.x\\tX\\t3\\n") +
                           stat_line("d", 1, 5, 78, 2, 0, "user.y\\tX\\t7\\tcafe\\n") +
                           stat_line("w", 0x802, 5, 79, 1, 1);
  ASSERT_EQ(str_2_stat(text.c_str(), &o, pool.p), 0);
  const auto items = pool.items();
  ASSERT_EQ(items.size(), 6u);
  // a's attribute, a, b (a hard link: no attributes of its own), d's attribute, d, w.
  EXPECT_EQ(std::string(items[0].name), "a\\0X\\0user.x\\0\\0");
  EXPECT_EQ(items[0].flags, MSTAT_F_XATTR);
  EXPECT_EQ(items[0].size, 3u);
  EXPECT_EQ(items[0].link, nullptr);
  EXPECT_EQ(items[1].flags, 0);
  EXPECT_EQ(items[1].size, 10u);
  EXPECT_EQ(std::string(items[2].name), "b\\tc\\0\\0");
  EXPECT_EQ(items[2].flags, MSTAT_F_HARDLINK);
  EXPECT_EQ(std::string(items[2].link), "/m/dir/a\\0\\0");
  EXPECT_EQ(items[2].size, 0u);
  EXPECT_EQ(items[2].ino, 77u);
  EXPECT_EQ(std::string(items[3].name), "d\\0X\\0user.y\\0\\0");
  EXPECT_EQ(items[3].type, 2u);  // a directory's attribute is stored as a file
  EXPECT_EQ(items[3].size, 7u);
  EXPECT_EQ(std::string(items[3].hash), "cafe");
  EXPECT_EQ(items[4].type, 1u);
  EXPECT_EQ(items[5].uid, 0xffffffffu);
  EXPECT_EQ(items[5].gid, 0xffffffffu);
  EXPECT_EQ(items[4].uid, 1000u);
  EXPECT_EQ(items[4].ctime, 0x10u);
  EXPECT_EQ(items[4].mtime, 0x20u);
  EXPECT_EQ(items[4].atime, 0x30u);
  EXPECT_EQ(pool.p->hardlinks, 1u);

  pl_map* links = mstat_split_hardlinks(pool.p);
  ASSERT_NE(links, nullptr);
  EXPECT_EQ(pl_map_count(links), 1);
  pl_map_iter it;
  pl_map_iter_first(links, &it, 0);
  ASSERT_NE(it.key, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(it.key)), "b\\tc\\0\\0");
  EXPECT_EQ(std::string(static_cast<const char*>(it.value)), "/m/dir/a\\0\\0");
  pl_map_free(links);
  EXPECT_EQ(pool.items().size(), 5u);
  EXPECT_EQ(pool.p->count, 5u);

  mstat_clear(pool.p);
  EXPECT_EQ(pool.items().size(), 0u);
  EXPECT_EQ(pool.p->count, 0u);
  EXPECT_EQ(pool.p->hardlinks, 1u);
  ASSERT_EQ(str_2_stat(stat_line("again", 2, 1, 1, 1, 1).c_str(), nullptr, pool.p), 0);
  EXPECT_EQ(std::string(pool.items().at(0).name), "again\\0\\0");
}

TEST(HardLinkTable, BucketsAndKeys) {
  const mstat_hl_key k{.a = 0x12345, .b = 0x6789a, .c = 3, .d = 0};
  EXPECT_EQ(mstat_hl_bucket(&k), static_cast<uint32_t>((3ull << 16) ^ 0x12345 ^ 0x6789a) % 311);
  const mstat_hl_key big{.a = 0xffffffff00000001ull, .b = 0, .c = 0, .d = 0};
  EXPECT_EQ(mstat_hl_bucket(&big), 1u);
  hl_owner hl;
  ASSERT_NE(hl.t, nullptr);
  EXPECT_EQ(mstat_hl_find(hl.t, &k), nullptr);
  ASSERT_NE(mstat_hl_add(hl.t, &k, "first"), nullptr);
  // Same bucket, other members: found apart.
  mstat_hl_key other = k;
  other.d = 1;
  ASSERT_NE(mstat_hl_add(hl.t, &other, "second"), nullptr);
  mstat_hl_key same_bucket{.a = k.a + 311, .b = k.b, .c = k.c, .d = 0};
  ASSERT_NE(mstat_hl_add(hl.t, &same_bucket, "third"), nullptr);
  EXPECT_STREQ(mstat_hl_find(hl.t, &k), "first");
  EXPECT_STREQ(mstat_hl_find(hl.t, &other), "second");
  EXPECT_STREQ(mstat_hl_find(hl.t, &same_bucket), "third");
  EXPECT_EQ(hl.t->buckets[mstat_hl_bucket(&k)]->key.d, 1);  // new nodes at the head
  EXPECT_EQ(mstat_hl_add(nullptr, &k, "x"), nullptr);
  EXPECT_EQ(mstat_hl_add(hl.t, nullptr, "x"), nullptr);
  mstat_hl_free(nullptr);
}

// Many holders dropping their holds at once: the pool is freed exactly once (the sanitizer build
// reports a second free or a leak).
TEST(EntryPool, ConcurrentReleasesFreeOnce) {
  EXPECT_EQ(mstat_release(nullptr), -1);
  for (int round = 0; round < 200; round++) {
    mstat* p = mstat_new(nullptr);
    ASSERT_NE(p, nullptr);
    const mstat_entry e{.name = const_cast<char*>("n"), .link = const_cast<char*>("")};
    ASSERT_NE(mstat_cp_alloc(p, &e), nullptr);
    constexpr int kHolders = 4;
    for (int i = 1; i < kHolders; i++) mstat_ref_add(p);
    std::atomic<int> go{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kHolders; i++) {
      ts.emplace_back([&] {
        while (go.load() == 0) {
        }
        EXPECT_EQ(mstat_release(p), 0);
      });
    }
    go = 1;
    for (auto& t : ts) t.join();
  }
}

TEST(EntryPool, TextsAreCopiedAndEmptyOnesDropped) {
  pool_owner pool;
  std::string name = "x", link = "", hash = "abc";
  const mstat_entry e{
      .flags = MSTAT_F_HARDLINK, .name = name.data(), .link = link.data(), .hash = hash.data()};
  for (int i = 0; i < 40; i++) ASSERT_NE(mstat_cp_alloc(pool.p, &e), nullptr);  // past the doubling
  name[0] = 'y';
  const auto items = pool.items();
  ASSERT_EQ(items.size(), 40u);
  EXPECT_STREQ(items[39].name, "x");
  EXPECT_EQ(items[39].link, nullptr);
  EXPECT_STREQ(items[39].hash, "abc");
  EXPECT_EQ(pool.p->hardlinks, 40u);
  EXPECT_EQ(pool.p->entry_size, static_cast<int32_t>(sizeof(mstat_entry)));
}

TEST(StatLine, PrefixSecondModeAndEmptyTexts) {
  os_dirent e{};
  std::strcpy(e.name, "dir\tx");
  e.st.type = 0x801;
  e.st.mode = 0x10;
  e.st.size = 4096;
  e.st.nlink = 3;
  e.st.ino = 0xabc;
  e.st.dev = 0x803;
  e.st.ctime = 1, e.st.mtime = 2, e.st.atime = 3;
  std::strcpy(e.hash, "00ff");
  tbuf_owner line;
  ASSERT_EQ(librdir_stat_line(line.b, &e, "D "), 0);
  EXPECT_EQ(line.take(),
            "D dir\\tx\t\t801\t10\t1ed\t4096\t1\t2\t3\t0\t0\t3\t0\tabc\t803\t\t00ff\n");
  e.st.type = 0x802;
  ASSERT_EQ(librdir_stat_line(line.b, &e, "F "), 0);
  EXPECT_EQ(split_tabs(line.take())[4], "1a4");
}

struct filter_case {
  const char *fil, *fel, *dil, *del;
  const char* path;
  int half;
  int keep;
};

TEST(ListingFilter, Cases) {
  const filter_case cases[] = {
      {"", "", "", "", "/a/b.dat", 0, 1},
      {"*.txt", "", "", "", "/a/b.txt", 0, 1},
      {"*.txt", "", "", "", "/a/b.dat", 0, 0},
      {"*.txt", "", "", "", "/a/", 1, 1},  // the directory half is empty
      {"*.TXT", "", "", "", "/a/B.txt", 0, 1},
      {"*.c|*.h", "", "", "", "/x.h", 0, 1},
      {"", "", "/a/b/*", "", "/a/", 1, 1},  // the rule begins with the path
      {"", "", "/a/b/*", "", "/A/", 1, 1},
      {"", "", "/a/b/*", "", "/a/b/c/", 1, 1},
      {"", "", "/a/b/*", "", "/c/", 1, 0},
      {"", "", "", "/a/b/", "/a/", 1, 0},  // excluded as a prefix of the rule
      {"", "", "", "/a/b/", "/a/b/", 1, 0},
      {"", "", "", "/a/b/", "/a/c/", 1, 1},
      {"", "", "", "/a/b/", "/a/b", 0, 1},  // files use only the file half
      {"", "*.tmp", "", "", "/x.tmp", 0, 0},
      {"", "*.tmp", "", "", "/x.txt", 0, 1},
      {"*.txt", "/old/*", "", "", "/old/a.txt", 0, 0},  // exclusion decides first
      {"*.txt", "/old/*", "", "", "/new/a.txt", 0, 1},
      {"*.txt", "/old/*", "", "", "/new/a.dat", 0, 0},
      {"a\t*.q\ta", "", "", "", "/z.q", 0, 1},
      {"[!/]?", "", "", "", "/y", 0, 0},
      {"/[!x]?", "", "", "", "/yz", 0, 1},
  };
  for (const filter_case& c : cases) {
    SCOPED_TRACE(std::string(c.fil) + "|" + c.fel + "|" + c.dil + "|" + c.del + " " + c.path);
    rdir_filter f;
    rdir_filter_init(&f, c.fil, c.fel, c.dil, c.del);
    EXPECT_EQ(filter_rule_match(&f, c.half, c.path, false), c.keep);
  }
  rdir_filter f;
  rdir_filter_init(&f, "a\ta\tb", nullptr, "", "x");
  EXPECT_EQ(f.half[0].include.size(), 2u);
  EXPECT_EQ(f.half[0].mode, 1u);
  EXPECT_EQ(f.half[1].mode, 2u);
}

TEST(ListingFilter, EntryTestAndTrace) {
  rdir_filter f;
  rdir_filter_init(&f, "/top.txt|/sub/in/*", nullptr, "/sub/*", nullptr);
  os_dirent e{};
  std::strcpy(e.name, "top.txt");
  e.st.type = 2;
  EXPECT_EQ(lsdir_entry_keep(&f, "", &e, false), 1);  // an entry of the root is "/name"
  std::strcpy(e.name, "..");
  EXPECT_EQ(lsdir_entry_keep(&f, "", &e, false), 0);
  std::strcpy(e.name, "sub");
  e.st.type = 1;
  EXPECT_EQ(lsdir_entry_keep(&f, "", &e, false), 1);
  std::strcpy(e.name, "other");
  EXPECT_EQ(lsdir_entry_keep(&f, "", &e, false), 0);
  // A kept link loses its size; "\" in a path is matched as "/".
  std::strcpy(e.name, "x");
  e.st.type = 0x102;
  e.st.size = 99;
  EXPECT_EQ(lsdir_entry_keep(&f, "\\sub\\in", &e, false), 1);
  EXPECT_EQ(e.st.size, 0u);
  log_capture cap;
  std::strcpy(e.name, "nope");
  e.st.type = 2;
  EXPECT_EQ(lsdir_entry_keep(&f, "", &e, true), 0);
  EXPECT_TRUE(log_capture::has("[file] I_drop path=[/nope]"));
  std::strcpy(e.name, "sub");
  e.st.type = 1;
  EXPECT_EQ(lsdir_entry_keep(&f, "", &e, true), 1);
  EXPECT_TRUE(log_capture::has("[dir] I_istartwith rule=[/sub/*] path=[/sub/]"));
}

}  // namespace
