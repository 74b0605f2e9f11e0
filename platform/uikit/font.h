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
};

}  // namespace tarsek::platform::uikit
