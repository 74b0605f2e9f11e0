#include "platform/uikit/font.h"

#include <array>
#include <string_view>

namespace tarsek::platform::uikit {

std::optional<UIFont> UIFont::fontWithName(const std::string& name, CGFloat size) {
  // The named faces installed on the device, beside the system font.
  static constexpr std::array<std::string_view, 9> kFaces = {
      "Menlo",     "Menlo-Regular",  "Menlo-Bold", "Courier",     "Courier-Bold",
      "Helvetica", "Helvetica-Bold", "Georgia",    "Georgia-Bold"};
  for (auto face : kFaces) {
    if (face == name) {
      return UIFont{name, size, name.ends_with("-Bold")};
    }
  }
  return std::nullopt;
}

CGFloat UIFont::widthOfText(const std::string& text) const {
  const bool monospaced = fontName.starts_with("Menlo") || fontName.starts_with("Courier");
  const CGFloat narrow = monospaced ? 0.6 : (bold ? 0.55 : 0.5);
  CGFloat ems = 0;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 1;
    char32_t code = lead;
    if (lead >= 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else if (lead >= 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xC0) {
      length = 2;
      code = lead & 0x1F;
    }
    for (size_t k = 1; k < length && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += length;
    // Combining marks and the variation selectors, joiners and skin tones of emoji take no
    // room of their own.
    if ((code >= 0x300 && code < 0x370) || (code >= 0xFE00 && code <= 0xFE0F) || code == 0x200D ||
        (code >= 0x1F3FB && code <= 0x1F3FF)) {
      continue;
    }
    // Symbols and dingbats (☀, ✅) are drawn as emoji, as wide as the CJK characters.
    const bool wide = code >= 0x2E80 || (code >= 0x2600 && code <= 0x27BF);
    ems += wide ? 1.0 : narrow;
  }
  return ems * pointSize;
}

}  // namespace tarsek::platform::uikit
