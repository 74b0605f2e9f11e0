#include "tools/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "platform/text.h"
#include "tools/terminal_text.h"

namespace tarsek::tools {
namespace {

constexpr size_t kBarCells = 24;

bool isContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::string cutToColumns(const std::string& text, size_t width) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!isContinuationByte(text[i]) && seen++ == width) {
      return text.substr(0, i);
    }
  }
  return text;
}

size_t terminalWidth(std::FILE* terminal) {
  struct winsize size {};
  if (ioctl(fileno(terminal), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 80;
}

}  // namespace

size_t textColumns(const std::string& text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !isContinuationByte(c); }));
}

std::string padToColumns(const std::string& text, size_t width) {
  const size_t used = textColumns(text);
  return used >= width ? text : text + std::string(width - used, ' ');
}

std::string ProgressBar::render(const std::string& status, float progress,
                                const std::string& detail, size_t width) {
  const float clamped = std::clamp(std::isfinite(progress) ? progress : 0.0f, 0.0f, 1.0f);
  const auto filled = static_cast<size_t>(clamped * static_cast<float>(kBarCells) + 0.5f);
  std::string line = printableText(status) + " [" + std::string(filled, '#') +
                     std::string(kBarCells - filled, '-') + "] " +
                     platform::format("%3d%%", static_cast<int>(clamped * 100.0f + 0.5f));
  if (!detail.empty()) {
    line += " " + printableText(detail);
  }
  return textColumns(line) > width ? cutToColumns(line, width) : line;
}

void ProgressBar::update(const std::string& status, float progress, const std::string& detail) {
  if (!enabled_) {
    return;
  }
  // Leave the last column free so that a full line never wraps.
  const size_t width = std::max<size_t>(terminalWidth(terminal_), 2) - 1;
  std::fprintf(terminal_, "\r\033[K%s", render(status, progress, detail, width).c_str());
  std::fflush(terminal_);
  drawn_ = true;
}

void ProgressBar::finish() {
  if (drawn_) {
    std::fputc('\n', terminal_);
    std::fflush(terminal_);
    drawn_ = false;
  }
}

}  // namespace tarsek::tools
