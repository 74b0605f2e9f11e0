#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/uikit/image.h"
#include "platform/uikit/view.h"

namespace tarsek::platform::uikit {

// How a view's content fits its bounds, with the platform's values (the ones used here).
enum class UIViewContentMode {
  scaleToFill = 0,
  scaleAspectFit = 1,
  scaleAspectFill = 2,
  center = 4
};

// Shows an image (may be null: nothing shown) in its bounds. Takes no touches unless told to
// (`userInteractionEnabled` starts false). Main thread only.
class UIImageView : public UIView {
 public:
  explicit UIImageView(std::shared_ptr<UIImage> image = nullptr);
  explicit UIImageView(const CGRect& frame) : UIImageView() { setFrame(frame); }
  std::string className() const override { return "UIImageView"; }

  // A view sized to the image it is made with; setting an image later keeps the frame.
  std::shared_ptr<UIImage> image;
  UIViewContentMode contentMode = UIViewContentMode::scaleToFill;
  // Draws the image in this colour instead of its own when set (template rendering).
  std::optional<UIColor> tintColor;

  // Where the image's drawing lands in the bounds for the content mode; the zero rectangle
  // when there is no image.
  CGRect imageRect() const;

  void addSnapshotFields(nlohmann::ordered_json& entry) const override;
};

}  // namespace tarsek::platform::uikit
