// Tests of the directory reader and the tree work built on it: filters and patterns, the type
// bits of links, sparse files, subdirectories and mount points, attribute lists, moving within a
// listing, the pruner, the link-safe recursive delete, and both walks (the sorted one checked
// event by event and against a std::filesystem oracle).
#include "libpal/os/os_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libpal/comm/verror.h"
#include "libpal/os/os_fs.h"
#include "support/alloc_fail.h"
#include "support/fs_fixture.h"

using qv_test::exists_nofollow;
using qv_test::temp_dir;
using qv_test::write_file;

namespace {

// Name -> type of every entry a handle returns.
std::map<std::string, uint32_t> list_all(os_dir* d) {
  std::map<std::string, uint32_t> out;
  for (os_dirent* e = os_readdir(d); e != nullptr; e = os_readdir(d)) out[e->name] = e->st.type;
  return out;
}

std::map<std::string, uint32_t> list_path(const std::string& path, const char* pattern,
                                          uint32_t flags) {
  os_dir* d = os_opendir2(path.c_str(), pattern, flags);
  if (d == nullptr) return {};
  auto out = list_all(d);
  EXPECT_EQ(0, errno);
  os_closedir(d);
  return out;
}

// a.txt, b.log and sub/ (holding inner/).
struct OsDirListing : ::testing::Test {
  temp_dir t;
  void SetUp() override {
    ASSERT_TRUE(write_file(t.sub("a.txt"), "a"));
    ASSERT_TRUE(write_file(t.sub("b.log"), "bb"));
    ASSERT_EQ(0, mkdir(t.sub("sub").c_str(), 0755));
    ASSERT_EQ(0, mkdir(t.sub("sub/inner").c_str(), 0755));
  }
};

TEST_F(OsDirListing, FiltersAndPatterns) {
  using names = std::set<std::string>;
  struct Case {
    const char* pattern;
    uint32_t flags;
    names want;
  } cases[] = {
      {nullptr, 0, {".", "..", "a.txt", "b.log", "sub"}},
      {"*.log|*.txt", 0, {"a.txt", "b.log"}},
      {"", 0, {".", "..", "a.txt", "b.log", "sub"}},
      {nullptr, OS_DIR_F_DIR_ONLY, {".", "..", "sub"}},
      {nullptr, OS_DIR_F_NO_DIR, {"a.txt", "b.log"}},
      {nullptr, OS_DIR_F_NO_DIR | OS_DIR_F_DIR_ONLY, {".", "..", "a.txt", "b.log", "sub"}},
      {"s*", OS_DIR_F_NO_DIR, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern ? c.pattern : "(null)") + " flags " +
                 std::to_string(c.flags));
    names got;
    for (const auto& [name, type] : list_path(t.path(), c.pattern, c.flags)) got.insert(name);
    EXPECT_EQ(c.want, got);
  }
  const auto all = list_path(t.path(), nullptr, 0);
  EXPECT_EQ(OS_ST_DIR, all.at("sub"));
  EXPECT_EQ(OS_ST_FILE, all.at("a.txt"));
  const auto sub = list_path(t.path(), nullptr, OS_DIR_F_SUBDIR);
  EXPECT_EQ(OS_ST_DIR | OS_ST_HAS_SUBDIR, sub.at("sub"));
  EXPECT_EQ(OS_ST_DIR, list_path(t.sub("sub"), nullptr, OS_DIR_F_SUBDIR).at("inner"));
}

