#include "tools/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tarsek::tools {
namespace {

using namespace std::string_literals;

TEST(PrintableText, KeepsWhatPrintsAndEscapesWhatATerminalWouldActOn) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"Trước chuyến đi 🧳 (2026)", "Trước chuyến đi 🧳 (2026)"},
      {"a\\b", "a\\\\b"},
      {"two\nlines\r\tand a tab", "two\\nlines\\r\\tand a tab"},
      {"\x1b[2J\x1b[1;1Hfake", "\\x1B[2J\\x1B[1;1Hfake"},
      {"nul\0bell\x07"
       "del\x7f"s,
       "nul\\x00bell\\x07del\\x7F"},
      // C1 CSI, a right-to-left override, a line separator, an isolate.
      {"\xc2\x9b"
       "31m \xe2\x80\xae"
       "fdp.exe \xe2\x80\xa8 \xe2\x81\xa6",
       "\\u009B31m \\u202Efdp.exe \\u2028 \\u2066"},
      // Bytes outside UTF-8: lone, overlong, surrogate, past U+10FFFF, cut short.
      {"\xff\xfe", "\\xFF\\xFE"},
      {"\xc0\xaf", "\\xC0\\xAF"},
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"ph\xe1\xbb", "ph\\xE1\\xBB"},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(printableText(text), shown) << shown;
  }
}

}  // namespace
}  // namespace tarsek::tools
