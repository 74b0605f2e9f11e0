#pragma once

#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/uikit/geometry.h"

namespace tarsek::platform::uikit {

class UIView;
class UIWindow;
class UIGestureRecognizer;

enum class UITouchPhase { began, moved, stationary, ended, cancelled };

// One finger on the screen, from touching down to lifting. The same object stands for the
// finger in every event of its sequence; the window binds it, when it begins, to the view the
// hit test found, and it stays bound to that view until it ends. Main thread only.
class UITouch {
 public:
  // A touch that begins at `locationOnScreen` (screen points). The application gives it to
  // the window that the hit test finds; a window sending an event of its own takes it.
  UITouch(CGPoint locationOnScreen, SteadyTime timestamp);

  UITouchPhase phase() const { return phase_; }
  SteadyTime timestamp() const { return timestamp_; }
  int tapCount() const { return tapCount_; }
  std::shared_ptr<UIWindow> window() const { return window_.lock(); }
  // The view the touch began on; null before the window bound it or when it was hit nowhere.
  std::shared_ptr<UIView> view() const { return view_.lock(); }

  // The touch's location in `view`'s coordinates (null: the window's).
  CGPoint locationInView(const UIView* view) const;
  CGPoint previousLocationInView(const UIView* view) const;

  // Where the finger is, in screen points.
  CGPoint locationOnScreen() const { return location_; }

  // For whoever produces touches (the device, the test API): the next state of the finger,
  // at `locationOnScreen`. A move to the same place gives the stationary phase.
  void update(UITouchPhase phase, CGPoint locationOnScreen, SteadyTime timestamp);

  // The recognisers that see this touch, fixed when it begins.
  const std::vector<std::shared_ptr<UIGestureRecognizer>>& gestureRecognizers() const {
    return recognizers_;
  }

 private:
  friend class UIWindow;
  friend class UIApplication;
  CGPoint inWindow(CGPoint onScreen) const;
  std::weak_ptr<UIWindow> window_;
  std::weak_ptr<UIView> view_;
  UITouchPhase phase_ = UITouchPhase::began;
  CGPoint location_;
  CGPoint previous_;
  SteadyTime timestamp_;
  int tapCount_ = 1;
  bool routed_ = false;         // given to a window
  bool bound_ = false;          // bound to a view
  bool viewCancelled_ = false;  // the view was told the touch was cancelled
  std::vector<std::shared_ptr<UIGestureRecognizer>> recognizers_;
};

enum class UIEventType { touches, motion, remoteControl, presses };

// The touches of one moment: every touch down (or just lifted) on the screen, each in its
// current phase. Main thread only.
class UIEvent {
 public:
  explicit UIEvent(std::vector<std::shared_ptr<UITouch>> touches, SteadyTime timestamp,
                   UIEventType type = UIEventType::touches)
      : type_(type), touches_(std::move(touches)), timestamp_(timestamp) {}

  UIEventType type() const { return type_; }
  SteadyTime timestamp() const { return timestamp_; }
  const std::vector<std::shared_ptr<UITouch>>& allTouches() const { return touches_; }
  // The touches bound to `view`, or in `window`.
  std::vector<std::shared_ptr<UITouch>> touchesForView(const UIView* view) const;
  std::vector<std::shared_ptr<UITouch>> touchesForWindow(const UIWindow* window) const;

 private:
  UIEventType type_;
  std::vector<std::shared_ptr<UITouch>> touches_;
  SteadyTime timestamp_;
};

using TouchSet = std::vector<std::shared_ptr<UITouch>>;

}  // namespace tarsek::platform::uikit