TEST_F(OsDirListing, LinksDevicesAndSparseFiles) {
  ASSERT_EQ(0, symlink("sub", t.sub("to_sub").c_str()));
  ASSERT_EQ(0, symlink("gone", t.sub("dangling").c_str()));
  ASSERT_EQ(0, mkfifo(t.sub("fifo").c_str(), 0600));
  ASSERT_EQ(0, symlink("sparse", t.sub("to_sparse").c_str()));
  ASSERT_EQ(0, symlink("fifo", t.sub("to_fifo").c_str()));
  {
    // A 1 MiB hole between two written blocks.
    const int fd = open(t.sub("sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    char block[4096];
    memset(block, 'x', sizeof(block));
    ASSERT_EQ(4096, pwrite(fd, block, sizeof(block), 0));
    ASSERT_EQ(4096, pwrite(fd, block, sizeof(block), 4096 + (1 << 20)));
    close(fd);
  }
  os_dir* d = os_opendir2(t.path().c_str(), nullptr, OS_DIR_F_LINK_ABS);
  ASSERT_NE(nullptr, d);
  std::map<std::string, os_dirent> seen;
  for (os_dirent* e = os_readdir(d); e != nullptr; e = os_readdir(d)) seen[e->name] = *e;
  os_closedir(d);

  const os_dirent& to_sub = seen.at("to_sub");
  // A link is typed by its target, and never sparse: its blocks say nothing of holes.
  EXPECT_EQ(OS_ST_DIR | OS_ST_LINK, to_sub.st.type);
  EXPECT_EQ(t.sub("sub"), to_sub.link);
  const os_dirent& dangling = seen.at("dangling");
  EXPECT_EQ(OS_ST_FILE | OS_ST_LINK, dangling.st.type);
  EXPECT_EQ(t.sub("gone"), dangling.link);
  EXPECT_EQ(OS_ST_DEV, seen.at("fifo").st.type);
  EXPECT_EQ(OS_ST_FILE | OS_ST_SPARSE, seen.at("sparse").st.type);
  EXPECT_EQ(OS_ST_FILE | OS_ST_LINK, seen.at("to_sparse").st.type);
  EXPECT_EQ(OS_ST_DEV | OS_ST_LINK, seen.at("to_fifo").st.type);
  EXPECT_EQ(OS_ST_FILE, seen.at("a.txt").st.type);
  EXPECT_EQ(2u, seen.at("b.log").st.size);
  // The stat fields are the entry's own (lstat), not the link target's.
  EXPECT_TRUE(S_ISLNK(to_sub.st.mode));

  // Without 0x2 the target text is as stored.
  d = os_opendir2(t.path().c_str(), "dangling", 0);
  ASSERT_NE(nullptr, d);
  os_dirent* e = os_readdir(d);
  ASSERT_NE(nullptr, e);
  EXPECT_STREQ("gone", e->link);
  os_closedir(d);

  // A link filtered as what it points to.
  const auto dirs = list_path(t.path(), nullptr, OS_DIR_F_DIR_ONLY);
  EXPECT_EQ(1u, dirs.count("to_sub"));
  EXPECT_EQ(0u, dirs.count("dangling"));
}

TEST_F(OsDirListing, MountPointShownAsLinkToDot) {
  qv_test::tmpfs_mount m(t.sub("mnt"), "64k");
  if (!m.ok()) GTEST_SKIP() << "this machine refuses a tmpfs mount";
  const auto xdev = list_path(t.path(), nullptr, OS_DIR_F_XDEV_LINK);
  EXPECT_EQ(OS_ST_DIR | OS_ST_LINK, xdev.at("mnt"));
  EXPECT_EQ(OS_ST_DIR, xdev.at("sub"));
  EXPECT_EQ(OS_ST_DIR, list_path(t.path(), nullptr, 0).at("mnt"));
  os_dir* d = os_opendir2(t.path().c_str(), "mnt", OS_DIR_F_XDEV_LINK);
  ASSERT_NE(nullptr, d);
  os_dirent* e = os_readdir(d);
  ASSERT_NE(nullptr, e);
  EXPECT_STREQ(".", e->link);
  os_closedir(d);
}

TEST_F(OsDirListing, AttributeLists) {
  ASSERT_EQ(0, setxattr(t.sub("a.txt").c_str(), "user.abc", "xyz", 3, 0));
  ASSERT_EQ(0, setxattr(t.sub("a.txt").c_str(), "user.e", "", 0, 0));
  os_dir* d = os_opendir2(t.path().c_str(), "*.txt|*.log", OS_DIR_F_XATTR);
  ASSERT_NE(nullptr, d);
  std::map<std::string, std::string> lists;
  for (os_dirent* e = os_readdir(d); e != nullptr; e = os_readdir(d)) {
    lists[e->name] = e->xattr_list != nullptr ? e->xattr_list : "(null)";
  }
  os_closedir(d);
  const std::string a = lists.at("a.txt");
  EXPECT_NE(std::string::npos, a.find("user.abc\tX\t3\n")) << a;
  EXPECT_NE(std::string::npos, a.find("user.e\tX\t0\n")) << a;
  EXPECT_EQ("(null)", lists.at("b.log"));
}

// Content hashes (flag 0x40) of every regular file against the outside tool of the algorithm;
// links, directories and files above the size limit get none, attribute values get theirs.
TEST_F(OsDirListing, ContentHashes) {
  std::mt19937 rng(1);
  std::string big((3u << 20) + 5, '\0');  // more than one read piece
  for (char& c : big) c = static_cast<char>(rng());
  ASSERT_TRUE(write_file(t.sub("big.bin"), big));
  ASSERT_TRUE(write_file(t.sub("empty"), ""));
  ASSERT_EQ(0, symlink("a.txt", t.sub("ln").c_str()));
  ASSERT_EQ(0, setxattr(t.sub("a.txt").c_str(), "user.v", "xyz", 3, 0));
  ASSERT_TRUE(write_file(t.sub("v"), "xyz"));
  struct row {
    const char* alg;
    std::vector<std::string> tool;
  };
  const row rows[] = {{"md5", {"md5sum"}},
                      {"xxh3", {"xxhsum", "-H2"}},
                      {"crc32c", {"rhash", "--crc32c"}},
                      {"crc32c_s", {"rhash", "--crc32c"}}};
  auto tool_hash = [](std::vector<std::string> args, const std::string& path) {
    args.push_back(path);
    const std::string out = qv_test::run_capture(args);
    return out.substr(0, out.find_first_of(" \t\n"));
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.alg);
    for (int32_t limit : {4 << 20, 1 << 20}) {
      os_dir* d = os_opendir3(t.path().c_str(), nullptr, r.alg, limit, OS_DIR_F_HASH);
      ASSERT_NE(nullptr, d);
      std::map<std::string, std::string> hashes, xattrs;
      for (os_dirent* e = os_readdir(d); e != nullptr; e = os_readdir(d)) {
        hashes[e->name] = e->hash;
        if (e->xattr_list != nullptr) xattrs[e->name] = e->xattr_list;
      }
      os_closedir(d);
      EXPECT_EQ(tool_hash(r.tool, t.sub("a.txt")), hashes.at("a.txt"));
      EXPECT_EQ(tool_hash(r.tool, t.sub("b.log")), hashes.at("b.log"));
      EXPECT_EQ(limit > static_cast<int32_t>(big.size()) ? tool_hash(r.tool, t.sub("big.bin")) : "",
                hashes.at("big.bin"));
      EXPECT_EQ("", hashes.at("empty"));
      EXPECT_EQ("", hashes.at("ln"));
      EXPECT_EQ("", hashes.at("sub"));
      EXPECT_NE(std::string::npos,
                xattrs["a.txt"].find("user.v\tX\t3\t" + tool_hash(r.tool, t.sub("v")) + "\n"))
          << xattrs["a.txt"];
    }
  }
  // Only the listing algorithms: anything else cannot be opened.
  errno = 0;
  EXPECT_EQ(nullptr, os_opendir3(t.path().c_str(), nullptr, "sha256", 1 << 20, OS_DIR_F_HASH));
  EXPECT_EQ(EINVAL, errno);
}

// An open listing reads each entry's attributes (names, sizes and value hashes) from the directory
// it opened, even once the path that named it leads elsewhere: here the listed folder is moved
// away and a link to another folder with the same names takes its place.
TEST_F(OsDirListing, AttributeListsComeFromTheOpenedDirectory) {
  const std::string in = t.sub("in"), held = t.sub("held"), out = t.sub("out");
  for (const std::string& d : {in, out}) {
    ASSERT_EQ(0, mkdir(d.c_str(), 0755));
    ASSERT_TRUE(write_file(d + "/f", "data"));
    ASSERT_EQ(0, mkdir((d + "/dir").c_str(), 0755));
  }
  for (const char* e : {"/f", "/dir"}) {
    ASSERT_EQ(0, setxattr((in + e).c_str(), "user.mark", "in", 2, 0));
    ASSERT_EQ(0, setxattr((out + e).c_str(), "user.mark", "outside", 7, 0));
    ASSERT_EQ(0, setxattr((out + e).c_str(), "user.only_out", "x", 1, 0));
  }
  ASSERT_TRUE(write_file(t.sub("v_in"), "in"));
  const std::string md5_in = qv_test::run_capture({"md5sum", t.sub("v_in")}).substr(0, 32);
  struct Case {
    const char* name;
    const char* alg;
    uint32_t flags;
  };
  const Case cases[] = {{"attribute lists", nullptr, OS_DIR_F_XATTR},
                        {"with value hashes", "md5", OS_DIR_F_HASH}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os_dir* d = os_opendir3(in.c_str(), nullptr, c.alg, 1 << 20, c.flags);
    ASSERT_NE(nullptr, d);
    ASSERT_EQ(0, rename(in.c_str(), held.c_str()));
    ASSERT_EQ(0, symlink("out", in.c_str()));
    std::map<std::string, std::string> lists;
    for (os_dirent* e = os_readdir(d); e != nullptr; e = os_readdir(d)) {
      lists[e->name] = e->xattr_list != nullptr ? e->xattr_list : "(null)";
    }
    os_closedir(d);
    ASSERT_EQ(0, unlink(in.c_str()));
    ASSERT_EQ(0, rename(held.c_str(), in.c_str()));
    const std::string want =
        std::string("user.mark\tX\t2") + (c.alg != nullptr ? "\t" + md5_in : "") + "\n";
    for (const char* name : {"f", "dir"}) {
      SCOPED_TRACE(name);
      const std::string& got = lists[name];
      EXPECT_NE(std::string::npos, got.find(want)) << got;
      EXPECT_EQ(std::string::npos, got.find("only_out")) << got;
      EXPECT_EQ(std::string::npos, got.find("user.mark\tX\t7")) << got;
    }
  }
}

TEST_F(OsDirListing, OpenFailuresAndLinkedDirectory) {
  errno = 0;
  EXPECT_EQ(nullptr, os_opendir(t.sub("missing").c_str()));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(nullptr, os_opendir(t.sub("a.txt").c_str()));
  EXPECT_EQ(ENOTDIR, errno);
  ASSERT_EQ(0, symlink("sub", t.sub("ls").c_str()));
  os_dir* d = os_opendir(t.sub("ls").c_str());
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(t.sub("sub"), os_dir_get_path(d));
  // A handle holds one descriptor, the stream's, and it stays out of child processes.
  EXPECT_EQ(d->fd, dirfd(d->dir));
  EXPECT_NE(0, fcntl(d->fd, F_GETFD) & FD_CLOEXEC);
  os_closedir(d);
}

// What a handle holds while it lives, whichever way it opened: one descriptor, read through to the
// end and given back at the close (the descriptors of the process counted before and after).
TEST_F(OsDirListing, AHandleHoldsOneDescriptor) {
  ASSERT_EQ(0, mkdir(t.sub("d").c_str(), 0755));
  ASSERT_TRUE(write_file(t.sub("d/f"), "x"));
  const std::string dir = t.sub("d");
  auto fd_of = [&] { return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); };
  auto held = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  };
  const std::vector<std::pair<const char*, std::function<os_dir*()>>> opens = {
      {"by path", [&] { return os_opendir2(dir.c_str(), nullptr, OS_DIR_F_SUBDIR); }},
      {"by descriptor", [&] { return os_opendir_fd(fd_of(), dir.c_str(), nullptr, 0); }},
      {"hashing", [&] { return os_opendir3_fd(fd_of(), dir.c_str(), nullptr, "md5", 1 << 20,
                                              OS_DIR_F_HASH | OS_DIR_F_XATTR); }},
  };
  for (const auto& [what, open_dir] : opens) {
    SCOPED_TRACE(what);
    const auto before = held();
    os_dir* d = open_dir();
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(before + 1, held());
    while (os_readdir(d) != nullptr) {
    }
    EXPECT_EQ(before + 1, held());
    os_closedir(d);
    EXPECT_EQ(before, held());
  }
}

