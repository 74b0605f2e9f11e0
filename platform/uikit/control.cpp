/*
 * Turns the touches a view receives into events, and events into calls of the registered actions.
 * touchesBegan() adopts one touch, and the later handlers return at once unless their set holds
 * that same touch, until its end or cancellation frees the control for another. The handlers
 * update the tracking state and the highlight before they send, so actions see the new state.
 */
#include "platform/uikit/control.h"

#include <algorithm>

namespace tarsek::platform::uikit {

void UIControl::addTarget(Action action, unsigned long events) {
  // An empty function would throw when called, and a target without events could not be reached,
  // so neither is stored.
  if (action && events != 0) {
    targets_.push_back({std::move(action), events});
  }
}

unsigned long UIControl::allControlEvents() const {
  unsigned long all = 0;
  for (const auto& target : targets_) {
    all |= target.events;
  }
  return all;
}

void UIControl::sendActionsForControlEvents(unsigned long events) {
  // A copy, and the control pinned: an action may remove targets or the control itself.
  auto self = shared_from_this();
  // A target removed by an action still runs in this round, and one added waits for the next send.
  const auto targets = targets_;
  for (const auto& target : targets) {
    if ((target.events & events) != 0) {
      target.action(*this);
    }
  }
}

unsigned long UIControl::state() const {
  unsigned long flags = UIControlStateNormal;
  if (highlighted_) {
    flags |= UIControlStateHighlighted;
  }
  if (!enabled_) {
    flags |= UIControlStateDisabled;
  }
  if (selected_) {
    flags |= UIControlStateSelected;
  }
  return flags;
}

bool UIControl::inside(const UITouch& touch) const {
  return pointInside(touch.locationInView(this), nullptr);
}

void UIControl::touchesBegan(const TouchSet& touches, UIEvent*) {
  if (!enabled_ || tracked_ != nullptr || touches.empty()) {
    return;
  }
  tracked_ = touches.front();
  tracking_ = UIControlTrackingState::trackingInside;
  setHighlighted(true);
  sendActionsForControlEvents(UIControlEventTouchDown);
}

void UIControl::touchesMoved(const TouchSet& touches, UIEvent*) {
  if (tracked_ == nullptr || std::find(touches.begin(), touches.end(), tracked_) == touches.end()) {
    return;
  }
  const bool nowInside = inside(*tracked_);
  const bool wasInside = tracking_ == UIControlTrackingState::trackingInside;
  tracking_ =
      nowInside ? UIControlTrackingState::trackingInside : UIControlTrackingState::trackingOutside;
  setHighlighted(nowInside);
  unsigned long events = nowInside ? UIControlEventTouchDragInside : UIControlEventTouchDragOutside;
  if (nowInside != wasInside) {
    // Both flags go out in one send: leaving the bounds gives 8 | 32 = 40, and a target listening
    // to both runs once.
    events |= nowInside ? UIControlEventTouchDragEnter : UIControlEventTouchDragExit;
  }
  sendActionsForControlEvents(events);
}

void UIControl::touchesEnded(const TouchSet& touches, UIEvent*) {
  if (tracked_ == nullptr || std::find(touches.begin(), touches.end(), tracked_) == touches.end()) {
    return;
  }
  // The position is taken first because the next line lets go of the touch.
  const bool upInside = inside(*tracked_);
  tracked_.reset();
  tracking_ = UIControlTrackingState::idle;
  setHighlighted(false);
  trackingEnded(upInside);
  sendActionsForControlEvents(upInside ? UIControlEventTouchUpInside |
                                             UIControlEventPrimaryActionTriggered
                                       : UIControlEventTouchUpOutside);
}

void UIControl::touchesCancelled(const TouchSet& touches, UIEvent*) {
  if (tracked_ == nullptr || std::find(touches.begin(), touches.end(), tracked_) == touches.end()) {
    return;
  }
  // trackingEnded() is not called here, so a cancelled touch changes no value in controls that
  // rely on it.
  tracked_.reset();
  tracking_ = UIControlTrackingState::idle;
  setHighlighted(false);
  sendActionsForControlEvents(UIControlEventTouchCancel);
}

}  // namespace tarsek::platform::uikit
