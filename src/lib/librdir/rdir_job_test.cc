// The listing job: both stream styles over a small tree, the opener and entry hooks, the close in
// the middle of a walk of /usr or of a large file's hash, and the bound on what a walk whose
// reader does not read holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <vector>

#include "libpal/comm/verror.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/memory/qbuf.h"
#include "librdir/internal/librdir_int.h"
#include "librdir/librdir.h"
#include "support/fs_fixture.h"
#include "support/mem_budget_scope.h"
#include "support/thread_names.h"
#include "support/time_bound.h"
#include "support/wait_until.h"

namespace {

using qv_test::temp_dir;

int task_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  closedir(d);
  return n;
}

struct job_owner {
  librdir_ctx* ctx = nullptr;
  ~job_owner() { (void)librdir_close(ctx); }
};

// Reads a style 2 stream to its final "\r": every item.
std::vector<std::string> read_style2(librdir_ctx* ctx) {
  std::vector<std::string> items;
  std::string buf(1 << 20, '\0');
  std::string all;
  for (;;) {
    const int64_t n = librdir_read_item_list(ctx, buf.data(), buf.size());
    if (n <= 0) {
      ADD_FAILURE() << "read timed out after " << all.size() << " bytes";
      break;
    }
    all.append(buf.data(), static_cast<size_t>(n));
    if (all.size() >= 2 && all.compare(all.size() - 2, 2, "\r\r") == 0) break;
  }
  // Items end with "\n" (O, D, F lines) or "\r" (R, E, X and the final one).
  std::string cur;
  for (char c : all) {
    cur.push_back(c);
    if (c == '\n' || c == '\r') {
      items.push_back(cur);
      cur.clear();
    }
  }
  return items;
}

// Style 1: the "F" and "D" replies until both streams ended; their texts.
void read_style1(librdir_ctx* ctx, std::string* files, std::string* dirs) {
  std::string buf(1 << 16, '\0');
  bool f_end = false, d_end = false;
  while (!(f_end && d_end)) {
    const int64_t n = librdir_read_item_list(ctx, buf.data(), buf.size());
    ASSERT_GT(n, 0);
    std::string part(buf.data() + 1, static_cast<size_t>(n - 1));
    const bool ends = part.find('\r') != std::string::npos;
    if (buf[0] == 'F') {
      *files += part;
      f_end = f_end || ends;
    } else {
      ASSERT_EQ('D', buf[0]);
      *dirs += part;
      d_end = d_end || ends;
    }
  }
}

std::string first_field(const std::string& line) { return line.substr(0, line.find('\t')); }

class ListingJob : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"a", "a/x", "b", "b/deep", "empty"}) {
      ASSERT_EQ(0, mkdir(t.sub(d).c_str(), 0755)) << d;
    }
    for (const char* f : {"top.txt", "top.dat", "a/one.txt", "a/x/two.txt", "b/deep/three"}) {
      ASSERT_TRUE(qv_test::write_file(t.sub(f), f));
    }
    ASSERT_EQ(0, symlink("top.txt", t.sub("link").c_str()));
  }
  librdir_param param(uint32_t flags) {
    librdir_param p{};
    p.flags = flags;
    p.read_timeout_ms = 2000;
    p.errp = &err;
    return p;
  }
  temp_dir t;
  pl_errp err{};
};

TEST_F(ListingJob, StyleTwoOrderRootFormsAndDroppedSubtree) {
  // The root with and without its trailing "/" gives the same items.
  std::vector<std::string> first;
  for (const std::string& root : {t.path(), t.path() + "/"}) {
    librdir_param p = param(LIBRDIR_F_STYLE2);
    job_owner j{librdir_open(root.c_str(), &p)};
    ASSERT_NE(nullptr, j.ctx) << err.msg;
    std::vector<std::string> items = read_style2(j.ctx);
    for (std::string& s : items) {
      if (s[0] == 'D' || s[0] == 'F') s = s.substr(0, s.find('\t'));  // times may move
    }
    if (first.empty()) {
      first = items;
      continue;
    }
    EXPECT_EQ(first, items);
  }
  const std::vector<std::string> want = {
      "O /\n", "D a", "D b", "D empty", "F link", "F top.dat", "F top.txt", "E 0\r",
      "O /a\n", "D x", "F one.txt", "E 0\r",
      "O /b\n", "D deep", "E 0\r",
      "O /empty\n", "E 0\r",
      "O /a/x\n", "F two.txt", "E 0\r",
      "O /b/deep\n", "F three", "E 0\r",
      "X 0\r", "\r"};
  EXPECT_EQ(want, first);

  // A dropped directory: no "O" item, nothing of its subtree; a file rule leaves directories.
  librdir_param p = param(LIBRDIR_F_STYLE2);
  p.del = "/b/";
  p.fil = "*.txt";
  job_owner j{librdir_open(t.path().c_str(), &p)};
  ASSERT_NE(nullptr, j.ctx);
  std::vector<std::string> got;
  for (const std::string& s : read_style2(j.ctx)) got.push_back(s.substr(0, s.find('\t')));
  const std::vector<std::string> want_f = {"O /\n",    "D a",       "D empty",  "F top.txt",
                                           "E 0\r",    "O /a\n",    "D x",      "F one.txt",
                                           "E 0\r",    "O /empty\n", "E 0\r",   "O /a/x\n",
                                           "F two.txt", "E 0\r",    "X 0\r",    "\r"};
  EXPECT_EQ(want_f, got);
}

