// The line editor on a real terminal: the driver program runs in a tmux pane of a private tmux
// server, keys go in with send-keys and the screen comes back with capture-pane, polled until
// it shows what is expected or a deadline passes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fs_fixture.h"
#include "support/wait_until.h"

namespace {

using qv_test::run_capture;

// One tmux server of our own (its socket name is unique to this process and pane), with one
// pane running the driver; the server is killed when the object goes.
class TermPane {
 public:
  TermPane(const std::string& args, int cols = 80, int rows = 24) {
    static std::atomic<int> serial{0};
    sock_ = "qvle_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
    const char* bin = getenv("QV_BINARY_DIR");
    const std::string driver = std::string(bin != nullptr ? bin : ".") + "/src/lib/lineedit_driver";
    if (access(driver.c_str(), X_OK) != 0) {
      ADD_FAILURE() << "no driver program at " << driver;
      return;
    }
    // The pane runs sh with the driver and its arguments as positional parameters, so no path
    // is ever parsed by the shell; the pane stays after the driver ends, showing its status.
    std::vector<std::string> cmd = {"new-session", "-d", "-s", "t", "-x", std::to_string(cols),
                                    "-y", std::to_string(rows), "sh", "-c",
                                    "\"$0\" \"$@\"; echo \"[exit:$?]\"; read x"};
    const char* emu = getenv("QV_EMULATOR");
    if (emu != nullptr && *emu != 0) cmd.insert(cmd.end(), {emu, "-L", "/"});
    cmd.push_back(driver);
    std::istringstream words(args);
    for (std::string w; words >> w;) cmd.push_back(w);
    tmux(cmd);
    started_ = wait_for("drv>");
  }
  ~TermPane() {
    const std::string path = tmux({"display-message", "-p", "-t", "t", "#{socket_path}"});
    tmux({"kill-server"});
    // The server leaves its socket behind; only a path under /tmp that ends in our name goes.
    const std::string p = path.substr(0, path.find('\n'));
    if (p.rfind("/tmp/", 0) == 0 && p.size() > sock_.size() &&
        p.compare(p.size() - sock_.size(), sock_.size(), sock_) == 0) {
      unlink(p.c_str());
    }
  }
  TermPane(const TermPane&) = delete;
  TermPane& operator=(const TermPane&) = delete;

  bool started() const { return started_; }

  // Tokens: "@Name" is a tmux key name (@C-a, @M-Up, @Enter), anything else literal text.
  void send(const std::vector<std::string>& tokens) {
    std::vector<std::string> args;
    for (const std::string& t : tokens) {
      if (!args.empty()) args.push_back(";");
      args.insert(args.end(), {"send-keys", "-t", "t"});
      if (t.size() > 1 && t[0] == '@') {
        args.push_back(t.substr(1));
      } else {
        args.insert(args.end(), {"-l", "--", t});
      }
    }
    tmux(args);
  }

  // The pane with its scroll-back. tmux drops the blanks at the end of each row, so expected
  // texts never end a row with one.
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "t", "-S", "-2000"}); }
  // The same with wrapped rows joined into their lines.
  // -J keeps blanks at the ends of rows; they are dropped here as in screen().
  std::string joined() {
    std::istringstream in(tmux({"capture-pane", "-p", "-J", "-t", "t", "-S", "-2000"}));
    std::string out;
    for (std::string l; std::getline(in, l);) {
      l.erase(l.find_last_not_of(' ') + 1);
      out += l + "\n";
    }
    return out;
  }
  // The visible rows only.
  std::string visible() { return tmux({"capture-pane", "-p", "-t", "t"}); }

  // Polls the screen (or its joined lines) until it holds text (the suite's wait limit at most).
  bool wait_for(const std::string& text, bool join = false) {
    if (qv_test::wait_until(
            [&] { return (join ? joined() : screen()).find(text) != std::string::npos; },
            qv_test::kWaitLimit, std::chrono::milliseconds(15))) {
      return true;
    }
    ADD_FAILURE() << "no \"" << text << "\" on the screen:\n" << screen();
    return false;
  }

  // The driver's process id, from its first line.
  pid_t driver_pid() {
    const std::string s = screen();
    const size_t at = s.find("[pid:");
    return at == std::string::npos ? -1 : atoi(s.c_str() + at + 5);
  }

  std::string tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "-u", "TMUX", "tmux", "-L", sock_, "-f", "/dev/null"});
    return run_capture(args);
  }

 private:
  std::string sock_;
  bool started_ = false;
};

