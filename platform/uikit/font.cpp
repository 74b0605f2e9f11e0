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

}  // namespace tarsek::platform::uikit
