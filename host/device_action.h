#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uikit/geometry.h"
#include "platform/uikit/screen.h"

namespace tarsek::host {

// One thing the simulated device does to the running application, as a line of a device
// script gives it:
//
//   touch X Y              a tap at (X, Y), screen points
//   touches X1 Y1 X2 Y2 …  several fingers down at once, then up at once
//   text STRING            the keyboard types STRING (the rest of the line)
//   background             the application goes to the background
//   foreground             and comes back
//   rotate portrait|landscape
//   post NAME              a notification named NAME, posted with no object
//   wait SECONDS           nothing happens for SECONDS (a decimal number, 0 or more)
//   snapshot               the screen's JSON snapshot is printed, one line
//   quit                   the application stops
//
// Blank lines and lines whose first non-blank character is '#' are no action.
struct DeviceAction {
  enum class Kind {
    none,
    touch,
    touches,
    text,
    background,
    foreground,
    rotate,
    post,
    wait,
    snapshot,
    quit
  };
  Kind kind = Kind::none;
  std::vector<platform::uikit::CGPoint> points;  // touch, touches
  std::string argument;                          // text, post
  double seconds = 0;                            // wait
  platform::uikit::UIDeviceOrientation orientation = platform::uikit::UIDeviceOrientation::portrait;
};

// Reads one line. Null, with `error` (may be null) saying what is wrong, when the line names
// no action or its arguments do not fit the action.
std::optional<DeviceAction> parseDeviceAction(std::string_view line, std::string* error = nullptr);

}  // namespace tarsek::host
