#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/uikit/view.h"

namespace tarsek::platform::uikit {

// The events a control sends, with the platform's values; a set of flags.
enum UIControlEvents : unsigned long {
  UIControlEventTouchDown = 1 << 0,
  UIControlEventTouchDownRepeat = 1 << 1,
  UIControlEventTouchDragInside = 1 << 2,
  UIControlEventTouchDragOutside = 1 << 3,
  UIControlEventTouchDragEnter = 1 << 4,
  UIControlEventTouchDragExit = 1 << 5,
  UIControlEventTouchUpInside = 1 << 6,
  UIControlEventTouchUpOutside = 1 << 7,
  UIControlEventTouchCancel = 1 << 8,
  UIControlEventValueChanged = 1 << 12,
  UIControlEventPrimaryActionTriggered = 1 << 13,
  UIControlEventEditingDidBegin = 1 << 16,
  UIControlEventEditingChanged = 1 << 17,
  UIControlEventEditingDidEnd = 1 << 18,
  UIControlEventEditingDidEndOnExit = 1 << 19,
  UIControlEventAllTouchEvents = 0x0FFF,
  UIControlEventAllEvents = 0xFFFFFFFF,
};

// The state of a control, with the platform's values; a set of flags, normal when none.
enum UIControlState : unsigned long {
  UIControlStateNormal = 0,
  UIControlStateHighlighted = 1 << 0,
  UIControlStateDisabled = 1 << 1,
  UIControlStateSelected = 1 << 2,
};

// How far a control's tracking is.
enum class UIControlTrackingState { idle, trackingInside, trackingOutside };

// A view that tracks one touch and sends actions to its targets: touch down when it begins,
// drag inside or outside (and enter or exit) while it moves, touch up inside when it lifts
// within the bounds, touch up outside otherwise, touch cancel when it is cancelled. A
// disabled control takes touches (so they do not reach the views behind it) and sends
// nothing. Main thread only.
class UIControl : public UIView {
 public:
  using Action = std::function<void(UIControl& sender)>;

  using UIView::UIView;
  std::string className() const override { return "UIControl"; }

  // `action` runs for each of `events` (a set of flags).
  void addTarget(Action action, unsigned long events);
  void removeAllTargets() { targets_.clear(); }
  // The events some target listens to.
  unsigned long allControlEvents() const;
  // Runs the actions of the targets listening to any of `events`, in the order they were
  // added.
  void sendActionsForControlEvents(unsigned long events);

  bool isEnabled() const { return enabled_; }
  virtual void setEnabled(bool enabled) { enabled_ = enabled; }
  bool isSelected() const { return selected_; }
  virtual void setSelected(bool selected) { selected_ = selected; }
  bool isHighlighted() const { return highlighted_; }
  virtual void setHighlighted(bool highlighted) { highlighted_ = highlighted; }
  // Highlighted, disabled and selected as flags.
  unsigned long state() const;
  bool isTracking() const { return tracking_ != UIControlTrackingState::idle; }
  UIControlTrackingState trackingState() const { return tracking_; }
  bool isTouchInside() const { return tracking_ == UIControlTrackingState::trackingInside; }

  void touchesBegan(const TouchSet& touches, UIEvent* event) override;
  void touchesMoved(const TouchSet& touches, UIEvent* event) override;
  void touchesEnded(const TouchSet& touches, UIEvent* event) override;
  void touchesCancelled(const TouchSet& touches, UIEvent* event) override;

 protected:
  // Called when the tracked touch lifts, before the touch-up actions are sent; `inside` when
  // it lifted within the bounds. Controls that change their value on a tap do it here.
  virtual void trackingEnded(bool inside) { (void)inside; }

 private:
  bool inside(const UITouch& touch) const;

  struct Target {
    Action action;
    unsigned long events;
  };
  std::vector<Target> targets_;
  std::shared_ptr<UITouch> tracked_;
  UIControlTrackingState tracking_ = UIControlTrackingState::idle;
  bool enabled_ = true;
  bool selected_ = false;
  bool highlighted_ = false;
};

}  // namespace tarsek::platform::uikit
