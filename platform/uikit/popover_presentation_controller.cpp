#include "platform/uikit/popover_presentation_controller.h"

#include <algorithm>

#include "platform/uikit/screen.h"
#include "platform/uikit/view.h"

namespace tarsek::platform::uikit {

namespace {
constexpr CGFloat kArrowGap = 13;
constexpr CGFloat kEdge = 8;
}  // namespace

CGRect UIPopoverPresentationController::placeBox(CGSize size) {
  const CGRect screen = UIScreen::mainScreen().bounds();
  const UIEdgeInsets safe = UIScreen::mainScreen().safeAreaInsets();
  if (sourceView == nullptr || sourceView->window() == nullptr) {
    return CGRectMake((screen.size.width - size.width) / 2, (screen.size.height - size.height) / 2,
                      size.width, size.height);
  }
  const CGRect anchor = sourceView->convertRectToView(sourceRect, nullptr);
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