struct key_case {
  std::vector<std::string> keys;  // then Enter
  const char* want;               // the line the driver printed
};

void run_cases(TermPane* t, const std::vector<key_case>& cases) {
  for (const key_case& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<std::string> keys = c.keys;
    keys.push_back("@Enter");
    t->send(keys);
    ASSERT_TRUE(t->wait_for(c.want));
  }
}

TEST(LineEditTerm, EditingKeys) {
  TermPane t("-r");
  ASSERT_TRUE(t.started());
  run_cases(&t, {
      {{"hello world", "@M-b", "@M-u"}, "[got:hello WORLD]"},
      {{"FOO bAR", "@C-a", "@M-l", "@M-c"}, "[got:foo BAR]"},
      {{"one two three", "@C-a", "@M-f", "@M-d", "@C-e", "@C-y"}, "[got:one three two]"},
      {{"ab", "@C-t"}, "[got:ba]"},
      {{"abc", "@Left", "@C-t"}, "[got:acb]"},
      {{"a   b", "@Left", "@Left", "@M-\\"}, "[got:ab]"},
      {{"ls -la /tmp", "@C-w"}, "[got:ls -la]"},
      {{"path/to/file", "@M-BSpace"}, "[got:path/to/]"},
      {{"path/to/file", "@C-_", "@C-_"}, "[got:path/]"},
      {{"abcdef", "@Left", "@Left", "@Left", "@C-k"}, "[got:abc]"},
      {{"abcdef", "@Left", "@Left", "@C-u"}, "[got:ef]"},
      {{"xyz", "@C-x", "1", "@C-y", "@C-v", "@IC"}, "[got:1xyzxyzxyz]"},
      {{"gone", "@M-r", "new"}, "[got:new]"},
      {{"bcd", "@Home", "a", "@End", "e", "@Left", "@DC"}, "[got:abcd]"},
      {{"bcx", "@C-a", "a", "@C-e", "@BSpace", "@C-h", "@C-b", "@C-f", "d"}, "[got:abd]"},
      {{"aa bb cc", "@C-Left", "@C-Left", "X", "@C-Right", "Y"}, "[got:aa XbbY cc]"},
      {{"aa bb", "@M-Left", "@M-Right", "Z"}, "[got:aa bbZ]"},
      {{"aa bb", "@Escape", "@Left", "X"}, "[got:aa Xbb]"},
      {{"aa bb cc", "@C-a", "@C-DC"}, "[got: bb cc]"},
      {{"aa bb cc", "@C-a", "@M-DC", "@M-d"}, "[got: cc]"},
      {{"abc", "@Home", "@Right", "@C-End"}, "[got:a]"},
      {{"abc", "@Left", "@M-End"}, "[got:ab]"},
      {{"abc", "@Left", "@C-Home"}, "[got:c]"},
      {{"abc", "@Left", "@M-Home", "@C-d"}, "[got:]"},
      {{"abc", "@C-d"}, "[got:abc]"},
      {{"abc   "}, "[got:abc  ]"},
  });
  t.send({"junk", "@C-g"});
  EXPECT_TRUE(t.wait_for("[abort]"));
  t.send({"@C-d"});
  EXPECT_TRUE(t.wait_for("[eof]"));
  EXPECT_TRUE(t.wait_for("[exit:0]"));
}

TEST(LineEditTerm, KeyboardDebugModeAndCtrlC) {
  TermPane t("-r");
  ASSERT_TRUE(t.started());
  t.send({"ab", "@C-^"});
  ASSERT_TRUE(t.wait_for("Enter keyboard debug mode, <Ctrl-C> to exit debug"));
  t.send({"a", "@Tab", "@C-c"});
  ASSERT_TRUE(t.wait_for(" 97 0x61 (a)\n  9 0x09 ( )\ndrv> ab"));
  t.send({"c", "@Enter"});
  ASSERT_TRUE(t.wait_for("[got:abc]"));
  t.send({"xyz", "@C-c"});
  EXPECT_TRUE(t.wait_for("[exit:1]"));
  EXPECT_EQ(t.screen().find("[got:xyz"), std::string::npos);
}

