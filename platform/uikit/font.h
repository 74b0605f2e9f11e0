#pragma once

#include <optional>
#include <string>

#include "platform/uikit/geometry.h"

namespace tarsek::platform::uikit {

// A font: a face name and a size in points. A value type.
struct UIFont {
  // The face: ".SFUI-Regular" and ".SFUI-Bold" for the system font, else a named face.
  std::string fontName;
  CGFloat pointSize = 0;
  bool bold = false;
  friend bool operator==(const UIFont&, const UIFont&) = default;

  static UIFont systemFontOfSize(CGFloat size) { return {".SFUI-Regular", size, false}; }
  static UIFont boldSystemFontOfSize(CGFloat size) { return {".SFUI-Bold", size, true}; }
  // The installed face `name` ("Menlo", "Menlo-Bold", "Courier", "Helvetica-Bold", ...) at
  // `size`; none when the device has no face of that name.
  static std::optional<UIFont> fontWithName(const std::string& name, CGFloat size);

  // The same face at another size.
  UIFont fontWithSize(CGFloat size) const { return {fontName, size, bold}; }
  // The height of one line of text, in points.
  CGFloat lineHeight() const { return pointSize * 1.2; }
  // The width of `text` (UTF-8) on one line, in points. The toolkit draws nothing, so it
  // measures with fixed advances: 0.6 em a character in the monospaced faces (Menlo,
  // Courier), 0.5 em in the others and 0.55 em in bold ones, 1 em for wide characters (CJK,
  // emoji and the symbols drawn as emoji). The same text in the same font always measures the same.
  CGFloat widthOfText(const std::string& text) const;
};

}  // namespace tarsek::platform::uikit
