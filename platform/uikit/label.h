#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/uikit/color.h"
#include "platform/uikit/font.h"
#include "platform/uikit/view.h"

namespace tarsek::platform::uikit {

// How lines of text sit in their box, with the platform's values.
enum class NSTextAlignment { left = 0, center = 1, right = 2, justified = 3, natural = 4 };

// How a line too long for its box is shortened, with the platform's values: cut at its end
// or in its middle, with "…" where the text was taken out.
enum class NSLineBreakMode { byTruncatingTail = 4, byTruncatingMiddle = 5 };

// Text in one or more lines: a font, a colour, an alignment, word wrapping up to
// `numberOfLines` (0: as many as the text needs) within the bounds' width, and on one line
// optionally shrinking the font to fit the width. Labels take no touches unless told to
// (`userInteractionEnabled` starts false). Main thread only.
class UILabel : public UIView {
 public:
  explicit UILabel(const CGRect& frame = CGRectZero);
  std::string className() const override { return "UILabel"; }

  std::string text;
  UIFont font = UIFont::systemFontOfSize(17);
  UIColor textColor = UIColor::blackColor();
  NSTextAlignment textAlignment = NSTextAlignment::natural;
  // The most lines shown; 0 for no limit. Text beyond the last line is cut off.
  long numberOfLines = 1;
  // On one line, shrinks the font shown (never `font` itself) until the text fits the
  // width, down to `minimumScaleFactor` of its size; with a factor of 0 the font does not
  // shrink, as on the platform.
  bool adjustsFontSizeToFitWidth = false;
  CGFloat minimumScaleFactor = 0;
  // How one line too wide for the box is shortened: at its end (the default), or in its
  // middle, keeping its beginning and its end (a name's last part, a size after it) in view.
  // Lines of a label of several wrap; its last one is cut at its end.
  NSLineBreakMode lineBreakMode = NSLineBreakMode::byTruncatingTail;

  // True when the text may be shown in a smaller font to fit its one line: shrinking is asked
  // for with a factor above 0 on a one-line label. The snapshot then carries the factor, so
  // that a drawing with wider glyphs than this measure can shrink the text as far.
  bool shrinksToFit() const {
    return adjustsFontSizeToFitWidth && numberOfLines == 1 && minimumScaleFactor > 0;
  }
  // The font the text is shown in: `font`, or the smaller one that shrinking chose.
  UIFont displayedFont() const;
  // The lines as shown: the text broken at spaces (and at its own line breaks) to fit the
  // width, a word longer than the width on a line of its own, at most `numberOfLines`. One
  // line shortened in the middle shows as it is drawn, with its "…".
  std::vector<std::string> displayedLines() const;
  // True when some of the text does not fit in the lines shown or the width.
  bool isTruncated() const;
  // The size that shows the whole text within `size` (width 0: no limit on the width).
  CGSize sizeThatFits(CGSize size) const;
  // Resizes the bounds to `sizeThatFits` with no width limit, keeping the frame's origin.
  void sizeToFit();

  std::string accessibilityLabel() const override { return text; }
  void addSnapshotFields(nlohmann::ordered_json& entry) const override;

 private:
  std::vector<std::string> wrap(CGFloat width, long maxLines, bool* cut) const;
  // The one line shown when it is shortened in the middle; none when nothing is taken out.
  std::optional<std::string> middleTruncatedLine() const;
};

}  // namespace tarsek::platform::uikit
