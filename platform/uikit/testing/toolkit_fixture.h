#pragma once

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/notifications.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/system_services.h"
#include "platform/uikit/toolkit.h"

namespace tarsek::platform::uikit::testing {

// A toolkit on a virtual clock for one test: its own dispatch runtime and notification
// centre, a phone in portrait, and the system services as a device starts (no folders, no
// pending sheets, nothing opened, an empty pasteboard). Time moves only through `pump`.
class ToolkitTest : public ::testing::Test {
 protected:
  ToolkitTest() {
    setToolkitRuntime(&runtime, &notifications);
    UIDevice::currentDevice().setUserInterfaceIdiom(UIUserInterfaceIdiom::phone);
    SystemServices::shared().reset();
  }
  ~ToolkitTest() override {
    dispatch::runUntilIdle(runtime, clock);
    SystemServices::shared().reset();
    setToolkitRuntime(nullptr, nullptr);
  }

  // Moves the clock on by `seconds`, running what falls due on the way and the main queue.
  void pump(double seconds = 0) { dispatch::runFor(runtime, clock, platform::seconds(seconds)); }

  VirtualClock clock{fromSecondsSince1970(1705314600)};
  dispatch::Runtime runtime{clock};
  NotificationCenter notifications{runtime.mainQueue()};
};

}  // namespace tarsek::platform::uikit::testing
