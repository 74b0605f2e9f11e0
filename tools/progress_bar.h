#pragma once

#include <cstdio>
#include <string>

namespace tarsek::tools {

// The columns a UTF-8 text takes on a terminal, one per character, which holds for the Latin
// and Vietnamese texts shown here.
size_t textColumns(const std::string& text);
// `text` followed by spaces up to `width` columns.
std::string padToColumns(const std::string& text, size_t width);

// One line on a terminal that redraws itself: status, bar, percentage, detail. Draws nothing
// unless it is enabled; `finish` ends the line so that later output starts on a fresh one.
// Used on the main thread only.
class ProgressBar {
 public:
  ProgressBar(std::FILE* terminal, bool enabled) : terminal_(terminal), enabled_(enabled) {}
  ~ProgressBar() { finish(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void update(const std::string& status, float progress, const std::string& detail);
  void finish();

  // The line drawn for one report, cut to `width` columns.
  static std::string render(const std::string& status, float progress, const std::string& detail,
                            size_t width);

 private:
  std::FILE* terminal_;
  bool enabled_;
  bool drawn_ = false;
};

}  // namespace tarsek::tools
