#include "platform/uikit/popover_presentation_controller.h"

#include <algorithm>

#include "platform/uikit/screen.h"
#include "platform/uikit/view.h"
#include "platform/uikit/view_controller.h"

namespace tarsek::platform::uikit {

namespace {
constexpr CGFloat kArrowGap = 13;
constexpr CGFloat kEdge = 8;
}  // namespace

namespace {

// The button that shows `item` in a bar now; null when none does.
std::shared_ptr<UIView> buttonOf(const std::weak_ptr<UIBarButtonItem>& item) {
  auto held = item.lock();
  return held != nullptr ? held->buttonView.lock() : nullptr;
}

}  // namespace

bool UIPopoverPresentationController::hasAnchor() const {
  return sourceView != nullptr || buttonOf(barButtonItem) != nullptr;
}

CGRect UIPopoverPresentationController::placeBox(CGSize size) {
  const CGRect screen = UIScreen::mainScreen().bounds();
  const UIEdgeInsets safe = UIScreen::mainScreen().safeAreaInsets();
  const auto button = buttonOf(barButtonItem);
  const UIView* source = button != nullptr ? button.get() : sourceView;
  if (source == nullptr || source->window() == nullptr) {
    return CGRectMake((screen.size.width - size.width) / 2, (screen.size.height - size.height) / 2,
                      size.width, size.height);
  }
  const CGRect anchor =
      source->convertRectToView(button != nullptr ? button->bounds() : sourceRect, nullptr);
  const CGFloat x = std::clamp(anchor.midX() - size.width / 2, kEdge,
                               std::max(kEdge, screen.size.width - size.width - kEdge));
  if (!hasArrow()) {
    const CGFloat y =
        std::clamp(anchor.midY() - size.height / 2, safe.top,
                   std::max(safe.top, screen.size.height - safe.bottom - size.height));
    return CGRectMake(x, y, size.width, size.height);
  }
  pointsUp_ = anchor.maxY() + kArrowGap + size.height <= screen.size.height - safe.bottom;
  const CGFloat y = pointsUp_ ? anchor.maxY() + kArrowGap : anchor.minY() - kArrowGap - size.height;
  return CGRectMake(x, y, size.width, size.height);
}

}  // namespace tarsek::platform::uikit