TEST_F(OsDirListing, SeekAndTell) {
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(write_file(t.sub("f" + std::to_string(i)), ""));
  os_dir* d = os_opendir(t.path().c_str());
  ASSERT_NE(nullptr, d);
  std::vector<std::string> order;
  for (os_dirent* e = os_readdir(d); e != nullptr; e = os_readdir(d)) order.emplace_back(e->name);
  ASSERT_EQ(11u, order.size());
  EXPECT_EQ(11, os_telldir(d));

  struct Step {
    int64_t to;
  } steps[] = {{0}, {5}, {3}, {3}, {9}, {1}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.to);
    ASSERT_EQ(0, os_seekdir(d, s.to));
    EXPECT_EQ(s.to, os_telldir(d));
    os_dirent* e = os_readdir(d);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(order[static_cast<size_t>(s.to)], e->name);
    EXPECT_EQ(s.to + 1, os_telldir(d));
  }
  EXPECT_EQ(0, os_seekdir(d, 50));  // past the end: the count is set, reads end
  EXPECT_EQ(nullptr, os_readdir(d));
  EXPECT_EQ(0, errno);
  os_closedir(d);
}

TEST_F(OsDirListing, SingleEntryAndSubdirectoryTest) {
  ASSERT_EQ(0, symlink("sub", t.sub("l").c_str()));
  os_dirent e{};
  ASSERT_EQ(0, os_ldirent((t.sub("sub") + "/").c_str(), OS_DIR_F_SUBDIR, &e));
  EXPECT_STREQ("sub", e.name);
  EXPECT_EQ(OS_ST_DIR | OS_ST_HAS_SUBDIR, e.st.type);
  ASSERT_EQ(0, os_ldirent(t.sub("l").c_str(), OS_DIR_F_LINK_ABS | OS_DIR_F_SUBDIR, &e));
  EXPECT_STREQ("l", e.name);
  // Typed as a listing types it: by what the link points to, never tested for subdirectories.
  EXPECT_EQ(OS_ST_DIR | OS_ST_LINK, e.st.type);
  EXPECT_EQ(t.sub("sub"), e.link);
  ASSERT_EQ(0, os_ldirent(t.sub("l").c_str(), 0, &e));
  EXPECT_STREQ("sub", e.link);
  EXPECT_EQ(-1, os_ldirent(t.sub("missing").c_str(), 0, &e));
  ASSERT_EQ(0, os_ldirent("/", 0, &e));
  EXPECT_EQ(OS_ST_DIR, e.st.type);

  EXPECT_EQ(1, os_dir_is_has_subdir(t.path().c_str()));
  EXPECT_EQ(0, os_dir_is_has_subdir(t.sub("sub/inner").c_str()));
  ASSERT_EQ(0, symlink("/", t.sub("sub/inner/root_link").c_str()));
  EXPECT_EQ(0, os_dir_is_has_subdir(t.sub("sub/inner").c_str()));  // a link is no subdirectory
  EXPECT_EQ(-1, os_dir_is_has_subdir(t.sub("missing").c_str()));
}

