/*
 * Turns touch phases into gesture states and runs the actions on the way. handleTouches keeps the
 * list of touches that are down, passes their phases to the subclass while the state is possible,
 * began or changed, and drops lifted touches afterwards. The subclass measures movement in window
 * coordinates and calls setState. After ended, cancelled or failed, no handler runs until
 * resetIfIdle finds the list empty and makes the recogniser possible again.
 */
#include "platform/uikit/gesture_recognizer.h"

#include <algorithm>
#include <cmath>

#include "platform/uikit/view.h"

namespace tarsek::platform::uikit {

namespace {

// How far touches may wander before a tap fails, and travel before a pan begins (points).
constexpr CGFloat kTapSlop = 10;
constexpr CGFloat kPanThreshold = 10;

CGFloat distance(CGPoint a, CGPoint b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

bool isActive(UIGestureRecognizerState state) {
  return state == UIGestureRecognizerState::possible || state == UIGestureRecognizerState::began ||
         state == UIGestureRecognizerState::changed;
}

}  // namespace

UIGestureRecognizer::UIGestureRecognizer(Action action) {
  if (action) {
    actions_.push_back(std::move(action));
  }
}

void UIGestureRecognizer::addTarget(Action action) {
  if (action) {
    actions_.push_back(std::move(action));
  }
}

CGPoint UIGestureRecognizer::centroidInWindow() const {
  // With no touches the division below would be 0 / 0, so the window origin is returned instead.
  if (touches_.empty()) {
    return CGPointZero;
  }
  CGPoint sum;
  for (const auto& touch : touches_) {
    const CGPoint p = touch->locationInView(nullptr);
    sum.x += p.x;
    sum.y += p.y;
  }
  const auto n = static_cast<CGFloat>(touches_.size());
  return {sum.x / n, sum.y / n};
}

CGPoint UIGestureRecognizer::locationInView(const UIView* view) const {
  const CGPoint centre = centroidInWindow();
  return view == nullptr ? centre : view->convertPointFromView(centre, nullptr);
}

void UIGestureRecognizer::handleTouches(const TouchSet& touches, UITouchPhase phase,
                                        UIEvent& event) {
  // Touches are listed even while the recogniser is disabled or finished, so resetIfIdle also
  // waits for these to lift. The search keeps a touch from being listed twice, which would skew
  // the centroid and the finger counts.
  if (phase == UITouchPhase::began) {
    for (const auto& touch : touches) {
      if (std::find(touches_.begin(), touches_.end(), touch) == touches_.end()) {
        touches_.push_back(touch);
      }
    }
  }
  if (enabled && isActive(state_)) {
    switch (phase) {
      case UITouchPhase::began:
        touchesBegan(touches, event);
        break;
      case UITouchPhase::moved:
        touchesMoved(touches, event);
        break;
      case UITouchPhase::stationary:
        break;
      case UITouchPhase::ended:
        touchesEnded(touches, event);
        break;
      case UITouchPhase::cancelled:
        touchesCancelled(touches, event);
        break;
    }
  }
  // Removal must follow the handlers: touchesEnded compares the lifted touches with the full list,
  // and actions run at ended still need the centroid, which is zero once the list is empty.
  if (phase == UITouchPhase::ended || phase == UITouchPhase::cancelled) {
    std::erase_if(touches_, [&touches](const auto& touch) {
      return std::find(touches.begin(), touches.end(), touch) != touches.end();
    });
  }
}

void UIGestureRecognizer::touchesCancelled(const TouchSet&, UIEvent&) {
  // Actions hear of a cancellation only if they have heard of a beginning; otherwise the
  // recogniser fails silently.
  if (state_ == UIGestureRecognizerState::began || state_ == UIGestureRecognizerState::changed) {
    setState(UIGestureRecognizerState::cancelled);
  } else {
    setState(UIGestureRecognizerState::failed);
  }
}

void UIGestureRecognizer::resetIfIdle() {
  if (touches_.empty() && state_ != UIGestureRecognizerState::possible &&
      state_ != UIGestureRecognizerState::began && state_ != UIGestureRecognizerState::changed) {
    state_ = UIGestureRecognizerState::possible;
    reset();
  }
}

void UIGestureRecognizer::setState(UIGestureRecognizerState state) {
  // Stored before the actions run, so they read the new state.
  state_ = state;
  if (state == UIGestureRecognizerState::possible || state == UIGestureRecognizerState::failed) {
    return;
  }
  // A copy, and the recogniser pinned: an action may remove the recogniser from its view.
  auto self = shared_from_this();
  const auto actions = actions_;
  for (const auto& action : actions) {
    action(*this);
  }
}

void UITapGestureRecognizer::touchesBegan(const TouchSet& touches, UIEvent&) {
  // Fingers may land in separate events, so the count adds up over the whole gesture and goes back
  // to 0 only in reset.
  downCount_ += touches.size();
  if (downCount_ > numberOfTouchesRequired) {
    setState(UIGestureRecognizerState::failed);
    return;
  }
  start_ = centroidInWindow();
}

void UITapGestureRecognizer::touchesMoved(const TouchSet&, UIEvent&) {
  for (const auto& touch : this->touches()) {
    const CGPoint now = touch->locationInView(nullptr);
    // Exactly 10 points still passes: a move of (6, 8) keeps a one-finger tap alive, while the
    // same move is enough to begin a pan.
    if (distance(now, start_) > kTapSlop) {
      setState(UIGestureRecognizerState::failed);
      return;
    }
  }
}

void UITapGestureRecognizer::touchesEnded(const TouchSet& touches, UIEvent&) {
  // In a two-finger tap, the first lift gives 1 < 2 and waits; that touch is then dropped, so the
  // second gives 1 < 1 and the tap is decided.
  if (touches.size() < this->touches().size()) {
    return;  // fingers still down
  }
  if (downCount_ == numberOfTouchesRequired) {
    setState(UIGestureRecognizerStateRecognized);
  } else {
    setState(UIGestureRecognizerState::failed);
  }
}

CGPoint UIPanGestureRecognizer::translationInView(const UIView* view) const {
  const CGPoint now = centroidInWindow();
  if (view == nullptr) {
    return {now.x - start_.x, now.y - start_.y};
  }
  // Both points are converted before subtracting, so the view's own offset cancels out and the
  // result is in its units.
  const CGPoint a = view->convertPointFromView(start_, nullptr);
  const CGPoint b = view->convertPointFromView(now, nullptr);
  return {b.x - a.x, b.y - a.y};
}

void UIPanGestureRecognizer::setTranslation(CGPoint translation, const UIView* view) {
  const CGPoint now = centroidInWindow();
  if (view == nullptr) {
    // Moves the start instead of storing an offset: with the centre at (50, 80), a translation of
    // zero puts the start at (50, 80), and later moves count from there.
    start_ = {now.x - translation.x, now.y - translation.y};
    return;
  }
  const CGPoint inView = view->convertPointFromView(now, nullptr);
  start_ = view->convertPointToView({inView.x - translation.x, inView.y - translation.y}, nullptr);
}

void UIPanGestureRecognizer::touchesBegan(const TouchSet&, UIEvent&) {
  // Fingers that land later do not move the start; reset allows a new one.
  if (!startSet_) {
    start_ = centroidInWindow();
    startSet_ = true;
  }
}

void UIPanGestureRecognizer::touchesMoved(const TouchSet&, UIEvent&) {
  if (touches().size() < minimumNumberOfTouches) {
    return;
  }
  if (state() == UIGestureRecognizerState::possible) {
    if (distance(centroidInWindow(), start_) >= kPanThreshold) {
      // shouldBegin is asked while the state is still possible. This move reports began alone;
      // changed starts with the next one.
      const bool begins = !shouldBegin || shouldBegin(*this);
      setState(begins ? UIGestureRecognizerState::began : UIGestureRecognizerState::failed);
    }
    return;
  }
  setState(UIGestureRecognizerState::changed);
}

void UIPanGestureRecognizer::touchesEnded(const TouchSet& touches, UIEvent&) {
  if (touches.size() < this->touches().size()) {
    return;
  }
  if (state() == UIGestureRecognizerState::began || state() == UIGestureRecognizerState::changed) {
    setState(UIGestureRecognizerState::ended);
  } else {
    setState(UIGestureRecognizerState::failed);
  }
}

}  // namespace tarsek::platform::uikit
