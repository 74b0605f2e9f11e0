#include "platform/uikit/label.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/uikit/snapshot.h"

namespace tarsek::platform::uikit {

namespace {

// The paragraphs of `text`: split at its own line breaks.
std::vector<std::string> paragraphs(const std::string& text) {
  // The result has at least one entry, which `isTruncated` relies on when it takes the front.
  // Empty paragraphs are kept: "a\n" gives "a" and "".
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return out;
}

// Empty pieces are skipped, so leading, trailing and repeated spaces vanish and `wrap` puts a
// single space between words.
std::vector<std::string> words(const std::string& paragraph) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= paragraph.size()) {
    const size_t end = paragraph.find(' ', start);
    const std::string word =
        paragraph.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!word.empty()) {
      out.push_back(word);
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return out;
}

// `line` split into the pieces that may not be parted: a character with the marks, joiners and
// modifiers that follow it (they take no room of their own), and the character after a joiner.
std::vector<std::string> clusters(const std::string& line, const UIFont& font) {
  std::vector<std::string> out;
  bool joined = false;
  for (size_t i = 0; i < line.size();) {
    const auto lead = static_cast<unsigned char>(line[i]);
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    length = std::min(length, line.size() - i);
    const std::string piece = line.substr(i, length);
    i += length;
    if (!out.empty() && (joined || font.widthOfText(piece) == 0)) {
      out.back() += piece;
    } else {
      out.push_back(piece);
    }
    joined = piece == "\xE2\x80\x8D";  // the zero-width joiner
  }
  return out;
}

// `line` with characters taken out of its middle and "…" in their place so that it fits in
// `room`: as much of its beginning and its end as fits, the two sides kept about as wide.
std::string truncateMiddle(const std::string& line, const UIFont& font, CGFloat room) {
  static const std::string kEllipsis = "\xE2\x80\xA6";  // "…"
  const std::vector<std::string> pieces = clusters(line, font);
  CGFloat used = font.widthOfText(kEllipsis);
  CGFloat headWidth = 0;
  CGFloat tailWidth = 0;
  size_t head = 0;              // pieces kept from the front
  size_t tail = pieces.size();  // pieces kept from here to the end
  bool headFull = false;
  bool tailFull = false;
  while (head < tail && !(headFull && tailFull)) {
    const bool front = !headFull && (tailFull || headWidth <= tailWidth);
    const CGFloat width = font.widthOfText(front ? pieces[head] : pieces[tail - 1]);
    if (used + width > room + 1e-9) {
      (front ? headFull : tailFull) = true;
      continue;
    }
    used += width;
    if (front) {
      headWidth += width;
      ++head;
    } else {
      tailWidth += width;
      --tail;
    }
  }
  std::string out;
  for (size_t i = 0; i < head; ++i) {
    out += pieces[i];
  }
  out += kEllipsis;
  for (size_t i = tail; i < pieces.size(); ++i) {
    out += pieces[i];
  }
  return out;
}

}  // namespace

UILabel::UILabel(const CGRect& frame) : UIView(frame) {
  userInteractionEnabled = false;
}

UIFont UILabel::displayedFont() const {
  if (!shrinksToFit()) {
    return font;
  }
  const CGFloat width = font.widthOfText(text);
  const CGFloat room = bounds().size.width;
  if (width <= room || width <= 0) {
    return font;
  }
  // With a 17-point font, text 200 wide, room for 150 and a minimum factor of 0.5, the scale is
  // 0.75: 12.75 points, shown as 12.7.
  const CGFloat scale = std::max(minimumScaleFactor, room / width);
  // Whole tenths of a point, rounded down so that the text fits.
  return font.fontWithSize(std::floor(font.pointSize * scale * 10) / 10);
}

// A `width` of 0 means no wrapping and a `maxLines` of 0 no limit; `cut` may be null when the
// caller does not need to know about lost text.
std::vector<std::string> UILabel::wrap(CGFloat width, long maxLines, bool* cut) const {
  const UIFont shown = displayedFont();
  std::vector<std::string> lines;
  bool truncated = false;
  const CGFloat space = shown.widthOfText(" ");
  for (const auto& paragraph : paragraphs(text)) {
    std::string line;
    CGFloat lineWidth = 0;
    bool started = false;
    for (const auto& word : words(paragraph)) {
      const CGFloat wordWidth = shown.widthOfText(word);
      // A word moves down when it no longer fits with its space: 60 + 4 + 40 exceeds 100. The
      // first word of a line is placed whatever its width, so an overlong word cannot loop or
      // leave an empty line.
      if (started && width > 0 && lineWidth + space + wordWidth > width) {
        lines.push_back(line);
        line.clear();
        lineWidth = 0;
        started = false;
      }
      if (started) {
        line += ' ';
        lineWidth += space;
      }
      line += word;
      lineWidth += wordWidth;
      started = true;
      // The small tolerance keeps rounding in the summed widths from marking text that just fits
      // as cut.
      if (width > 0 && lineWidth > width + 1e-9) {
        truncated = true;  // a word wider than the box, cut at its edge
      }
    }
    // Runs for a paragraph without words too, so blank lines in the text take up a line.
    lines.push_back(line);
  }
  if (maxLines > 0 && static_cast<long>(lines.size()) > maxLines) {
    lines.resize(static_cast<size_t>(maxLines));
    truncated = true;
  }
  if (cut != nullptr) {
    *cut = truncated;
  }
  return lines;
}

