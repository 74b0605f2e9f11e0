/*
 * Works out where an image lies in its view and writes what is shown to the JSON snapshot. The
 * rectangle is computed from the current image, content mode and bounds on each call, so nothing
 * has to be refreshed when one of them changes. The snapshot keeps the drawing in the image's own
 * points and gives the target rectangle beside it, leaving the scaling to the reader.
 */
#include "platform/uikit/image_view.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/uikit/snapshot.h"

namespace tarsek::platform::uikit {

// The base class is initialised before the `image` member, so `initial` is still intact when its
// size is read and is moved from afterwards.
UIImageView::UIImageView(std::shared_ptr<UIImage> initial)
    : UIView(initial != nullptr ? CGRect{{0, 0}, initial->size()} : CGRectZero),
      image(std::move(initial)) {
  userInteractionEnabled = false;
}

CGRect UIImageView::imageRect() const {
  // An image without area is treated like no image, which also keeps the divisions below from
  // dividing by zero.
  if (image == nullptr || image->size().width <= 0 || image->size().height <= 0) {
    return CGRectZero;
  }
  const CGRect box = bounds();
  const CGSize size = image->size();
  const CGFloat sx = box.size.width / size.width;
  const CGFloat sy = box.size.height / size.height;
  CGSize shown = box.size;
  switch (contentMode) {
    case UIViewContentMode::scaleToFill:
      return box;
    case UIViewContentMode::scaleAspectFit:
      // The smaller factor keeps the whole image inside: 100x50 in a 200x200 box gives factors 2
      // and 4, so 200x100, placed 50 points down.
      shown = {size.width * std::min(sx, sy), size.height * std::min(sx, sy)};
      break;
    case UIViewContentMode::scaleAspectFill:
      // The larger factor covers the box: the same image becomes 400x200 and starts at x = -100,
      // overhanging both sides.
      shown = {size.width * std::max(sx, sy), size.height * std::max(sx, sy)};
      break;
    case UIViewContentMode::center:
      shown = size;
      break;
  }
  return CGRectMake(box.origin.x + (box.size.width - shown.width) / 2,
                    box.origin.y + (box.size.height - shown.height) / 2, shown.width, shown.height);
}

void UIImageView::addSnapshotFields(nlohmann::ordered_json& entry) const {
  UIView::addSnapshotFields(entry);
  if (image == nullptr) {
    return;
  }
  const CGRect at = imageRect();
  nlohmann::ordered_json drawing = nlohmann::ordered_json::array();
  for (const auto& operation : image->operations()) {
    nlohmann::ordered_json item;
    item["mode"] = operation.mode == DrawingOperation::Mode::fill ? "fill" : "stroke";
    item["path"] = operation.path.svgPathData();
    // A tint replaces the colour of fills and strokes alike; the recorded operations stay
    // unchanged.
    item["color"] = snapshotColor(tintColor.value_or(operation.color));
    if (operation.mode == DrawingOperation::Mode::stroke) {
      item["lineWidth"] = snapshotPoints(operation.path.lineWidth);
    }
    drawing.push_back(std::move(item));
  }
  // The drawing is in image points; "imageRect" (view points) is where it is scaled to.
  entry["image"] = {
      {"size", nlohmann::ordered_json::array(
                   {snapshotPoints(image->size().width), snapshotPoints(image->size().height)})},
      {"imageRect", nlohmann::ordered_json::array(
                        {snapshotPoints(at.origin.x), snapshotPoints(at.origin.y),
                         snapshotPoints(at.size.width), snapshotPoints(at.size.height)})},
      {"drawing", std::move(drawing)}};
}

}  // namespace tarsek::platform::uikit
