/*
 * Stores a finger's place in screen points and converts it when asked, first to the window and
 * then to the view, so a location reflects where both are at that moment. UIEvent picks out
 * touches by comparing the view or window each one is bound to.
 */
#include "platform/uikit/event.h"

#include "platform/uikit/view.h"
#include "platform/uikit/window.h"

namespace tarsek::platform::uikit {

UITouch::UITouch(CGPoint locationOnScreen, SteadyTime timestamp)
    : location_(locationOnScreen), previous_(locationOnScreen), timestamp_(timestamp) {}

// A touch with no living window gets its screen point back unchanged. In a window at (300, 65)
// with bounds at the origin, screen (335, 100) becomes (35, 35).
CGPoint UITouch::inWindow(CGPoint onScreen) const {
  auto window = window_.lock();
  if (window == nullptr) {
    return onScreen;
  }
  // A window's coordinates are its bounds' within its frame on the screen.
  const CGRect frame = window->frame();
  const CGRect bounds = window->bounds();
  return {onScreen.x - frame.origin.x + bounds.origin.x,
          onScreen.y - frame.origin.y + bounds.origin.y};
}

CGPoint UITouch::locationInView(const UIView* view) const {
  const CGPoint point = inWindow(location_);
  return view == nullptr ? point : view->convertPointFromView(point, nullptr);
}

CGPoint UITouch::previousLocationInView(const UIView* view) const {
  const CGPoint point = inWindow(previous_);
  return view == nullptr ? point : view->convertPointFromView(point, nullptr);
}

void UITouch::update(UITouchPhase phase, CGPoint locationOnScreen, SteadyTime timestamp) {
  // The old place is saved first, as the stationary test below compares against it. Lifting at the
  // same place stays ended.
  previous_ = location_;
  location_ = locationOnScreen;
  timestamp_ = timestamp;
  phase_ = phase == UITouchPhase::moved && locationOnScreen == previous_ ? UITouchPhase::stationary
                                                                         : phase;
}

std::vector<std::shared_ptr<UITouch>> UIEvent::touchesForView(const UIView* view) const {
  std::vector<std::shared_ptr<UITouch>> found;
  for (const auto& touch : touches_) {
    if (touch->view().get() == view) {
      found.push_back(touch);
    }
  }
  return found;
}

std::vector<std::shared_ptr<UITouch>> UIEvent::touchesForWindow(const UIWindow* window) const {
  std::vector<std::shared_ptr<UITouch>> found;
  for (const auto& touch : touches_) {
    if (touch->window().get() == window) {
      found.push_back(touch);
    }
  }
  return found;
}

}  // namespace tarsek::platform::uikit
