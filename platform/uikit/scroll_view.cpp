#include "platform/uikit/scroll_view.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/uikit/snapshot.h"

namespace tarsek::platform::uikit {

UIScrollView::UIScrollView(const CGRect& frame) : UIView(frame) {
  setClipsToBounds(true);
}

void UIScrollView::setContentSize(CGSize size) {
  contentSize_ = size;
}

CGPoint UIScrollView::maximumContentOffset() const {
  const CGSize room = bounds().size;
  return {std::max<CGFloat>(0, contentSize_.width - room.width),
          std::max<CGFloat>(0, contentSize_.height - room.height)};
}

void UIScrollView::setContentOffset(CGPoint offset, bool animated) {
  CGRect b = bounds();
  if (b.origin == offset) {
    return;
  }
  b.origin = offset;
  if (animated) {
    UIView::animateWithDuration(1.0 / 3, [this, b] { setBounds(b); });
  } else {
    UIView::performWithoutAnimation([this, b] { setBounds(b); });
  }
  didScroll();
  if (delegate != nullptr) {
    delegate->scrollViewDidScroll(*this);
  }
}

void UIScrollView::scrollRectToVisible(const CGRect& rect, bool animated) {
  const CGRect b = bounds();
  CGPoint offset = b.origin;
  if (rect.maxY() > b.maxY()) {
    offset.y = rect.maxY() - b.size.height;
  }
  if (rect.minY() < offset.y) {
    offset.y = rect.minY();
  }
  if (rect.maxX() > b.maxX()) {
    offset.x = rect.maxX() - b.size.width;
  }
  if (rect.minX() < offset.x) {
    offset.x = rect.minX();
  }
  const CGPoint most = maximumContentOffset();
  offset = {std::clamp<CGFloat>(offset.x, 0, most.x), std::clamp<CGFloat>(offset.y, 0, most.y)};
  setContentOffset(offset, animated);
}

void UIScrollView::addSnapshotFields(nlohmann::ordered_json& entry) const {
  UIView::addSnapshotFields(entry);
  entry["contentSize"] = nlohmann::ordered_json::array(
      {snapshotPoints(contentSize_.width), snapshotPoints(contentSize_.height)});
  const CGPoint offset = contentOffset();
  if (offset.x != 0 || offset.y != 0) {
    entry["contentOffset"] =
        nlohmann::ordered_json::array({snapshotPoints(offset.x), snapshotPoints(offset.y)});
  }
}

}  // namespace tarsek::platform::uikit
