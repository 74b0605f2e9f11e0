#include "platform/uikit/scroll_view.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/uikit/gesture_recognizer.h"
#include "platform/uikit/snapshot.h"
#include "platform/uikit/window.h"

namespace tarsek::platform::uikit {

UIScrollView::UIScrollView(const CGRect& frame) : UIView(frame) {
  setClipsToBounds(true);
  // The recogniser belongs to this view, which outlives it.
  pan_ = std::make_shared<UIPanGestureRecognizer>([this](UIGestureRecognizer&) { handlePan(); });
  pan_->shouldBegin = [this](UIGestureRecognizer&) {
    if (!scrollEnabled) {
      return false;
    }
    const CGPoint moved = pan_->translationInView(this);
    const CGPoint most = maximumContentOffset();
    return std::fabs(moved.y) >= std::fabs(moved.x) ? most.y > 0 : most.x > 0;
  };
  addGestureRecognizer(pan_);
}

void UIScrollView::handlePan() {
  switch (pan_->state()) {
    case UIGestureRecognizerState::began:
      dragStart_ = contentOffset();
      dragging_ = true;
      if (keyboardDismissMode != UIScrollViewKeyboardDismissMode::none && window() != nullptr) {
        window()->endEditing(true);
      }
      if (delegate != nullptr) {
        delegate->scrollViewWillBeginDragging(*this);
      }
      [[fallthrough]];
    case UIGestureRecognizerState::changed: {
      // The content follows the finger from where it went down.
      const CGPoint moved = pan_->translationInView(this);
      const CGPoint most = maximumContentOffset();
      setContentOffset({std::clamp<CGFloat>(dragStart_.x - moved.x, 0, most.x),
                        std::clamp<CGFloat>(dragStart_.y - moved.y, 0, most.y)});
      break;
    }
    case UIGestureRecognizerState::ended:
    case UIGestureRecognizerState::cancelled:
      dragging_ = false;
      if (delegate != nullptr) {
        delegate->scrollViewDidEndDragging(*this, false);
      }
      break;
    default:
      break;
  }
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
