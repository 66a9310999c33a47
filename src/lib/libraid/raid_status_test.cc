// The RAID modules name every status they set, compare or return: no negative number literal but
// -1 (the plain failure of the system's convention) stands in their sources for a status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The text with comments and string and character literals blanked, line breaks kept.
std::string code_only(const std::string& in) {
  std::string out = in;
  enum { code, line, block, str, chr } st = code;
  for (size_t i = 0; i < out.size(); i++) {
    const char c = in[i];
    const char n = i + 1 < in.size() ? in[i + 1] : '\0';
    switch (st) {
      case code:
        if (c == '/' && n == '/') st = line;
        else if (c == '/' && n == '*') st = block;
        else if (c == '"') st = str;
        else if (c == '\'') st = chr;
        else continue;
        break;
      case line:
        if (c == '\n') st = code;
        break;
      case block:
        if (c == '*' && n == '/') {
          out[i] = out[i + 1] = ' ';
          i++;
          st = code;
          continue;
        }
        break;
      case str:
      case chr:
        if (c == '\\') {
          out[i] = ' ';
          if (i + 1 < out.size() && in[i + 1] != '\n') out[++i] = ' ';
          continue;
        }
        if ((st == str && c == '"') || (st == chr && c == '\'')) st = code;
        break;
    }
    if (c != '\n') out[i] = ' ';
  }
  return out;
}

// The negative number literals below -1 that text (code only) writes as an operand (after "(",
// ",", "=", a comparison, "?", ":", "{", "[" or "return"): "line: text" for each.
std::vector<std::string> bare_in(const std::string& text) {
  static const std::regex unary(R"((?:^|[=(,!<>?:{\[]|\breturn)\s*-\s*([0-9]+)\b)");
  std::vector<std::string> found;
  std::istringstream lines(text);
  int no = 0;
  for (std::string l; std::getline(lines, l);) {
    no++;
    for (std::sregex_iterator m(l.begin(), l.end(), unary), end; m != end; ++m) {
      if (std::stoll((*m)[1]) >= 2) found.push_back(std::to_string(no) + ": " + l);
    }
  }
  return found;
}

// Where the sources of the RAID modules (libraid, libraid2; tests, fuzz targets and test beds
// aside) write such a literal: "file:line: text" each.
std::vector<std::string> bare_statuses(const std::string& root) {
  std::vector<std::string> found;
  for (const char* dir : {"src/lib/libraid", "src/lib/libraid2"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(root + "/" + dir)) {
      const std::string name = e.path().filename().string();
      const std::string ext = e.path().extension().string();
      if ((ext != ".cc" && ext != ".h") || name.find("_test") != std::string::npos ||
          name.find("_fuzz") != std::string::npos) {
        continue;
      }
      std::ifstream f(e.path());
      std::stringstream all;
      all << f.rdbuf();
      for (const std::string& hit : bare_in(code_only(all.str()))) found.push_back(name + ":" + hit);
    }
  }
  return found;
}

TEST(RaidSources, StatusesAreNamed) {
  const char* src = std::getenv("QV_SOURCE_DIR");
  const std::string root = src != nullptr ? src : ".";
  ASSERT_TRUE(std::filesystem::exists(root + "/src/lib/libraid/raid_core.cc")) << root;
  std::string shown;
  for (const std::string& s : bare_statuses(root)) shown += s + "\n";
  EXPECT_EQ(shown, "");
  // The check itself finds what it is for, and passes over what it is not: -1, a difference,
  // comments and literals.
  EXPECT_EQ(bare_in("if (code == -258) return -102;\nx = a - 2 + b[i-3]; f(-1, e);").size(), 2u);
  EXPECT_EQ(code_only("a(-1); // -258\n\"-102\" '-'"),
            "a(-1);" + std::string(8, ' ') + "\n" + std::string(10, ' '));
}

}  // namespace