TEST_F(ListingJob, StyleOneStreamsEmptyDirectoryAndIdleRead) {
  librdir_param p = param(0);
  p.read_timeout_ms = 300;
  job_owner j{librdir_open(t.path().c_str(), &p)};
  ASSERT_NE(nullptr, j.ctx) << err.msg;
  std::string files, dirs;
  read_style1(j.ctx, &files, &dirs);
  std::set<std::string> fnames, dnames;
  size_t pos = 0;
  for (size_t nl; (nl = files.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    fnames.insert(first_field(files.substr(pos, nl - pos)));
  }
  EXPECT_EQ("\r0", files.substr(pos));
  pos = 0;
  for (size_t nl; (nl = dirs.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    dnames.insert(first_field(dirs.substr(pos, nl - pos)));
  }
  EXPECT_EQ("\r0", dirs.substr(pos));
  EXPECT_EQ((std::set<std::string>{"top.txt", "top.dat", "link"}), fnames);
  EXPECT_EQ((std::set<std::string>{"a", "b", "empty"}), dnames);

  // Fully read: a further read without a post waits the read time-out and gives 0.
  std::string buf(4096, '\0');
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, librdir_read_item_list(j.ctx, buf.data(), buf.size()));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(280));

  // An empty directory: "F\r0", then "D\r0".
  ASSERT_EQ(0, librdir_enum_dir(j.ctx, t.sub("empty").c_str()));
  int64_t n = librdir_read_item_list(j.ctx, buf.data(), buf.size());
  EXPECT_EQ("F\r0", std::string(buf.data(), static_cast<size_t>(n)));
  n = librdir_read_item_list(j.ctx, buf.data(), buf.size());
  EXPECT_EQ("D\r0", std::string(buf.data(), static_cast<size_t>(n)));

  // A directory that does not open ends both streams with its status.
  ASSERT_EQ(0, librdir_enum_dir(j.ctx, t.sub("gone").c_str()));
  n = librdir_read_item_list(j.ctx, buf.data(), buf.size());
  EXPECT_EQ("F\r" + std::to_string(os_verr_get(ENOENT)),
            std::string(buf.data(), static_cast<size_t>(n)));
}

TEST_F(ListingJob, OpenFailsForAMissingRoot) {
  librdir_param p = param(LIBRDIR_F_STYLE2);
  EXPECT_EQ(nullptr, librdir_open(t.sub("gone").c_str(), &p));
  EXPECT_EQ(os_verr_get(ENOENT), err.code);
  EXPECT_EQ(nullptr, librdir_open(t.sub("top.txt").c_str(), &p));
  EXPECT_EQ(os_verr_get(ENOTDIR), err.code);
}

// The hooks: every directory is opened through the opener (the root with sub 0), and an entry
// the test refuses is neither listed nor, as a directory, entered.
struct hook_log {
  std::vector<std::pair<std::string, int>> opened;
  std::string refused;
};
int hook_open(void* user, const char* path, int sub) {
  static_cast<hook_log*>(user)->opened.emplace_back(path, sub);
  return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}
int hook_allowed(void* user, const char* path, int) {
  const std::string& no = static_cast<hook_log*>(user)->refused;
  return std::string(path).rfind(no, 0) == 0 ? 0 : 1;
}

TEST_F(ListingJob, OpenerAndEntryTestHooks) {
  hook_log log;
  log.refused = t.sub("b");
  librdir_param p = param(LIBRDIR_F_STYLE2);
  p.user = &log;
  p.open_dir = hook_open;
  p.entry_allowed = hook_allowed;
  job_owner j{librdir_open(t.path().c_str(), &p)};
  ASSERT_NE(nullptr, j.ctx);
  std::string all;
  for (const std::string& s : read_style2(j.ctx)) all += s;
  EXPECT_EQ(std::string::npos, all.find("deep")) << all;
  EXPECT_EQ(std::string::npos, all.find("O b")) << all;
  EXPECT_NE(std::string::npos, all.find("F two.txt")) << all;
  j.ctx = (librdir_close(j.ctx), nullptr);
  const std::vector<std::pair<std::string, int>> want = {
      {t.path(), 0}, {t.path(), 0}, {t.sub("a"), 1}, {t.sub("empty"), 1}, {t.sub("a/x"), 1}};
  EXPECT_EQ(want, log.opened);
}