TEST(LineEditTerm, HistoryKeys) {
  TermPane t("-r -H 300");
  ASSERT_TRUE(t.started());
  run_cases(&t, {
      // The oldest held line is "hist 45"; accepted, it is the newest, and "hist 46" the oldest.
      {{"@PPage"}, "[got:hist 45]"},
      {{"@M-<", "@Down"}, "[got:hist 47]"},
      {{"@Up"}, "[got:hist 47]"},  // equal to the newest: not stored again
      {{"@C-p", "@C-p", "@C-p", "@C-n"}, "[got:hist 45]"},
      {{"mine", "@Up", "@Up", "@NPage"}, "[got:mine]"},
      {{"mine2", "@Up", "@M->", "2"}, "[got:mine22]"},
      {{"mine3", "@C-p", "@Down"}, "[got:mine3]"},
  });
  t.send({"@F3", "n"});
  ASSERT_TRUE(t.wait_for("!!! Confirm to clear history [y]:"));
  // 306 lines were added: the oldest held is the 51st.
  t.send({"@F2"});
  ASSERT_TRUE(t.wait_for("   1  hist 51\n   2  hist 52\n"));
  ASSERT_TRUE(t.wait_for("*** Press <Space> or <Enter> to continue . . ."));
  t.send({"q"});
  t.send({"@F3", "y"});
  ASSERT_TRUE(t.wait_for("History are cleared!"));
  run_cases(&t, {{{"x", "@Up", "@C-p"}, "[got:x]"}});
}

TEST(LineEditTerm, HistorySearch) {
  TermPane t("-r -H 40");
  ASSERT_TRUE(t.started());
  // "hist 3" and "hist 30", "hist 32" to "hist 39": ten matches, the second picked.
  t.send({"typed", "@C-r", "\"HIST 3\" -31", "@Enter"});
  ASSERT_TRUE(t.wait_for("   1  hist 3\n   2  hist 30\n   3  hist 32\n"));
  ASSERT_TRUE(t.wait_for("  10  hist 39\nInput history id:"));
  t.send({"2", "@Enter", "@Enter"});
  ASSERT_TRUE(t.wait_for("[got:hist 30]"));
  // The patterns went to the cut buffer.
  t.send({"@C-y", "@Enter"});
  ASSERT_TRUE(t.wait_for("[got:\"HIST 3\" -31]"));
  // An id out of range, an answer that is no number, no match at all, an abort: the typed line
  // comes back each time.
  t.send({"keep", "@C-r", "hist 1", "@Enter", "99", "@Enter"});
  ASSERT_TRUE(t.wait_for("Invalid history id: 99\n"));
  t.send({"@C-r", "hist 1", "@Enter", "x", "@Enter"});
  ASSERT_TRUE(t.wait_for("Invalid history id: x\n"));
  t.send({"@C-r", "nothing-like-this", "@Enter", "@C-r", "@C-g", "@Enter"});
  ASSERT_TRUE(t.wait_for("[got:keep]"));
  // F4 searches with the line; one match starts the id prompt at "1".
  t.send({"hist 40", "@F4", "@Enter"});
  ASSERT_TRUE(t.wait_for("Input history id: 1"));
  t.send({"@Enter", "@Enter"});
  ASSERT_TRUE(t.wait_for("[got:hist 40]"));
  // F1 in the pattern prompt is the pattern help; history keys do nothing there.
  t.send({"@C-r", "@F1"});
  ASSERT_TRUE(t.wait_for("Patterns are separated by ' ', patter match is case insensitive:\n"
                         "  (Hint: use Ctrl-Y/Ctrl-V/Insert to paste last paterns)\n"));
  t.send({"@Up", "@Tab", "hist 4 -zz", "@Enter"});
  ASSERT_TRUE(t.wait_for("Input history id:"));
  t.send({"@Enter", "@Enter"});
  ASSERT_TRUE(t.wait_for("[got:]"));
}