TEST(OsDirTest, PruneKeepsTheNewestFiles) {
  temp_dir t;
  for (int i = 10; i >= 1; --i) {
    char name[32];
    snprintf(name, sizeof(name), "log_2024-01-%02d", i);
    ASSERT_TRUE(write_file(t.sub(name), "x"));
  }
  ASSERT_TRUE(write_file(t.sub("other.txt"), "x"));
  ASSERT_EQ(0, mkdir(t.sub("log_2023-dir").c_str(), 0755));
  // The oldest name is a link to a file outside: the link goes, the file stays.
  temp_dir outside;
  ASSERT_TRUE(write_file(outside.sub("keep"), "k"));
  ASSERT_EQ(0, symlink(outside.sub("keep").c_str(), t.sub("log_2024-01-00").c_str()));
  EXPECT_EQ(0, os_dir_prune_files(t.path().c_str(), "log_*", 3));
  std::set<std::string> left;
  for (const auto& [name, type] : list_path(t.path(), nullptr, 0)) left.insert(name);
  EXPECT_EQ((std::set<std::string>{".", "..", "log_2024-01-08", "log_2024-01-09", "log_2024-01-10",
                                   "other.txt", "log_2023-dir"}),
            left);
  EXPECT_EQ("k", qv_test::read_file(outside.sub("keep")));
  EXPECT_EQ(0, os_dir_prune_files(t.path().c_str(), "log_*", 3));
  EXPECT_EQ(-1, os_dir_prune_files(t.sub("missing").c_str(), "log_*", 3));
}

