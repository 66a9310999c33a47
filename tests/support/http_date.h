// HTTP answers as a client shows them, with the one part that varies from run to run made
// fixed: the "Date: " header, whose form is checked and whose value becomes "<date>".
#pragma once

#include <cctype>
#include <string>

namespace qv_test {

// Every "Date: " header of the form "Thu, 02 Jan 2020 03:04:05 GMT" followed by CR LF has its
// value replaced by "<date>"; a header of another form stays as it is, so a comparison shows it.
inline std::string http_date_fixed(std::string text) {
  static constexpr char kForm[] = "aaa, 00 aaa 0000 00:00:00 GMT\r\n";  // a letter, 0 digit
  constexpr size_t kLen = sizeof(kForm) - 1;
  for (size_t at = text.find("Date: "); at != std::string::npos; at = text.find("Date: ", at + 1)) {
    const size_t v = at + 6;
    if (text.size() < v + kLen) break;
    bool ok = true;
    for (size_t i = 0; i < kLen && ok; ++i) {
      const auto c = static_cast<unsigned char>(text[v + i]);
      switch (kForm[i]) {
        case 'a': ok = std::isalpha(c) != 0; break;
        case '0': ok = std::isdigit(c) != 0; break;
        default: ok = c == static_cast<unsigned char>(kForm[i]);
      }
    }
    if (ok) text.replace(v, kLen - 2, "<date>");
  }
  return text;
}

}  // namespace qv_test
