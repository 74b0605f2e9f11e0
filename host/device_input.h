#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/uikit/event.h"
#include "platform/uikit/geometry.h"

namespace tarsek::host {

// Fingers on the simulated screen as a pointer device reports them: each finger has an id
// from its first contact to its lifting, and every change of a set of fingers becomes one
// `UIEvent` through `UIApplication::sendEvent`, holding every finger that is down (those that
// did not change in the stationary phase). Main thread.
class DeviceTouches {
 public:
  struct Contact {
    int id = 0;
    platform::uikit::CGPoint location;  // screen points
  };

  explicit DeviceTouches(platform::Clock& clock) : clock_(clock) {}

  // Fingers `contacts` begin, move, end or are cancelled. False, with `error` set and no
  // event sent, when a beginning finger is already down, a finger that moves or lifts is
  // not, the list is empty or the phase is stationary. While the application is in the
  // background the screen delivers nothing: every finger down is cancelled and the call
  // fails.
  bool apply(platform::uikit::UITouchPhase phase, const std::vector<Contact>& contacts,
             std::string* error);
  // How many fingers are down.
  size_t down() const { return down_.size(); }
  // Every finger down is cancelled (the device lost them).
  void cancelAll();

 private:
  void send();

  platform::Clock& clock_;
  std::map<int, std::shared_ptr<platform::uikit::UITouch>> down_;
};

// Scrolls the scroll view under `screenPoint` (the nearest scroll view, with scrolling
// enabled, among the hit view and its ancestors, in the topmost window that takes the point)
// by `delta` points, clamped to its content. False when no scroll view is there. Main thread.
bool scrollAt(platform::uikit::CGPoint screenPoint, platform::uikit::CGPoint delta);

}  // namespace tarsek::host
