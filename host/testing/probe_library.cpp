// A library for the loader's tests, built as libraries inserted into the host are (hidden
// symbols): its constructor says on stderr where and when it ran, then it hooks
// `-[UIWindow sendEvent:]` and the application's life-cycle methods and observes the
// life-cycle notifications, the orientation change and one notification of its own, writing one
// "probe: ..." line for each thing it sees, so that a test reading the host's stderr sees what ran
// and in which order.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/runtime.h"
#include "platform/uikit/application.h"
#include "platform/uikit/event.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/toolkit.h"
#include "platform/uikit/window.h"

namespace {

namespace runtime = tarsek::platform::runtime;
namespace uikit = tarsek::platform::uikit;

uikit::UIWindow::SendEventImp previousSendEvent;
uikit::UIApplication::LifecycleImp previousLifecycle[4];
constexpr const char* kLifecycleSelectors[] = {
    "applicationDidBecomeActive:", "applicationWillResignActive:", "applicationDidEnterBackground:",
    "applicationWillEnterForeground:"};
constexpr const char* kNotifications[] = {uikit::UIApplicationDidFinishLaunchingNotification,
                                          uikit::UIApplicationDidBecomeActiveNotification,
                                          uikit::UIApplicationWillResignActiveNotification,
                                          uikit::UIApplicationDidEnterBackgroundNotification,
                                          uikit::UIApplicationWillEnterForegroundNotification,
                                          uikit::UIDeviceOrientationDidChangeNotification,
                                          "TarsekHostProbeNotification"};

const char* yesNo(bool value) {
  return value ? "yes" : "no";
}

void report(const std::string& line) {
  std::fprintf(stderr, "probe: %s\n", line.c_str());
}

void probeLoaded() {
  auto& application = uikit::UIApplication::sharedApplication();
  report(std::string("loaded main-thread=") + yesNo(gettid() == getpid()) +
         " main-queue=" + yesNo(uikit::toolkitRuntime().mainQueue().isCurrent()) +
         " windows=" + std::to_string(application.windows().size()));

  tarsek::Error error;
  if (!runtime::MSHookMessageEx(
          runtime::objc_getClass("UIWindow"), "sendEvent:",
          [](uikit::UIWindow& window, uikit::UIEvent& event) {
            int began = 0;
            std::string at;
            for (const auto& touch : event.allTouches()) {
              if (touch->phase() == uikit::UITouchPhase::began) {
                ++began;
                const auto point = touch->locationOnScreen();
                at += " " + std::to_string(static_cast<int>(point.x)) + "," +
                      std::to_string(static_cast<int>(point.y));
              }
            }
            if (began > 0) {
              report("touches began " + std::to_string(began) + at);
            }
            previousSendEvent(window, event);
          },
          &previousSendEvent, &error)) {
    report("cannot hook sendEvent: " + error.localizedDescription);
  }
  for (int i = 0; i < 4; ++i) {
    const std::string selector = kLifecycleSelectors[i];
    if (!runtime::MSHookMessageEx(
            runtime::objc_getClass("UIApplication"), selector,
            [i, selector](uikit::UIApplication& self, uikit::UIApplication& argument) {
              report("-[UIApplication " + selector + "]");
              previousLifecycle[i](self, argument);
            },
            &previousLifecycle[i], &error)) {
      report("cannot hook " + selector + ": " + error.localizedDescription);
    }
  }
  for (const char* name : kNotifications) {
    uikit::toolkitNotificationCenter().addObserver(
        name, [](const tarsek::platform::Notification& notification) {
          report("notification " + notification.name);
        });
  }
}

// The library's constructor: a static initializer after the hooks' globals in this file, so
// that they are made before it fills them (a constructor function may run before them).
[[maybe_unused]] const bool kLoaded = (probeLoaded(), true);

}  // namespace
