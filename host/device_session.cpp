#include "host/device_session.h"

#include <chrono>
#include <memory>

#include "platform/notifications.h"
#include "platform/uikit/application.h"
#include "platform/uikit/event.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/snapshot.h"
#include "platform/uikit/toolkit.h"

namespace tarsek::host {

namespace uikit = platform::uikit;

DeviceSession::DeviceSession(platform::dispatch::Runtime& runtime, std::FILE* output,
                             std::FILE* errors, Callbacks callbacks)
    : runtime_(runtime), output_(output), errors_(errors), callbacks_(std::move(callbacks)) {}

// Tasks already posted may run after the session is gone; each shares `alive_` and checks it
// before touching `this`.
DeviceSession::~DeviceSession() {
  *alive_ = false;
  wait_.cancel();
}

void DeviceSession::perform(DeviceAction action) {
  if (quitting_) {
    return;
  }
  pending_.push_back(std::move(action));
  schedule();
}

void DeviceSession::performLine(const std::string& line) {
  std::string error;
  auto action = parseDeviceAction(line, &error);
  if (!action) {
    std::fprintf(errors_, "tarsek-host: %s\n", error.c_str());
    return;
  }
  if (action->kind != DeviceAction::Kind::none) {
    perform(std::move(*action));
  }
}

void DeviceSession::endOfInput() {
  ended_ = true;
  // Needed even with an empty queue: the pass is what notices the end and asks to quit.
  schedule();
}

void DeviceSession::schedule() {
  if (scheduled_) {
    return;
  }
  scheduled_ = true;
  // Actions run as tasks of their own, never inside the caller (a descriptor handler, the
  // launch): the application sees each as it would see the screen's input.
  runtime_.mainQueue().async([this, alive = alive_] {
    if (*alive) {
      runNext();
    }
  });
}

void DeviceSession::runNext() {
  // Cleared first, so an action queued from now on can post a pass; if this one has already taken
  // it, the extra pass finds nothing.
  scheduled_ = false;
  while (!pending_.empty() && !quitting_) {
    const DeviceAction action = std::move(pending_.front());
    pending_.pop_front();
    if (action.kind == DeviceAction::Kind::wait) {
      // Marks the wait as the pending pass. With touch, wait 2, text, the touch runs now and the
      // text when the timer calls runNext 2 seconds later.
      scheduled_ = true;
      const auto delay = std::chrono::duration_cast<platform::Duration>(
          std::chrono::duration<double>(action.seconds));
      wait_ = runtime_.after(delay, runtime_.mainQueue(), [this, alive = alive_] {
        if (*alive) {
          runNext();
        }
      });
      return;
    }
    carryOut(action);
  }
  if (quitting_ || ended_) {
    // After `quit`, or with every action of the ended input carried out.
    quitting_ = true;
    pending_.clear();
    if (!quitAsked_ && callbacks_.quit) {
      quitAsked_ = true;
      callbacks_.quit();
    }
  }
}

void DeviceSession::carryOut(const DeviceAction& action) {
  using Kind = DeviceAction::Kind;
  auto& application = uikit::UIApplication::sharedApplication();
  switch (action.kind) {
    case Kind::none:
      return;
    case Kind::touch:
    case Kind::touches:
      sendTouches(action);
      return;
    case Kind::text:
      if (!callbacks_.typeText || !callbacks_.typeText(action.argument)) {
        std::fprintf(errors_, "tarsek-host: nothing holds the keyboard; text dropped\n");
      }
      return;
    case Kind::background:
      application.enterBackground();
      return;
    case Kind::foreground:
      application.enterForeground();
      return;
    case Kind::rotate:
      uikit::UIDevice::currentDevice().setOrientation(action.orientation);
      return;
    case Kind::post:
      uikit::toolkitNotificationCenter().postNotificationName(action.argument, {}, {});
      return;
    case Kind::snapshot: {
      const std::string text = uikit::snapshotText(uikit::screenSnapshot());
      std::fprintf(output_, "%s\n", text.c_str());
      std::fflush(output_);
      return;
    }
    case Kind::quit:
      quitting_ = true;
      return;
    case Kind::wait:
      return;  // handled by the queue
  }
}

void DeviceSession::sendTouches(const DeviceAction& action) {
  auto& application = uikit::UIApplication::sharedApplication();
  // Checked when the action runs, not when it is queued, so a background action ahead of it
  // counts.
  if (application.applicationState() == uikit::UIApplicationState::background) {
    std::fprintf(errors_, "tarsek-host: the application is in the background; touch dropped\n");
    return;
  }
  platform::Clock& clock = runtime_.clock();
  uikit::TouchSet touches;
  for (const auto& point : action.points) {
    touches.push_back(std::make_shared<uikit::UITouch>(point, clock.uptime()));
  }
  {
    uikit::UIEvent down(touches, clock.uptime());
    application.sendEvent(down);
  }
  // The same touch objects are ended where they are, so the application sees one tap with all
  // fingers down and up together.
  for (const auto& touch : touches) {
    touch->update(uikit::UITouchPhase::ended, touch->locationOnScreen(), clock.uptime());
  }
  uikit::UIEvent up(touches, clock.uptime());
  application.sendEvent(up);
}

}  // namespace tarsek::host