// The root "/" keeps its one character: the directory /x is "O x".
TEST(ListingJobRoot, SlashRootRelativePaths) {
  pl_errp err{};
  librdir_param p{};
  p.flags = LIBRDIR_F_STYLE2;
  p.errp = &err;
  p.read_timeout_ms = 2000;
  librdir_ctx* ctx = librdir_open("/", &p);
  ASSERT_NE(nullptr, ctx) << err.msg;
  std::string all, buf(1 << 16, '\0');
  while (all.find("E 0\r") == std::string::npos) {
    const int64_t n = librdir_read_item_list(ctx, buf.data(), buf.size());
    ASSERT_GT(n, 0);
    all.append(buf.data(), static_cast<size_t>(n));
  }
  EXPECT_EQ(0u, all.find("O /\n")) << all.substr(0, 200);
  // The first subdirectory's item follows the root's end.
  while (all.find("\nO ", all.find("E 0\r")) == std::string::npos &&
         all.find("\rO ", all.find("E 0\r")) == std::string::npos) {
    const int64_t n = librdir_read_item_list(ctx, buf.data(), buf.size());
    ASSERT_GT(n, 0);
    all.append(buf.data(), static_cast<size_t>(n));
  }
  const size_t o = all.find("O ", all.find("E 0\r"));
  EXPECT_NE('/', all[o + 2]) << all.substr(o, 40);
  EXPECT_EQ(0, librdir_close(ctx));
}

// A close in the middle of a walk of /usr returns at once and leaves no thread behind.
TEST(ListingJobStop, CloseDuringALongWalkIsPrompt) {
  const int before = task_count();
  for (uint32_t flags : {LIBRDIR_F_STYLE2, 0u}) {
    pl_errp err{};
    librdir_param p{};
    p.flags = flags;
    p.errp = &err;
    p.queue_cap = 64 << 10;  // full at once: the walk then waits for room
    qv_test::stopwatch w;
    librdir_ctx* ctx = librdir_open("/usr", &p);
    const double open_ms = w.ms();
    ASSERT_NE(nullptr, ctx) << err.msg;
    std::string buf(1 << 16, '\0');
    ASSERT_GT(librdir_read_item_list(ctx, buf.data(), buf.size()), 0);
    usleep(50 * 1000);
    // About as long as the open (which started the job's thread), not the rest of the walk.
    w.restart();
    EXPECT_EQ(0, librdir_close(ctx));
    QV_EXPECT_TIME_WITHIN(w.ms(), open_ms);
  }
  // A joined thread may stay in the task list a little while (long under emulation).
  QV_EXPECT_EVENTUALLY(task_count() == before);
  EXPECT_FALSE(qv_test::thread_alive("rdir_cmder"));
}

// A close while the walk hashes a large file, in both styles: the hash is given up between its
// pieces, so the close returns about as soon as in the middle of a walk, not once the whole file
// has been read.
TEST(ListingJobStop, CloseWhileHashingALargeFileIsPrompt) {
  temp_dir t;
  // A hole of 1.5 GiB: read as zeros without a disk, hashed at the processor's pace (seconds).
  ASSERT_TRUE(qv_test::write_file(t.sub("big"), ""));
  ASSERT_EQ(0, truncate(t.sub("big").c_str(), off_t{3} << 29)) << strerror(errno);
  for (uint32_t flags : {LIBRDIR_F_STYLE2 | LIBRDIR_F_HASH, LIBRDIR_F_HASH}) {
    SCOPED_TRACE(flags);
    // The thread of the row before may stay in the task list a while after its join.
    QV_ASSERT_EVENTUALLY(!qv_test::thread_alive("rdir_cmder"));
    pl_errp err{};
    librdir_param p{};
    p.flags = flags;
    p.hash_algo = "md5";
    p.hash_max_size = INT32_MAX;
    p.errp = &err;
    qv_test::stopwatch w;
    job_owner j{librdir_open(t.path().c_str(), &p)};
    const double open_ms = w.ms();
    ASSERT_NE(nullptr, j.ctx) << err.msg;
    // Under way: the job's thread has read more than one piece of the file.
    QV_ASSERT_EVENTUALLY(qv_test::thread_read_bytes("rdir_cmder") > (4 << 20));
    w.restart();
    EXPECT_EQ(0, librdir_close(j.ctx));
    j.ctx = nullptr;
    QV_EXPECT_TIME_WITHIN(w.ms(), open_ms);
  }
  QV_EXPECT_EVENTUALLY(!qv_test::thread_alive("rdir_cmder"));
}

