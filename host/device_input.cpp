#include "host/device_input.h"

#include <algorithm>

#include "platform/uikit/application.h"
#include "platform/uikit/scroll_view.h"
#include "platform/uikit/window.h"

namespace tarsek::host {

namespace uikit = platform::uikit;
using uikit::UITouchPhase;

bool DeviceTouches::apply(UITouchPhase phase, const std::vector<Contact>& contacts,
                          std::string* error) {
  const auto fail = [error](std::string message) {
    if (error != nullptr) {
      *error = std::move(message);
    }
    return false;
  };
  if (uikit::UIApplication::sharedApplication().applicationState() ==
      uikit::UIApplicationState::background) {
    cancelAll();
    return fail("the application is in the background");
  }
  if (contacts.empty()) {
    return fail("no touches");
  }
  if (phase == UITouchPhase::stationary) {
    return fail("a touch does not report the stationary phase");
  }
  for (const auto& contact : contacts) {
    const bool isDown = down_.count(contact.id) != 0;
    if (phase == UITouchPhase::began ? isDown : !isDown) {
      return fail("touch " + std::to_string(contact.id) +
                  (isDown ? " is already down" : " is not down"));
    }
    if (std::count_if(contacts.begin(), contacts.end(),
                      [&](const Contact& other) { return other.id == contact.id; }) > 1) {
      return fail("touch " + std::to_string(contact.id) + " is given twice");
    }
  }
  const platform::SteadyTime now = clock_.uptime();
  // Fingers that do not change in this event are reported as staying where they are.
  for (auto& [id, touch] : down_) {
    touch->update(UITouchPhase::stationary, touch->locationOnScreen(), now);
  }
  for (const auto& contact : contacts) {
    if (phase == UITouchPhase::began) {
      down_[contact.id] = std::make_shared<uikit::UITouch>(contact.location, now);
    } else {
      down_[contact.id]->update(phase, contact.location, now);
    }
  }
  send();
  if (phase == UITouchPhase::ended || phase == UITouchPhase::cancelled) {
    for (const auto& contact : contacts) {
      down_.erase(contact.id);
    }
  }
  return true;
}

void DeviceTouches::cancelAll() {
  if (down_.empty()) {
    return;
  }
  const platform::SteadyTime now = clock_.uptime();
  for (auto& [id, touch] : down_) {
    touch->update(UITouchPhase::cancelled, touch->locationOnScreen(), now);
  }
  send();
  down_.clear();
}

void DeviceTouches::send() {
  uikit::TouchSet touches;
  for (const auto& [id, touch] : down_) {
    touches.push_back(touch);
  }
  uikit::UIEvent event(std::move(touches), clock_.uptime());
  uikit::UIApplication::sharedApplication().sendEvent(event);
}

bool scrollAt(uikit::CGPoint screenPoint, uikit::CGPoint delta) {
  auto windows = uikit::UIApplication::sharedApplication().windows();
  // Front to back, as the screen finds the window a finger lands in.
  for (auto window = windows.rbegin(); window != windows.rend(); ++window) {
    if ((*window)->isHidden()) {
      continue;
    }
    const uikit::CGRect frame = (*window)->frame();
    const uikit::CGPoint inWindow{screenPoint.x - frame.origin.x, screenPoint.y - frame.origin.y};
    auto hit = (*window)->hitTest(inWindow, nullptr);
    if (hit == nullptr) {
      continue;
    }
    for (uikit::UIView* view = hit.get(); view != nullptr; view = view->superview()) {
      auto* scroll = dynamic_cast<uikit::UIScrollView*>(view);
      if (scroll == nullptr || !scroll->scrollEnabled) {
        continue;
      }
      const uikit::CGPoint most = scroll->maximumContentOffset();
      const uikit::CGPoint offset = scroll->contentOffset();
      scroll->setContentOffset({std::clamp(offset.x + delta.x, 0.0, most.x),
                                std::clamp(offset.y + delta.y, 0.0, most.y)});
      return true;
    }
    return false;
  }
  return false;
}

}  // namespace tarsek::host