TEST(OsDirTest, RemoveTreeNeverFollowsLinks) {
  temp_dir t;
  // Outside the tree: a directory and a file that links inside the tree point to.
  ASSERT_EQ(0, mkdir(t.sub("outside").c_str(), 0755));
  ASSERT_TRUE(write_file(t.sub("outside/keep"), "k"));
  ASSERT_EQ(0, mkdir(t.sub("tree").c_str(), 0755));
  ASSERT_EQ(0, os_mkdirs(t.sub("tree/a/b/c").c_str()));
  ASSERT_TRUE(write_file(t.sub("tree/a/f1"), "1"));
  ASSERT_TRUE(write_file(t.sub("tree/a/b/c/f2"), "2"));
  ASSERT_EQ(0, symlink(t.sub("outside").c_str(), t.sub("tree/a/dirlink").c_str()));
  ASSERT_EQ(0, symlink(t.sub("outside/keep").c_str(), t.sub("tree/a/b/filelink").c_str()));
  ASSERT_EQ(0, mkfifo(t.sub("tree/fifo").c_str(), 0600));

  EXPECT_EQ(0, os_remove_tree(t.sub("tree").c_str(), 1, 0));
  EXPECT_FALSE(exists_nofollow(t.sub("tree")));
  EXPECT_EQ("k", qv_test::read_file(t.sub("outside/keep")));

  // A link at the top is removed as a link, also when named with a trailing separator.
  for (const char* top : {"top", "top/", "top//"}) {
    SCOPED_TRACE(top);
    ASSERT_EQ(0, symlink(t.sub("outside").c_str(), t.sub("top").c_str()));
    EXPECT_EQ(0, os_remove_tree(t.sub(top).c_str(), 1, 0));
    EXPECT_FALSE(exists_nofollow(t.sub("top")));
    EXPECT_EQ("k", qv_test::read_file(t.sub("outside/keep")));
  }

  errno = 0;
  EXPECT_EQ(-1, os_remove_tree(t.sub("outside/keep").c_str(), 1, 0));
  EXPECT_EQ(ENOTDIR, errno);
  EXPECT_EQ(-1, os_remove_tree(t.sub("missing").c_str(), 1, 0));

  // A path that grows past the path buffer fails the call and leaves the rest. The chain is
  // built and taken down relative to descriptors, as no path call can reach its bottom.
  const std::string deep = t.sub("deep");
  ASSERT_EQ(0, mkdir(deep.c_str(), 0755));
  const std::string part(200, 'p');
  std::vector<int> fds{open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  for (size_t len = deep.size(); len < 4300; len += part.size() + 1) {
    ASSERT_EQ(0, mkdirat(fds.back(), part.c_str(), 0755));
    fds.push_back(openat(fds.back(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(fds.back(), 0);
  }
  EXPECT_EQ(-1, os_remove_tree(deep.c_str(), 1, 0));
  EXPECT_EQ(ENAMETOOLONG, errno);
  EXPECT_TRUE(exists_nofollow(deep));
  close(fds.back());
  fds.pop_back();
  for (; !fds.empty(); fds.pop_back()) {
    EXPECT_EQ(0, unlinkat(fds.back(), part.c_str(), AT_REMOVEDIR));
    close(fds.back());
  }
}

// A chain deeper than the descriptors the process may hold is removed in full, with the files
// and side branches of every level (some of them read only after the walk came back up), in a
// process with room for OS_REMOVE_TREE_FDS descriptors beside its standard streams, and not in one
// with a descriptor less: the removal holds that many at most, and needs them.
TEST(OsDirTest, RemoveTreeDeeperThanTheDescriptorLimit) {
  temp_dir t;
  const std::string top = t.sub("deep");
  ASSERT_EQ(0, mkdir(top.c_str(), 0755));
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(0, mkdirat(fd, "d", 0755));
    const int f = openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    close(f);
    if (i % 50 == 0) {
      ASSERT_EQ(0, mkdirat(fd, "e", 0755));
    }
    const int sub = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = sub;
    ASSERT_GE(fd, 0);
  }
  close(fd);
  // The removal's status in a child that holds its standard streams alone, with room for room
  // descriptors more.
  const auto remove_with = [&](int room) {
    const pid_t child = fork();
    if (child == 0) {
      for (int i = 3; i < 4096; ++i) close(i);
      rlimit rl{};
      (void)getrlimit(RLIMIT_NOFILE, &rl);
      rl.rlim_cur = static_cast<rlim_t>(3 + room);
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(2);
      _exit(os_remove_tree(top.c_str(), 1, 0) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)
               ? WEXITSTATUS(status)
               : -1;
  };
  EXPECT_EQ(1, remove_with(OS_REMOVE_TREE_FDS - 1));
  EXPECT_TRUE(exists_nofollow(top));
  EXPECT_EQ(0, remove_with(OS_REMOVE_TREE_FDS));
  EXPECT_FALSE(exists_nofollow(top));
}

TEST(OsDirTest, RemoveTreeRacingALinkSwapKeepsTheOutside) {
  temp_dir t;
  ASSERT_EQ(0, mkdir(t.sub("outside").c_str(), 0755));
  ASSERT_EQ(0, mkdir(t.sub("moved").c_str(), 0755));
  constexpr int kDirs = 40;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(write_file(t.sub("outside/keep"), "k"));
    const std::string tree = t.sub("tree" + std::to_string(round));
    ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
    for (int i = 0; i < kDirs; ++i) {
      const std::string d = tree + "/d" + std::to_string(i);
      ASSERT_EQ(0, mkdir(d.c_str(), 0755));
      ASSERT_TRUE(write_file(d + "/keep", "x"));
    }
    // Meanwhile each directory is moved away and a link to the outside planted in its place.
    std::thread swapper([&] {
      for (int i = 0; i < kDirs; ++i) {
        const std::string d = tree + "/d" + std::to_string(i);
        const std::string away = t.sub("moved/r" + std::to_string(round) + "_" + std::to_string(i));
        if (rename(d.c_str(), away.c_str()) == 0)
          (void)symlink(t.sub("outside").c_str(), d.c_str());
      }
    });
    (void)os_remove_tree(tree.c_str(), 1, 0);
    swapper.join();
    EXPECT_EQ("k", qv_test::read_file(t.sub("outside/keep")));
  }
}

// Records the events of a walk as text lines.
struct recorder {
  std::vector<std::string> lines;
  std::string skip;        // entry name answered with OS_LSDIR_SKIP
  std::string remove_dir;  // directory removed when its entry is reported
  int64_t dropped = -1;
};

int record(const char* dir, int event, int status, void* arg, void* user) {
  auto* r = static_cast<recorder*>(user);
  std::string line = std::to_string(event) + " " + dir;
  if (event == OS_LSDIR_ENTRY) {
    const auto* e = static_cast<os_dirent*>(arg);
    line += " " + std::string(e->name) + " " + std::to_string(e->st.type);
    if (!r->remove_dir.empty() && r->remove_dir == e->name) {
      rmdir((std::string(dir) + "/" + e->name).c_str());
    }
    r->lines.push_back(line);
    return r->skip == e->name ? OS_LSDIR_SKIP : 0;
  }
  if (event == OS_LSDIR_OPEN_ERR || event == OS_LSDIR_END) line += " " + std::to_string(status);
  if (event == OS_LSDIR_DONE) r->dropped = *static_cast<int64_t*>(arg);
  r->lines.push_back(line);
  return 0;
}

TEST(OsDirTest, SortedWalkEventOrder) {
  temp_dir t;
  const std::string a = t.sub("a");
  ASSERT_EQ(0, os_mkdirs((a + "/b").c_str()));
  ASSERT_EQ(0, os_mkdirs((a + "/a").c_str()));
  ASSERT_TRUE(write_file(a + "/z.txt", "z"));
  ASSERT_TRUE(write_file(a + "/b/y", "y"));
  ASSERT_EQ(0, symlink("b", (a + "/linkdir").c_str()));

  recorder r;
  // A link to a directory is 0x101: typed by its target, never sparse.
  EXPECT_EQ(0, os_lsdir_iterative_sort(a.c_str(), 0, nullptr, 0, record, &r));
  const std::vector<std::string> want = {
      "0 " + a,
      "2 " + a + " a 1",
      "2 " + a + " b 1",
      "2 " + a + " linkdir 257",
      "2 " + a + " z.txt 2",
      "3 " + a + " 0",
      "0 " + a + "/a",
      "3 " + a + "/a 0",
      "0 " + a + "/b",
      "2 " + a + "/b y 2",
      "3 " + a + "/b 0",
      "4 " + a,
  };
  EXPECT_EQ(want, r.lines);
  EXPECT_EQ(0, r.dropped);

  // A skipped directory is reported but not entered; one that vanishes reports event 1. Entries
  // are described as they are reported: "b" is gone by the time "linkdir" comes, so the link
  // dangles (0x102).
  recorder s;
  s.skip = "a";
  s.remove_dir = "b";
  ASSERT_EQ(0, unlink((a + "/b/y").c_str()));
  EXPECT_EQ(0, os_lsdir_iterative_sort(a.c_str(), OS_DIR_F_SUBDIR, nullptr, 0, record, &s));
  const std::vector<std::string> want2 = {
      "0 " + a,
      "2 " + a + " a 1",
      "2 " + a + " b 1",
      "2 " + a + " linkdir 258",
      "2 " + a + " z.txt 2",
      "3 " + a + " 0",
      "0 " + a + "/b",
      "1 " + a + "/b " + std::to_string(os_verr_get(ENOENT)),
      "4 " + a,
  };
  EXPECT_EQ(want2, s.lines);

  recorder m;
  EXPECT_EQ(0, os_lsdir_iterative_sort(t.sub("missing").c_str(), 0, nullptr, 0, record, &m));
  EXPECT_EQ(
      (std::vector<std::string>{"0 " + t.sub("missing"),
                                "1 " + t.sub("missing") + " " + std::to_string(os_verr_get(ENOENT)),
                                "4 " + t.sub("missing")}),
      m.lines);
}

// A random tree of directories, files and links.
void make_random_tree(const std::string& root, unsigned seed, int count) {
  std::mt19937 rng(seed);
  std::vector<std::string> dirs{root};
  for (int i = 0; i < count; ++i) {
    const std::string parent = dirs[rng() % dirs.size()];
    const std::string name =
        parent + "/n" + std::to_string(rng() % 100000) + "_" + std::to_string(i);
    switch (rng() % 4) {
      case 0:
        ASSERT_EQ(0, mkdir(name.c_str(), 0755));
        dirs.push_back(name);
        break;
      case 1:
        ASSERT_EQ(0, symlink(dirs[rng() % dirs.size()].c_str(), name.c_str()));
        break;
      default:
        ASSERT_TRUE(write_file(name, "x"));
    }
  }
}

struct oracle_walk {
  std::vector<std::string> lines;
};

int record_paths(const char* dir, int event, int, void* arg, void* user) {
  if (event != OS_LSDIR_ENTRY) return 0;
  auto* w = static_cast<oracle_walk*>(user);
  w->lines.push_back(std::string(dir) + "/" + static_cast<os_dirent*>(arg)->name);
  return 0;
}

TEST(OsDirTest, WalksMatchAFilesystemOracle) {
  temp_dir t;
  const std::string root = t.sub("root");
  ASSERT_EQ(0, mkdir(root.c_str(), 0755));
  make_random_tree(root, 7, 400);

  // Oracle: every entry below root without following links, in the sorted walk's order
  // (breadth first; per directory the subdirectories by name, then the rest by name).
  namespace fs = std::filesystem;
  std::vector<std::string> want;
  std::vector<std::string> level{root};
  while (!level.empty()) {
    std::vector<std::string> next;
    for (const std::string& dir : level) {
      std::vector<std::string> subdirs, rest;
      for (const fs::directory_entry& de : fs::directory_iterator(dir)) {
        const std::string name = de.path().filename().string();
        (de.is_directory() && !de.is_symlink() ? subdirs : rest).push_back(name);
      }
      std::sort(subdirs.begin(), subdirs.end());
      std::sort(rest.begin(), rest.end());
      for (const std::string& n : subdirs) {
        want.push_back(dir + "/" + n);
        next.push_back(dir + "/" + n);
      }
      for (const std::string& n : rest) want.push_back(dir + "/" + n);
    }
    level = std::move(next);
  }

  oracle_walk sorted;
  EXPECT_EQ(0, os_lsdir_iterative_sort(root.c_str(), 0, nullptr, 0, record_paths, &sorted));
  EXPECT_EQ(want, sorted.lines);

  oracle_walk unsorted;
  EXPECT_EQ(0, os_lsdir_iterative(root.c_str(), record_paths, &unsorted));
  std::sort(unsorted.lines.begin(), unsorted.lines.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, unsorted.lines);

  EXPECT_EQ(0, os_remove_tree(root.c_str(), 0, 0));
  EXPECT_FALSE(exists_nofollow(root));
}

TEST(OsDirTest, UnsortedWalkEventsAndSkip) {
  temp_dir t;
  ASSERT_EQ(0, os_mkdirs(t.sub("w/x/deep").c_str()));
  ASSERT_EQ(0, os_mkdirs(t.sub("w/y").c_str()));
  recorder r;
  r.skip = "x";
  EXPECT_EQ(0, os_lsdir_iterative(t.sub("w").c_str(), record, &r));
  const std::multiset<std::string> got(r.lines.begin(), r.lines.end());
  const std::multiset<std::string> want = {
      "0 " + t.sub("w"),        "2 " + t.sub("w") + " x 1", "2 " + t.sub("w") + " y 1",
      "3 " + t.sub("w") + " 0", "0 " + t.sub("w/y"),        "3 " + t.sub("w/y") + " 0",
  };
  EXPECT_EQ(want, got);
  EXPECT_EQ("0 " + t.sub("w"), r.lines.front());
}

}  // namespace

namespace {

// Counts the events of a walk without allocating (the walk's own allocations are under test).
int count_event(const char*, int event, int, void*, void* user) {
  static_cast<int*>(user)[event < 0 ? 0 : event % 8]++;
  return 0;
}

// Every allocation of the walks, the listing with attribute lists, the pruner and the directory
// makers fails in turn: each returns its failure (or succeeds) and keeps nothing.
TEST(OsDirNoMemory, WalksAndDirectoryMakersFailCleanlyAtEveryAllocation) {
  temp_dir t;
  const std::string a = t.sub("a");
  ASSERT_EQ(0, os_mkdirs((a + "/b/c").c_str()));
  ASSERT_EQ(0, os_mkdirs((a + "/d").c_str()));
  for (const char* f : {"/z.txt", "/b/y", "/b/c/x", "/d/w", "/d/v"}) {
    ASSERT_TRUE(write_file(a + f, "data"));
  }
  const bool with_xattr = setxattr((a + "/z.txt").c_str(), "user.k", "v", 1, 0) == 0;
  SCOPED_TRACE(with_xattr ? "with attribute lists" : "without attribute lists");
  const std::string d = a + "/d";
  const std::string top = t.sub("m");
  const std::string made = t.sub("m/n/o");
  const std::string file_in_made = made + "/f";
  // Removes what a maker made, outside the failing allocations.
  auto clean = [&] {
    alloc_fail::pause p;
    (void)os_remove_tree(top.c_str(), 0, 0);
  };
  struct Case {
    const char* name;
    std::function<bool()> call;
  } cases[] = {
      {"sorted walk",
       [&] {
         int seen[8] = {};
         return os_lsdir_iterative_sort(a.c_str(), OS_DIR_F_SUBDIR | OS_DIR_F_XATTR, nullptr, 0,
                                        count_event, seen) == 0;
       }},
      {"walk",
       [&] {
         int seen[8] = {};
         return os_lsdir_iterative(a.c_str(), count_event, seen) == 0;
       }},
      {"prune keeps all", [&] { return os_dir_prune_files(d.c_str(), "*", 5) == 0; }},
      {"mkdirs",
       [&] {
         const bool ok = os_mkdirs(made.c_str()) == 0;
         clean();
         return ok;
       }},
      {"mkdir parent",
       [&] {
         const bool ok = os_mkdir_parent(file_in_made.c_str()) == 0;
         clean();
         return ok;
       }},
      {"remove tree",
       [&] {
         {
           alloc_fail::pause p;
           if (os_mkdirs(made.c_str()) != 0) return false;
         }
         return os_remove_tree(top.c_str(), 0, 0) == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_GT(alloc_fail_walk(c.call), 0u);
  }
}

}  // namespace
