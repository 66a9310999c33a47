// The line editor's plain read over a pipe, key decoding, the history ring and the search
// patterns.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "lineedit/internal/lineedit_int.h"
#include "lineedit/lineedit.h"

namespace {

// Feeds text to standard input through a pipe for the length of a test.
class PipedStdin {
 public:
  explicit PipedStdin(const std::string& text) {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    EXPECT_EQ(write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(p[1]);
    saved_ = dup(0);
    dup2(p[0], 0);
    close(p[0]);
    clearerr(stdin);
  }
  ~PipedStdin() {
    dup2(saved_, 0);
    close(saved_);
    clearerr(stdin);
  }

 private:
  int saved_;
};

TEST(LineEdit, PlainReadGivesLinesAndDropsOverlongOnes) {
  PipedStdin in("one\r\n" + std::string(40, 'x') + "\ntwo\nlast");
  char buf[16];
  struct {
    const char* line;  // NULL: no line
    int err;
  } want[] = {{"one", 0}, {nullptr, E2BIG}, {"two", 0}, {"last", 0}, {nullptr, 0}};
  for (const auto& w : want) {
    errno = 0;
    char* got = lineedit_readline("p>", buf, sizeof(buf));
    if (w.line == nullptr) {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(errno, w.err);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, w.line);
    }
  }
  EXPECT_EQ(lineedit_readline("p>", buf, 1), nullptr);
}

// A plain read from a pipe that stays open asks the input wait before every byte, and nothing it
// has read waits in the stream where the wait cannot see it: two lines written at once both
// come, then the silent pipe's read is given up when the wait says so (a wait that lets a read
// go only when there is something to read now), and input written later or the pipe's end is
// read as usual. The read end never blocks, so a read that did not ask ends at once.
TEST(LineEdit, PlainReadOfAnOpenPipeAsksTheWaitBeforeEveryByte) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(p[0], 0), 0);
  close(p[0]);
  clearerr(stdin);
  static int asked;
  asked = 0;
  lineedit_set_input_wait([] {
    ++asked;
    pollfd in{0, POLLIN, 0};
    return poll(&in, 1, 0) > 0;
  });
  const auto put = [&](const std::string& s) {
    ASSERT_EQ(write(p[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  };
  char buf[64];
  put("one\ntwo\n");
  errno = 0;
  EXPECT_STREQ(lineedit_readline("", buf, sizeof buf), "one");
  EXPECT_STREQ(lineedit_readline("", buf, sizeof buf), "two");
  EXPECT_EQ(asked, 8);
  errno = 0;
  EXPECT_EQ(lineedit_readline("", buf, sizeof buf), nullptr);
  EXPECT_EQ(errno, ECANCELED);
  put("three\n");
  EXPECT_STREQ(lineedit_readline("", buf, sizeof buf), "three");
  close(p[1]);
  errno = 0;
  EXPECT_EQ(lineedit_readline("", buf, sizeof buf), nullptr);
  EXPECT_EQ(errno, 0);
  EXPECT_NE(feof(stdin), 0);
  lineedit_set_input_wait(nullptr);
  dup2(saved, 0);
  close(saved);
  clearerr(stdin);
}

TEST(LineEdit, KeyDecoding) {
  struct {
    const char* bytes;
    int key;
  } cases[] = {
      {"a", 'a'},
      {"\x7f", 8},
      {"\033[A", LE_K_UP},
      {"\033[F", LE_K_END},
      {"\033[1~", LE_K_HOME},
      {"\033[2~", LE_K_INSERT},
      {"\033[6~", LE_K_PGDN},
      {"\033[1;5D", LE_CTRL | LE_K_LEFT},
      {"\033[1;3H", LE_ALT | LE_K_HOME},
      {"\033[3;5~", LE_CTRL | LE_K_DELETE},
      {"\033[3;3~", LE_ALT | LE_K_DELETE},
      {"\033[1;2A", LE_K_NONE},
      {"\033[[C", LE_K_F3},
      {"\033OS", LE_K_F4},
      {"\033OB", LE_CTRL | LE_K_DOWN},
      {"\033\033[C", LE_ALT | LE_K_RIGHT},
      {"\033\033[3~", LE_ALT | LE_K_DELETE},
      {"\033\033[5~", LE_K_PGUP},
      {"\033\033OP", LE_K_F1},
      {"\033\x7f", LE_ALT | 8},
      {"\033B", LE_ALT | 'b'},
      {"\033<", LE_ALT | '<'},
      {"\033[Z", LE_K_NONE},
      {"\033[", LE_K_EOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    PipedStdin in(c.bytes);
    EXPECT_EQ(lineedit_read_key(), c.key);
    EXPECT_EQ(lineedit_read_key(), LE_K_EOF);  // the whole sequence was taken
  }
}

TEST(LineEdit, CursorPositionAnswer) {
  struct {
    const char* answer;
    int rc, row, col;
  } cases[] = {
      {"\033[5;10R", 0, 4, 9},
      {"\033[1;1R", 0, 0, 0},
      {"\033[0;3R", -1, 0, 0},
      {"\033[5;10", -1, 0, 0},
      {"junk", -1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.answer)));
    PipedStdin in(c.answer);
    int row = 0;
    int col = 0;
    EXPECT_EQ(lineedit_cursor_pos_get(&row, &col), c.rc);
    EXPECT_EQ(row, c.row);
    EXPECT_EQ(col, c.col);
  }
}

TEST(LineEdit, HistoryKeepsTheNewest256) {
  lineedit_history_clear();
  for (int i = 1; i <= 300; ++i) lineedit_history_add(("cmd " + std::to_string(i)).c_str());
  lineedit_history_add("cmd 300");  // same as the newest: not added
  lineedit_history_add("history");
  lineedit_history_add("");
  EXPECT_EQ(lineedit_history_show(nullptr, 0, nullptr, 1, 0), 256);
  char line[64];
  ASSERT_EQ(lineedit_history_pick(nullptr, 1, line, sizeof(line)), 0);
  EXPECT_STREQ(line, "cmd 45");
  ASSERT_EQ(lineedit_history_pick(nullptr, 256, line, sizeof(line)), 0);
  EXPECT_STREQ(line, "cmd 300");
  EXPECT_EQ(lineedit_history_pick(nullptr, 257, line, sizeof(line)), -1);
  lineedit_history_add(std::string(5000, 'y').c_str());  // cut to the slot
  std::string big(8192, '\0');
  ASSERT_EQ(lineedit_history_pick("yyy", 1, big.data(), big.size()), 0);
  EXPECT_EQ(strlen(big.c_str()), static_cast<size_t>(LINEEDIT_LINE_MAX - 1));
  ASSERT_EQ(lineedit_history_pick("yyy", 1, line, sizeof(line)), 0);
  EXPECT_EQ(strlen(line), sizeof(line) - 1);
}

TEST(LineEdit, SearchPatterns) {
  struct {
    const char* pats;
    const char* line;
    int match;
  } cases[] = {
      {"select -limit", "SELECT * from t", 1},
      {"select -limit", "select x LIMIT 1", 0},
      {"\"show info\"", "show info now", 1},
      {"\"show info\"", "show  info", 0},
      {"-\"a b\"", "xa bx", 0},
      {"", "anything", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pats) + " / " + c.line);
    EXPECT_EQ(lineedit_pattern_match(c.pats, c.line), c.match);
  }
}

TEST(LineEdit, CompletionRecordCutsAndCaps) {
  auto lc = std::make_unique<lineedit_completions>();
  memset(lc.get(), 0, sizeof(*lc));
  EXPECT_EQ(lineedit_completion_add(lc.get(), std::string(100, 'w').c_str(), 1, "help", 2), 0);
  EXPECT_EQ(strlen(lc->words[0]), 63u);
  for (int i = 1; i < LINEEDIT_COMP_MAX; ++i) ASSERT_EQ(lineedit_completion_add(lc.get(), "x", 0, nullptr, 0), 0);
  EXPECT_EQ(lineedit_completion_add(lc.get(), "y", 0, nullptr, 0), -1);
  EXPECT_EQ(lc->count, LINEEDIT_COMP_MAX);
}

}  // namespace