TEST(LineEditTerm, CompletionLists) {
  TermPane t("-r");
  ASSERT_TRUE(t.started());
  t.send({"sh", "@Tab"});
  ASSERT_TRUE(t.wait_for("show        shutdown    shell\ndrv> sh"));
  run_cases(&t, {
      {{"o", "@Tab", "x"}, "[got:show x]"},
      {{"hi", "@Tab", "@M-="}, "[got:history]"},
  });
  t.send({"set ", "@M-?"});
  ASSERT_TRUE(t.wait_for("Please input: set NAME VALUE\nalpha    the first value\n"
                         "beta     the second value\ndrv> set"));
  t.send({"@C-x", "many ", "@Tab"});
  ASSERT_TRUE(t.wait_for("*** Press <Space> or <Enter> to continue . . ."));
  EXPECT_NE(t.screen().find("item000    item001    item002"), std::string::npos);
  t.send({" "});
  ASSERT_TRUE(t.wait_for("item294    item295"));
  t.send({"@Enter"});
  ASSERT_TRUE(t.wait_for("[got:many item]"));
  // A reader who stops the listing gets the line back at once.
  t.send({"many ", "@Tab"});
  ASSERT_TRUE(t.wait_for("continue . . ."));
  t.send({"q"});
  ASSERT_TRUE(t.wait_for("\ndrv> many item\n"));
}

TEST(LineEditTerm, KeyHelpIsSeventySevenLines) {
  TermPane t("-r", 120, 100);
  ASSERT_TRUE(t.started());
  t.send({"@F1"});
  ASSERT_TRUE(t.wait_for("      the cursor on the last character.\n"));
  const std::string s = t.screen();
  const size_t from = s.find(" +---");
  const size_t to = s.find("drv>", from);
  ASSERT_NE(to, std::string::npos);
  std::istringstream in(s.substr(from, to - from));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 77u) << s;
  for (size_t i = 0; i < 71; ++i) EXPECT_EQ(lines[i].size(), 79u) << lines[i];
  EXPECT_NE(s.find(" | Ctrl-W                  |  Cut to left till whitespace (not word).         |"),
            std::string::npos);
  EXPECT_EQ(lines[71],
            "Note: If Alt-key doesn't work, an alternate way is to press ESC first then press key, "
            "see above ESC+Key.");
  EXPECT_EQ(s.find("*** Press"), std::string::npos);
}

TEST(LineEditTerm, WrappedLineMovesByRowsAndSurvivesResize) {
  TermPane t("-r");
  ASSERT_TRUE(t.started());
  std::string text;
  for (int i = 0; i < 200; ++i) text.push_back(static_cast<char>('a' + i % 26));
  // The cursor ends on row 2, column 45 (the prompt takes five cells): two rows up is offset
  // 40, one row down from there 121; down from 126 would pass the end and goes to the last
  // character; on the last row down does nothing.
  t.send({text, "@M-Up", "@C-Up", "X", "@M-Down", "Y", "@Right", "@Right", "@Right", "@Right",
          "@C-Down", "@C-Down", "Z"});
  std::string want = text;
  want.insert(40, "X");
  want.insert(121, "Y");
  want.insert(201, "Z");
  ASSERT_TRUE(t.wait_for(want.substr(0, 75) + "\n" + want.substr(75, 80) + "\n"));
  t.send({"@Enter"});
  ASSERT_TRUE(t.wait_for("[got:" + want + "]", true));
  // Up inside a wrapped line moves a row; on the first row it fetches history.
  t.send({"@Up", "@Home", "@Down", "@Up", "@Up", "@Enter"});
  ASSERT_TRUE(t.wait_for("]\ndrv> " + want + "\n[got:" + want + "]", true));
  t.send({"@C-l", text});
  ASSERT_TRUE(t.wait_for(text.substr(0, 75) + "\n"));
  t.tmux({"resize-window", "-t", "t", "-x", "60"});
  t.send({"@End", "!"});
  ASSERT_TRUE(t.wait_for("drv> " + text.substr(0, 55) + "\n" + text.substr(55, 60) + "\n"));
  t.send({"@Enter"});
  ASSERT_TRUE(t.wait_for("[got:" + text + "!]", true));
}

TEST(LineEditTerm, CtrlZStopsAndTheLineGoesOn) {
  TermPane t("-r");
  ASSERT_TRUE(t.started());
  const pid_t pid = t.driver_pid();
  ASSERT_GT(pid, 0);
  t.send({"abc", "@C-z"});
  const auto state = [pid] {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    std::getline(f, all);
    const size_t p = all.rfind(')');
    return p == std::string::npos || p + 2 >= all.size() ? '?' : all[p + 2];
  };
  (void)qv_test::wait_until([&] { return state() == 'T'; }, qv_test::kWaitLimit,
                            std::chrono::milliseconds(10));
  ASSERT_EQ(state(), 'T');
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  t.send({"d", "@Enter"});
  EXPECT_TRUE(t.wait_for("[got:abcd]"));
}

}  // namespace
