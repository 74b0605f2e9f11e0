#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/uikit/application.h"
#include "platform/uikit/event.h"

namespace tarsek::platform::uikit::testing {

// Fingers on the simulated screen for tests: each call is one event through the
// application's `sendEvent`, carrying every finger down (those not named in the call as
// stationary), as the device sends them. Main thread.
class TouchDriver {
 public:
  explicit TouchDriver(Clock& clock) : clock_(clock) {}

  // Puts a finger down at `point` (screen points).
  std::shared_ptr<UITouch> down(CGPoint point) {
    auto touch = std::make_shared<UITouch>(point, clock_.uptime());
    holdOthers(touch);
    down_.push_back(touch);
    send();
    return touch;
  }
  // Several fingers down in one event.
  std::vector<std::shared_ptr<UITouch>> down(const std::vector<CGPoint>& points) {
    std::vector<std::shared_ptr<UITouch>> touches;
    holdOthers(nullptr);
    for (auto point : points) {
      touches.push_back(std::make_shared<UITouch>(point, clock_.uptime()));
      down_.push_back(touches.back());
    }
    send();
    return touches;
  }
  void move(const std::shared_ptr<UITouch>& touch, CGPoint point) {
    holdOthers(touch);
    touch->update(UITouchPhase::moved, point, clock_.uptime());
    send();
  }
  void up(const std::shared_ptr<UITouch>& touch) { finish(touch, UITouchPhase::ended); }
  void cancel(const std::shared_ptr<UITouch>& touch) { finish(touch, UITouchPhase::cancelled); }

 private:
  void finish(const std::shared_ptr<UITouch>& touch, UITouchPhase phase) {
    holdOthers(touch);
    touch->update(phase, touch->locationOnScreen(), clock_.uptime());
    send();
    std::erase(down_, touch);
  }
  void holdOthers(const std::shared_ptr<UITouch>& except) {
    for (auto& other : down_) {
      if (other != except) {
        other->update(UITouchPhase::stationary, other->locationOnScreen(), clock_.uptime());
      }
    }
  }
  void send() {
    UIEvent event(down_, clock_.uptime());
    UIApplication::sharedApplication().sendEvent(event);
  }

  Clock& clock_;
  std::vector<std::shared_ptr<UITouch>> down_;
};

}  // namespace tarsek::platform::uikit::testing