// A reader that stops reading: the walk holds at most the stream's bound, then goes on once the
// reader reads again, to the end of the tree.
TEST(ListingJobStop, StreamStaysWithinItsBound) {
  constexpr uint64_t kCap = 64 << 10;
  pl_errp err{};
  librdir_param p{};
  p.flags = LIBRDIR_F_STYLE2;
  p.errp = &err;
  p.queue_cap = kCap;
  librdir_ctx* ctx = librdir_open("/usr/share/doc", &p);
  ASSERT_NE(nullptr, ctx) << err.msg;
  // The stream fills to near its bound and stays there while nobody reads. Its own figure is
  // read, not a read's count: a read drains it while the walk refills it, by as much as the
  // walk's speed against the reader's allows.
  QV_ASSERT_EVENTUALLY(qbuf_held(ctx->files_q) > kCap - qbuf_chunk_cost(4096));
  usleep(100 * 1000);
  EXPECT_LE(qbuf_held(ctx->files_q), kCap);
  std::string buf(16 << 20, '\0');
  int64_t n = librdir_read_item_list(ctx, buf.data(), buf.size());
  EXPECT_GT(n, 0);
  uint64_t total = static_cast<uint64_t>(n);
  std::string tail(buf.data() + n - 1, 1);
  bool ended = false;
  while (!ended && (n = librdir_read_item_list(ctx, buf.data(), buf.size())) > 0) {
    total += static_cast<uint64_t>(n);
    tail = (tail + std::string(buf.data(), static_cast<size_t>(n))).substr(0);
    tail = tail.substr(tail.size() - 2);
    ended = tail == "\r\r";
  }
  EXPECT_TRUE(ended);
  EXPECT_GT(total, 2 * kCap);
  EXPECT_EQ(0, librdir_close(ctx));
}

// A listing draws on its user's account: the open charges its record (refused with the
// account's status and text when it does not fit), each posted directory is charged until it has
// been walked and each chunk until it is read; the walk waits at the account's room however large
// its streams' bound, goes on to the end of the tree as the reader reads, and the close gives
// everything back.
TEST(ListingJobBudget, WalkWaitsAtItsUsersRoom) {
  pl_errp err{};
  librdir_param p{};
  p.flags = LIBRDIR_F_STYLE2;
  p.errp = &err;
  {
    qv_test::budget_scope tight(mem_ledger_jobs(), MEM_JOB_BASE - 1);
    p.mem = tight.account;
    EXPECT_EQ(nullptr, librdir_open("/usr/share/doc", &p));
    EXPECT_EQ(-8, err.code);
    EXPECT_NE(std::string::npos, std::string(err.msg).find("(max_user_job_mem)")) << err.msg;
    EXPECT_EQ(0u, tight.held());
  }
  constexpr uint64_t kRoom = MEM_JOB_BASE + (64 << 10);
  qv_test::budget_scope b(mem_ledger_jobs(), kRoom);
  p.mem = b.account;
  err = pl_errp{};
  librdir_ctx* ctx = librdir_open("/usr/share/doc", &p);
  ASSERT_NE(nullptr, ctx) << err.msg;
  // Full to within a line of the room.
  QV_ASSERT_EVENTUALLY(b.held() > kRoom - 1024);
  EXPECT_LE(mem_account_peak(b.account), kRoom);
  // A command that needs more than the room left (under a line, and the walk only takes more) is
  // refused, however far the walk got when it comes.
  pl_errp refused{};
  const std::string far = "/usr/share/" + std::string(2048, 'x');
  EXPECT_EQ(-8, librdir_enum_dir(ctx, far.c_str(), &refused));
  EXPECT_NE(std::string::npos, std::string(refused.msg).find("job buffers of user [" + b.name()))
      << refused.msg;
  std::string buf(1 << 20, '\0');
  uint64_t total = 0;
  std::string tail;
  while (tail != "\r\r") {
    const int64_t n = librdir_read_item_list(ctx, buf.data(), buf.size());
    ASSERT_GT(n, 0) << "the walk goes on as the reader reads";
    total += static_cast<uint64_t>(n);
    tail = (tail + buf.substr(0, static_cast<size_t>(n)));
    tail = tail.substr(tail.size() - 2);
  }
  EXPECT_GT(total, 2 * kRoom);
  EXPECT_LE(mem_account_peak(b.account), kRoom);
  EXPECT_EQ(0, librdir_close(ctx));
  EXPECT_EQ(0u, b.held());
}

}  // namespace