std::optional<std::string> UILabel::middleTruncatedLine() const {
  if (lineBreakMode != NSLineBreakMode::byTruncatingMiddle || numberOfLines != 1 || text.empty()) {
    return std::nullopt;
  }
  // Further paragraphs do not show on one line, as with the end cut.
  const std::string line = paragraphs(text).front();
  const UIFont shown = displayedFont();
  const CGFloat room = bounds().size.width;
  if (shown.widthOfText(line) <= room + 1e-9) {
    return std::nullopt;
  }
  return truncateMiddle(line, shown, room);
}

std::vector<std::string> UILabel::displayedLines() const {
  if (text.empty()) {
    return {};
  }
  if (auto shortened = middleTruncatedLine()) {
    return {*shortened};
  }
  // One line does not wrap: what does not fit is cut off at the end.
  return wrap(numberOfLines == 1 ? 0 : bounds().size.width, numberOfLines, nullptr);
}

bool UILabel::isTruncated() const {
  if (text.empty()) {
    return false;
  }
  // `displayedLines` wraps a one-line label with width 0, which never reports an overlong line, so
  // the width is checked here directly.
  if (numberOfLines == 1) {
    // Further paragraphs are cut off, and so is the end of a line wider than the box.
    const auto parts = paragraphs(text);
    return parts.size() > 1 ||
           displayedFont().widthOfText(parts.front()) > bounds().size.width + 1e-9;
  }
  bool cut = false;
  wrap(bounds().size.width, numberOfLines, &cut);
  return cut;
}

CGSize UILabel::sizeThatFits(CGSize size) const {
  if (text.empty()) {
    return {0, 0};
  }
  // A font shrinks only on one-line labels, and those are wrapped without a width here, so
  // shrinking to the current bounds cannot change these lines. The size is then measured with the
  // full `font`.
  const auto lines = wrap(numberOfLines == 1 ? 0 : size.width, numberOfLines, nullptr);
  CGFloat widest = 0;
  for (const auto& line : lines) {
    widest = std::max(widest, font.widthOfText(line));
  }
  if (size.width > 0) {
    widest = std::min(widest, size.width);
  }
  // Rounded up to whole points so that a fractional width or height does not clip the text.
  return {std::ceil(widest), std::ceil(font.lineHeight() * static_cast<CGFloat>(lines.size()))};
}

void UILabel::sizeToFit() {
  const CGRect old = frame();
  setFrame(CGRect{old.origin, sizeThatFits({0, 0})});
}

void UILabel::addSnapshotFields(nlohmann::ordered_json& entry) const {
  UIView::addSnapshotFields(entry);
  entry["text"] = text;
  entry["font"] = snapshotFont(font);
  entry["textColor"] = snapshotColor(textColor);
  if (textAlignment != NSTextAlignment::natural && textAlignment != NSTextAlignment::left) {
    static const char* const kNames[] = {"left", "center", "right", "justified", "natural"};
    entry["alignment"] = kNames[static_cast<int>(textAlignment)];
  }
  if (numberOfLines != 1) {
    entry["numberOfLines"] = numberOfLines;
  }
  const UIFont shown = displayedFont();
  if (shown.pointSize != font.pointSize) {
    entry["shownFontSize"] = snapshotPoints(shown.pointSize);
  }
  if (shrinksToFit()) {
    entry["minimumScaleFactor"] = minimumScaleFactor;
  }
  const auto lines = displayedLines();
  if (lines.size() > 1) {
    entry["lines"] = lines;
  }
  if (isTruncated()) {
    entry["truncated"] = true;
  }
  if (lineBreakMode == NSLineBreakMode::byTruncatingMiddle) {
    // The page, whose glyphs are wider than this measure, shortens the text further in the
    // middle when what is shown here still does not fit its box.
    entry["lineBreak"] = "middle";
    if (auto shortened = middleTruncatedLine()) {
      entry["shownText"] = *shortened;
    }
  }
}

}  // namespace tarsek::platform::uikit
